/*
 * Turns the SIP user agent's account listing into an AccountList and answers status queries from
 * it. query and fromReply both end in fromAccounts, which copies the accounts, marks the list
 * failed when the reply is not ok or lists "IllegalAccount", and keeps only the first
 * kMaxAccounts. statusTable then maps requested indices to statuses, using indexOf on each key and
 * statusOf on its fields.
 */
#include "routing/accountlist.h"

#include "platform/bus/sipuseragent.h"
#include "platform/core/orvlogger.h"
#include "platform/messaging/messagehandler.h"
#include "proto/ExternalProxy.pb.h"

#include <QHash>

namespace {

const char kStatusField[] = "Register status";

} // namespace

AccountList AccountList::query(MessageHandler* via)
{
    return fromAccounts(SipUserAgent(PeerCall::relayOf(via)).accounts());
}

AccountList AccountList::fromReply(const QDBusMessage& reply)
{
    return fromAccounts(SipUserAgent::accountsOf(reply));
}

AccountList AccountList::fromAccounts(const SipUserAgent::Accounts& answer)
{
    AccountList list;
    // A reply that is not ok gives an empty list that stays failed.
    if (!answer.ok)
        return list;
    list.m_accounts = answer.accounts;
    list.m_failed = list.m_accounts.contains(QStringLiteral("IllegalAccount"));
    if (list.m_accounts.size() > kMaxAccounts) {
        orvWarning(
            QStringLiteral("the SIP user agent listed %1 accounts; only the first %2 are used")
                .arg(list.m_accounts.size())
                .arg(kMaxAccounts));
        // Erasing from the end of the key-ordered map keeps the first kMaxAccounts keys.
        while (list.m_accounts.size() > kMaxAccounts)
            list.m_accounts.erase(std::prev(list.m_accounts.end()));
    }
    return list;
}

QJsonObject AccountList::statusTable(const QJsonArray& requested) const
{
    QJsonObject table;
    // Every requested index starts as no_reg; an element that is not a number reads as 0.
    for (const QJsonValue& index : requested)
        table.insert(QString::number(index.toInt()), Status::no_reg);
    for (auto it = m_accounts.constBegin(); it != m_accounts.constEnd(); ++it) {
        const QString index = QString::number(indexOf(it.key()));
        // Accounts whose index was not requested are ignored; when two keys end in the same index,
        // the later one in key order that has a status wins.
        if (table.contains(index) && it.value().contains(kStatusField))
            table.insert(index, statusOf(it.value()));
    }
    return table;
}

int AccountList::indexOf(const QString& key)
{
    // Walks back over trailing ASCII digits: for "sip12" start ends at 3, giving two digits and
    // index 12.
    int start = key.size();
    while (
        start > 0 && key.at(start - 1) >= QLatin1Char('0') && key.at(start - 1) <= QLatin1Char('9'))
        --start;
    const int digits = key.size() - start;
    // More digits than an index can have name no account.
    return digits == 0 || digits > kMaxIndexDigits ? 0 : key.mid(start).toInt();
}

int AccountList::statusOf(const QVariantMap& account)
{
    static const QHash<QString, int> statuses { { QStringLiteral("Registered"), Status::success },
        { QStringLiteral("Registering"), Status::registering },
        { QStringLiteral("Register Fail"), Status::failed },
        { QStringLiteral("Not registered"), Status::no_reg } };
    // Text missing from the table, including an absent status, reads as no_reg.
    return statuses.value(account.value(kStatusField).toString(), Status::no_reg);
}
