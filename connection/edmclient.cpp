#include "edmclient.h"

#include "device.h"
#include "envelope.h"
#include "eventsubscriptions.h"
#include "factory.h"
#include "msgbusmgr.h"
#include "orvlogger.h"
#include "proxymanager.h"
#include "sysroot.h"
#include "taskmanager.h"
#include "workdir.h"
#include "wshandler.h"

#include <QDebug>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkInterface>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QWebSocket>

#include <random>

bool EdmClient::m_isReconnect = false;

namespace {

const char kTimerModule[] = "vad_client";
const char kRegistrationEvent[] = "SIPUA_REGISTRATION_NTF";
const char kDefaultNonce[] = "5c0d1e7a93b24f68a0e1c7d2b84f3a96";
const char kClientCert[] = "/config-fab/fabconfig/cert/cert.pem";
const char kClientKey[] = "/config-fab/fabconfig/cert/pkey.pem";
const char kVendorTrustStore[] = "/etc/trust_store/VTR/";
const char kExtTrustStore[] = "/etc/trust_store/ext/";

// Registered with the connection registry before main().
const AutoRegProxy registration({ &EdmClient::registCreator, &EdmClient::registUrlFunc,
    [] { EdmClient::registValidator(PROXY_WS); }, [] { EdmClient::registValidator(PROXY_WSS); } });

// Setting values can be passwords, and so can the URL of an action: frames of these messages
// are traced without their payload.
bool carriesSettings(const QString& name)
{
    return name == QLatin1String("SetSettingsReq") || name == QLatin1String("GetSettingRsp")
        || name == QLatin1String("ActionReq");
}

QString payloadSize(const QString& data)
{
    return QStringLiteral("<%1 bytes>").arg(data.toUtf8().size());
}

bool neverSubscribed(const QString&)
{
    return false;
}

} // namespace

