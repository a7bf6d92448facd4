/*
 * Drives the WebSocket connection to the device-management server. connectToServer builds the URL
 * with identity, nonce and device checksum, sets TLS up for wss, opens the socket and arms the
 * reconnect timer; onConnected marks the connection up, triggers the device report and starts
 * heartbeats; a close, or a heartbeat that gives up, goes through endConnection, which arms the
 * next attempt from ReconnectSchedule until reconnect gives up. Each attempt takes a number from
 * s_lastConnection, and m_up holds it only while the connection may carry messages, so messages
 * and requests tagged with another number are dropped. Incoming text is decoded from the envelope,
 * sorted by InboundNames and put on the message bus; outgoing messages are framed by frameOf, and
 * task output goes out as binary frames. All timers live in the shared TimerManager under the
 * module "vad_client".
 */
#include "connection/edmclient.h"

#include "connection/capturecommand.h"
#include "connection/connectionstatus.h"
#include "connection/edmurlbuilder.h"
#include "connection/envelope.h"
#include "connection/inboundnames.h"
#include "connection/reconnectschedule.h"
#include "connection/tlserrorpolicy.h"
#include "platform/bus/device.h"
#include "platform/bus/eventsubscriptions.h"
#include "platform/core/factory.h"
#include "platform/core/logexcerpt.h"
#include "platform/core/orvlogger.h"
#include "platform/core/sysroot.h"
#include "platform/core/workdir.h"
#include "platform/messaging/msgbusmgr.h"
#include "platform/messaging/msgfactory.h"
#include "platform/process/taskmanager.h"
#include "platform/registry/autoregproxy.h"
#include "platform/registry/proxymanager.h"
#include "proto/secretmask.h"
#include "proto/wirecursor.h"
#include "routing/dbushandler.h"
#include "routing/rebootreasondelivery.h"
#include "routing/wsreqhandler.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QJsonDocument>
#include <QMetaEnum>
#include <QNetworkInterface>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QWebSocket>

#include <algorithm>
#include <limits>

// False until a client's first connection succeeds; onConnected copies it into m_reportIsReconnect
// before setting it, so only the first device report of a client says it is no reconnection.
bool EdmClient::m_isReconnect = false;
// Incremented for each attempt, so the first attempt is number 1 and 0 names no connection; setUp
// stores the live number in both m_up and s_current.
std::atomic<uint64_t> EdmClient::s_lastConnection { 0 };
std::atomic<uint64_t> EdmClient::s_current { 0 };
// The last reason sayWhyNoConnection logged; a reason is logged only when it differs from this,
// and onConnected clears it so the same reason is logged again after a later failure.
QString EdmClient::s_reasonSaid;

namespace {

ConnectionStatus* status()
{
    return factory::getInstance<ConnectionStatus>();
}

// The TimerManager module name of every timer this class arms, stops or checks.
const char kTimerModule[] = "vad_client";
const char kRegistrationEvent[] = "SIPUA_REGISTRATION_NTF";
const char kClientCert[] = "/config-fab/fabconfig/cert/cert.pem";
const char kClientKey[] = "/config-fab/fabconfig/cert/pkey.pem";
const char kVendorTrustStore[] = "/etc/trust_store/VTR/";
const char kExtTrustStore[] = "/etc/trust_store/ext/";
// "b64": the server takes (and asked for) the lossless envelope; anything else: the text form.
const char kPayloadEncoding[] = "EdmServerPayloadEncoding";

// Registered with the connection registry before main().
const AutoRegProxy registration({ &EdmClient::registCreator, &EdmClient::registUrlFunc,
    [] { EdmClient::registValidator(PROXY_WS); }, [] { EdmClient::registValidator(PROXY_WSS); } });

// Passed for the registration event in place of the null passed on connect; it answers false for
// every name.
bool neverSubscribed(const QString&)
{
    return false;
}

} // namespace

