/*
 * Base behaviour of a framework module. Each constructed module joins a process-wide registry
 * guarded by a mutex, and the settings hook walks that registry to reach every module. The
 * lifecycle and save/restore virtuals do nothing and report success, so a module overrides only
 * the steps it needs. Event subscriptions go to the EventHub instance from the factory. remoteCall
 * addresses a peer by its service name and object path and either sends the call or blocks on the
 * reply. deliverHook finds the slot for a hook name in the hook map and invokes it directly.
 */
#include "platform/bus/orvmodule.h"

#include "platform/bus/eventhub.h"
#include "platform/bus/orvdbus.h"
#include "platform/core/factory.h"
#include "platform/core/logexcerpt.h"
#include "platform/core/orvlogger.h"
#include "platform/core/shutdown.h"

#include <QDBusConnection>
#include <QDBusError>

#include <mutex>

namespace {

// These are created on first use, so the registry and its lock exist whenever the first module is
// constructed, whatever the order of static initialization.
std::mutex& registryMutex()
{
    static std::mutex m;
    return m;
}

QList<OrvModule*>& registry()
{
    static QList<OrvModule*> list;
    return list;
}

} // namespace

OrvModule::OrvModule(const QString& name, QObject* parent)
    : QObject(parent)
    , m_name(name)
{
    setObjectName(name);
    std::lock_guard<std::mutex> lock(registryMutex());
    // The module registers under the lock, so modules() sees it in creation order.
    registry().append(this);
}

OrvModule::~OrvModule()
{
    std::lock_guard<std::mutex> lock(registryMutex());
    // removeAll drops the pointer before the object is gone, so the registry never lists a
    // destroyed module.
    registry().removeAll(this);
}

// This returns a copy taken under the lock, so a caller can iterate while other modules are
// created or destroyed.
QList<OrvModule*> OrvModule::modules()
{
    std::lock_guard<std::mutex> lock(registryMutex());
    return registry();
}

bool OrvModule::check()
{
    return true;
}
bool OrvModule::deploy()
{
    return true;
}
bool OrvModule::init()
{
    return true;
}
bool OrvModule::run()
{
    return true;
}
void OrvModule::presentation_loaded()
{ }
void OrvModule::presentation_stop()
{ }
bool OrvModule::stop()
{
    return true;
}
QMap<QString, QString> OrvModule::getInternalHookMap()
{
    return m_internalHookMap;
}
void OrvModule::initInternalHookMap()
{ }
void OrvModule::preSaveForSaveRestore()
{ }
void OrvModule::OnSettingsValueChanged(OrvEvent)
{ }
void OrvModule::postRestoreForSaveRestore()
{ }
void OrvModule::restoreDataToDefault()
{ }
void OrvModule::restoreDataToFactory()
{ }

void OrvModule::subscribeEvent(const QString& event, QObject* receiver, const char* slot) const
{
    factory::getInstance<EventHub>()->subscribe(event, receiver, slot);
}

void OrvModule::unsubscribeEvent(const QString& event, QObject* receiver, const char* slot) const
{
    factory::getInstance<EventHub>()->unsubscribe(event, receiver, slot);
}

QDBusMessage OrvModule::remoteCall(
    const QString& module, const QString& method, const QList<QVariant>& args, bool noWait)
{
    // bus() tries to connect again after a failed attempt. While the bus is still unreachable, the
    // caller gets a local Disconnected error and no call is made.
    QDBusConnection connection = orv::bus();
    if (!connection.isConnected())
        return QDBusMessage::createError(QDBusError::Disconnected,
            QStringLiteral("no D-Bus connection for %1.%2").arg(module, method));

    QDBusMessage call = QDBusMessage::createMethodCall(
        orv::serviceName(module), orv::objectPath(module), orv::kModuleInterface, method);
    call.setArguments(args);
    if (noWait) {
        // Autostart is off, so the bus does not launch a missing service for a call that nobody
        // waits for. A send failure is only logged, and the empty message returned has no reply
        // type.
        call.setAutoStartService(false);
        if (!connection.send(call))
            orvError(QStringLiteral("cannot send %1.%2: %3")
                         .arg(module, method, connection.lastError().message()));
        return QDBusMessage();
    }
    // A waiting call is refused once shutdown is requested, so no thread blocks on the timeout
    // while the process stops. Sends without waiting still go out.
    if (Shutdown::requested())
        return QDBusMessage::createError(QDBusError::Disconnected,
            QStringLiteral("%1.%2 not called: the process is stopping").arg(module, method));
    QDBusMessage reply = connection.call(call, QDBus::Block, kCallTimeoutMs);
    // The callers answer the server as their rules say, often with no word of the failure; the
    // log names it. A module that is down fails every call: counted per method.
    if (reply.type() == QDBusMessage::ErrorMessage)
        orvWarningCounted(QStringLiteral("call %1.%2").arg(module, method),
            QStringLiteral("call of %1.%2 failed: %3: %4")
                .arg(module, method, orv::excerpt(reply.errorName()),
                    orv::excerpt(reply.errorMessage())));
    return reply;
}

bool OrvModule::deliverHook(const QString& hook, const ListSetting& settings)
{
    // QMap::value gives an empty string for a hook missing from the map. Not taking a hook is
    // normal, so it is logged only at debug level.
    const QString slot = getInternalHookMap().value(hook);
    if (slot.isEmpty()) {
        orvDebug(QStringLiteral("module %1 has no slot for hook %2").arg(m_name, hook));
        return false;
    }
    // invokeMethod takes the bare slot name, not a signature. DirectConnection runs the slot now,
    // on this thread. It fails when no slot of that name accepts a ListSetting.
    const bool invoked = QMetaObject::invokeMethod(
        this, slot.toLatin1().constData(), Qt::DirectConnection, Q_ARG(ListSetting, settings));
    if (!invoked)
        orvError(QStringLiteral("module %1: hook %2 names slot %3, which cannot be invoked")
                     .arg(m_name, hook, slot));
    return invoked;
}
