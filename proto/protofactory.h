#pragma once

#include <QJsonObject>
#include <QJsonValue>

#include <bitset>
#include <functional>
#include <map>
#include <string>

namespace google {
namespace protobuf {
class FieldDescriptor;
class Message;
} // namespace protobuf
} // namespace google

// Converts the messages of ExternalProxy.proto between their JSON form (the object the handlers
// read and build: keys are the declared field names, unset proto3 fields are absent, enums are
// numbers, map keys are text) and their serialised bytes. Works by reflection over the generated
// pool, so it knows no message by name.
//
// No instances and no state between calls: every table is built during static initialisation
// and only read afterwards, and each call makes its own message, so any thread may convert
// concurrently without a lock.
class ProtoFactory
{
public:
    using Message = google::protobuf::Message;
    using Field = google::protobuf::FieldDescriptor;

    // Keyed by the field's value kind (FieldDescriptor::CppType, 1 to 10). Readers give the JSON
    // value directly: every reader result is a JSON number, bool, text or object anyway.
    using SingularReader = std::function<QJsonValue(const Message&, const Field*)>;
    using RepeatedReader = std::function<QJsonValue(const Message&, const Field*, int)>;
    // Singular fields and map entries convert leniently (the way QVariant converts: "12" is 12,
    // true is 1); elements of repeated fields strictly (the way QJsonValue converts: only a JSON
    // number is a number).
    using SingularWriter = std::function<void(Message*, const Field*, const QJsonValue&)>;
    using RepeatedAppender = std::function<void(Message*, const Field*, const QJsonValue&)>;

    ProtoFactory() = delete;

    // Empty object when `name` is no message of the schema. Undecodable bytes are not reported:
    // what was decoded before the fault is returned.
    static QJsonObject parseDataToObj(std::string name, std::string data);
    // Empty string when `name` is no message of the schema. Keys that name no field are skipped.
    static std::string SerializeDataToString(std::string name, const QJsonObject& obj);

    static const std::map<int, SingularReader> singularReaders;
    static const std::map<int, RepeatedReader> repeatedReaders;
    static const std::map<int, SingularWriter> singularWriters;
    static const std::map<int, RepeatedAppender> repeatedAppenders;

    // Request (or internal trigger) name to the name of the message that answers it (or that the
    // trigger sends). The settings answers are singular while the requests are plural.
    static const std::map<std::string, std::string> _msg_pair_map;

    // Bit n stands for ReportPhoneReq.Capacity value n; the device report sends it as decimal text.
    static const std::bitset<11> capacityBits;
};

// capacityBits as a number (1007).
unsigned int getCapacityBits();
