#include "platform/bus/orvdbus.h"

#include "platform/core/orvlogger.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QJsonValue>

#include <atomic>
#include <mutex>

namespace orv {

const char kModuleInterface[] = "com.vantaro.Orvane.OrvInterface";
const char kEventInterface[] = "com.vantaro.Orvane.Event";

QString serviceName(const QString& module)
{
    return QStringLiteral("com.vantaro.Orvane.") + module;
}

QString objectPath(const QString& module)
{
    return QStringLiteral("/com/vantaro/Orvane/") + module;
}

bool usesSessionBus()
{
    // The bus is chosen once, at start.
    static const bool session = qgetenv("ORV_DBUS_BUS") == "session";
    return session;
}

QDBusConnection bus()
{
    // Every module call asks for the bus: the first connection that works is kept. Never
    // destroyed, so that no static destructor disconnects it after Qt's bus manager has gone.
    static std::atomic<QDBusConnection*> kept { nullptr };
    if (QDBusConnection* connection = kept.load(std::memory_order_acquire))
        return *connection;
    // Qt keeps its default bus connections once made, working or not; a named one that failed
    // is dropped, so that the next call tries again (a bus that starts after the agent).
    static std::mutex connecting;
    const std::lock_guard<std::mutex> lock(connecting);
    if (QDBusConnection* connection = kept.load(std::memory_order_acquire))
        return *connection;
    const QString name = QStringLiteral("orv");
    QDBusConnection connection = QDBusConnection::connectToBus(
        usesSessionBus() ? QDBusConnection::SessionBus : QDBusConnection::SystemBus, name);
    if (connection.isConnected()) {
        kept.store(new QDBusConnection(connection), std::memory_order_release);
        return connection;
    }
    static std::atomic<bool> reported { false };
    if (!reported.exchange(true))
        orvError(
            QStringLiteral("cannot reach the D-Bus %1 bus: %2")
                .arg(usesSessionBus() ? "session" : "system", connection.lastError().message()));
    QDBusConnection::disconnectFromBus(name);
    return connection;
}

namespace {

// The argument as T: already demarshalled into T, or a QDBusArgument of T's signature.
template <class T> bool readArgument(const QVariant& argument, const char* signature, T* value)
{
    if (argument.userType() == qMetaTypeId<T>()) {
        *value = argument.value<T>();
        return true;
    }
    if (argument.userType() != qMetaTypeId<QDBusArgument>())
        return false;
    const QDBusArgument dbus = argument.value<QDBusArgument>();
    if (dbus.currentSignature() != QLatin1String(signature))
        return false;
    *value = qdbus_cast<T>(dbus);
    return true;
}

} // namespace

bool toVariantMap(const QVariant& argument, QVariantMap* map)
{
    return readArgument(argument, "a{sv}", map);
}

bool toJsonObject(const QVariant& argument, QJsonObject* object)
{
    if (argument.userType() == qMetaTypeId<QVariantMap>()) {
        *object = QJsonObject::fromVariantMap(argument.toMap());
        return true;
    }
    if (argument.userType() != qMetaTypeId<QDBusArgument>())
        return false;
    const QDBusArgument dbus = argument.value<QDBusArgument>();
    if (dbus.currentSignature() != QLatin1String("a{sv}"))
        return false;
    QJsonObject read;
    dbus.beginMap();
    while (!dbus.atEnd()) {
        QString key;
        QDBusVariant value;
        dbus.beginMapEntry();
        dbus >> key >> value;
        dbus.endMapEntry();
        read.insert(key, QJsonValue::fromVariant(value.variant()));
    }
    dbus.endMap();
    *object = read;
    return true;
}

bool toAccountList(const QVariant& argument, QMapQStringQVariantMap* list)
{
    return readArgument(argument, "a{sa{sv}}", list);
}

} // namespace orv

void registerDBusQMapQStringQVariantMap()
{
    qRegisterMetaType<QMapQStringQVariantMap>("QMapQStringQVariantMap");
    qDBusRegisterMetaType<QMapQStringQVariantMap>();
}
