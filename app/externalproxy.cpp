/*
 * Runs the agent as a module through the hooks check(), init(), run() and stop(). init() registers
 * the D-Bus types and wires the subscription manager, configuration store, message handlers and
 * task manager to this object with direct connections, so the slots run in the emitting thread. It
 * then starts the singletons and exports the two adaptors. run() opens the server connection when
 * it is enabled. stop() releases the connection, the child tasks and the worker threads, in that
 * order.
 */
#include "app/externalproxy.h"

#include "actions/doedmaction.h"
#include "app/externalproxyadaptor.h"
#include "app/externalproxystatusadaptor.h"
#include "app/subscribemanager.h"
#include "connection/edmclient.h"
#include "platform/bus/networkresponse.h"
#include "platform/bus/orvdbus.h"
#include "platform/bus/sipuseragent.h"
#include "platform/config/configmgr.h"
#include "platform/core/factory.h"
#include "platform/core/orvlogger.h"
#include "platform/core/workdir.h"
#include "platform/messaging/httpreqhandler.h"
#include "platform/messaging/httprsphandler.h"
#include "platform/messaging/msgbusmgr.h"
#include "platform/messaging/msgfactory.h"
#include "platform/messaging/msghandermgr.h"
#include "platform/process/taskmanager.h"
#include "platform/registry/pluginhelper.h"
#include "platform/registry/pluginmanager.h"
#include "platform/registry/proxymanager.h"
#include "proto/secretmask.h"
#include "routing/accountmanager.h"
#include "routing/dbushandler.h"
#include "routing/threadpool.h"
#include "routing/wsreqhandler.h"

#include <QDBusServiceWatcher>
#include <QDebug>
#include <QJsonArray>
#include <QJsonObject>

#include <cstdlib>

ExternalProxy* ExternalProxy::_instance = nullptr;

ExternalProxy::ExternalProxy()
    : OrvModule("ExternalProxy")
{ }

ExternalProxy::~ExternalProxy()
{
    // Only the object that instance() handed out clears the pointer, so destroying some other
    // instance leaves it in place.
    if (_instance == this)
        _instance = nullptr;
}

ExternalProxy* ExternalProxy::instance()
{
    // The first call creates the object and every later call returns that same one.
    if (!_instance)
        _instance = new ExternalProxy;
    return _instance;
}

bool ExternalProxy::check()
{
    orvInfo("[check]");
    return true;
}

bool ExternalProxy::init()
{
    orvInfo("[init]");
    registerDBusQMapQStringQVariantMap();
    registerDBusNetWorkResponse();
    registerDBusNetWorkRequest();

    SubscribeManager* subscriptions = factory::getInstance<SubscribeManager>();
    connect(subscriptions, &SubscribeManager::subscribe, this, &ExternalProxy::OnSubscribe,
        Qt::DirectConnection);
    connect(subscriptions, &SubscribeManager::unsubscribe, this, &ExternalProxy::OnUnSubscribe,
        Qt::DirectConnection);
    connect(subscriptions, &SubscribeManager::autopFinished, this, &ExternalProxy::OnAutopFinished,
        Qt::DirectConnection);
    connect(subscriptions, &SubscribeManager::pluginLoaded, this,
        qOverload<QStringList, bool>(&ExternalProxy::loadPlugins), Qt::DirectConnection);
    connect(subscriptions, &SubscribeManager::cfgfileLoaded, this, &ExternalProxy::reloadCmdFile,
        Qt::DirectConnection);
    connect(factory::getInstance<ConfigMgr>(), &ConfigMgr::sendDbus, this,
        &ExternalProxy::OnSendDbus, Qt::DirectConnection);
    for (MessageHandler* handler : std::initializer_list<MessageHandler*> {
             factory::getInstance<WSReqHandler>(), factory::getInstance<DbusHandler>(),
             factory::getInstance<HttpRspHandler>(), factory::getInstance<HttpReqHandler>() }) {
        connect(handler, &MessageHandler::sendDbus, this, &ExternalProxy::OnSendDbus,
            Qt::DirectConnection);
    }
    connect(factory::getInstance<TaskManager>(), &TaskManager::sendDbus, this,
        &ExternalProxy::OnSendDbus, Qt::DirectConnection);
    connect(factory::getInstance<ConfigMgr>(), &ConfigMgr::settingValueChanged,
        factory::getInstance<AccountManager>(), &AccountManager::onSettingsChanged);
    connect(factory::getInstance<ConfigMgr>(), &ConfigMgr::settingValueChanged,
        factory::getInstance<ProxyManager>(), &ProxyManager::onSettingsChanged);

    // These start after the connections above are made, so signals emitted while they initialise
    // already reach this object.
    factory::getInstance<MsgBusMgr>()->init();
    factory::getInstance<MsgHanderMgr>()->init();
    factory::getInstance<ThreadPool>()->init();
    factory::getInstance<ThreadPool>()->start("");
    factory::getInstance<ConfigMgr>()->init(QStringList());
    factory::getInstance<SubscribeManager>()->init();
    factory::getInstance<PluginManager>()->init();
    // Both adaptors take this object as parent and are destroyed with it; only the main adaptor is
    // kept in a member.
    m_adaptor = new ExternalProxyAdaptor(this);
    new ExternalProxyStatusAdaptor(this);
    // Only registrations are watched, so a SIP user agent that comes up after init() triggers
    // OnSipUserAgentRegistered().
    m_sipAgentWatch = new QDBusServiceWatcher(
        SipUserAgent::serviceName(), orv::bus(), QDBusServiceWatcher::WatchForRegistration, this);
    connect(m_sipAgentWatch, &QDBusServiceWatcher::serviceRegistered, this,
        &ExternalProxy::OnSipUserAgentRegistered);
    return true;
}

