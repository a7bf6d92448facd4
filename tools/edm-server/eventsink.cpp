/*
 * Writes each event as one compact JSON line and flushes it at once; event and excerpt help
 * callers build those objects.
 */
#include "eventsink.h"

#include <QJsonDocument>

EventSink::EventSink(std::FILE* out)
    : m_out(out)
{ }

void EventSink::write(const QJsonObject& event)
{
    QByteArray line = QJsonDocument(event).toJson(QJsonDocument::Compact);
    line += '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), m_out);
    std::fflush(m_out);
}

QJsonObject EventSink::event(const QString& name)
{
    return { { QStringLiteral("event"), name } };
}

QString EventSink::excerpt(const QString& text, int limit)
{
    if (text.size() <= limit)
        return text;
    // The marker is appended after the cut, so a shortened excerpt is limit plus three characters
    // long.
    return text.left(limit) + QStringLiteral("...");
}
