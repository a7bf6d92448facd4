/*
 * Holds per-account registration and reported flags behind one mutex, and at static initialization
 * builds AutoInitConfig tables of six keys for each of accounts 1 to 8. regBits keeps two bits per
 * account, the primary server at 2 * (index - 1) and the failover at the next, so account 3 uses
 * bits 4 and 5. onSettingsChanged pulls account numbers out of changed keys and clears their
 * reported flags.
 */
#include "routing/accountmanager.h"

#include "platform/config/autoinitconfig.h"
#include "platform/config/configmgr.h"
#include "platform/core/orvlogger.h"

#include <QDebug>
#include <QRegExp>

#include <set>

namespace {

constexpr unsigned int kServerAccounts = 12;
constexpr unsigned int kReportedAccounts = 8;

// The six keys of account N, registered group by group from account 1 to 8: each table first
// registers the tables of the lower numbers, then its own keys.
template <int N> struct AccountKeyTable
{
    static std::string key(const char* first, const char* second)
    {
        // For N = 3, key("SIPGroup", "Enable") gives "SIPGroup3Enable".
        return first + std::to_string(N) + second;
    }

    AccountKeyTable<N - 1> lower;
    AutoInitConfig table { { key("SIPGroup", "Enable"), {} }, { key("SIPGroup", "DeviceUri"), {} },
        { key("SIPServer", "Address"), {} }, { key("SIPServer", "FailoverAddress"), {} },
        { key("SIPGroup", "AuthenticationPassword"), {} },
        { key("SIPGroup", "AuthenticationName"), {} } };
};

// The empty specialization ends the recursion of lower members.
template <> struct AccountKeyTable<0>
{ };

const AccountKeyTable<8> accountKeys;

} // namespace

bool AccountManager::overall(unsigned int index) const
{
    // Callers hold m_lock and have already range-checked index; index 0 would wrap around here.
    const size_t primary = 2 * (index - 1);
    return regBits.test(primary) || regBits.test(primary + 1);
}

bool AccountManager::setRegState(unsigned int index, bool registered, bool onFailover)
{
    if (index == 0 || index > kServerAccounts)
        return false;
    std::lock_guard<std::mutex> lock(m_lock);
    const bool before = overall(index);
    regBits.set(2 * (index - 1) + (onFailover ? 1 : 0), registered);
    // Only a change of the combined state counts: with the primary registered, registering the
    // failover as well returns false.
    return before != overall(index);
}

bool AccountManager::isRegistered(unsigned int index) const
{
    if (index == 0 || index > kServerAccounts)
        return false;
    std::lock_guard<std::mutex> lock(m_lock);
    return overall(index);
}

void AccountManager::setReported(unsigned int index, bool value)
{
    if (index == 0 || index > kReportedAccounts)
        return;
    std::lock_guard<std::mutex> lock(m_lock);
    reportedBits.set(index - 1, value);
}

bool AccountManager::isReported(unsigned int index) const
{
    if (index == 0 || index > kReportedAccounts)
        return false;
    std::lock_guard<std::mutex> lock(m_lock);
    return reportedBits.test(index - 1);
}

void AccountManager::onSettingsChanged(const QMap<QString, QString>& settings)
{
    // The number may carry a minus sign; AuthenticationName keys are not matched and leave the
    // flag alone.
    QRegExp group("^SIPGroup(\\-?\\d+)(DeviceUri|Enable|AuthenticationPassword)$");
    QRegExp server("^SIPServer(\\-?\\d+)(Address|FailoverAddress)$");
    std::set<unsigned int> indices;
    for (auto it = settings.constBegin(); it != settings.constEnd(); ++it) {
        for (QRegExp* pattern : { &group, &server }) {
            if (!pattern->exactMatch(it.key()))
                continue;
            qCDebug(orvTrace) << "key:" << it.key() << ",index 0:" << pattern->cap(0)
                              << ",index 1:" << pattern->cap(1) << ",index 2:" << pattern->cap(2);
            bool ok = false;
            // "-1" or a number too big for unsigned int fails to parse and is stored as 0, which
            // setReported ignores, as it does any index above 8.
            const unsigned int index = pattern->cap(1).toUInt(&ok, 10);
            indices.insert(ok ? index : 0);
        }
    }
    // The set clears each account once, even when several of its keys changed.
    for (unsigned int index : indices)
        setReported(index, false);
}