// The socket has no Qt parent and is owned by the unique_ptr, and SocketWatch is given the raw
// pointer, so the socket lives as long as the client.
EdmClient::EdmClient(QString url, ProxyType type)
    : Proxy(url)
    , type(type)
    , socket(std::make_unique<QWebSocket>(QString(), QWebSocketProtocol::Version13, nullptr))
    , config(factory::getInstance<ConfigMgr>())
    , m_watch(socket.get())
{
    Q_ASSERT_X((type == ProxyType::PROXY_WS) || (type == ProxyType::PROXY_WSS), "EdmClient",
        "(type == ProxyType::PROXY_WS) || (type == ProxyType::PROXY_WSS)");
    // Registered so that signals with these argument types can be delivered through queued
    // connections.
    qRegisterMetaType<QAbstractSocket::SocketError>("QAbstractSocket::SocketError");
    qRegisterMetaType<QList<QSslError>>("QList<QSslError>");
    qRegisterMetaType<TimerId>("TimerId");
    qRegisterMetaType<QMap<QString, QString>>("QMapQStringQString");
    // Reset for each new client, so its first report is not marked as a reconnection left over
    // from an earlier client.
    m_isReconnect = false;
    // The frame limit keeps a large frame from being read whole before the message limit sees it.
    socket->setMaxAllowedIncomingFrameSize(kMaxIncomingMessage);
    socket->setMaxAllowedIncomingMessageSize(kMaxIncomingMessage);
    // How long a close this client started may wait for the server before onCloseGraceOver aborts
    // the socket.
    m_closeGrace.setSingleShot(true);
    m_closeGrace.setInterval(kCloseGraceMs);
    connect(&m_closeGrace, &QTimer::timeout, this, &EdmClient::onCloseGraceOver);
    // One-second retry of the device report when the trigger bus is full.
    m_reportRetry.setSingleShot(true);
    m_reportRetry.setInterval(1000);
    connect(&m_reportRetry, &QTimer::timeout, this, &EdmClient::postReportTrigger);
    connect(&m_watch, &SocketWatch::handshakeExceeded, this, &EdmClient::onHandshakeExceeded);
    connect(&m_watch, &SocketWatch::unsentExceeded, this, &EdmClient::onUnsentExceeded);
    // An added address and a link coming up both go to onNetworkCameUp, which acts only while an
    // attempt is waiting.
    connect(&m_addresses, &AddressWatch::addressRemoved, this, &EdmClient::onAddressRemoved);
    connect(&m_addresses, &AddressWatch::addressAdded, this, &EdmClient::onNetworkCameUp);
    connect(&m_addresses, &AddressWatch::linkUp, this, &EdmClient::onNetworkCameUp);

    WSReqHandler* requests = factory::getInstance<WSReqHandler>();
    DbusHandler* reports = factory::getInstance<DbusHandler>();
    TaskManager* tasks = factory::getInstance<TaskManager>();
    QWebSocket* ws = socket.get();
    connect(ws, &QWebSocket::connected, this, &EdmClient::onConnected);
    connect(ws, &QWebSocket::disconnected, this, &EdmClient::onCloseConnection);
    connect(ws, &QWebSocket::textMessageReceived, this, &EdmClient::onTextMessageReceived);
    connect(requests, &WSReqHandler::sendTextMsg, this, &EdmClient::sendMessage);
    connect(reports, &DbusHandler::sendTextMsg, this, &EdmClient::sendMessage);
    // Starts are queued, so a task starts once the request handler's emit has returned; stops are
    // direct and take effect at once in the emitting thread.
    connect(requests, &WSReqHandler::startCapture, this, &EdmClient::startCapture,
        Qt::QueuedConnection);
    connect(requests, &WSReqHandler::startPing, this, &EdmClient::startPing, Qt::QueuedConnection);
    connect(requests, &WSReqHandler::startTraceroute, this, &EdmClient::startTraceroute,
        Qt::QueuedConnection);
    connect(
        requests, &WSReqHandler::startSyslog, this, &EdmClient::startSyslog, Qt::QueuedConnection);
    connect(
        requests, &WSReqHandler::stopCapture, this, &EdmClient::stopCapture, Qt::DirectConnection);
    connect(requests, &WSReqHandler::stopPing, this, &EdmClient::stopPing, Qt::DirectConnection);
    connect(requests, &WSReqHandler::stopTraceroute, this, &EdmClient::stopTraceroute,
        Qt::DirectConnection);
    connect(
        requests, &WSReqHandler::stopSyslog, this, &EdmClient::stopSyslog, Qt::DirectConnection);
    connect(ws, &QWebSocket::pong, this, [this](quint64 elapsed, const QByteArray& payload) {
        onPongRecieved(long(elapsed), payload);
    });
    connect(ws, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
        &EdmClient::onSockererrors);
    connect(ws, &QWebSocket::sslErrors, this, &EdmClient::onSslErrors);
    connect(config, &ConfigMgr::settingValueChanged, this, &EdmClient::onSettingsChanged);
    connect(
        factory::getInstance<TimerManager>(), &TimerManager::timeout, this, &EdmClient::onTimeOut);
    connect(this, &EdmClient::edmConnectionClosed, tasks, &TaskManager::onEdmConnectionClosed);
    // What the socket has written is credit for the task service's unsent output.
    connect(ws, &QWebSocket::bytesWritten, tasks, &TaskManager::onBytesWritten);

    orv::createWorkDir();
}

// Every connection into this object is cut first, so the close below and the signals it causes
// reach nothing of the object being destroyed; then timers are stopped, tasks are told the
// connection is gone, the registration event is given up and the status becomes off.
EdmClient::~EdmClient()
{
    socket->disconnect(this);
    factory::getInstance<WSReqHandler>()->disconnect(this);
    factory::getInstance<DbusHandler>()->disconnect(this);
    factory::getInstance<TaskManager>()->disconnect(this);
    // The socket's bytesWritten link to the task service is cut as well, as it was made with the
    // task service as receiver.
    socket->disconnect(factory::getInstance<TaskManager>());
    factory::getInstance<TimerManager>()->stopAllTimer(kTimerModule);
    emit edmConnectionClosed();
    EventSubscriptions::request(kRegistrationEvent, neverSubscribed);
    setUp(0);
    socket->close(QWebSocketProtocol::CloseCodeNormal, QString());
    m_lostPongTimes = 0;
    m_reconnectTimes = 0;
    status()->off();
}

void EdmClient::registCreator()
{
    factory::getInstance<ProxyManager>()->registCreator(PROXY_DEVICE_EDM,
        [](QString url, ProxyType type) { return std::make_shared<EdmClient>(url, type); });
}

void EdmClient::registUrlFunc()
{
    factory::getInstance<ProxyManager>()->registUrlFunc(
        PROXY_DEVICE_EDM, &EdmClient::edmServerUrl, EdmUrlBuilder::settingKeys());
}

void EdmClient::registValidator(ProxyType type)
{
    factory::getInstance<ProxyManager>()->registValidator(
        PROXY_DEVICE_EDM, type, [type](QString url) { return validateEdmUrl(type, url); });
}

// On only when "EdmEnable" is set and at least one of the HTTP and HTTPS server switches is on.
bool EdmClient::isEdmEnabled()
{
    ConfigMgr* settings = factory::getInstance<ConfigMgr>();
    const bool enabled = settings->get<bool>("EdmEnable", false)
        && (settings->get<bool>("EdmServerHttpEnable", false)
            || settings->get<bool>("EdmServerHttpsEnable", false));
    orvDebug(QStringLiteral("get edm enable %1").arg(enabled ? 1 : 0));
    return enabled;
}

