#include "platform/bus/orvdbus.h"

#include "platform/core/orvlogger.h"

#include <QDBusArgument>
#include <QDBusMetaType>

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
    return qgetenv("ORV_DBUS_BUS") == "session";
}

QDBusConnection bus()
{
    QDBusConnection connection
        = usesSessionBus() ? QDBusConnection::sessionBus() : QDBusConnection::systemBus();
    if (!connection.isConnected()) {
        static std::atomic<bool> reported { false };
        if (!reported.exchange(true))
            orvError(QStringLiteral("cannot reach the D-Bus %1 bus: %2")
                         .arg(usesSessionBus() ? "session" : "system",
                             connection.lastError().message()));
    }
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
