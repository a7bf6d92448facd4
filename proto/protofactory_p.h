#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <string>

struct ProtoType;

// The codec's reference road, through a message filled by reflection and the four tables.
// ProtoFactory takes a quicker road for well-formed bytes where it can; tests and the fuzz target
// hold the two against each other.
namespace protofactory_detail {

// JSON values to field values. Singular fields convert the way QVariant converts the value that
// QJsonObject::toVariantMap gives (integral numbers are integers, others round to nearest,
// decimal text is parsed, true is 1); every integer kind is read as a signed 32-bit integer first,
// wrapping. Repeated elements convert the way QJsonValue converts (strict).
qint32 lenientInt32(const QJsonValue& value);
double lenientDouble(const QJsonValue& value);
bool lenientBool(const QJsonValue& value);
QString lenientString(const QJsonValue& value);
qint32 strictInt32(const QJsonValue& value);
std::string utf8(const QString& text);

QJsonObject parseByReflection(const ProtoType& type, const std::string& data, bool traceValues);
std::string serializeByReflection(const ProtoType& type, const QJsonObject& obj);

} // namespace protofactory_detail
