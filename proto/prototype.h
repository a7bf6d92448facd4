#pragma once

#include "proto/protofield.h"

#include <QHash>
#include <QString>
#include <QtGlobal>

#include <vector>

namespace google {
namespace protobuf {
class Descriptor;
class FieldDescriptor;
class Message;
} // namespace protobuf
} // namespace google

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
