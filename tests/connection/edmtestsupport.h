#pragma once

// Test peers of the connection: a recording WebSocket server, a peer that never answers pings,
// the timer tick, and access to the settings and the message bus.

#include "connection/edmclient.h"
#include "platform/config/autoinitconfig.h"
#include "platform/config/configmgr.h"
#include "platform/core/factory.h"
#include "platform/messaging/msgbusmgr.h"
#include "platform/messaging/msgfactory.h"
#include "platform/process/timermanager.h"
#include "testutil.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <gtest/gtest.h>

namespace edmtest {

inline const AutoInitConfig keys({ { "EdmServerAddress", {} }, { "EdmServerHttpPort", {} },
    { "EdmServerHttpsPort", {} }, { "EdmServerKeepAliveInterval", {} },
    { "EdmServerKeepAliveLostMaxTimes", {} }, { "EdmServerRetryInterval", {} },
    { "EdmServerRetryTimes", {} }, { "EdmServerPayloadEncoding", {} }, { "EdmEnable", {} },
    { "EdmServerHttpEnable", {} }, { "EdmServerHttpsEnable", {} },
    { "DeviceEdmServerRetryMode", {} }, { "DeviceEdmServerRetryIntervalMax", {} },
    { "DeviceEdmServerRetryIntervalOffsetRange", {} }, { "CurrentEnetcfgMacaddr", {} },
    { "CurrentFabSerialNumber", {} }, { "HttpVerifyPeer", {} },
    { "DeviceSecurityHostnameVerifyEnable", {} }, { "PrivacyEdmTaskCache", {} },
    { "PrivacyEdmPackageCaptureCache", {} } });

inline void set(const QMap<QString, QString>& values)
{
    ListSetting settings;
    for (auto it = values.constBegin(); it != values.constEnd(); ++it)
        settings << Setting(it.key(), Value(it.value()));
    factory::getInstance<ConfigMgr>()->update(settings);
}

// What the connection posted to the message bus, oldest first.
inline QList<MsgObj> posted()
{
    QList<MsgObj> messages;
    MsgObj msg;
    for (const char* bus : { "inner", "outter" }) {
        while (factory::getInstance<MsgFactory>()->recieveMsg(msg, bus, 0) == 1)
            messages << msg;
    }
    return messages;
}

// A WebSocket server on loopback that records what reaches it.
class TestServer : public QObject
{
public:
    explicit TestServer(QWebSocketServer::SslMode mode = QWebSocketServer::NonSecureMode)
        : server("test", mode)
    {
        connect(&server, &QWebSocketServer::newConnection, this, [this] {
            while (QWebSocket* client = server.nextPendingConnection()) {
                client->setParent(this);
                requests << client->requestUrl();
                arrivals << clock.elapsed();
                connect(client, &QWebSocket::textMessageReceived, this,
                    [this](const QString& text) { texts << text; });
                connect(client, &QWebSocket::binaryMessageReceived, this,
                    [this](const QByteArray& data) { binaries << data; });
                connect(client, &QWebSocket::disconnected, this,
                    [this, client] { closeCodes << client->closeCode(); });
                clients << client;
                if (closeOnArrival)
                    client->close(QWebSocketProtocol::CloseCodeGoingAway);
            }
        });
        connect(&server, &QWebSocketServer::peerVerifyError, this,
            [this](const QSslError& e) { sslErrors << e.errorString(); });
        clock.start();
    }

    ~TestServer() override
    {
        // Before the recording lists go: a closing client still reports to them.
        for (QWebSocket* client : qAsConst(clients)) {
            client->disconnect(this);
            delete client;
        }
    }

    bool listen(const QHostAddress& address = QHostAddress::LocalHost)
    {
        return server.listen(address, 0);
    }
    QString base(const char* scheme = "ws", const QString& host = "127.0.0.1") const
    {
        return QStringLiteral("%1://%2:%3/websocket").arg(scheme, host).arg(server.serverPort());
    }
    QWebSocket* last() const { return clients.isEmpty() ? nullptr : clients.last(); }

