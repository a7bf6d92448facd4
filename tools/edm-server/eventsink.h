#pragma once

#include <QJsonObject>

#include <cstdio>

// Where edm-server reports what happens: one compact JSON object per line, flushed at once,
// because tests and scripts read the lines while the server runs. Main thread only.
class EventSink
{
public:
    explicit EventSink(std::FILE* out = stdout);

    void write(const QJsonObject& event);

    // {"event": name}, to be completed by the caller.
    static QJsonObject event(const QString& name);

    // Start of `text` for an event, so that one huge frame or command line does not flood the
    // output.
    static QString excerpt(const QString& text, int limit = 200);

private:
    std::FILE* m_out;
};