EdmClient::EdmClient(QString url, ProxyType type)
    : Proxy(url)
    , type(type)
    , socket(std::make_unique<QWebSocket>(QString(), QWebSocketProtocol::Version13, nullptr))
    , config(factory::getInstance<ConfigMgr>())
{
    Q_ASSERT_X((type == ProxyType::PROXY_WS) || (type == ProxyType::PROXY_WSS), "EdmClient",
        "(type == ProxyType::PROXY_WS) || (type == ProxyType::PROXY_WSS)");
    qRegisterMetaType<QAbstractSocket::SocketError>("QAbstractSocket::SocketError");
    qRegisterMetaType<QList<QSslError>>("QList<QSslError>");
    qRegisterMetaType<TimerId>("TimerId");
    qRegisterMetaType<QMap<QString, QString>>("QMapQStringQString");
    m_isReconnect = false;
    socket->setMaxAllowedIncomingMessageSize(kMaxIncomingMessage);

    WSReqHandler* requests = factory::getInstance<WSReqHandler>();
    DbusHandler* reports = factory::getInstance<DbusHandler>();
    TaskManager* tasks = factory::getInstance<TaskManager>();
    QWebSocket* ws = socket.get();
    connect(ws, &QWebSocket::connected, this, &EdmClient::onConnected);
    connect(ws, &QWebSocket::disconnected, this, &EdmClient::onCloseConnection);
    connect(ws, &QWebSocket::textMessageReceived, this, &EdmClient::onTextMessageReceived);
    connect(requests, &WSReqHandler::sendTextMsg, this, &EdmClient::sendMessage);
    connect(reports, &DbusHandler::sendTextMsg, this, &EdmClient::sendMessage);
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

EdmClient::~EdmClient()
{
    socket->disconnect(this);
    factory::getInstance<WSReqHandler>()->disconnect(this);
    factory::getInstance<DbusHandler>()->disconnect(this);
    factory::getInstance<TaskManager>()->disconnect(this);
    socket->disconnect(factory::getInstance<TaskManager>());
    factory::getInstance<TimerManager>()->stopAllTimer(kTimerModule);
    emit edmConnectionClosed();
    EventSubscriptions::request(kRegistrationEvent, neverSubscribed);
    socket->close(QWebSocketProtocol::CloseCodeNormal, QString());
    m_lostPongTimes = 0;
    m_reconnectTimes = 0;
}

void EdmClient::registCreator()
{
    factory::getInstance<ProxyManager>()->registCreator(PROXY_DEVICE_EDM,
        [](QString url, ProxyType type) { return std::make_shared<EdmClient>(url, type); });
}

void EdmClient::registUrlFunc()
{
    factory::getInstance<ProxyManager>()->registUrlFunc(PROXY_DEVICE_EDM, &EdmClient::edmServerUrl);
}

void EdmClient::registValidator(ProxyType type)
{
    factory::getInstance<ProxyManager>()->registValidator(
        PROXY_DEVICE_EDM, type, [type](QString url) { return validateEdmUrl(type, url); });
}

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

QString EdmClient::edmServerUrl()
{
    ConfigMgr* settings = factory::getInstance<ConfigMgr>();
    QString address = settings->get<QString>("EdmServerAddress", "");
    QString scheme;
    if (address.startsWith("http://") || address.startsWith("https://")) {
        scheme = address.startsWith("https://") ? "wss://" : "ws://";
        address = scheme + address.mid(address.lastIndexOf("://") + 3);
    } else {
        if (address.contains("://"))
            address = address.mid(address.lastIndexOf("://") + 3);
        scheme = settings->get<bool>("EdmServerHttpsEnable", false) ? "wss://" : "ws://";
        address = scheme + address;
    }
    if (address.endsWith('/'))
        address.chop(1);
    const QString port = scheme == "wss://" ? settings->get<QString>("EdmServerHttpsPort", "")
                                            : settings->get<QString>("EdmServerHttpPort", "");
    return address + ":" + port + "/websocket";
}

QString EdmClient::generateUrl()
{
    if (!((type == PROXY_WS && m_url.startsWith("ws://"))
            || (type == PROXY_WSS && m_url.startsWith("wss://")))) {
        orvError(QStringLiteral("illegal url:%1").arg(m_url));
        return QString();
    }
    if (!m_url.endsWith('/'))
        m_url += '/';
    const QString mac = config->get<QString>("CurrentEnetcfgMacaddr", "").remove(':');
    const QString serial = config->get<QString>("CurrentFabSerialNumber", "");

    QString nonce = kDefaultNonce;
    QFile uuid(orv::devicePath("/proc/sys/kernel/random/uuid"));
    if (uuid.exists() && uuid.open(QIODevice::ReadOnly | QIODevice::Text)) {
        orvDebug(QStringLiteral("uuid file exist"));
        nonce = QString::fromUtf8(uuid.readLine()).remove('-').trimmed();
    }
    uuid.close();

    const auto device = Device::setType(DEVICE_PHONE);
    const QByteArray checksum = device
        ? device->checksum({ QStringLiteral("%1-%2").arg(mac, serial).toUtf8(), nonce.toUtf8() })
        : QByteArray();
    const QString prefix = m_url + mac + "-" + serial + "?nonce=" + nonce + "&checksum=";
    // The checksum proves the device to the server; it stays out of the log.
    orvDebug(QStringLiteral("generaturl:%1").arg(prefix + "***"));
    return prefix + QString::fromUtf8(checksum);
}

void EdmClient::initSslConfig(QString cert, QString key, QString caDir)
{
    QSslConfiguration ssl;
    ssl.setProtocol(QSsl::TlsV1_2);
    // Verified; onSslErrors decides what may be ignored. Without verification Qt reports no
    // certificate error at all and "HttpVerifyPeer" could never take effect.
    ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);

    QFile certFile(orv::devicePath(cert));
    QFile keyFile(orv::devicePath(key));
    if (certFile.exists() && certFile.open(QIODevice::ReadOnly) && keyFile.exists()
        && keyFile.open(QIODevice::ReadOnly)) {
        ssl.setLocalCertificate(QSslCertificate(&certFile, QSsl::Pem));
        ssl.setPrivateKey(QSslKey(&keyFile, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey, QByteArray()));
    }
    certFile.close();
    keyFile.close();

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
    if (!config->get<bool>("HttpVerifyPeer", false)) {
        socket->ignoreSslErrors();
        return;
    }
    const bool hostnameChecked = config->get<bool>("DeviceSecurityHostnameVerifyEnable", false);
    QStringList texts;
    QList<QSslError> tolerable;
    for (const QSslError& error : errors) {
        texts << error.errorString();
        if (error.error() == QSslError::HostNameMismatch && !hostnameChecked)
            tolerable << error;
    }
    socket->ignoreSslErrors(tolerable);
    orvError(QStringLiteral("EdmClient ssl error recieved:%1").arg(texts.join(';')));
}

void EdmClient::onSockererrors(QAbstractSocket::SocketError error)
{
    orvError(QStringLiteral("error recieved:%1").arg(int(error)));
}

void EdmClient::connectToServer(QString url)
{
    if (!url.isEmpty())
        m_url = url;
    const bool connected = socket->state() == QAbstractSocket::ConnectedState;
    const QString current = socket->request().url().toString();
    if (connected && current.contains(m_url)) {
        orvWarning(
            QStringLiteral("new url:%1 is same as old one:%2., ignore!").arg(m_url, current));
        return;
    }
    if (connected) {
        orvWarning(
            QStringLiteral("close old connection:%1 and connect to:%2.").arg(current, m_url));
        factory::getInstance<TimerManager>()->stopAllTimer(kTimerModule);
        socket->close(QWebSocketProtocol::CloseCodeNormal, QString());
        m_reconnectTimes = 0;
        m_isReconnect = false;
    }
    type = m_url.startsWith("wss://") ? PROXY_WSS : PROXY_WS;
    m_lostPongTimes = 0;
    if (type == PROXY_WSS)
        initSslConfig(kClientCert, kClientKey, kVendorTrustStore);
    socket->open(QUrl(generateUrl()));
    const int seconds = getNextTimeOut(RECONNECT_TIMER);
    armTimer(RECONNECT_TIMER, seconds);
    orvDebug(QStringLiteral("next reconnect time in case no disconnected signal is %1s after")
                 .arg(seconds));
}

