#pragma once

#include <QString>

// What becomes of a message the server names in a text frame. The message bus also carries the
// agent's own triggers ("StartReportPhone", "StartReportRegStatus", HTTP request names, ...),
// which the handlers serve just as they serve the server's requests; a frame must never be able
// to post one. So only the names of the requests the request handler serves are taken in, and the
// server's answers to the agent's own reports are taken and dropped, since nothing waits for
// them. Every other name is refused.
//
// Pure; any thread.
class InboundNames
{
public:
    enum class Verdict {
        Request, // posted to the bus
        Answer, // an answer to one of the agent's reports: dropped without a word
        Refused, // not a name the server may send
    };

    static Verdict of(const QString& name);
};
