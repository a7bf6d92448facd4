/*
 * Writes protobuf wire bytes straight from a JSON object: encode clears the output and starts
 * encodeMessage at depth 0. encodeMessage looks each member up in the schema, sorts the known ones
 * by field number and hands each to encodeMap, encodeRepeated or encodeSingular, which call back
 * into encodeMessage one level deeper for nested messages. All of them append to one shared output
 * string. Any false return abandons the whole encoding so the caller can fall back to reflection;
 * bytes already appended stay in the string.
 */
#include "proto/wireencoder.h"

#include "proto/protofactory_p.h"
#include "proto/prototype.h"

#include <google/protobuf/descriptor.h>

#include <QJsonArray>

#include <algorithm>
#include <cstdint>

namespace wireencoder {

namespace {

using google::protobuf::FieldDescriptor;
using namespace protofactory_detail;

// Protobuf wire types: 0 for a varint, 2 for a length-delimited run of bytes.
constexpr int kVarint = 0;
constexpr int kLength = 2;
// Nested messages deeper than this go to reflection (which has its own recursion limit).
constexpr int kMaxDepth = 32;

// Base-128, low seven bits first, with the high bit set on every byte but the last: 300 becomes
// 0xAC 0x02.
void putVarint(std::string* out, uint64_t value)
{
    while (value >= 0x80) {
        out->push_back(char(uint8_t(value) | 0x80));
        value >>= 7;
    }
    out->push_back(char(value));
}

// Must count exactly what putVarint writes, because packed lengths are summed from it before the
// payload is written: 0 and 127 take 1 byte, 300 takes 2.
int varintSize(uint64_t value)
{
    int size = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++size;
    }
    return size;
}

void putTag(std::string* out, int number, int wireType)
{
    // The key is number << 3 | wire type, so field 1 with kLength gives 0x0A; going through
    // uint32_t keeps a negative int from sign-extending.
    putVarint(out, (uint64_t(uint32_t(number)) << 3) | uint64_t(wireType));
}

void putBytes(std::string* out, int number, const std::string& bytes)
{
    putTag(out, number, kLength);
    putVarint(out, bytes.size());
    out->append(bytes);
}

// An int32 or enumeration value goes as its sign-extended 64-bit varint.
uint64_t wireInt(qint32 value)
{
    // So -1 becomes 0xFFFFFFFFFFFFFFFF and takes ten varint bytes, while 5 stays one byte.
    return uint64_t(int64_t(value));
}

// QString::toUtf8 writes a lone surrogate as a replacement; two keys could then become one.
bool hasLoneSurrogate(const QString& text)
{
    const int size = text.size();
    for (int i = 0; i < size; ++i) {
        const QChar c = text.at(i);
        if (!c.isSurrogate())
            continue;
        // A high surrogate followed by a low one is a valid pair and both units are skipped; an
        // unpaired low, or a high at the end or before a non-low, counts as lone.
        if (c.isHighSurrogate() && i + 1 < size && text.at(i + 1).isLowSurrogate()) {
            ++i;
            continue;
        }
        return true;
    }
    return false;
}

bool encodeMessage(const ProtoType& type, const QJsonObject& object, std::string* out, int depth);

bool encodeMap(const ProtoField& field, int number, const QJsonValue& value, std::string* out)
{
    const ProtoType* entryType = field.messageType;
    // Only maps whose entry type has exactly two string fields (key, then value) are written here;
    // any other map goes to reflection.
    if (!entryType || entryType->wireFields.size() != 2)
        return false;
    if (entryType->wireFields[0].type != FieldDescriptor::TYPE_STRING
        || entryType->wireFields[1].type != FieldDescriptor::TYPE_STRING)
        return false;
    // A value that is not an object writes no entries and still succeeds.
    const QJsonObject members = value.isObject() ? value.toObject() : QJsonObject();
    std::string entry;
    for (auto it = members.constBegin(); it != members.constEnd(); ++it) {
        const QString key = it.key();
        if (hasLoneSurrogate(key))
            return false;
        // A map entry carries its key and its value even when they are empty.
        entry.clear();
        putBytes(&entry, 1, utf8(key));
        putBytes(&entry, 2, utf8(lenientString(it.value())));
        // Each key becomes its own length-delimited entry message under the map's field number,
        // e.g. {"a":"b"} as tag, 6, then 0x0A 1 'a' 0x12 1 'b'.
        putBytes(out, number, entry);
    }
    return true;
}

bool encodeRepeated(
    const ProtoField& field, int number, const QJsonValue& value, std::string* out, int depth)
{
    // An empty or missing list is reflection's to report.
    if (!value.isArray())
        return false;
    const QJsonArray array = value.toArray();
    if (array.isEmpty())
        return false;
    switch (field.type) {
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_ENUM: {
        // Packed: one record whose length precedes the payload, so the sizes are summed in a first
        // pass; [1, 300] gives tag, 3, then 0x01 0xAC 0x02.
        if (field.descriptor->is_packed()) {
            size_t size = 0;
            for (const QJsonValue& element : array)
                size += size_t(varintSize(wireInt(strictInt32(element))));
            putTag(out, number, kLength);
            putVarint(out, size);
            for (const QJsonValue& element : array)
                putVarint(out, wireInt(strictInt32(element)));
        } else {
            // Not packed: a separate tag and varint for each element.
            for (const QJsonValue& element : array) {
                putTag(out, number, kVarint);
                putVarint(out, wireInt(strictInt32(element)));
            }
        }
        return true;
    }
    case FieldDescriptor::TYPE_STRING:
        for (const QJsonValue& element : array)
            putBytes(out, number, utf8(element.toString()));
        return true;
    // Each element is encoded into its own buffer first, since its length is written before it;
    // one failing element fails the whole message.
    case FieldDescriptor::TYPE_MESSAGE: {
        if (!field.messageType)
            return false;
        std::string nested;
        for (const QJsonValue& element : array) {
            nested.clear();
            if (!encodeMessage(*field.messageType, element.toObject(), &nested, depth + 1))
                return false;
            putBytes(out, number, nested);
        }
        return true;
    }
    default:
        // Other element types (64-bit, floating, bytes and the like) are left to reflection.
        return false;
    }
}

bool encodeSingular(
    const ProtoField& field, int number, const QJsonValue& value, std::string* out, int depth)
{
    switch (field.type) {
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_ENUM: {
        const qint32 number32 = lenientInt32(value);
        // Without presence, a zero value is the default and is not written; with presence, even 0
        // goes out.
        if (number32 != 0 || field.presence) {
            putTag(out, number, kVarint);
            putVarint(out, wireInt(number32));
        }
        return true;
    }
    case FieldDescriptor::TYPE_BOOL: {
        const bool flag = lenientBool(value);
        if (flag || field.presence) {
            putTag(out, number, kVarint);
            putVarint(out, flag ? 1 : 0);
        }
        return true;
    }
    case FieldDescriptor::TYPE_STRING: {
        const std::string text = utf8(lenientString(value));
        if (!text.empty() || field.presence)
            putBytes(out, number, text);
        return true;
    }
    case FieldDescriptor::TYPE_MESSAGE: {
        // Set, and so written, even when it is empty.
        if (!field.messageType)
            return false;
        std::string nested;
        if (!encodeMessage(*field.messageType, value.isObject() ? value.toObject() : QJsonObject(),
                &nested, depth + 1))
            return false;
        putBytes(out, number, nested);
        return true;
    }
    default:
        return false;
    }
}

// The root is depth 0, so nesting is written down to depth 32 and one level more fails.
bool encodeMessage(const ProtoType& type, const QJsonObject& object, std::string* out, int depth)
{
    if (depth > kMaxDepth)
        return false;
    struct Member
    {
        int number;
        const ProtoField* field;
        QJsonValue value;
    };
    std::vector<Member> members;
    members.reserve(size_t(object.size()));
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        // Keys the schema does not know are skipped.
        const FieldDescriptor* descriptor = type.field(it.key());
        if (!descriptor)
            continue; // not in the schema: left out, as reflection leaves it
        // Oneof members go to reflection.
        if (descriptor->containing_oneof())
            return false;
        const size_t index = size_t(descriptor->index());
        // The field's descriptor index selects its entry in wireFields; an index past the table
        // fails.
        if (index >= type.wireFields.size())
            return false;
        members.push_back({ descriptor->number(), &type.wireFields[index], it.value() });
    }
    // Protobuf writes the fields of a message in the order of their numbers.
    std::sort(members.begin(), members.end(),
        [](const Member& a, const Member& b) { return a.number < b.number; });
    // Fields are dispatched after sorting, so output order depends on field numbers and not on the
    // JSON key order.
    for (const Member& member : members) {
        const ProtoField& field = *member.field;
        bool done = false;
        if (field.map)
            done = encodeMap(field, member.number, member.value, out);
        else if (field.repeated)
            done = encodeRepeated(field, member.number, member.value, out, depth);
        else
            done = encodeSingular(field, member.number, member.value, out, depth);
        if (!done)
            return false;
    }
    return true;
}

} // namespace

bool encode(const ProtoType& type, const QJsonObject& object, std::string* out)
{
    // Cleared first so the result holds only this message.
    out->clear();
    return encodeMessage(type, object, out, 0);
}

} // namespace wireencoder
