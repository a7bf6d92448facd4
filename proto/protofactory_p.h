#pragma once

#include <QJsonObject>

#include <string>

struct ProtoType;

// The codec's reference road, through a message filled by reflection and the four tables.
// ProtoFactory takes a quicker road for well-formed bytes where it can; tests and the fuzz target
// hold the two against each other.
namespace protofactory_detail {

QJsonObject parseByReflection(const ProtoType& type, const std::string& data, bool traceValues);
std::string serializeByReflection(const ProtoType& type, const QJsonObject& obj);

} // namespace protofactory_detail
