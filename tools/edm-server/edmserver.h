#pragma once

#include "connectioncheck.h"
#include "framehandler.h"
#include "streamfiles.h"

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QWebSocketProtocol>

#include <memory>
#include <optional>

class EventSink;
class FrameTap;
class QTcpServer;
class QWebSocket;
class QWebSocketServer;
class WireRelay;

// The listening WebSocket server and its device connections. Only wiring: the checks and the
// reading of frames are ConnectionCheck's, FrameHandler's and StreamFiles'.
//
// Devices connect to a plain TCP listener; each connection is relayed (WireRelay) to the
// WebSocket listener on loopback. So the server counts every connection attempt, even one that
// never finishes its handshake, reports a device's close code as the device wrote it, and can
// stop reading its devices. Main thread.
class EdmServer : public QObject
{
    Q_OBJECT
public:
    struct Options
    {
        QHostAddress host = QHostAddress::LocalHost;
        quint16 port = 0;
        std::optional<QSslConfiguration> tls; // wss:// when set
        bool answerReports = true;
        // Each device is asked for the lossless envelope as soon as it is connected.
        bool askLossless = false;
        QString streamDir;
    };

    EdmServer(const ConnectionCheck& check, const Options& options, EventSink* sink,
        QObject* parent = nullptr);
    ~EdmServer() override;

    bool listen();
    QString errorString() const;
    quint16 port() const;
    QString scheme() const;

    int clientCount() const { return m_clients.size(); }
    // Each returns the number of devices the frame went to.
    int sendText(const QString& frame);
    // The frame in one WebSocket frame, however large (Qt cuts large messages into frames).
    int sendOneFrame(const QString& frame);
    int sendBinary(const QByteArray& bytes);
    int closeAll(QWebSocketProtocol::CloseCode code, const QString& reason);
    // The devices connected now are no longer read; returns their number.
    int stopReading();

signals:
    void clientConnected();
    // No device is connected any more, and every relay has passed on its last bytes.
    void allClientsGone();

private:
    struct Client
    {
        int id = 0;
        QWebSocket* socket = nullptr;
        QPointer<WireRelay> relay;
        std::shared_ptr<const FrameTap> tap; // null when the relay does not tap
    };

    void onAttempt();
    void onNewConnection();
    void admit(QWebSocket* socket);
    void reject(QWebSocket* socket, const QString& reason);
    void askForLossless(const Client& client);
    void onText(const Client& client, const QString& text);
    void onBinary(const Client& client, const QByteArray& frame);
    void onDisconnected(const Client& client);
    void report(const Client& client, QJsonObject event);
    WireRelay* relayOf(const QWebSocket* socket) const;
    void checkAllGone();
    QString peerOf(const QWebSocket* socket) const;

    ConnectionCheck m_check;
    FrameHandler m_frames;
    StreamFiles m_streams;
    EventSink* m_sink;
    Options m_options;
    QTcpServer* m_front;
    QWebSocketServer* m_server;
    QHash<quint16, QPointer<WireRelay>> m_relays; // by the port of their loopback side
    QList<Client> m_clients;
    int m_nextId = 1;
    int m_attempts = 0;
    int m_liveRelays = 0;
};
