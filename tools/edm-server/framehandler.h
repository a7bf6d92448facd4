#pragma once

#include <QJsonObject>
#include <QString>

// What the server makes of one text frame from a device: the event that describes it (the
// decoded message, or why the frame is not a legal envelope) and, for a report, the frame that
// acknowledges it. Knows no socket, so the device conversation can be checked without one.
class FrameHandler
{
public:
    struct Outcome
    {
        QJsonObject event; // "message" (its "form": "text" or "b64") or "bad_frame"
        QString answer; // frame to send back; empty when nothing is answered
        QJsonObject answerEvent; // "answered", when there is an answer
    };

    explicit FrameHandler(bool answerReports = true);

    Outcome handle(const QString& text) const;

private:
    bool m_answerReports;
};
