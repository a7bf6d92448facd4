/*
 * Builds the device report as a JSON object from settings read through ConfigMgr at each call, the
 * capability bits, the reboot reason and one element per usable account. build first assembles the
 * identity fields, then folds in the single key that ipConfig returns, then adds the reboot reason
 * when it is due, then the account states. accountStates also pushes each account's registration
 * state into the AccountManager tracker, so building a report changes that tracker. Settings that
 * are missing read as empty strings, so every identity key is always present.
 */
#include "routing/devicereport.h"

#include "platform/config/configmgr.h"
#include "platform/core/factory.h"
#include "proto/ExternalProxy.pb.h"
#include "proto/protofactory.h"
#include "routing/accountlist.h"
#include "routing/accountmanager.h"
#include "routing/rebootlog.h"
#include "routing/rebootreasondelivery.h"

#include <QDateTime>

namespace {

QString setting(const std::string& key)
{
    // A missing key yields an empty QString rather than an error, so each field built from it is
    // present but may be empty.
    return factory::getInstance<ConfigMgr>()->get<QString>(key, QString());
}

QString accountSetting(const char* first, int index, const char* second)
{
    // The key is the two parts joined around the decimal index: ("SIPServer", 2, "Address") reads
    // "SIPServer2Address".
    return setting(first + std::to_string(index) + second);
}

int modeOf(const std::string& key)
{
    // Any value other than exactly "Static", empty included, is reported as DHCP.
    return setting(key) == QLatin1String("Static") ? IPConfig::STATIC : IPConfig::DHCP;
}

QJsonObject ipv4()
{
    // The VPN's address replaces the interface's while a VPN is up. Unset, empty and "0.0.0.0"
    // all mean no VPN: an empty VPN setting must not blank the reported address.
    const QString vpn = setting("CurrentSecucfgVpnIpaddr");
    const bool vpnUp = !vpn.isEmpty() && vpn != QLatin1String("0.0.0.0");
    return { { QStringLiteral("mode"), modeOf("CurrentEnetcfgDhcpMode") },
        { QStringLiteral("ip"), vpnUp ? vpn : setting("CurrentEnetcfgIpaddr") },
        { QStringLiteral("mask"), setting("CurrentEnetcfgSubnet") },
        { QStringLiteral("gateway"), setting("CurrentEnetcfgRouter") },
        { QStringLiteral("dns1"), setting("CurrentEnetcfgDns1") },
        { QStringLiteral("dns2"), setting("CurrentEnetcfgDns2") } };
}

QJsonObject ipv6()
{
    return { { QStringLiteral("mode"), modeOf("CurrentEnetcfgIpv6Mode") },
        { QStringLiteral("ip"), setting("CurrentEnetcfgIpaddr6") },
        { QStringLiteral("mask"), setting("CurrentEnetcfgSubnet6") },
        { QStringLiteral("gateway"), setting("CurrentEnetcfgRouter6") },
        { QStringLiteral("dns1"), setting("CurrentEnetcfgDns1v6") },
        { QStringLiteral("dns2"), setting("CurrentEnetcfgDns2v6") } };
}

bool usable(const QVariantMap& account)
{
    const QString user = account.value(QStringLiteral("Register User Name")).toString();
    const QString server = account.value(QStringLiteral("Register server address")).toString();
    // toString gives an empty string for a missing key, so an account map that lacks either entry
    // is skipped, not reported as unregistered.
    return !user.isEmpty() && !server.isEmpty() && server != QLatin1String("127.0.0.1");
}

} // namespace

QJsonObject DeviceReport::build(const AccountList& accounts, bool reconnect, const QString& id)
{
    // The capability bits go out as decimal text, not a JSON number. fwVersion joins version and
    // build with a dot, so "2.1" and "45" give "2.1.45".
    QJsonObject report { { QStringLiteral("seq"), id },
        { QStringLiteral("mac"), setting("CurrentEnetcfgMacaddr") },
        { QStringLiteral("phoneMode"), setting("CurrentPhoneModel") },
        { QStringLiteral("fwVersion"),
            setting("CurrentSoftwareVersion") + QLatin1Char('.')
                + setting("CurrentSoftwareBuild") },
        { QStringLiteral("serialNumber"), setting("CurrentFabSerialNumber") },
        { QStringLiteral("capacities"), QString::number(getCapacityBits()) } };
    const QJsonObject ip = ipConfig();
    // ipConfig returns an object with exactly one key, so copying its first entry places "ipv4" or
    // "ipv6" at the top level of the report.
    report.insert(ip.begin().key(), ip.begin().value());
    // The first report of each server, and every report until one with the reason has gone out.
    if (!reconnect || RebootReasonDelivery::pending())
        report.insert(
            QStringLiteral("rebootReason"), RebootLog::reason(id, QDateTime::currentDateTimeUtc()));
    const QJsonArray states = accountStates(accounts, id);
    // Without any usable account, "reqStatus" is left out instead of being sent as an empty array.
    if (!states.isEmpty())
        report.insert(QStringLiteral("reqStatus"), states);
    return report;
}

QJsonObject DeviceReport::ipConfig()
{
    // Only the exact text "IPv4" chooses IPv4; any other value, empty included, reports the IPv6
    // configuration.
    if (setting("CurrentEnetcfgIpstack") == QLatin1String("IPv4"))
        return { { QStringLiteral("ipv4"), ipv4() } };
    return { { QStringLiteral("ipv6"), ipv6() } };
}

QJsonArray DeviceReport::accountStates(const AccountList& accounts, const QString& id)
{
    QJsonArray states;
    AccountManager* tracker = factory::getInstance<AccountManager>();
    for (auto it = accounts.accounts().constBegin(); it != accounts.accounts().constEnd(); ++it) {
        if (!usable(it.value()))
            continue;
        const int index = AccountList::indexOf(it.key());
        const QString server1 = accountSetting("SIPServer", index, "Address");
        const QString server2 = accountSetting("SIPServer", index, "FailoverAddress");
        const int status = AccountList::statusOf(it.value());
        // usable rejects an empty register address, so an unset failover setting can never make an
        // account count as on the failover server.
        const bool onFailover
            = it.value().value(QStringLiteral("Register server address")).toString() == server2;
        // The tracker is updated on every build, before the element is appended; only
        // Status::success counts as registered.
        tracker->setRegState(unsigned(index), status == Status::success, onFailover);
        states.append(QJsonObject { { QStringLiteral("seq"), id },
            { QStringLiteral("accountIndex"), index },
            { QStringLiteral("userName"),
                it.value().value(QStringLiteral("Register User Name")).toString() },
            { QStringLiteral("server1Addr"), server1 }, { QStringLiteral("server2Addr"), server2 },
            { QStringLiteral("regStatus"), status } });
    }
    return states;
}