bool EdmClient::validateEdmUrl(ProxyType type, QString url)
{
    ConfigMgr* settings = factory::getInstance<ConfigMgr>();
    if ((type != PROXY_WS && type != PROXY_WSS) || !settings->get<bool>("EdmEnable", false))
        return false;
    if (type == PROXY_WSS)
        return url.startsWith("wss://") && settings->get<bool>("EdmServerHttpsEnable", false);
    return url.startsWith("ws://") && settings->get<bool>("EdmServerHttpEnable", false);
}

namespace {

EdmUrlBuilder::Server serverSettings()
{
    ConfigMgr* settings = factory::getInstance<ConfigMgr>();
    EdmUrlBuilder::Server server;
    server.address = settings->get<QString>("EdmServerAddress", "");
    server.httpsEnabled = settings->get<bool>("EdmServerHttpsEnable", false);
    server.httpPort = settings->get<QString>("EdmServerHttpPort", "");
    server.httpsPort = settings->get<QString>("EdmServerHttpsPort", "");
    return server;
}

} // namespace

QString EdmClient::edmServerUrl()
{
    // Asked whenever the server settings change: the moment to say what is wrong with them.
    sayWhyNoConnection();
    return EdmUrlBuilder::baseUrl(serverSettings());
}

// Checked in order: the master switch, then the two scheme switches, then whatever EdmUrlBuilder
// finds wrong with the server settings; an empty result means nothing is wrong.
QString EdmClient::noConnectionReason()
{
    ConfigMgr* settings = factory::getInstance<ConfigMgr>();
    if (!settings->get<bool>("EdmEnable", false))
        return QStringLiteral("\"EdmEnable\" is off");
    if (!settings->get<bool>("EdmServerHttpEnable", false)
        && !settings->get<bool>("EdmServerHttpsEnable", false))
        return QStringLiteral("neither \"EdmServerHttpEnable\" nor \"EdmServerHttpsEnable\" is on");
    return EdmUrlBuilder::problem(serverSettings());
}

void EdmClient::sayWhyNoConnection()
{
    // An empty reason is remembered too, so a problem that comes back after the settings were
    // fixed is logged again.
    const QString reason = noConnectionReason();
    if (reason == s_reasonSaid)
        return;
    s_reasonSaid = reason;
    if (!reason.isEmpty())
        orvInfo(QStringLiteral("no connection to a device-management server: %1").arg(reason));
}

// Gives an empty URL when m_url does not fit the proxy type. Otherwise m_url gets a trailing '/',
// and the checksum is the device's over identity and nonce, or empty when no phone device is
// available.
QString EdmClient::generateUrl()
{
    if (!EdmUrlBuilder::fitsType(type, m_url)) {
        orvError(QStringLiteral("illegal url:%1").arg(orv::excerpt(m_url)));
        return QString();
    }
    if (!m_url.endsWith('/'))
        m_url += '/';
    const QString identity
        = EdmUrlBuilder::identity(config->get<QString>("CurrentEnetcfgMacaddr", ""),
            config->get<QString>("CurrentFabSerialNumber", ""));
    const QString nonce = readNonce();
    const auto device = Device::setType(DEVICE_PHONE);
    const QByteArray checksum
        = device ? device->checksum({ identity.toUtf8(), nonce.toUtf8() }) : QByteArray();
    // The checksum proves the device to the server; it stays out of the log.
    orvDebug(QStringLiteral("generaturl:%1")
                 .arg(orv::excerpt(EdmUrlBuilder::connectionUrl(m_url, identity, nonce, "***"))));
    return EdmUrlBuilder::connectionUrl(m_url, identity, nonce, QString::fromUtf8(checksum));
}

QString EdmClient::readNonce()
{
    // The default nonce is kept when the kernel's uuid file cannot be opened.
    QString nonce = EdmUrlBuilder::kDefaultNonce;
    QFile uuid(orv::devicePath("/proc/sys/kernel/random/uuid"));
    if (uuid.exists() && uuid.open(QIODevice::ReadOnly | QIODevice::Text)) {
        orvDebug(QStringLiteral("uuid file exist"));
        nonce = EdmUrlBuilder::nonceFromUuid(uuid.readLine());
    }
    uuid.close();
    return nonce;
}

void EdmClient::initSslConfig(QString cert, QString key, QString caDir)
{
    // Only TLS 1.2 is offered.
    QSslConfiguration ssl;
    ssl.setProtocol(QSsl::TlsV1_2);
    // Verified; onSslErrors decides what may be ignored. Without verification Qt reports no
    // certificate error at all and "HttpVerifyPeer" could never take effect.
    ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);

    QFile certFile(orv::devicePath(cert));
    QFile keyFile(orv::devicePath(key));
    // A client certificate is set only when both the certificate and the key open; otherwise the
    // connection goes without one.
    if (certFile.exists() && certFile.open(QIODevice::ReadOnly) && keyFile.exists()
        && keyFile.open(QIODevice::ReadOnly)) {
        ssl.setLocalCertificate(QSslCertificate(&certFile, QSsl::Pem));
        ssl.setPrivateKey(QSslKey(&keyFile, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey, QByteArray()));
    }
    certFile.close();
    keyFile.close();

    // Authorities come from the given directory, which connectToServer passes as the vendor store,
    // plus the external store; a directory without .pem files adds nothing.
    QList<QSslCertificate> authorities = QSslCertificate::fromPath(
        orv::devicePath(caDir) + "*.pem", QSsl::Pem, QSslCertificate::PatternSyntax::Wildcard);
    authorities += QSslCertificate::fromPath(orv::devicePath(kExtTrustStore) + "*.pem", QSsl::Pem,
        QSslCertificate::PatternSyntax::Wildcard);
    qCDebug(orvTrace) << authorities;
    ssl.setCaCertificates(authorities);
    socket->setSslConfiguration(ssl);
}

