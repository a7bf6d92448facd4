/*
 * Builds the log form of one handled message. The constructor links itself in front of the
 * thread's current message, so current() always finds the innermost one. It masks and cuts the
 * request and arguments only when trace debugging is on, and the answer setters fill in the rest
 * later. The destructor links the outer message back in.
 */
#include "routing/tracedmessage.h"

#include "platform/core/logexcerpt.h"
#include "platform/core/orvlogger.h"
#include "proto/secretmask.h"

#include <QJsonDocument>

namespace {

// Innermost message of this thread, or null outside every message; each destructor puts back the
// message that was current before it, so nested messages unwind in order.
thread_local const TracedMessage* t_current = nullptr;

QString shown(const QJsonObject& obj)
{
    return orv::excerpt(QJsonDocument(obj).toJson(QJsonDocument::Compact));
}

QList<QVariant> cut(QList<QVariant> args)
{
    for (QVariant& arg : args) {
        if (arg.userType() == QMetaType::QString)
            arg = orv::excerpt(arg.toString());
    }
    return args;
}

} // namespace

TracedMessage::TracedMessage() = default;

TracedMessage::TracedMessage(
    const std::string& name, const QList<QVariant>& args, const QJsonObject& req)
    : m_outer(t_current)
    , m_tracing(orvTrace().isDebugEnabled())
{
    t_current = this;
    if (!m_tracing)
        return;
    m_request = secretmask::masked(req);
    m_requestText = shown(m_request);
    m_arguments = cut(secretmask::arguments(name, args));
    // Taken from the arguments after cutting, so the payload text is already an excerpt.
    m_payload = m_arguments.isEmpty() ? QString() : m_arguments.first().toString();
}

TracedMessage::~TracedMessage()
{
    if (t_current == this)
        t_current = m_outer;
}

const TracedMessage& TracedMessage::current()
{
    // A private default-constructed object, so every part of it stays empty and its tracing flag
    // is false; callers outside a message get empty texts instead of a null reference.
    static const TracedMessage empty;
    return t_current ? *t_current : empty;
}

void TracedMessage::setAnswer(const QJsonObject& ret)
{
    if (!m_tracing)
        return;
    m_answer = secretmask::masked(ret);
    m_answerText = shown(m_answer);
}

void TracedMessage::setAnswerBytes(const std::string& answerName, const std::string& bytes)
{
    if (m_tracing)
        m_answerPayload = orv::excerpt(secretmask::payload(answerName, bytes));
}