void EdmClient::onConnected()
{
    orvDebug(QStringLiteral("connected"));
    factory::getInstance<MsgFactory>()->sendMsg(
        MsgObj(0, "StartReportPhone", { QString(), m_isReconnect }, -1), "");
    EventSubscriptions::request(kRegistrationEvent, nullptr);
    armHeartBeat();
    factory::getInstance<TimerManager>()->stopTimer(kTimerModule, RECONNECT_TIMER);
    m_reconnectTimes = 0;
    m_lostPongTimes = 0;
    m_isReconnect = true;
    connect(factory::getInstance<TaskManager>(), &TaskManager::sendPackageData, this,
        &EdmClient::sendBinMessage,
        Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
}

void EdmClient::onCloseConnection()
{
    emit edmConnectionClosed();
    EventSubscriptions::request(kRegistrationEvent, neverSubscribed);
    disconnect(factory::getInstance<TaskManager>(), &TaskManager::sendPackageData, this,
        &EdmClient::sendBinMessage);
    factory::getInstance<TimerManager>()->stopTimer(kTimerModule, HEARTBEAT_TIMER);
    const int seconds = getNextTimeOut(RECONNECT_TIMER);
    armTimer(RECONNECT_TIMER, seconds);
    orvDebug(QStringLiteral("closeConnection code:%2, next reconnect time is %3s after")
                 .arg(int(socket->closeCode()))
                 .arg(seconds));
}

void EdmClient::armHeartBeat()
{
    // An interval of 0 or less means no keepalive, not a ping at every tick.
    const int keepalive = getNextTimeOut(HEARTBEAT_TIMER);
    if (keepalive > 0)
        armTimer(HEARTBEAT_TIMER, keepalive);
}

void EdmClient::armTimer(TimerId id, int seconds)
{
    const long long ms = 1000LL * seconds;
    factory::getInstance<TimerManager>()->startTimer(kTimerModule, id, ms, ms);
}

int EdmClient::getNextTimeOut(TimerId id)
{
    if (id == HEARTBEAT_TIMER)
        return config->get<int>("EdmServerKeepAliveInterval", 0);
    if (id != RECONNECT_TIMER)
        return 60;

    // A negative range would be an empty distribution; it counts as no offset.
    const int range = std::max(0, config->get<int>("DeviceEdmServerRetryIntervalOffsetRange", 10));
    std::random_device source;
    std::minstd_rand generator(source());
    const int max = config->get<int>("DeviceEdmServerRetryIntervalMax", 3600);
    const int rad = std::uniform_int_distribution<int>(0, range)(generator);
    const int interval = config->get<int>("EdmServerRetryInterval", 60);
    const int mode = config->get<int>("DeviceEdmServerRetryMode", 0);
    double calc;
    if (mode != 0) {
        calc = double(interval) + rad;
    } else {
        const unsigned n = std::min<uint32_t>(m_reconnectTimes, 16);
        calc = rad + double(interval) * double(1u << n);
    }
    qCDebug(orvTrace) << "calc_interval:" << qint64(calc) << ",max_interval:" << max
                      << ",reconnectTimes:" << m_reconnectTimes << ",rad:" << rad;
    // Bounded before the conversion, so a large interval cannot overflow the int.
    return calc < max ? int(calc) : max;
}

void EdmClient::onTimeOut(QString, TimerId id)
{
    if (id == HEARTBEAT_TIMER)
        sendHeartBeat();
    else if (id == RECONNECT_TIMER)
        reconnect();
}

void EdmClient::sendHeartBeat()
{
    // A close for lost pongs comes after at least one unanswered ping.
    const unsigned int limit
        = std::max(1u, config->get<unsigned int>("EdmServerKeepAliveLostMaxTimes", 0));
    if (limit > m_lostPongTimes) {
        socket->ping(QByteArray());
        armHeartBeat();
        ++m_lostPongTimes;
        return;
    }
    orvError(QStringLiteral("do not recieve pong for over %1 times, close connection.").arg(limit));
    socket->close(QWebSocketProtocol::CloseCodeNormal, QString());
    factory::getInstance<TimerManager>()->stopTimer(kTimerModule, HEARTBEAT_TIMER);
    m_lostPongTimes = 0;
}

void EdmClient::onPongRecieved(long, const QByteArray&)
{
    m_lostPongTimes = 0;
}

void EdmClient::reconnect()
{
    factory::getInstance<TimerManager>()->stopTimer(kTimerModule, RECONNECT_TIMER);
    const int limit = config->get<int>("EdmServerRetryTimes", 0);
    if (limit != -1 && m_reconnectTimes >= unsigned(limit)) {
        orvDebug(QStringLiteral("retry reconnection for over %1 >= %2, do not retry again")
                     .arg(m_reconnectTimes)
                     .arg(limit));
        m_reconnectTimes = 0;
        return;
    }
    ++m_reconnectTimes;
    connectToServer(QString());
}

void EdmClient::onSettingsChanged(QMap<QString, QString> changed)
{
    if (!changed.contains("EdmServerRetryTimes") && !changed.contains("DeviceEdmServerRetryMode"))
        return;
    m_reconnectTimes = 0;
    if (socket->state() != QAbstractSocket::ConnectedState)
        armTimer(RECONNECT_TIMER, getNextTimeOut(RECONNECT_TIMER));
}

void EdmClient::sendMessage(QString header, QString name, QString data)
{
    const QString traced = carriesSettings(name) ? payloadSize(data) : data;
    if (socket->state() != QAbstractSocket::ConnectedState) {
        orvError(QStringLiteral("sendMessage name:%1,data:%2,but socket state is: %3")
                     .arg(name, traced)
                     .arg(int(socket->state())));
        return;
    }
    socket->sendTextMessage(QString::fromUtf8(envelope::encode(header, name, data)));
    if (OrvLogger::enabled(OrvLogger::Debug)) {
        const QJsonDocument shown
            = QJsonDocument::fromVariant(QVariantMap { { header, name }, { "data", traced } });
        OrvLogger::logger()->debug(
            QStringLiteral("sendMessage :%1")
                .arg(QString::fromUtf8(shown.toJson(QJsonDocument::Indented))));
    }
}

void EdmClient::onTextMessageReceived(QString message)
{
    // Decoded as UTF-8: the server writes JSON text, and payload characters beyond ASCII must
    // arrive as they were sent.
    const envelope::Received received = envelope::decode(message.toUtf8());
    if (OrvLogger::enabled(OrvLogger::Debug)) {
        QString shown = message;
        if (received.legal && carriesSettings(received.name)) {
            shown = QString::fromUtf8(envelope::encode(
                received.header, received.name, payloadSize(received.data.toString())));
        }
        OrvLogger::logger()->debug(QStringLiteral("recieve : %1").arg(shown));
    }
    if (!received.legal) {
        orvError(QStringLiteral("illegal header: %1").arg(message));
        return;
    }
    factory::getInstance<MsgFactory>()->sendMsg(
        MsgObj(0, received.name.toStdString(), { received.data }, -1), "");
}

void EdmClient::sendBinMessage(QByteArray data)
{
    if (socket->state() != QAbstractSocket::ConnectedState) {
        orvError(QStringLiteral("sendBinMessage :%1,but socket state is: %2")
                     .arg(data.size())
                     .arg(int(socket->state())));
        return;
    }
    orvDebug(QStringLiteral("sendBinMessage size:%1").arg(data.size()));
    socket->sendBinaryMessage(data);
    socket->flush();
}

void EdmClient::startCapture(QString cmd)
{
    cmd += QStringLiteral(" and not dst port %1 and not dst host %2")
               .arg(socket->peerPort())
               .arg(socket->peerAddress().toString());
    for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
        qCDebug(orvTrace) << "index:" << iface.index() << ",name:" << iface.name()
                          << ",flag:" << iface.flags();
        const auto flags = iface.flags();
        if (flags.testFlag(QNetworkInterface::IsLoopBack))
            continue;
        if (flags.testFlag(QNetworkInterface::IsUp) && flags.testFlag(QNetworkInterface::IsRunning))
            cmd += " -i " + iface.name();
    }
    factory::getInstance<TaskManager>()->start(PACKAGE_CAPTURE_TASK, cmd,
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
    factory::getInstance<TaskManager>()->start(TRACEROUTE_TASK, cmd,
        unsigned(config->get<int>("PrivacyEdmPackageCaptureCache", 1024) * 1024), "03000000");
}

void EdmClient::stopTraceroute()
{
    factory::getInstance<TaskManager>()->stop(TRACEROUTE_TASK);
}

void EdmClient::startSyslog(QString dest)
{
    factory::getInstance<TaskManager>()->start(REALTIME_SYSLOG_TASK, dest, 0, QString());
}

void EdmClient::stopSyslog()
{
    factory::getInstance<TaskManager>()->stop(REALTIME_SYSLOG_TASK);
}