void EdmClient::onSslErrors(QList<QSslError> errors)
{
    // The policy decides from the two settings; errors it does not list as ignored make the
    // handshake fail.
    const TlsErrorPolicy::Decision decision
        = TlsErrorPolicy::decide(errors, config->get<bool>("HttpVerifyPeer", false),
            config->get<bool>("DeviceSecurityHostnameVerifyEnable", false));
    if (decision.ignoreAll) {
        socket->ignoreSslErrors();
        return;
    }
    socket->ignoreSslErrors(decision.ignored);
    if (!decision.logText.isEmpty())
        orvError(decision.logText);
    for (const QSslError& e : errors) {
        if (!decision.ignored.contains(e))
            orvError(QStringLiteral("TLS error %1 refuses the server's certificate: %2; %3")
                         .arg(int(e.error()))
                         .arg(e.errorString(), remedyOf(e)));
    }
}

// Names the setting that made the error fatal, with a hint for certificate-chain and validity
// errors.
QString EdmClient::remedyOf(const QSslError& error)
{
    switch (error.error()) {
    case QSslError::HostNameMismatch:
        return QStringLiteral("\"DeviceSecurityHostnameVerifyEnable\" is on");
    case QSslError::SelfSignedCertificate:
    case QSslError::SelfSignedCertificateInChain:
    case QSslError::UnableToGetIssuerCertificate:
    case QSslError::UnableToGetLocalIssuerCertificate:
    case QSslError::UnableToVerifyFirstCertificate:
    case QSslError::CertificateUntrusted:
        return QStringLiteral("its issuer is in no trust store (%1*.pem, %2*.pem) and "
                              "\"HttpVerifyPeer\" is on")
            .arg(QString::fromLatin1(kVendorTrustStore), QString::fromLatin1(kExtTrustStore));
    case QSslError::CertificateNotYetValid:
    case QSslError::CertificateExpired:
        return QStringLiteral("check the phone's clock; \"HttpVerifyPeer\" is on");
    default:
        return QStringLiteral("\"HttpVerifyPeer\" is on");
    }
}

void EdmClient::onSockererrors(QAbstractSocket::SocketError error)
{
    orvError(QStringLiteral("error recieved:%1").arg(int(error)));
    // valueToKey gives null for a value the enum does not name; the fallback name is used then.
    const char* key = QMetaEnum::fromType<QAbstractSocket::SocketError>().valueToKey(error);
    const QString text = QStringLiteral("socket error %1 (%2): %3")
                             .arg(QString::fromLatin1(key ? key : "UnknownSocketError"))
                             .arg(int(error))
                             .arg(orv::excerpt(socket->errorString()));
    orvError(text);
    status()->error(text);
}

// An empty argument keeps the previous URL, which is how reconnect calls it.
void EdmClient::connectToServer(QString url)
{
    if (!url.isEmpty())
        m_url = url;
    const bool connected = socket->state() == QAbstractSocket::ConnectedState;
    // Compared with contains because the request URL is m_url with the identity, nonce and
    // checksum appended to it.
    const QString current = socket->request().url().toString();
    // The request URL carries the device's checksum, which stays out of the log.
    if (connected && current.contains(m_url)) {
        orvWarning(QStringLiteral("new url:%1 is same as old one:%2., ignore!")
                       .arg(orv::excerpt(m_url), orv::excerpt(EdmUrlBuilder::masked(current))));
        return;
    }
    // Switching servers stops the heartbeat and reconnect timers and resets the counters, so the
    // new server starts from a first attempt.
    if (connected) {
        orvWarning(QStringLiteral("close old connection:%1 and connect to:%2.")
                       .arg(orv::excerpt(EdmUrlBuilder::masked(current)), orv::excerpt(m_url)));
        factory::getInstance<TimerManager>()->stopAllTimer(kTimerModule);
        setUp(0);
        socket->close(QWebSocketProtocol::CloseCodeNormal, QString());
        m_reconnectTimes = 0;
        m_isReconnect = false;
    } else if (socket->state() == QAbstractSocket::ClosingState) {
        // A close that has not completed yet (its connection has ended already): the new
        // attempt does not wait for it.
        socket->abort();
    }
    // State of the previous attempt is cleared: no pending grace abort, no armed-already flag, no
    // close of ours, and a new connection number so its late messages are dropped.
    m_closeGrace.stop();
    m_ended = false;
    m_ownClose = 0;
    m_connection = ++s_lastConnection;
    // The type follows the URL's scheme, so a URL from the settings can move the client between ws
    // and wss.
    type = m_url.startsWith("wss://") ? PROXY_WSS : PROXY_WS;
    m_lostPongTimes = 0;
    if (type == PROXY_WSS)
        initSslConfig(kClientCert, kClientKey, kVendorTrustStore);
    if (type == PROXY_WSS && !config->get<bool>("HttpVerifyPeer", false)) {
        // The unverified warning is logged once per URL, not at every retry.
        if (m_unverifiedWarned != m_url)
            orvWarning(QStringLiteral("%1 runs with peer verification off (\"HttpVerifyPeer\" "
                                      "is not set): the server's certificate is not checked")
                           .arg(serverName()));
        m_unverifiedWarned = m_url;
    }
    orvInfo(QStringLiteral("connecting to %1").arg(serverName()));
    status()->connecting(serverName());
    // The watch is told just before and just after open, bracketing the call that starts the
    // handshake.
    m_watch.beforeOpen();
    socket->open(QUrl(generateUrl()));
    m_watch.afterOpen();
    // Armed during the attempt as well: if no disconnected signal ever comes, this timer makes the
    // next attempt, and onConnected stops it.
    const int seconds = getNextTimeOut(RECONNECT_TIMER);
    armTimer(RECONNECT_TIMER, seconds);
    orvDebug(QStringLiteral("next reconnect time in case no disconnected signal is %1s after")
                 .arg(seconds));
}

bool EdmClient::isPursuing() const
{
    // Pursuing means a socket not fully closed, or a next attempt waiting on the reconnect timer.
    return socket->state() != QAbstractSocket::UnconnectedState
        || factory::getInstance<TimerManager>()->isActive(kTimerModule, RECONNECT_TIMER);
}

