#pragma once

#include "connection/addresswatch.h"
#include "connection/socketwatch.h"
#include "platform/config/configmgr.h"
#include "platform/process/timermanager.h"
#include "platform/registry/proxy.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QList>
#include <QMap>
#include <QSslError>
#include <QString>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <memory>

class QWebSocket;

// The agent's one WebSocket to the device-management server: wiring between the socket, the
// settings, the timers, the task service and the handlers. It opens the socket on the URL that
// EdmUrlBuilder composes (MAC, serial, nonce and checksum in it), sets up TLS and lets pass what
// TlsErrorPolicy allows, carries the message envelope both ways, keeps the connection alive with
// pings and reconnects on the ReconnectSchedule. Diagnostic task output leaves as binary frames;
// the capture command comes from CaptureCommand.
//
// Every socket it opens is a connection with a number of its own. A received request is posted
// with that number, and an answer that comes back for a connection that is no longer up is
// dropped: it never reaches the server of a later connection.
//
// Main thread. Other threads reach it only through queued signals (handler answers, timer
// expiries, stream starts); the stream stops are direct calls into the thread-safe task service.
class EdmClient : public Proxy
{
    Q_OBJECT
public:
    // Incoming frames and messages above this size close the connection (1009, too much data);
    // nothing larger is read into memory.
    static constexpr quint64 kMaxIncomingMessage = 1024 * 1024;
    // The close code when the server's requests wait beyond the bounds of their bus: the agent
    // is busy, the server may come back.
    static constexpr int kCloseTryAgainLater = 1013;
    // The close code when the server does not read what the agent writes (answers, pongs) and
    // more waits than SocketWatch allows: the server broke the terms of the connection.
    static constexpr int kClosePolicy = 1008;
    // How long a close the agent started may take before the socket is aborted: a server that
    // stopped reading never lets the close frame through.
    static constexpr int kCloseGraceMs = 2000;

    EdmClient(QString url, ProxyType type);
    ~EdmClient() override;

    void connectToServer(QString url) override;
    QString generateUrl() override;
    void initSslConfig(QString cert, QString key, QString caDir) override;

    // Seconds until timer `id` should fire: the keepalive interval, or the next reconnection
    // delay (randomised, exponential in mode 0, bounded by the configured maximum).
    int getNextTimeOut(TimerId id);

    ProxyType proxyType() const { return type; }
    QWebSocket* webSocket() const { return socket.get(); }
    unsigned int reconnectTimes() const { return m_reconnectTimes; }

    // Whether the connection is up, on its way up or down, or waiting for its next attempt: then
    // only the schedule decides when to try again.
    bool isPursuing() const override;
    // The number of the connection that is up; 0 while none is.
    uint64_t connection() const { return m_up; }
    // The same for whichever EdmClient is up, for producers of messages that belong to the
    // connection that is up when they arise (registration reports). Any thread.
    static uint64_t currentConnection() { return s_current.load(); }

    static void registCreator();
    static void registUrlFunc();
    static void registValidator(ProxyType type);
    static bool isEdmEnabled();
    static bool validateEdmUrl(ProxyType type, QString url);
    static QString edmServerUrl();
    // Why the settings give no connection, said once at info level each time the reason changes:
    // an operator must not have to guess. Empty when they give one.
    static QString noConnectionReason();
    static void sayWhyNoConnection();

    // False until the first connection of the process (and again after a switch of URL).
    static bool m_isReconnect;

signals:
    void edmConnectionClosed();

public slots:
    void onCloseConnection();
    void onConnected();
    void reconnect();
    void onSockererrors(QAbstractSocket::SocketError error);
    void onSslErrors(QList<QSslError> errors);
    void onTextMessageReceived(QString message);
    // `connection` is the connection the message answers or reports for; 0 sends it on whatever
    // connection is up. `data` is the payload as text, `payload` its bytes (when not given, the
    // text's UTF-8 encoding); which of the two travels depends on the envelope the server asked
    // for (setting "EdmServerPayloadEncoding", read for every frame).
    void sendMessage(QString header, QString name, QString data, quint64 connection = 0,
        QByteArray payload = QByteArray());
    void sendBinMessage(QByteArray data);
    void startCapture(QString cmd);
    void stopCapture();
    void startPing(QString cmd);
    void stopPing();
    void startTraceroute(QString cmd);
    void stopTraceroute();
    void startSyslog(QString dest);
    void stopSyslog();
    void sendHeartBeat();
    void onPongRecieved(long elapsedTime, const QByteArray& payload);
    void onSettingsChanged(QMap<QString, QString> changed) override;
    void onTimeOut(QString module, TimerId id);

private:
    static QString readNonce();
    void armTimer(TimerId id, int seconds);
    void armHeartBeat();
    // Closes the socket and gives the close kCloseGraceMs before the socket is aborted.
    void closeSocket(int code, const QString& reason);
    void onCloseGraceOver();
    // What ends a connection, done once: by the disconnection, or earlier by a close that must
    // not wait for it.
    void endConnection();
    void setUp(uint64_t connection);
    // The text frame of a message in the form the server asked for.
    QString frameOf(const QString& header, const QString& name, const QString& data,
        const QByteArray& payload) const;
    static void logPayloadEncoding(const QString& value);
    // The server's host and port as the operator's log lines name them.
    QString serverName() const;
    void logClosed();
    void onHandshakeExceeded(const QString& why);
    // The name of a setting or trust-store file that would change a TLS error's verdict.
    static QString remedyOf(const QSslError& error);
    // The kernel's address and link changes: a connection whose local address is gone is left
    // at once, and an attempt that waits is made at once when the network comes back. The retry
    // count and the give-up rule stay as they are.
    void onAddressRemoved(const QHostAddress& address);
    void onNetworkCameUp();
    // Posts the device report's trigger for the connection that is up; a full bus of triggers
    // is tried again a second later, for as long as that connection is up.
    void postReportTrigger();
    void onUnsentExceeded(qint64 bytes);

    ProxyType type;
    std::unique_ptr<QWebSocket> socket;
    ConfigMgr* config;
    uint32_t m_lostPongTimes = 0;
    uint32_t m_reconnectTimes = 0;
    uint64_t m_connection = 0; // the socket's connection, counted from 1 per process
    uint64_t m_up = 0; // m_connection while it is up, else 0
    bool m_ended = false; // endConnection ran before the disconnection came
    QTimer m_closeGrace;
    QTimer m_reportRetry;
    SocketWatch m_watch;
    AddressWatch m_addresses;
    bool m_attemptNow = false; // the next attempt is made at once, not on the schedule
    int m_ownClose = 0; // the code of a close the agent started on this socket; 0: none
    bool m_reportIsReconnect = false; // the reconnect flag of the up connection's report
    QString m_connectedTo; // the server of the connection that got up, until it closes
    QString m_unverifiedWarned; // the wss URL last warned about for running unverified
    static std::atomic<uint64_t> s_lastConnection;
    static QString s_reasonSaid; // main thread
    static std::atomic<uint64_t> s_current;
};
