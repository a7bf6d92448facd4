#pragma once

#include <QByteArray>

namespace google {
namespace protobuf {
class FieldDescriptor;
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