void EdmClient::setUp(uint64_t connection)
{
    m_up = connection;
    s_current = connection;
}

QString EdmClient::serverName() const
{
    const QUrl url(m_url);
    // IPv6 hosts are bracketed: "[fe80::1]:443 (wss)"; a URL without a port shows -1.
    const QString host = url.host().contains(':') ? "[" + url.host() + "]" : url.host();
    return orv::excerpt(QStringLiteral("%1:%2 (%3)").arg(host).arg(url.port()).arg(url.scheme()));
}

void EdmClient::logClosed()
{
    // An empty m_connectedTo means this attempt never connected.
    if (m_connectedTo.isEmpty()) {
        // The socket error says why; the close code would be the previous connection's.
        orvInfo(QStringLiteral("could not connect to %1").arg(serverName()));
        return;
    }
    // The name of the connection that closed: a switch has changed the URL already.
    const QString server = m_connectedTo;
    // Cleared here, so each connection is logged as closed once.
    m_connectedTo.clear();
    const int code = int(socket->closeCode());
    const QString reason = orv::excerpt(socket->closeReason());
    // A close the agent started has said why where it was made.
    const bool byServer = m_ownClose == 0;
    if (byServer && code == QWebSocketProtocol::CloseCodePolicyViolated)
        orvError(
            QStringLiteral("refused by the server %1 (1008, policy): %2; check the device identity "
                           "and edm.key")
                .arg(server, reason));
    else if (byServer && code == QWebSocketProtocol::CloseCodeTooMuchData)
        orvError(QStringLiteral("message too big (1009) on %1: %2").arg(server, reason));
    orvInfo(QStringLiteral("connection to %1 closed: code %2, reason \"%3\"")
                .arg(server)
                .arg(code)
                .arg(reason));
    // A normal close is not recorded as the last error.
    if (code != QWebSocketProtocol::CloseCodeNormal)
        status()->error(QStringLiteral("closed with code %1, reason \"%2\"").arg(code).arg(reason));
}

