#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QVariant>

#include <string>

// The log form of one message that a handler module takes, made once where invokeMethod takes it:
// the decoded request and the method's answer with every secret masked, the payload and the
// argument list with a settings payload shown by its size only (the rules are secretmask's).
// The texts that trace lines print are cut to a log excerpt (orv::excerpt): a request can be as
// large as a frame.
// Every trace line of the message prints from it, the handler methods' own lines included
// (current()), so no trace line masks anything itself. While traces are off nothing is worked out
// and every part is empty.
//
// Lives on the stack of the bus reader that handles the message; current() is per thread.
class TracedMessage
{
public:
    TracedMessage(const std::string& name, const QList<QVariant>& args, const QJsonObject& req);
    ~TracedMessage();
    TracedMessage(const TracedMessage&) = delete;
    TracedMessage& operator=(const TracedMessage&) = delete;

    // The message this thread is handling; an empty one outside invokeMethod.
    static const TracedMessage& current();

    const QJsonObject& request() const { return m_request; }
    // The request as compact JSON text, cut.
    const QString& requestText() const { return m_requestText; }
    // The first argument, the payload, as text, cut.
    const QString& payload() const { return m_payload; }
    // The arguments, texts among them cut.
    const QList<QVariant>& arguments() const { return m_arguments; }

    // The handler method's result, then the bytes it was serialised to as `answerName`.
    void setAnswer(const QJsonObject& ret);
    void setAnswerBytes(const std::string& answerName, const std::string& bytes);
    const QJsonObject& answer() const { return m_answer; }
    const QString& answerText() const { return m_answerText; }
    const QString& answerPayload() const { return m_answerPayload; }

private:
    TracedMessage();

    const TracedMessage* m_outer = nullptr;
    bool m_tracing = false;
    QJsonObject m_request;
    QString m_requestText;
    QString m_payload;
    QList<QVariant> m_arguments;
    QJsonObject m_answer;
    QString m_answerText;
    QString m_answerPayload;
};