    QWebSocketServer server;
    QElapsedTimer clock;
    bool closeOnArrival = false;
    QList<QUrl> requests;
    QList<qint64> arrivals;
    QStringList texts;
    QList<QByteArray> binaries;
    QList<int> closeCodes;
    QStringList sslErrors;
    QList<QWebSocket*> clients;
};

// Completes the WebSocket handshake and then stays silent: never answers a ping.
class SilentPeer : public QObject
{
public:
    SilentPeer()
    {
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            QTcpSocket* peer = server.nextPendingConnection();
            peer->setParent(this);
            connect(peer, &QTcpSocket::readyRead, this, [this, peer] { onData(peer); });
            connect(peer, &QTcpSocket::disconnected, this, [this] { ++disconnects; });
        });
    }
    QString base() const
    {
        return QStringLiteral("ws://127.0.0.1:%1/websocket").arg(server.serverPort());
    }

    QTcpServer server;
    int pings = 0;
    int closes = 0;
    int disconnects = 0;

private:
    void onData(QTcpSocket* peer)
    {
        QByteArray& buffer = m_buffers[peer];
        buffer += peer->readAll();
        if (!m_upgraded.contains(peer)) {
            const int end = buffer.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            QByteArray key;
            for (const QByteArray& line : buffer.left(end).split('\n')) {
                if (line.toLower().startsWith("sec-websocket-key:"))
                    key = line.mid(18).trimmed();
            }
            const QByteArray accept = QCryptographicHash::hash(
                key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1)
                                          .toBase64();
            peer->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\nSec-WebSocket-Accept: "
                + accept + "\r\n\r\n");
            m_upgraded.insert(peer);
            buffer.remove(0, end + 4);
        }
        // Client frames are masked: 2 header bytes, optional length, 4 mask bytes, payload.
        while (buffer.size() >= 2) {
            const int opcode = buffer[0] & 0x0f;
            quint64 length = quint8(buffer[1]) & 0x7f;
            int header = 2;
            if (length == 126) {
                if (buffer.size() < 4)
                    return;
                length = (quint8(buffer[2]) << 8) | quint8(buffer[3]);
                header = 4;
            } else if (length == 127) {
                return; // never sent by the agent's heartbeat
            }
            const int total = header + 4 + int(length);
            if (buffer.size() < total)
                return;
            pings += opcode == 0x9 ? 1 : 0;
            closes += opcode == 0x8 ? 1 : 0;
            buffer.remove(0, total);
        }
    }

    QMap<QTcpSocket*, QByteArray> m_buffers;
    QSet<QTcpSocket*> m_upgraded;
};

// A WebSocket peer written on a bare TCP server, so that it can do what a Qt server cannot: see
// the close code exactly as the agent wrote it (Qt turns 1012 and above into 1002), send frames
// of any declared size, and stop reading its connection.
class RawPeer : public QObject
{
public:
    RawPeer()
    {
        server.listen(QHostAddress::LocalHost, 0);
        clock.start();
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* peer = server.nextPendingConnection()) {
                peer->setParent(this);
                arrivals << clock.elapsed();
                m_peers << peer;
                connect(peer, &QTcpSocket::readyRead, this, [this, peer] { onData(peer); });
            }
        });
    }
    QString base() const
    {
        return QStringLiteral("ws://127.0.0.1:%1/websocket").arg(server.serverPort());
    }
    QTcpSocket* last() const { return m_peers.isEmpty() ? nullptr : m_peers.last(); }

    // An unmasked server frame; `declared` claims a payload size other than the one sent.
    void send(int opcode, const QByteArray& payload, qint64 declared = -1)
    {
        const quint64 size = declared < 0 ? quint64(payload.size()) : quint64(declared);
        QByteArray frame(1, char(0x80 | opcode));
        if (size < 126) {
            frame += char(size);
        } else if (size < 65536) {
            frame += char(126);
            frame += char(size >> 8);
            frame += char(size & 0xff);
        } else {
            frame += char(127);
            for (int shift = 56; shift >= 0; shift -= 8)
                frame += char((size >> shift) & 0xff);
        }
        last()->write(frame + payload);
    }
    void sendText(const QByteArray& text) { send(0x1, text); }

    // From now on the latest connection is not read: its buffers fill, pings go unanswered.
    void stopReading()
    {
        m_deaf.insert(last());
        last()->setReadBufferSize(4096);
    }

    QTcpServer server;
    QElapsedTimer clock;
    QList<qint64> arrivals;
    QList<int> closeCodes; // as written in the agent's close frames
    int texts = 0;

