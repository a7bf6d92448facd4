/*
 * Serves devices in two layers. A QTcpServer accepts each device on the configured host and port
 * and hands its socket to a WireRelay, which forwards it to a QWebSocketServer listening on a free
 * loopback port. Once a relay is ready it is recorded under its loopback port, which equals the
 * WebSocket's peer port, so relayOf finds the device's real peer and wire tap from a socket.
 * Accepted sockets pass ConnectionCheck and become Clients with rising ids. Their text frames go
 * through FrameHandler, and their binary frames through StreamFiles. allClientsGone is emitted
 * once no client and no relay remains.
 */
#include "edmserver.h"

#include "envelope.h"
#include "eventsink.h"
#include "messagecodec.h"
#include "wirerelay.h"

#include <QJsonArray>
#include <QSslError>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

namespace {

// Nothing the agent sends comes near this; a peer that does is not let fill the memory.
const quint64 kMaxIncomingBytes = quint64(16) << 20;

// This fallback peer text is the socket's own address and port, used when no relay is known for
// the socket.
QString peerText(const QWebSocket* socket)
{
    return socket->peerAddress().toString() + QLatin1Char(':')
        + QString::number(socket->peerPort());
}

} // namespace

EdmServer::EdmServer(
    const ConnectionCheck& check, const Options& options, EventSink* sink, QObject* parent)
    : QObject(parent)
    , m_check(check)
    , m_frames(options.answerReports)
    , m_streams(options.streamDir)
    , m_sink(sink)
    , m_options(options)
    , m_front(new QTcpServer(this))
    , m_server(new QWebSocketServer(QStringLiteral("edm-server"),
          options.tls ? QWebSocketServer::SecureMode : QWebSocketServer::NonSecureMode, this))
{
    connect(m_front, &QTcpServer::newConnection, this, &EdmServer::onAttempt);
    // The TLS configuration belongs to the WebSocket server, so the encrypted session ends there,
    // behind the relay.
    if (options.tls)
        m_server->setSslConfiguration(*options.tls);
    connect(m_server, &QWebSocketServer::newConnection, this, &EdmServer::onNewConnection);
    connect(
        m_server, &QWebSocketServer::serverError, this, [this](QWebSocketProtocol::CloseCode code) {
            QJsonObject e = EventSink::event(QStringLiteral("handshake_error"));
            e.insert(QStringLiteral("code"), int(code));
            e.insert(QStringLiteral("reason"), m_server->errorString());
            m_sink->write(e);
        });
    connect(m_server, &QWebSocketServer::sslErrors, this, [this](const QList<QSslError>& errors) {
        QJsonArray texts;
        for (const QSslError& error : errors)
            texts.append(error.errorString());
        QJsonObject e = EventSink::event(QStringLiteral("tls_error"));
        e.insert(QStringLiteral("errors"), texts);
        m_sink->write(e);
    });
}

// Children are deleted only after this body, in QObject's destructor. A disconnected signal raised
// then would run onDisconnected on a half-destroyed object.
EdmServer::~EdmServer()
{
    // The sockets are children of this object, but their signals lead back into it.
    for (const Client& client : qAsConst(m_clients))
        client.socket->disconnect(this);
}

bool EdmServer::listen()
{
    // The loopback server goes first, so it has a port before any device reaches the front and
    // gets relayed. Port 0 lets the system pick a free one.
    return m_server->listen(QHostAddress::LocalHost, 0)
        && m_front->listen(m_options.host, m_options.port);
}

QString EdmServer::errorString() const
{
    // listen stops at the first failure, so a listening WebSocket server means the front server is
    // the one that failed.
    return m_server->isListening() ? m_front->errorString() : m_server->errorString();
}

quint16 EdmServer::port() const
{
    return m_front->serverPort();
}

QString EdmServer::scheme() const
{
    return m_options.tls ? QStringLiteral("wss") : QStringLiteral("ws");
}

int EdmServer::sendText(const QString& frame)
{
    for (const Client& client : qAsConst(m_clients))
        client.socket->sendTextMessage(frame);
    return m_clients.size();
}

int EdmServer::sendOneFrame(const QString& frame)
{
    // The frame size is counted in bytes, so the UTF-8 length is measured, not the characters. For
    // example, a 2 MiB text sent where the usual size is smaller goes out as one 2 MiB frame, and
    // the usual size is then restored for later sends.
    const quint64 size = quint64(frame.toUtf8().size());
    for (const Client& client : qAsConst(m_clients)) {
        const quint64 usual = client.socket->outgoingFrameSize();
        client.socket->setOutgoingFrameSize(std::max(size, usual));
        client.socket->sendTextMessage(frame);
        client.socket->setOutgoingFrameSize(usual);
    }
    return m_clients.size();
}

