#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QJsonObject>
#include <QMap>
#include <QMetaType>
#include <QString>
#include <QVariantMap>

#include <memory>

// D-Bus naming of the phone's modules and the bus the process joins.
namespace orv {

extern const char kModuleInterface[]; // "com.vantaro.Orvane.OrvInterface"
extern const char kEventInterface[]; // "com.vantaro.Orvane.Event"

// Module M is the service com.vantaro.Orvane.M at the object /com/vantaro/Orvane/M.
QString serviceName(const QString& module);
QString objectPath(const QString& module);

// The bus named by ORV_DBUS_BUS: "session", or the system bus (default).
QDBusConnection bus();
bool usesSessionBus();

// A D-Bus argument as a{sv}: the map, whether it arrived demarshalled or as a QDBusArgument.
// False for anything else.
bool toVariantMap(const QVariant& argument, QVariantMap* map);
// The same a{sv} argument read straight into a JSON object, without a map in between.
bool toJsonObject(const QVariant& argument, QJsonObject* object);

} // namespace orv

// Account list of the SIP user agent: a{sa{sv}}.
typedef QMap<QString, QVariantMap> QMapQStringQVariantMap;
Q_DECLARE_METATYPE(QMapQStringQVariantMap)

namespace orv {

// A D-Bus argument as a{sa{sv}}, the same way as toVariantMap. Needs no registration of the
// type, so it also reads replies in processes that never registered the marshalling.
bool toAccountList(const QVariant& argument, QMapQStringQVariantMap* list);

} // namespace orv

// Reply holder of the sendDbus relay: the emitter finds the reply in it when the emit returns.
Q_DECLARE_METATYPE(std::shared_ptr<QDBusMessage>)

void registerDBusQMapQStringQVariantMap();
