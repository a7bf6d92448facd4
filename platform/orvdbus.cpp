/*
 * Names module services and object paths on D-Bus, picks the session or system bus, and converts
 * map arguments that arrive either as Qt maps or as unread D-Bus arguments.
 */
#include "orvdbus.h"

#include "orvlogger.h"

#include <QDBusArgument>
#include <QDBusMetaType>

namespace orv {

const char kModuleInterface[] = "com.vantaro.Orvane.OrvInterface";
const char kEventInterface[] = "com.vantaro.Orvane.Event";

QString serviceName(const QString& module)
{
    // The module name is appended to a dotted prefix; objectPath() uses the matching slashed
    // prefix.
    return QStringLiteral("com.vantaro.Orvane.") + module;
}

QString objectPath(const QString& module)
{
    return QStringLiteral("/com/vantaro/Orvane/") + module;
}

bool usesSessionBus()
{
    // Only the exact value "session" selects the session bus; unset or any other value gives the
    // system bus.
    return qgetenv("ORV_DBUS_BUS") == "session";
}

QDBusConnection bus()
{
    QDBusConnection connection
        = usesSessionBus() ? QDBusConnection::sessionBus() : QDBusConnection::systemBus();
    if (!connection.isConnected()) {
        // Shared by all threads: only the first failure in the process is logged. The connection
        // is returned even unconnected, so calls on it fail one by one.
        static std::atomic<bool> reported { false };
        if (!reported.exchange(true))
            orvError(QStringLiteral("cannot reach the D-Bus %1 bus: %2")
                         .arg(usesSessionBus() ? "session" : "system",
                             connection.lastError().message()));
    }
    return connection;
}

bool toVariantMap(const QVariant& argument, QVariantMap* map)
{
    if (argument.userType() == QMetaType::QVariantMap) {
        *map = argument.toMap();
        return true;
    }
    // A variant holding anything else is refused, and *map is left unchanged.
    if (argument.userType() != qMetaTypeId<QDBusArgument>())
        return false;
    const QDBusArgument dbus = argument.value<QDBusArgument>();
    // The signature is checked first, so qdbus_cast never reads a different structure as a
    // string-keyed map.
    if (dbus.currentSignature() != QLatin1String("a{sv}"))
        return false;
    *map = qdbus_cast<QVariantMap>(dbus);
    return true;
}

bool toAccountList(const QVariant& argument, QMapQStringQVariantMap* list)
{
    if (argument.userType() == qMetaTypeId<QMapQStringQVariantMap>()) {
        *list = argument.value<QMapQStringQVariantMap>();
        return true;
    }
    if (argument.userType() != qMetaTypeId<QDBusArgument>())
        return false;
    const QDBusArgument dbus = argument.value<QDBusArgument>();
    // A map from string to string-keyed dictionary; any other shape returns false with *list
    // untouched.
    if (dbus.currentSignature() != QLatin1String("a{sa{sv}}"))
        return false;
    *list = qdbus_cast<QMapQStringQVariantMap>(dbus);
    return true;
}

} // namespace orv

// Registers the type with Qt and with D-Bus marshalling. Both steps must precede toAccountList()
// and any D-Bus call carrying the type.
void registerDBusQMapQStringQVariantMap()
{
    qRegisterMetaType<QMapQStringQVariantMap>("QMapQStringQVariantMap");
    qDBusRegisterMetaType<QMapQStringQVariantMap>();
}