void ExternalProxy::OnSipUserAgentRegistered()
{
    // A SIP stack that starts after the agent: the device report of this connection went out
    // without the accounts, and the server would learn them only at the next connection, days
    // later on a steady line. The report is made again on this connection, now with them.
    const uint64_t connection = EdmClient::currentConnection();
    // Acts only when a connection exists (0 means none) and it is the very connection whose report
    // went out without the accounts.
    if (connection == 0 || DbusHandler::reportWithoutAccounts() != connection)
        return;
    orvInfo(QStringLiteral("the SIP user agent came up after the device report of connection %1 "
                           "went out without its accounts; reporting the phone again")
                .arg(connection));
    // The report is tagged with its connection, so it belongs to the connection that lacked the
    // accounts.
    MsgObj report(0, "StartReportPhone", { QString(), true }, -1);
    report.connection = connection;
    if (factory::getInstance<MsgFactory>()->sendMsg(std::move(report), "") == MsgFactory::kBusFull)
        orvWarning(QStringLiteral("the device report with the accounts is not sent: the bus of "
                                  "triggers is full"));
}

void ExternalProxy::openConnection()
{
    std::shared_ptr<Proxy> proxy
        = factory::getInstance<ProxyManager>()->createProxy(PROXY_DEVICE_EDM, QString());
    // When createProxy() gives nothing, no connection is attempted.
    if (proxy)
        proxy->connectToServer(QString());
}

bool ExternalProxy::run()
{
    orvInfo("[run]");
    EdmClient::sayWhyNoConnection();
    if (EdmClient::isEdmEnabled())
        openConnection();
    return true;
}

bool ExternalProxy::stop()
{
    orvInfo("[stop]");
    // The connection goes now, while the services it uses still exist; the registry that holds
    // it lives until after them. The children go before the threads, so that nothing is left to
    // wait for them.
    factory::getInstance<ProxyManager>()->releaseAll();
    factory::getInstance<TaskManager>()->stopAll();
    // The threads end before main() returns: exit cleanup destroys the singletons, the D-Bus
    // connection and function-local statics that a handler still running would use.
    if (!factory::getInstance<ThreadPool>()->stop()) {
        // A handler stuck beyond every bound of its own: leaving through exit cleanup would
        // crash or hang under it, and the process is meant to end now with success.
        orvEmergency(QStringLiteral("a worker thread does not end; leaving without exit cleanup"));
        // _Exit skips atexit handlers and static destructors, and exit code 0 keeps the stop
        // counted as a success.
        std::_Exit(0);
    }
    return true;
}

void ExternalProxy::initInternalHookMap()
{
    m_internalHookMap = { { QStringLiteral("DEFAULTHOOK"), QStringLiteral("defaultHook") } };
}

void ExternalProxy::defaultHook(ListSetting settings)
{
    factory::getInstance<ConfigMgr>()->update(settings);
}

void ExternalProxy::OnSubscribe(QString event, const char* slot, QObject* receiver)
{
    orvDebug(
        QStringLiteral("ExternalProxy:: OnSubscribe  event=%1.").arg(event, 0, QLatin1Char(' ')));
    subscribeEvent(event, receiver, slot);
}

void ExternalProxy::OnUnSubscribe(QString event, const char* slot, QObject* receiver)
{
    unsubscribeEvent(event, receiver, slot);
}

void ExternalProxy::OnAutopFinished()
{
    // Any local process can announce the end of provisioning, as often as it likes. A connection
    // that is up, on its way or waiting for its next attempt keeps to its schedule; only one that
    // gave up (or none at all) is opened.
    const std::shared_ptr<Proxy> proxy
        = factory::getInstance<ProxyManager>()->proxy(PROXY_DEVICE_EDM);
    if (proxy && proxy->isPursuing()) {
        orvDebug(QStringLiteral("end of provisioning: the connection keeps to its schedule"));
        return;
    }
    openConnection();
}

