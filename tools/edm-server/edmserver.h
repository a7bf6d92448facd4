#pragma once

#include "connectioncheck.h"
#include "framehandler.h"
#include "streamfiles.h"

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QWebSocketProtocol>

#include <optional>

class EventSink;
class QWebSocket;
class QWebSocketServer;

// The listening WebSocket server and its device connections. Only wiring: the checks and the
// reading of frames are ConnectionCheck's, FrameHandler's and StreamFiles'. Main thread.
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
    int sendBinary(const QByteArray& bytes);
    int closeAll(QWebSocketProtocol::CloseCode code, const QString& reason);

signals:
    void clientConnected();
    void allClientsGone();

private:
    struct Client
    {
        int id = 0;
        QWebSocket* socket = nullptr;
    };

    void onNewConnection();
    void admit(QWebSocket* socket);
    void reject(QWebSocket* socket, const QString& reason);
    void onText(const Client& client, const QString& text);
    void onBinary(const Client& client, const QByteArray& frame);
    void onDisconnected(const Client& client);
    void report(const Client& client, QJsonObject event);

    ConnectionCheck m_check;
    FrameHandler m_frames;
    StreamFiles m_streams;
    EventSink* m_sink;
    Options m_options;
    QWebSocketServer* m_server;
    QList<Client> m_clients;
    int m_nextId = 1;
};