private:
    void onData(QTcpSocket* peer)
    {
        if (m_deaf.contains(peer))
            return;
        QByteArray& buffer = m_buffers[peer];
        buffer += peer->readAll();
        if (!m_upgraded.contains(peer)) {
            const int end = buffer.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            QByteArray key;
            for (const QByteArray& line : buffer.left(end).split('\n')) {
                if (line.toLower().startsWith("sec-websocket-key:"))
                    key = line.mid(18).trimmed();
            }
            const QByteArray accept = QCryptographicHash::hash(
                key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1)
                                          .toBase64();
            peer->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\nSec-WebSocket-Accept: "
                + accept + "\r\n\r\n");
            m_upgraded.insert(peer);
            buffer.remove(0, end + 4);
        }
        while (takeFrame(buffer)) { }
    }

    // Client frames are masked: 2 header bytes, 2 or 8 length bytes, 4 mask bytes, payload.
    bool takeFrame(QByteArray& buffer)
    {
        if (buffer.size() < 2)
            return false;
        const int opcode = buffer[0] & 0x0f;
        quint64 length = quint8(buffer[1]) & 0x7f;
        int header = 2;
        if (length >= 126) {
            const int bytes = length == 126 ? 2 : 8;
            if (buffer.size() < 2 + bytes)
                return false;
            length = 0;
            for (int i = 0; i < bytes; ++i)
                length = (length << 8) | quint8(buffer[2 + i]);
            header += bytes;
        }
        if (quint64(buffer.size()) < header + 4 + length)
            return false;
        const QByteArray mask = buffer.mid(header, 4);
        QByteArray payload = buffer.mid(header + 4, int(length));
        for (int i = 0; i < payload.size(); ++i)
            payload[i] = char(payload[i] ^ mask[i % 4]);
        if (opcode == 0x8 && payload.size() >= 2)
            closeCodes << ((quint8(payload[0]) << 8) | quint8(payload[1]));
        texts += opcode == 0x1 ? 1 : 0;
        buffer.remove(0, header + 4 + int(length));
        return true;
    }

    QList<QTcpSocket*> m_peers;
    QMap<QTcpSocket*, QByteArray> m_buffers;
    QSet<QTcpSocket*> m_upgraded;
    QSet<QTcpSocket*> m_deaf;
};

// Runs the named timers on the test's thread, every 10 ms, as the timer thread does in the agent.
class TimerDriver
{
public:
    TimerDriver()
    {
        QObject::connect(
            &tick, &QTimer::timeout, [] { factory::getInstance<TimerManager>()->detectTimer(); });
        tick.start(10);
    }
    QTimer tick;
};

class Client : public ::testing::Test
{
protected:
    void SetUp() override
    {
        factory::getInstance<MsgBusMgr>()->init();
        qputenv("ORV_SYSROOT", root.path().toUtf8());
        set({ { "EdmEnable", "1" }, { "EdmServerHttpEnable", "1" },
            { "EdmServerRetryInterval", "1" }, { "DeviceEdmServerRetryIntervalOffsetRange", "0" },
            { "EdmServerRetryTimes", "-1" }, { "CurrentEnetcfgMacaddr", "00:1A:2B:3C:4D:5E" },
            { "CurrentFabSerialNumber", "SN0001" } });
    }

    std::shared_ptr<EdmClient> make(const QString& url)
    {
        return std::make_shared<EdmClient>(url, url.startsWith("wss") ? PROXY_WSS : PROXY_WS);
    }

    bool waitConnected(EdmClient& client, int ms = 5000)
    {
        return QTest::qWaitFor(
            [&] { return client.webSocket()->state() == QAbstractSocket::ConnectedState; }, ms);
    }

    QTemporaryDir root;
    TimerDriver timers;
};

} // namespace edmtest