int EdmServer::stopReading()
{
    int stopped = 0;
    for (const Client& client : qAsConst(m_clients)) {
        // Only clients with a relay can stop reading, so only they are counted.
        if (client.relay) {
            client.relay->stopReading();
            ++stopped;
        }
    }
    return stopped;
}

int EdmServer::sendBinary(const QByteArray& bytes)
{
    for (const Client& client : qAsConst(m_clients))
        client.socket->sendBinaryMessage(bytes);
    return m_clients.size();
}

int EdmServer::closeAll(QWebSocketProtocol::CloseCode code, const QString& reason)
{
    const QList<Client> clients = m_clients; // closing may report the disconnection at once
    for (const Client& client : clients)
        client.socket->close(code, reason);
    // The count comes from the copy, because onDisconnected may already have shrunk m_clients.
    return clients.size();
}

void EdmServer::onAttempt()
{
    while (QTcpSocket* device = m_front->nextPendingConnection()) {
        auto* relay = new WireRelay(
            device, m_server->serverAddress(), m_server->serverPort(), !m_options.tls, this);
        // Relays are counted from creation rather than from ready, so allClientsGone also waits
        // for relays whose WebSocket never arrived.
        ++m_liveRelays;
        connect(relay, &QObject::destroyed, this, [this] {
            --m_liveRelays;
            checkAllGone();
        });
        QJsonObject e = EventSink::event(QStringLiteral("attempt"));
        // Attempts are numbered from 1 for the life of the server, and rejected ones are included.
        e.insert(QStringLiteral("attempt"), ++m_attempts);
        e.insert(QStringLiteral("peer"), relay->devicePeer());
        m_sink->write(e);
        connect(relay, &WireRelay::ready, this, [this, relay] {
            // A relay is recorded only once it is ready and its loopback port exists; an unready
            // relay has no port to look up.
            m_relays.insert(relay->loopbackPort(), relay);
            // The port is captured now, because destroyed is emitted from QObject's destructor,
            // when the WireRelay part of the object is already gone.
            connect(relay, &QObject::destroyed, this,
                [this, port = relay->loopbackPort()] { m_relays.remove(port); });
        });
    }
}

WireRelay* EdmServer::relayOf(const QWebSocket* socket) const
{
    // A null result means no ready relay uses that port.
    return m_relays.value(socket->peerPort());
}

QString EdmServer::peerOf(const QWebSocket* socket) const
{
    const WireRelay* relay = relayOf(socket);
    return relay ? relay->devicePeer() : peerText(socket);
}

void EdmServer::onNewConnection()
{
    while (QWebSocket* socket = m_server->nextPendingConnection()) {
        socket->setParent(this);
        // The limits are set before any message can arrive, so an oversized frame or message from
        // this peer is refused by the socket itself.
        socket->setMaxAllowedIncomingFrameSize(kMaxIncomingBytes);
        socket->setMaxAllowedIncomingMessageSize(kMaxIncomingBytes);
        const ConnectionCheck::Result result = m_check.check(socket->requestUrl());
        if (!result.accepted) {
            reject(socket, result.reason);
            continue;
        }
        admit(socket);
        QJsonObject e = EventSink::event(QStringLiteral("connected"));
        e.insert(QStringLiteral("mac"), result.mac);
        e.insert(QStringLiteral("serial"), result.serial);
        e.insert(QStringLiteral("nonce"), result.nonce);
        e.insert(QStringLiteral("peer"), peerOf(socket));
        // m_clients.last() is the Client that admit just appended, so the event carries its new
        // id.
        report(m_clients.last(), e);
        if (m_options.askLossless)
            askForLossless(m_clients.last());
        // The signal comes after the connected event, so a wait_client that resumes on it already
        // sees the client counted.
        emit clientConnected();
    }
}

void EdmServer::admit(QWebSocket* socket)
{
    WireRelay* relay = relayOf(socket);
    // The tap is taken only when there is a relay and it is tapping. Otherwise tap stays null, and
    // the close code seen on the wire is not reported.
    const Client client { m_nextId++, socket, relay,
        relay && relay->tapping() ? relay->tap() : nullptr };
    m_clients.append(client);
    // The lambdas capture the Client by value, so they keep its socket and id even after
    // onDisconnected has erased the stored entry.
    connect(socket, &QWebSocket::textMessageReceived, this,
        [this, client](const QString& text) { onText(client, text); });
    connect(socket, &QWebSocket::binaryMessageReceived, this,
        [this, client](const QByteArray& frame) { onBinary(client, frame); });
    connect(socket, &QWebSocket::disconnected, this, [this, client] { onDisconnected(client); });
}

