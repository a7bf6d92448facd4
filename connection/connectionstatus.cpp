/*
 * Keeps what an operator is shown about the connection and renders it. Every public setter takes
 * m_lock and goes through setState, which replaces the next-attempt time on each call but moves
 * m_since only when the state really changes. toMap takes a snapshot under the same lock as a map
 * of strings, with times as ISO 8601 text; the static text turns such a map, which may have come
 * over D-Bus, into the lines the command line prints. error and reportSent record their text and
 * time without touching the state.
 */
#include "connection/connectionstatus.h"

#include <QStringList>

namespace {

QString iso(const QDateTime& time)
{
    // An invalid time becomes an empty string, which shown later prints as "-".
    return time.isValid() ? time.toString(Qt::ISODate) : QString();
}

QString shown(const QVariantMap& status, const char* key)
{
    // A missing key and an empty value both print as "-".
    const QString value = status.value(QLatin1String(key)).toString();
    return value.isEmpty() ? QStringLiteral("-") : value;
}

} // namespace

QString ConnectionStatus::stateName(State state)
{
    switch (state) {
    case State::Off:
        return QStringLiteral("off");
    case State::Connecting:
        return QStringLiteral("connecting");
    case State::Connected:
        return QStringLiteral("connected");
    case State::Waiting:
        return QStringLiteral("waiting");
    case State::GaveUp:
        return QStringLiteral("gave up");
    }
    // Reached only for a value outside the enum, which gets an empty name.
    return QString();
}

void ConnectionStatus::setState(State state, const QDateTime& nextAttempt)
{
    // Replaced on every call: any state but waiting is given an invalid time, so a stale next
    // attempt is not shown once the client connects or gives up.
    m_nextAttempt = nextAttempt;
    // Entering the state it is already in keeps m_since: two waiting calls in a row keep the first
    // call's time while the next attempt moves.
    if (m_state != state) {
        m_state = state;
        m_since = QDateTime::currentDateTime();
    }
}

void ConnectionStatus::connecting(const QString& server)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_server = server;
    setState(State::Connecting);
}

void ConnectionStatus::connected()
{
    std::lock_guard<std::mutex> lock(m_lock);
    setState(State::Connected);
}

void ConnectionStatus::waiting(const QDateTime& nextAttempt)
{
    std::lock_guard<std::mutex> lock(m_lock);
    setState(State::Waiting, nextAttempt);
}

void ConnectionStatus::gaveUp()
{
    std::lock_guard<std::mutex> lock(m_lock);
    setState(State::GaveUp);
}

void ConnectionStatus::off()
{
    std::lock_guard<std::mutex> lock(m_lock);
    setState(State::Off);
}

void ConnectionStatus::error(const QString& text)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_lastError = text;
    m_lastErrorAt = QDateTime::currentDateTime();
}

void ConnectionStatus::reportSent(const QString& name)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_lastReport = name;
    m_lastReportAt = QDateTime::currentDateTime();
}

QVariantMap ConnectionStatus::toMap(const QString& reason) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    // lastError joins the text and its time as "text (time)", or is empty when no error was
    // recorded; every time field is empty when its time is invalid.
    QVariantMap map { { QStringLiteral("state"), stateName(m_state) },
        { QStringLiteral("since"), iso(m_since) }, { QStringLiteral("server"), m_server },
        { QStringLiteral("lastError"),
            m_lastError.isEmpty()
                ? QString()
                : QStringLiteral("%1 (%2)").arg(m_lastError, iso(m_lastErrorAt)) },
        { QStringLiteral("nextAttempt"), iso(m_nextAttempt) },
        { QStringLiteral("lastReport"), m_lastReport },
        { QStringLiteral("lastReportAt"), iso(m_lastReportAt) } };
    // The reason goes in only in the off state; text prints a reason line only when this key is
    // present.
    if (m_state == State::Off)
        map.insert(QStringLiteral("reason"), reason);
    return map;
}

QString ConnectionStatus::text(const QVariantMap& status)
{
    QStringList lines;
    lines << QStringLiteral("state:        %1 since %2")
                 .arg(shown(status, "state"), shown(status, "since"));
    if (status.contains(QStringLiteral("reason")))
        lines << QStringLiteral("reason:       %1").arg(shown(status, "reason"));
    lines << QStringLiteral("server:       %1").arg(shown(status, "server"))
          << QStringLiteral("last error:   %1").arg(shown(status, "lastError"))
          << QStringLiteral("next attempt: %1").arg(shown(status, "nextAttempt"));
    // With no report the line reads "-"; otherwise it is the name followed by " at " and its time.
    const QString report = shown(status, "lastReport");
    lines << QStringLiteral("last report:  %1")
                 .arg(report == QLatin1String("-")
                         ? report
                         : report + QStringLiteral(" at ") + shown(status, "lastReportAt"));
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}
