#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <string>
#include <vector>

namespace google {
namespace protobuf {
class Descriptor;
class FieldDescriptor;
class Message;
} // namespace protobuf
} // namespace google

struct ProtoType;

// What the wire reader needs to know of a field for every element it reads, taken from the
// descriptor once (the descriptor's own accessors check lazily built state on every call).
struct ProtoField
{
    const google::protobuf::FieldDescriptor* descriptor = nullptr;
    int index = 0;
    int type = 0; // FieldDescriptor::Type
    int wireType = -1; // of one element on the wire; -1 for groups, which the reader refuses
    bool repeated = false;
    bool map = false;
    bool packable = false;
    bool presence = false; // kept even when it holds its default
    bool checkUtf8 = false; // proto3 text: protobuf refuses bytes that are not UTF-8
    const ProtoType* messageType = nullptr; // message fields and map entries
    QByteArray quotedKey; // "name": as JSON text
};

// What the codec needs to know about one message type of the schema, worked out once so that a
// conversion looks nothing up by text in the descriptor pool (which takes the pool's lock).
struct ProtoType
{
    const google::protobuf::Descriptor* descriptor = nullptr;
    // The generated default instance; New() makes the working copies.
    const google::protobuf::Message* prototype = nullptr;
    // JSON key of each field, by field index: the declared name, letter for letter.
    std::vector<QString> keys;
    // Field by JSON key (case-sensitive).
    QHash<QString, const google::protobuf::FieldDescriptor*> fields;
    // Wire facts of each field, by field index.
    std::vector<ProtoField> wireFields;
    // Wire facts by field number, up to the highest number declared (or up to a bound, beyond
    // which the descriptor is asked).
    std::vector<const ProtoField*> byNumber;
    bool sparseNumbers = false;
    bool proto3 = false;
    // Has a map keyed by setting name, so its payload can hold setting values.
    bool carriesSettings = false;

    const google::protobuf::FieldDescriptor* field(const QString& key) const
    {
        return fields.value(key, nullptr);
    }
    const ProtoField* field(quint64 number) const
    {
        if (number < byNumber.size())
            return byNumber[size_t(number)];
        return sparseNumbers ? fieldBeyondIndex(number) : nullptr;
    }
    const ProtoField* fieldBeyondIndex(quint64 number) const;
};

// The message types of ExternalProxy.proto, each known by its full name, which is its bare name
// since the schema has no package; map entry types only by descriptor. Built on first use,
// read-only afterwards.
namespace prototypes {

const ProtoType* find(const std::string& name);
const ProtoType* find(const google::protobuf::Descriptor* descriptor);

} // namespace prototypes