void EdmClient::onConnected()
{
    // Cleared, so the next failure to connect logs its reason again.
    s_reasonSaid.clear();
    m_watch.handshakeDone();
    status()->connected();
    orvDebug(QStringLiteral("connected"));
    orvInfo(QStringLiteral("connected to %1").arg(serverName()));
    m_connectedTo = serverName();
    setUp(m_connection);
    // Read before m_isReconnect is set below, so the report of this connection carries the flag as
    // it was before it connected.
    m_reportIsReconnect = m_isReconnect;
    postReportTrigger();
    EventSubscriptions::request(kRegistrationEvent, nullptr);
    armHeartBeat();
    factory::getInstance<TimerManager>()->stopTimer(kTimerModule, RECONNECT_TIMER);
    m_reconnectTimes = 0;
    m_lostPongTimes = 0;
    m_isReconnect = true;
    // UniqueConnection keeps one link to task output however many times the client connects;
    // endConnection cuts it again.
    connect(factory::getInstance<TaskManager>(), &TaskManager::sendPackageData, this,
        &EdmClient::sendBinMessage,
        Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
}

void EdmClient::postReportTrigger()
{
    // Only a connection that is up announces the phone; a retry fired after the close does
    // nothing.
    if (m_up == 0)
        return;
    MsgObj report(0, "StartReportPhone", { QString(), m_reportIsReconnect }, -1);
    report.connection = m_up;
    // Tagged with the connection, so the report's answer is dropped if the connection has closed
    // meanwhile; any result but a full bus ends the attempt.
    if (factory::getInstance<MsgFactory>()->sendMsg(std::move(report), "") != MsgFactory::kBusFull)
        return;
    // Every connection announces the phone; without the report the server knows nothing of it.
    orvWarningCounted(QStringLiteral("report trigger waits"),
        QStringLiteral("the device report of connection %1 waits for room on the bus of triggers; "
                       "trying again in %2 ms")
            .arg(m_up)
            .arg(m_reportRetry.interval()));
    m_reportRetry.start();
}

void EdmClient::onCloseConnection()
{
    m_closeGrace.stop();
    logClosed();
    // Set by sendHeartBeat, which has run endConnection and armed the next attempt already;
    // running it again would arm the timer twice.
    if (m_ended) {
        m_ended = false;
        orvDebug(QStringLiteral("closeConnection code:%1, the next attempt is armed already")
                     .arg(int(socket->closeCode())));
        return;
    }
    endConnection();
}

// Cuts everything the live connection fed: the up number, the report retry, running tasks, the
// registration event and task output. A next attempt set by onAddressRemoved (m_attemptNow) is
// armed with 0 s; otherwise the schedule decides.
void EdmClient::endConnection()
{
    setUp(0);
    m_reportRetry.stop();
    emit edmConnectionClosed();
    EventSubscriptions::request(kRegistrationEvent, neverSubscribed);
    disconnect(factory::getInstance<TaskManager>(), &TaskManager::sendPackageData, this,
        &EdmClient::sendBinMessage);
    factory::getInstance<TimerManager>()->stopTimer(kTimerModule, HEARTBEAT_TIMER);
    const int seconds = m_attemptNow ? 0 : getNextTimeOut(RECONNECT_TIMER);
    m_attemptNow = false;
    armTimer(RECONNECT_TIMER, seconds);
    status()->waiting(QDateTime::currentDateTime().addSecs(seconds));
    orvDebug(QStringLiteral("closeConnection code:%2, next reconnect time is %3s after")
                 .arg(int(socket->closeCode()))
                 .arg(seconds));
    orvInfo(QStringLiteral("next attempt in %1 s").arg(seconds));
}

void EdmClient::closeSocket(int code, const QString& reason)
{
    // m_up is cleared first, so incoming frames are dropped from here on while the close
    // completes.
    setUp(0);
    m_ownClose = code;
    // Codes 1012 and above name no enumerator, and Qt writes any code it is given.
    socket->close(QWebSocketProtocol::CloseCode(code), reason);
    // The grace timer is started only when the close has not completed at once.
    if (socket->state() != QAbstractSocket::UnconnectedState)
        m_closeGrace.start();
}

void EdmClient::onHandshakeExceeded(const QString& why)
{
    orvError(QStringLiteral("attempt on %1 abandoned: %2").arg(serverName(), why));
    status()->error(QStringLiteral("attempt abandoned: %1").arg(why));
    // Abort gives an immediate disconnect, so the usual close path arms the next attempt.
    socket->abort();
}

void EdmClient::onAddressRemoved(const QHostAddress& address)
{
    // Only a socket in some open or opening state can lose its address.
    if (socket->state() == QAbstractSocket::UnconnectedState)
        return;
    // The socket's own address may carry a scope (fe80::...%eth0) that the kernel's does not.
    QHostAddress local = socket->localAddress();
    local.setScopeId(QString());
    if (local.isNull() || !local.isEqual(address, QHostAddress::TolerantConversion))
        return;
    orvInfo(QStringLiteral("the address %1 of the connection to %2 is gone; closing it and trying "
                           "again now")
                .arg(address.toString(), serverName()));
    // The abort ends in onCloseConnection, whose endConnection arms the next attempt with 0 s
    // because of this flag.
    m_attemptNow = true;
    socket->abort();
}

void EdmClient::onNetworkCameUp()
{
    // Acts only when the socket is closed and an attempt is waiting on the reconnect timer; a
    // connected or connecting socket is left alone.
    if (socket->state() != QAbstractSocket::UnconnectedState
        || !factory::getInstance<TimerManager>()->isActive(kTimerModule, RECONNECT_TIMER))
        return;
    orvInfo(QStringLiteral("the network came up; trying %1 again now").arg(serverName()));
    reconnect();
}

void EdmClient::onUnsentExceeded(qint64 bytes)
{
    orvError(QStringLiteral("the server %1 does not read: %2 bytes wait to be written, more than "
                            "%3; closing the connection with %4 (policy)")
                 .arg(serverName())
                 .arg(bytes)
                 .arg(SocketWatch::kMaxUnsentBytes)
                 .arg(kClosePolicy));
    status()->error(QStringLiteral("the server does not read; closed with %1").arg(kClosePolicy));
    closeSocket(kClosePolicy, QStringLiteral("output not read"));
    // After the close, the watch is told to stop taking in more output for this socket.
    m_watch.stopTakingIn();
}

void EdmClient::onCloseGraceOver()
{
    // A close that has completed in the meantime needs no abort.
    if (socket->state() == QAbstractSocket::UnconnectedState)
        return;
    orvWarning(QStringLiteral("the server took no close within %1 ms; connection aborted")
                   .arg(kCloseGraceMs));
    socket->abort();
}

void EdmClient::armHeartBeat()
{
    // An interval of 0 or less means no keepalive, not a ping at every tick.
    const int keepalive = getNextTimeOut(HEARTBEAT_TIMER);
    if (keepalive > 0)
        armTimer(HEARTBEAT_TIMER, keepalive);
}

// The same value is used for the first delay and for the period, in milliseconds: 60 s becomes
// 60000 ms, and 0 s fires as soon as the timer manager can.
void EdmClient::armTimer(TimerId id, int seconds)
{
    const long long ms = 1000LL * seconds;
    factory::getInstance<TimerManager>()->startTimer(kTimerModule, id, ms, ms);
}

// The heartbeat comes straight from its setting, any other timer but reconnect gets 60 s, and the
// reconnect delay comes from ReconnectSchedule using the attempts made so far and a random offset,
// bounded by the configured maximum.
int EdmClient::getNextTimeOut(TimerId id)
{
    if (id == HEARTBEAT_TIMER)
        return config->get<int>("EdmServerKeepAliveInterval", 0);
    if (id != RECONNECT_TIMER)
        return 60;
    ReconnectSchedule::Settings schedule;
    schedule.offsetRange = config->get<int>("DeviceEdmServerRetryIntervalOffsetRange", 10);
    schedule.max = config->get<int>("DeviceEdmServerRetryIntervalMax", 3600);
    // A new offset is drawn on every call, so two clients with the same settings spread their
    // attempts.
    const int rad = ReconnectSchedule::randomOffset(schedule.offsetRange);
    schedule.interval = config->get<int>("EdmServerRetryInterval", 60);
    schedule.mode = config->get<int>("DeviceEdmServerRetryMode", 0);
    const double calc = ReconnectSchedule::calculated(schedule, m_reconnectTimes, rad);
    qCDebug(orvTrace) << "calc_interval:" << qint64(calc) << ",max_interval:" << schedule.max
                      << ",reconnectTimes:" << m_reconnectTimes << ",rad:" << rad;
    return ReconnectSchedule::bounded(schedule, calc);
}

void EdmClient::onTimeOut(QString, TimerId id)
{
    if (id == HEARTBEAT_TIMER)
        sendHeartBeat();
    else if (id == RECONNECT_TIMER)
        reconnect();
}

// Sends a ping on each tick while the count of unanswered pings is below the limit. With a limit
// of 3, pings go out at counts 0, 1 and 2, and the fourth tick without a pong closes; a limit of 0
// counts as 1, and each pong resets the count.
void EdmClient::sendHeartBeat()
{
    // A close for lost pongs comes after at least one unanswered ping.
    const unsigned int limit
        = std::max(1u, config->get<unsigned int>("EdmServerKeepAliveLostMaxTimes", 0));
    if (limit > m_lostPongTimes) {
        socket->ping(QByteArray());
        // Re-armed before counting this ping, so the next tick comes one keepalive interval later.
        armHeartBeat();
        ++m_lostPongTimes;
        return;
    }
    orvError(QStringLiteral("do not recieve pong for over %1 times, close connection.").arg(limit));
    closeSocket(QWebSocketProtocol::CloseCodeNormal, QString());
    factory::getInstance<TimerManager>()->stopTimer(kTimerModule, HEARTBEAT_TIMER);
    m_lostPongTimes = 0;
    // A peer that sends no pongs may read nothing either; then the close never completes and no
    // disconnection would ever arm the next attempt. It is armed now.
    if (socket->state() != QAbstractSocket::UnconnectedState) {
        endConnection();
        // Set after endConnection, so the disconnected signal that may still come does not arm a
        // second attempt.
        m_ended = true;
    }
}

void EdmClient::onPongRecieved(long, const QByteArray&)
{
    m_lostPongTimes = 0;
}

// The reconnect timer is stopped first, so a manual call and the timer do not both make an
// attempt.
void EdmClient::reconnect()
{
    factory::getInstance<TimerManager>()->stopTimer(kTimerModule, RECONNECT_TIMER);
    const int limit = config->get<int>("EdmServerRetryTimes", 0);
    // Once the retry limit is reached, the counter goes back to 0 and no timer is left armed; only
    // a settings change in restartKeys arms a new attempt.
    if (!ReconnectSchedule::mayRetry(limit, m_reconnectTimes)) {
        orvDebug(QStringLiteral("retry reconnection for over %1 >= %2, do not retry again")
                     .arg(m_reconnectTimes)
                     .arg(limit));
        orvInfo(QStringLiteral("giving up on %1 after %2 attempts (\"EdmServerRetryTimes\" %3); "
                               "a change of the server settings starts again")
                    .arg(serverName())
                    .arg(m_reconnectTimes)
                    .arg(limit));
        m_reconnectTimes = 0;
        status()->gaveUp();
        return;
    }
    ++m_reconnectTimes;
    connectToServer(QString());
}

void EdmClient::onSettingsChanged(QMap<QString, QString> changed)
{
    // A change of the encoding is logged when it happens, whatever else changed.
    if (changed.contains(kPayloadEncoding))
        logPayloadEncoding(changed.value(kPayloadEncoding));
    const QStringList& keys = ReconnectSchedule::restartKeys();
    if (std::none_of(
            keys.begin(), keys.end(), [&](const QString& key) { return changed.contains(key); }))
        return;
    // A change that restarts the schedule begins again at the first attempt; a connected socket is
    // left as it is.
    m_reconnectTimes = 0;
    if (socket->state() != QAbstractSocket::ConnectedState)
        armTimer(RECONNECT_TIMER, getNextTimeOut(RECONNECT_TIMER));
}

void EdmClient::sendMessage(
    QString header, QString name, QString data, quint64 connection, QByteArray payload)
{
    // Connection 0 marks a message not tied to a connection, which goes on the current one; any
    // other number must equal m_up.
    if (connection != 0 && connection != m_up) {
        orvDebug(QStringLiteral("%1 is for connection %2, which has closed; dropped")
                     .arg(orv::excerpt(name))
                     .arg(connection));
        return;
    }
    // Setting values can be passwords: the log shows a settings payload by its size only. Worked
    // out only for a line that is written.
    const auto traced = [&] { return orv::excerpt(secretmask::payload(name.toStdString(), data)); };
    if (socket->state() != QAbstractSocket::ConnectedState) {
        orvErrorCounted(QStringLiteral("sendMessage in state %1").arg(int(socket->state())),
            QStringLiteral("sendMessage name:%1,data:%2,but socket state is: %3")
                .arg(orv::excerpt(name), traced())
                .arg(int(socket->state())));
        return;
    }
    socket->sendTextMessage(frameOf(header, name, data, payload));
    // Checked after each write, so the watch can see output pile up behind a server that does not
    // read.
    m_watch.checkUnsent();
    if (name == QLatin1String("ReportPhoneReq"))
        RebootReasonDelivery::reportWritten();
    // Requests the agent sends ("req") are what the status shows as the last report.
    if (header == QLatin1String("req"))
        status()->reportSent(name);
    if (OrvLogger::enabled(OrvLogger::Debug)) {
        const QJsonDocument shown = QJsonDocument::fromVariant(
            QVariantMap { { header, orv::excerpt(name) }, { "data", traced() } });
        OrvLogger::logger()->debug(
            QStringLiteral("sendMessage :%1")
                .arg(QString::fromUtf8(shown.toJson(QJsonDocument::Indented))));
    }
}

QString EdmClient::frameOf(const QString& header, const QString& name, const QString& data,
    const QByteArray& payload) const
{
    // Lossless only when the setting equals kLossless; the raw payload is preferred over the text
    // when one was given.
    if (config->get<QString>(kPayloadEncoding, QString()) == QLatin1String(envelope::kLossless))
        return QString::fromLatin1(
            envelope::encodeLossless(header, name, payload.isNull() ? data.toUtf8() : payload));
    // The server reads the text back into bytes as UTF-8, which bytes that are not valid UTF-8
    // do not survive. They are still sent, as such a server expects, but the loss is not silent.
    if (!payload.isNull()
        && !WireCursor(reinterpret_cast<const uint8_t*>(payload.constData()),
            reinterpret_cast<const uint8_t*>(payload.constData()) + payload.size())
                .isValidUtf8())
        orvErrorCounted(QStringLiteral("payload not valid UTF-8"),
            QStringLiteral("payload of %1 (%2 bytes) is not valid UTF-8; the server "
                           "receives it altered")
                .arg(orv::excerpt(name))
                .arg(payload.size()));
    return envelope::text(header, name, data);
}

void EdmClient::logPayloadEncoding(const QString& value)
{
    if (value == QLatin1String(envelope::kLossless))
        orvInfo(QStringLiteral("payloads to the server go in base64 (lossless envelope)"));
    else if (value.isEmpty())
        orvInfo(
            QStringLiteral("payloads to the server go as text (the text form of the envelope)"));
    else
        orvWarning(QStringLiteral("%1 \"%2\" is unknown; payloads to the server go as text")
                       .arg(kPayloadEncoding, orv::excerpt(value)));
}

void EdmClient::onTextMessageReceived(QString message)
{
    // A connection being closed takes nothing more in: its answers could not be sent anyway.
    if (m_up == 0 || m_up != m_connection)
        return;
    // Decoded as UTF-8: the server writes JSON text, and payload characters beyond ASCII must
    // arrive as they were sent.
    const envelope::Received received = envelope::decode(message.toUtf8());
    if (OrvLogger::enabled(OrvLogger::Debug)) {
        QString shown = message;
        // A settings message is shown rebuilt with its values masked; other messages are shown as
        // received.
        if (received.legal && secretmask::carriesSettings(received.name.toStdString())) {
            shown = QString::fromUtf8(envelope::encode(received.header, received.name,
                secretmask::payload(received.name.toStdString(), received.data.toString())));
        }
        OrvLogger::logger()->debug(QStringLiteral("recieve : %1").arg(orv::excerpt(shown)));
    }
    if (!received.legal) {
        orvErrorCounted(QStringLiteral("illegal header"),
            QStringLiteral("illegal header: %1").arg(orv::excerpt(message)));
        return;
    }
    // Only requests go on; answers are logged and refused names dropped.
    switch (InboundNames::of(received.name)) {
    case InboundNames::Verdict::Request:
        break;
    case InboundNames::Verdict::Answer:
        orvDebug(QStringLiteral("%1 of the server taken").arg(received.name));
        return;
    case InboundNames::Verdict::Refused:
        orvWarningCounted(QStringLiteral("refused name"),
            QStringLiteral("the server may not send %1; dropped").arg(orv::excerpt(received.name)));
        return;
    }
    MsgObj request(0, received.name.toStdString(), { received.data }, -1);
    // Tagged with this connection, so sendMessage drops an answer that comes after the connection
    // closed.
    request.connection = m_connection;
    if (factory::getInstance<MsgFactory>()->sendMsg(std::move(request), "") != MsgFactory::kBusFull)
        return;
    // The server sends faster than its requests are served. Dropping some silently would leave
    // it waiting for answers that never come; it is told to come back later instead. Once
    // closing, the connection takes no more frames, so this is logged once.
    orvError(QStringLiteral("the server's requests wait beyond their bounds (%1 messages, %2 "
                            "bytes); closing the connection with %3 (try again later)")
                 .arg(MsgBusMgr::kOutterBounds.messages)
                 .arg(MsgBusMgr::kOutterBounds.bytes)
                 .arg(kCloseTryAgainLater));
    // closeSocket clears m_up, so later frames stop at the first check of this method.
    closeSocket(kCloseTryAgainLater, QStringLiteral("try again later"));
}

void EdmClient::sendBinMessage(QByteArray data)
{
    // Task output produced while disconnected is dropped with an error line.
    if (socket->state() != QAbstractSocket::ConnectedState) {
        orvError(QStringLiteral("sendBinMessage :%1,but socket state is: %2")
                     .arg(data.size())
                     .arg(int(socket->state())));
        return;
    }
    orvDebug(QStringLiteral("sendBinMessage size:%1").arg(data.size()));
    // Written when the event loop comes round, together with the frames queued behind it: a
    // write per frame would cost a fast stream most of its throughput.
    socket->sendBinaryMessage(data);
    m_watch.checkUnsent();
}

// Every interface is listed with its flags; CaptureCommand decides which ones end up in the
// command, and the peer's port and address keep the connection's own traffic out.
void EdmClient::startCapture(QString cmd)
{
    QList<CaptureCommand::Interface> interfaces;
    for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
        qCDebug(orvTrace) << "index:" << iface.index() << ",name:" << iface.name()
                          << ",flag:" << iface.flags();
        interfaces << CaptureCommand::Interface { iface.name(), iface.flags() };
    }
    const QString command = CaptureCommand::build(
        cmd, socket->peerPort(), socket->peerAddress().toString(), interfaces);
    // The cache is "PrivacyEdmTaskCache", default 8; each task kind is started with its own tag
    // string.
    factory::getInstance<TaskManager>()->start(PACKAGE_CAPTURE_TASK, command,
        unsigned(config->get<int>("PrivacyEdmTaskCache", 8)), "01000000");
}

