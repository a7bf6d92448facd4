/*
 * Turns one text frame into an Outcome: it parses the envelope, decodes the payload by message
 * name and describes the result as an event. When reports are answered and ReportResponder gives
 * an answer, that answer is encoded and wrapped in an envelope of the same form as the incoming
 * frame. A bad envelope yields only a bad_frame event carrying an excerpt of the text.
 */
#include "framehandler.h"

#include "envelope.h"
#include "eventsink.h"
#include "messagecodec.h"
#include "reportresponder.h"

namespace {

QJsonObject badFrame(const QString& reason, const QString& text)
{
    // The frame is cut to the excerpt limit so that one huge bad frame cannot flood the event
    // output.
    return { { QStringLiteral("event"), QStringLiteral("bad_frame") },
        { QStringLiteral("reason"), reason },
        { QStringLiteral("frame"), EventSink::excerpt(text) } };
}

} // namespace

FrameHandler::FrameHandler(bool answerReports)
    : m_answerReports(answerReports)
{ }

FrameHandler::Outcome FrameHandler::handle(const QString& text) const
{
    Outcome outcome;
    const Envelope::Frame frame = Envelope::parse(text);
    if (!frame.legal) {
        outcome.event = badFrame(frame.reason, text);
        return outcome;
    }
    const QJsonObject data = MessageCodec::decode(frame.name, frame.payload);
    outcome.event = { { QStringLiteral("event"), QStringLiteral("message") },
        { QStringLiteral("header"), frame.header }, { QStringLiteral("name"), frame.name },
        { QStringLiteral("data"), data },
        { QStringLiteral("form"), frame.lossless ? Envelope::kLossless : QStringLiteral("text") } };
    // A name outside the schema still produces a message event, marked with known: false.
    if (!MessageCodec::isSchemaMessage(frame.name))
        outcome.event.insert(QStringLiteral("known"), false);
    if (frame.lossy)
        outcome.event.insert(QStringLiteral("lossy"), true);

    // With answerReports off, no answer is looked up, so answer and answerEvent stay empty.
    const std::optional<ReportResponder::Answer> answer
        = m_answerReports ? ReportResponder::answerFor(frame.name, data) : std::nullopt;
    if (!answer)
        return outcome;
    std::string payload;
    QString error;
    // The report's own seq and a result of 0 fit every answer of the schema.
    MessageCodec::encode(answer->name, answer->data, &payload, &error);
    // The answer goes in the form of the report: the device reads that one at least.
    const QString header = Envelope::headerFor(answer->name);
    // A lossless report gets a base64 answer, and a text report gets a text answer.
    outcome.answer = frame.lossless ? Envelope::buildLossless(header, answer->name, payload)
                                    : Envelope::build(header, answer->name, payload);
    outcome.answerEvent = { { QStringLiteral("event"), QStringLiteral("answered") },
        { QStringLiteral("name"), answer->name }, { QStringLiteral("data"), answer->data } };
    return outcome;
}
