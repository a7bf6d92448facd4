#pragma once

#include "platform/config/configmgr.h"
#include "platform/process/timermanager.h"
#include "platform/registry/proxy.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QList>
#include <QMap>
#include <QSslError>
#include <QString>

#include <memory>

class QWebSocket;

// The agent's one WebSocket to the device-management server: wiring between the socket, the
// settings, the timers, the task service and the handlers. It opens the socket on the URL that
// EdmUrlBuilder composes (MAC, serial, nonce and checksum in it), sets up TLS and lets pass what
// TlsErrorPolicy allows, carries the message envelope both ways, keeps the connection alive with
// pings and reconnects on the ReconnectSchedule. Diagnostic task output leaves as binary frames;
// the capture command comes from CaptureCommand.
//
// Main thread. Other threads reach it only through queued signals (handler answers, timer
// expiries, stream starts); the stream stops are direct calls into the thread-safe task service.
class EdmClient : public Proxy
{
    Q_OBJECT
public:
    // Incoming messages above this size close the connection (1009, too much data).
    static constexpr quint64 kMaxIncomingMessage = 1024 * 1024;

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
    unsigned int lostPongTimes() const { return m_lostPongTimes; }
    unsigned int reconnectTimes() const { return m_reconnectTimes; }

    static void registCreator();
    static void registUrlFunc();
    static void registValidator(ProxyType type);
    static bool isEdmEnabled();
    static bool validateEdmUrl(ProxyType type, QString url);
    static QString edmServerUrl();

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
    void sendMessage(QString header, QString name, QString data);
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

    ProxyType type;
    std::unique_ptr<QWebSocket> socket;
    ConfigMgr* config;
    uint32_t m_lostPongTimes = 0;
    uint32_t m_reconnectTimes = 0;
};