void EdmClient::stopCapture()
{
    factory::getInstance<TaskManager>()->stop(PACKAGE_CAPTURE_TASK);
}

void EdmClient::startPing(QString cmd)
{
    factory::getInstance<TaskManager>()->start(
        PING_TASK, cmd, unsigned(config->get<int>("PrivacyEdmTaskCache", 8)), "02000000");
}

void EdmClient::stopPing()
{
    factory::getInstance<TaskManager>()->stop(PING_TASK);
}

void EdmClient::startTraceroute(QString cmd)
{
    // Times 1024, worked out wide: a large setting overflowed an int. The task service bounds the
    // chunk itself.
    const qint64 cache = qint64(config->get<int>("PrivacyEdmPackageCaptureCache", 1024)) * 1024;
    factory::getInstance<TaskManager>()->start(TRACEROUTE_TASK, cmd,
        unsigned(qBound<qint64>(0, cache, std::numeric_limits<unsigned>::max())), "03000000");
}

void EdmClient::stopTraceroute()
{
    factory::getInstance<TaskManager>()->stop(TRACEROUTE_TASK);
}

void EdmClient::startSyslog(QString dest)
{
    // The syslog task gets the destination as its command, a cache of 0 and an empty tag.
    factory::getInstance<TaskManager>()->start(REALTIME_SYSLOG_TASK, dest, 0, QString());
}

void EdmClient::stopSyslog()
{
    factory::getInstance<TaskManager>()->stop(REALTIME_SYSLOG_TASK);
}
