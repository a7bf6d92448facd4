#pragma once

#include <QDateTime>
#include <QString>
#include <QVariantMap>

#include <mutex>

// What an operator asks of the connection (ExternalProxy --status, or the status interface on
// D-Bus): its state and since when, the server, the last error, the next attempt and the last
// report sent. EdmClient keeps it up to date; without a connection object the state is "off" and
// the reason says why.
//
// Singleton (factory::getInstance). Written on the main thread, read from any; m_lock guards it.
class ConnectionStatus
{
public:
    enum class State { Off, Connecting, Connected, Waiting, GaveUp };

    static QString stateName(State state);

    void connecting(const QString& server);
    void connected();
    // `nextAttempt` invalid: no attempt is armed.
    void waiting(const QDateTime& nextAttempt);
    void gaveUp();
    void off();
    void error(const QString& text);
    void reportSent(const QString& name);

    // The fields by name ("state", "server", "since", "lastError", "nextAttempt", "lastReport",
    // "lastReportAt", "reason"), times as ISO 8601 text, for D-Bus and the command line.
    QVariantMap toMap(const QString& reason) const;
    // The map as the lines the command line prints.
    static QString text(const QVariantMap& status);

private:
    // Under m_lock. A next attempt belongs to the waiting state alone.
    void setState(State state, const QDateTime& nextAttempt = QDateTime());

    mutable std::mutex m_lock;
    State m_state = State::Off;
    QDateTime m_since = QDateTime::currentDateTime();
    QString m_server;
    QString m_lastError;
    QDateTime m_lastErrorAt;
    QDateTime m_nextAttempt;
    QString m_lastReport;
    QDateTime m_lastReportAt;
};