void EdmServer::reject(QWebSocket* socket, const QString& reason)
{
    QJsonObject e = EventSink::event(QStringLiteral("rejected"));
    e.insert(QStringLiteral("reason"), reason);
    e.insert(QStringLiteral("path"), socket->requestUrl().path());
    e.insert(QStringLiteral("peer"), peerOf(socket));
    m_sink->write(e);
    // A rejected socket never enters m_clients; it deletes itself once the close completes.
    connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    // The socket is closed with 1008, policy violation, and the refusal reason.
    socket->close(QWebSocketProtocol::CloseCodePolicyViolated, reason);
}

// The device's own setting, set with an ordinary SetSettingsReq; its frames after that one come
// in the lossless envelope.
void EdmServer::askForLossless(const Client& client)
{
    const QString name = QStringLiteral("SetSettingsReq");
    const QJsonObject data { { QStringLiteral("seq"), QStringLiteral("payload-encoding") },
        { QStringLiteral("values"),
            QJsonObject { { QStringLiteral("EdmServerPayloadEncoding"), Envelope::kLossless } } } };
    std::string payload;
    QString error;
    // Cannot fail: a text and a map of texts, as the schema has them.
    MessageCodec::encode(name, data, &payload, &error);
    // The message goes in the ordinary envelope because the device switches only after handling
    // it.
    client.socket->sendTextMessage(Envelope::build(Envelope::headerFor(name), name, payload));
    QJsonObject e = EventSink::event(QStringLiteral("sent"));
    e.insert(QStringLiteral("header"), Envelope::headerFor(name));
    e.insert(QStringLiteral("name"), name);
    e.insert(QStringLiteral("data"), data);
    report(client, e);
}

void EdmServer::onText(const Client& client, const QString& text)
{
    const FrameHandler::Outcome outcome = m_frames.handle(text);
    report(client, outcome.event);
    // Only some frames get an answer. It goes back to the same client and is reported as its own
    // event, after the event for the received frame.
    if (outcome.answer.isEmpty())
        return;
    client.socket->sendTextMessage(outcome.answer);
    report(client, outcome.answerEvent);
}

void EdmServer::onBinary(const Client& client, const QByteArray& frame)
{
    // A frame that StreamFiles could not write is reported as bad_frame with its size and the
    // error.
    const StreamFiles::Result result = m_streams.append(frame);
    QJsonObject e
        = EventSink::event(result.written ? QStringLiteral("binary") : QStringLiteral("bad_frame"));
    e.insert(QStringLiteral("tag"), result.tag);
    if (result.written) {
        e.insert(QStringLiteral("bytes"), result.bytes);
        e.insert(QStringLiteral("path"), result.path);
    } else {
        e.insert(QStringLiteral("reason"), result.error);
        e.insert(QStringLiteral("bytes"), frame.size());
    }
    report(client, e);
}

void EdmServer::onDisconnected(const Client& client)
{
    QJsonObject e = EventSink::event(QStringLiteral("disconnected"));
    e.insert(QStringLiteral("code"), int(client.socket->closeCode()));
    e.insert(QStringLiteral("reason"), client.socket->closeReason());
    // Qt reports a code it does not know (1012 and up, such as 1013) as 1002; the wire tells.
    if (client.tap && client.tap->sawClose())
        e.insert(QStringLiteral("wire_code"), client.tap->closeCode());
    report(client, e);
    // The entry is matched by id, which m_nextId makes unique to each admitted socket.
    m_clients.erase(std::remove_if(m_clients.begin(), m_clients.end(),
                        [&client](const Client& c) { return c.id == client.id; }),
        m_clients.end());
    // deleteLater rather than delete, because this runs inside the socket's own disconnected
    // signal.
    client.socket->deleteLater();
    checkAllGone();
}

void EdmServer::checkAllGone()
{
    // Both counts must be zero, since a relay that is still alive may yet bring in a new client.
    if (m_clients.isEmpty() && m_liveRelays == 0)
        emit allClientsGone();
}

void EdmServer::report(const Client& client, QJsonObject event)
{
    // The event is taken by value, so the client id is added to a copy and the caller's object
    // stays unchanged.
    event.insert(QStringLiteral("client"), client.id);
    m_sink->write(event);
}