void ExternalProxy::OnSendDbus(QString module, QString func, QList<QVariant> args, bool sync,
    std::shared_ptr<QDBusMessage> reply)
{
    // The last argument is the negation of sync. A caller that wants the answer passes a reply
    // object; without one, the answer is dropped.
    QDBusMessage answer = remoteCall(module, func, args, !sync);
    if (reply)
        *reply = std::move(answer);
}

void ExternalProxy::OnHttpRequest(NetWorkRequest request)
{
    std::string name;
    // A request that is not a cancel gets a name hashed from its server type, event and operation.
    // A cancel is named per server type, and a cancel for any other server type leaves the name
    // empty.
    if (request.getOp() != OP_CANCEL) {
        name = NetWorkRequest::genHash(
            request.getServerType(), request.getReqEvent(), request.getOp());
    } else if (request.getServerType() == SERVER_META) {
        name = "MetaCancel";
    } else if (request.getServerType() == SERVER_BSFT) {
        name = "BsftCancel";
    } else if (request.getServerType() == SERVER_RBH) {
        name = "RbhCancel";
    }
    // The sequence number goes first, as uint, and the request data second.
    const QList<QVariant> args { QVariant(uint(request.getSeq())), QVariant(request.getData()) };
    if (factory::getInstance<MsgFactory>()->sendMsg(MsgObj(0, name, args, -1), "")
        == MsgFactory::kBusFull)
        orvWarningCounted(QStringLiteral("http request lost"),
            QStringLiteral("HTTP request %1 not handled: the bus of triggers is full")
                .arg(QString::fromStdString(name)));
}

void ExternalProxy::OnEdmActionRequest(const EdmActionType& type, const QJsonObject& request)
{
    orv::createWorkDir();
    // The action lives on the stack: validate() and execute() both finish before this returns, and
    // its connection to OnSendDbus goes with it.
    DoEdmAction action(type, request);
    connect(
        &action, &DoEdmAction::sendDbus, this, &ExternalProxy::OnSendDbus, Qt::DirectConnection);
    factory::getInstance<WSReqHandler>()->relayStreams(&action);
    // An action that fails validation only logs its error code here; nothing is executed.
    if (!action.validate()) {
        orvDebug(QStringLiteral("result:%1").arg(action.lastErrCode()));
        return;
    }
    action.execute();
}

void ExternalProxy::reloadCmdFile(QStringList type)
{
    factory::getInstance<ConfigMgr>()->load(type);
}

QString ExternalProxy::command_test(QString method, QStringList args)
{
    // Test entry: args are event, operation, data and server type, with the numbers in decimal.
    // Fewer than four args gives "too few args".
    if (method == "OnHttpRequest") {
        if (args.size() <= 3)
            return "too few args";
        const NetWorkRequest request(ReqEvent(args[0].toInt(nullptr, 10)),
            Operation(args[1].toInt(nullptr, 10)), args[2], ServerType(args[3].toInt(nullptr, 10)));
        // Invoking by name needs NetWorkRequest registered as a metatype. A failure is only
        // logged, and the method still answers "success".
        if (!QMetaObject::invokeMethod(this, "OnHttpRequest", Q_ARG(NetWorkRequest, request)))
            orvError(QStringLiteral("command_test: cannot invoke OnHttpRequest"));
    }
    if (method == "OnEdmActionRequest") {
        if (args.size() <= 2)
            return "too few args";
        // With args "2", "url", "1", the request becomes seq 1, actionType 2, url "url" and
        // sysType [1]; each argument after the second adds one sysType.
        QJsonObject request = QJsonObject::fromVariantMap(
            { { "seq", 1 }, { "actionType", args[0].toInt(nullptr, 10) }, { "url", args[1] } });
        QJsonArray sysTypes;
        for (int i = 2; i < args.size(); ++i)
            sysTypes.append(args[i].toInt(nullptr, 10));
        request.insert("sysType", sysTypes);
        qDebug() << secretmask::masked(request);
        const auto type = EdmActionType(args[0].toInt(nullptr, 10));
        if (!QMetaObject::invokeMethod(this, "OnEdmActionRequest", Q_ARG(EdmActionType, type),
                Q_ARG(QJsonObject, request)))
            orvError(QStringLiteral("command_test: cannot invoke OnEdmActionRequest"));
    }
    return "success";
}

void ExternalProxy::loadPlugins(QStringList plugins, bool force)
{
    // The plugin helper is loaded again before each batch; the single-argument overload passes
    // force as false.
    factory::getInstance<PluginHelper>()->load("");
    for (const QString& name : plugins)
        factory::getInstance<PluginManager>()->loadPlugin(name.toStdString(), force);
}

void ExternalProxy::loadPlugins(QStringList plugins)
{
    loadPlugins(plugins, false);
}

void ExternalProxy::unloadPlugins(QStringList plugins)
{
    // Each name is unloaded on its own, and the plugin helper is not reloaded, unlike in
    // loadPlugins.
    for (const QString& name : plugins)
        factory::getInstance<PluginManager>()->unloadPlugin(name.toStdString());
}
