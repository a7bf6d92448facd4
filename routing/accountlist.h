#pragma once

#include "platform/bus/orvdbus.h"
#include "platform/bus/sipuseragent.h"

#include <QDBusMessage>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QVariantMap>

class MessageHandler;

// The SIP user agent's accounts as it lists them (SipUserAgent): account key to the account's
// named fields ("Register User Name", "Register server address", "Register status").
// The account's index is the last character of its key; nothing else of the key is settled.
//
// A value made and read on the bus reader that runs the handler method.
class AccountList
{
public:
    // At most this many accounts of a reply are used (in key order); a phone has a dozen.
    static constexpr int kMaxAccounts = 32;

    // Asks the SIP user agent once, through the handler's sendDbus relay, and waits for the
    // reply.
    static AccountList query(MessageHandler* via);
    static AccountList fromReply(const QDBusMessage& reply);
    static AccountList fromAccounts(const SipUserAgent::Accounts& answer);

    // An error reply, a reply of another shape, or one holding the key "IllegalAccount". The
    // accounts of such a reply are still what it listed (nothing, for an error).
    bool failed() const { return m_failed; }
    const QMapQStringQVariantMap& accounts() const { return m_accounts; }

    // GetAccountRegStatusRsp's regStatus: every requested index (as decimal text) to its status,
    // no_reg unless an account whose key ends in that text reports a status.
    QJsonObject statusTable(const QJsonArray& requested) const;

    // The decimal number the key ends with ("account12": 12; "account3": 3, as its last
    // character); 0 when it ends in no digit or in more than kMaxIndexDigits of them.
    static int indexOf(const QString& key);
    static constexpr int kMaxIndexDigits = 9;
    // The Status of the account's "Register status": no_reg when it is missing or unknown.
    static int statusOf(const QVariantMap& account);

private:
    QMapQStringQVariantMap m_accounts;
    bool m_failed = true;
};
