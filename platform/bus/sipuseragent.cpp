/*
 * Asks the SIP user agent for its accounts through a waiting PeerCall and reads the answer as
 * a{sa{sv}}. accountsOf also serves answers obtained by other means, so it checks the message type
 * again. The result is ok only for a reply whose first argument reads as an account list.
 */
#include "platform/bus/sipuseragent.h"

const char SipUserAgent::kModule[] = "orvsipua";

QString SipUserAgent::serviceName()
{
    return orv::serviceName(QString::fromLatin1(kModule));
}

SipUserAgent::SipUserAgent(PeerCall::Relay relay)
    : m_call(std::move(relay))
{ }

SipUserAgent::Accounts SipUserAgent::accounts() const
{
    const PeerCall::Outcome outcome
        = m_call.call(QString::fromLatin1(kModule), QStringLiteral("getMultiAccountRegInfo"), {});
    if (outcome.ok)
        return accountsOf(outcome.reply);
    Accounts failed;
    failed.error = outcome.error;
    return failed;
}

SipUserAgent::Accounts SipUserAgent::accountsOf(const QDBusMessage& reply)
{
    Accounts accounts;
    if (reply.type() != QDBusMessage::ReplyMessage) {
        // An error reply keeps its name and text. An empty or invalid message, such as a relay's
        // answer when it did not wait, reads as "no answer".
        accounts.error = reply.type() == QDBusMessage::ErrorMessage ? PeerCall::errorOf(reply)
                                                                    : QStringLiteral("no answer");
        return accounts;
    }
    // A reply with no arguments gives an invalid QVariant here, which toAccountList refuses.
    if (!orv::toAccountList(reply.arguments().value(0), &accounts.accounts)) {
        accounts.accounts.clear();
        accounts.error = QStringLiteral("the answer is no list of accounts");
        return accounts;
    }
    accounts.ok = true;
    return accounts;
}
