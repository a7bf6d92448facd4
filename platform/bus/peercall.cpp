/*
 * Turns a relay's answer into an Outcome. A waiting call is ok only when the answer is a
 * ReplyMessage. An error reply keeps its name and text, and any other type, such as the empty
 * message of a relay that did not answer, becomes "no answer from <module>". Without a relay, call
 * fails at once and send does nothing.
 */
#include "platform/bus/peercall.h"

#include "platform/core/logexcerpt.h"

PeerCall::PeerCall(Relay relay)
    : m_relay(std::move(relay))
{ }

PeerCall::Outcome PeerCall::call(
    const QString& module, const QString& method, const QList<QVariant>& args) const
{
    Outcome outcome;
    if (!m_relay) {
        outcome.error = QStringLiteral("no relay to %1").arg(module);
        return outcome;
    }
    outcome.reply = m_relay(module, method, args, true);
    outcome.ok = outcome.reply.type() == QDBusMessage::ReplyMessage;
    if (!outcome.ok)
        outcome.error = outcome.reply.type() == QDBusMessage::ErrorMessage
            ? errorOf(outcome.reply)
            : QStringLiteral("no answer from %1").arg(module);
    return outcome;
}

QString PeerCall::errorOf(const QDBusMessage& reply)
{
    return orv::excerpt(QStringLiteral("%1: %2").arg(reply.errorName(), reply.errorMessage()));
}

void PeerCall::send(const QString& module, const QString& method, const QList<QVariant>& args) const
{
    if (m_relay)
        m_relay(module, method, args, false);
}
