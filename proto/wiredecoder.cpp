#include "proto/wiredecoder.h"

#include "proto/prototypes.h"
#include "proto/wirecursor.h"
#include "proto/wiretext.h"

#include <google/protobuf/descriptor.h>

#include <QByteArray>
#include <QJsonDocument>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using google::protobuf::FieldDescriptor;

// Per-message bookkeeping lives on the stack; bigger messages go the reflection way.
constexpr int kMaxFields = 64;
// The text can grow to about six times the bytes (escapes); this keeps it well inside what a
// QByteArray can hold. Payloads are kilobytes.
constexpr size_t kMaxInput = 16 * 1024 * 1024;

int32_t zigZag32(uint32_t n)
{
    return int32_t((n >> 1) ^ (~(n & 1) + 1));
}

int64_t zigZag64(uint64_t n)
{
    return int64_t((n >> 1) ^ (~(n & 1) + 1));
}

// Writes the JSON text of one message from its wire format, or gives up (false) where only the
// reflection decoder gives the right answer.
class Decoder
{
public:
    explicit Decoder(WireText& out)
        : m_out(out)
    { }

    bool message(const ProtoType& type, WireCursor in, int depth);

    // A map of the top-level message: its field index and how many entries were written.
    struct MapRun
    {
        int index;
        size_t entries;
    };
    const std::vector<MapRun>& maps() const { return m_maps; }
    // Whether a nested message holds a map, whose repeated keys the caller cannot count.
    bool nestedMap() const { return m_nestedMap; }

private:
    // What is known while one message is written: which fields are out, and the repeated field
    // or map whose elements are being written (a run), with whether its key is out.
    struct Frame
    {
        enum : uint8_t { Unseen, Open, Done };

        explicit Frame(int depth)
            : depth(depth)
        { }

        int depth;
        uint8_t state[kMaxFields] = {};
        const ProtoField* open = nullptr;
        bool openWritten = false;
        bool first = true;
        // Entries written in the open map run.
        size_t mapEntries = 0;
    };

    // A map entry's key and value as they lie on the wire; either may be missing.
    struct EntryParts
    {
        WireCursor key;
        WireCursor value;
        bool hasKey = false;
        bool hasValue = false;
    };

    bool field(const ProtoType& type, Frame& frame, WireCursor& in);
    bool singular(Frame& frame, const ProtoField& field, WireCursor& in);
    bool repeated(Frame& frame, const ProtoField& field, bool packed, WireCursor& in);
    bool packedRun(Frame& frame, const ProtoField& field, WireCursor& in);
    bool mapElement(Frame& frame, const ProtoField& field, WireCursor& in);

    bool openRun(Frame& frame, const ProtoField& field);
    void closeRun(Frame& frame);
    void member(Frame& frame, const ProtoField& field);
    void element(Frame& frame);

    // One element of `field` from the cursor. Tells in `isDefault` whether it held its type's
    // default (proto3 leaves such singular fields out of ListFields, and so of the JSON form).
    bool value(const ProtoField& field, WireCursor& in, int depth, bool* isDefault);
    bool number(const ProtoField& field, uint64_t raw, bool* isDefault);
    bool mapEntry(Frame& frame, const ProtoField& field, WireCursor in);
    static bool entryParts(const ProtoType& entryType, WireCursor in, EntryParts* parts);
    bool mapKey(const ProtoField& key, WireCursor* in);
    bool numericKey(const ProtoField& key, uint64_t raw);
    bool defaultValue(const ProtoField& field);

    WireText& m_out;
    std::vector<MapRun> m_maps;
    bool m_nestedMap = false;
};

bool Decoder::message(const ProtoType& type, WireCursor in, int depth)
{
    if (depth > WireCursor::kMaxDepth || type.wireFields.size() > size_t(kMaxFields))
        return false;
    Frame frame(depth);
    m_out.push('{');
    while (!in.atEnd()) {
        if (!field(type, frame, in))
            return false;
    }
    closeRun(frame);
    m_out.push('}');
    return true;
}

bool Decoder::field(const ProtoType& type, Frame& frame, WireCursor& in)
{
    uint64_t number = 0;
    int wireType = 0;
    if (!in.tag(&number, &wireType))
        return false;
    const ProtoField* field = type.field(number);
    const bool packed = field && field->packable && wireType == WireCursor::Length;
    // protobuf keeps what it does not know as unknown fields, which the JSON form omits
    if (!field || field->wireType < 0 || (wireType != field->wireType && !packed))
        return in.skip(wireType);
    return field->repeated ? repeated(frame, *field, packed, in) : singular(frame, *field, in);
}

bool Decoder::singular(Frame& frame, const ProtoField& field, WireCursor& in)
{
    if (frame.state[field.index] != Frame::Unseen)
        return false; // a singular field again: the last one wins, or messages merge
    closeRun(frame);
    frame.state[field.index] = Frame::Done;
    const size_t mark = m_out.size();
    const bool wasFirst = frame.first;
    member(frame, field);
    bool isDefault = false;
    if (!value(field, in, frame.depth, &isDefault))
        return false;
    if (isDefault && !field.presence) {
        m_out.truncate(mark);
        frame.first = wasFirst;
    }
    return true;
}

bool Decoder::repeated(Frame& frame, const ProtoField& field, bool packed, WireCursor& in)
{
    if (frame.open != &field && !openRun(frame, field))
        return false;
    if (field.map)
        return mapElement(frame, field, in);
    if (packed)
        return packedRun(frame, field, in);
    element(frame);
    bool isDefault = false;
    return value(field, in, frame.depth, &isDefault);
}

bool Decoder::packedRun(Frame& frame, const ProtoField& field, WireCursor& in)
{
    WireCursor run;
    if (!in.slice(&run))
        return false;
    bool isDefault = false;
    while (!run.atEnd()) {
        element(frame);
        if (!value(field, run, frame.depth, &isDefault))
            return false;
    }
    return true;
}

bool Decoder::mapElement(Frame& frame, const ProtoField& field, WireCursor& in)
{
    WireCursor entry;
    if (!in.slice(&entry))
        return false;
    element(frame);
    return mapEntry(frame, field, entry);
}

// The elements of a repeated field must come in one run; split by other fields, they are left
// to reflection.
bool Decoder::openRun(Frame& frame, const ProtoField& field)
{
    if (frame.state[field.index] != Frame::Unseen)
        return false;
    closeRun(frame);
    frame.open = &field;
    frame.openWritten = false;
    frame.mapEntries = 0;
    frame.state[field.index] = Frame::Open;
    return true;
}

void Decoder::closeRun(Frame& frame)
{
    if (!frame.open)
        return;
    if (frame.openWritten)
        m_out.push(frame.open->map ? '}' : ']');
    frame.state[frame.open->index] = Frame::Done;
    if (frame.open->map) {
        if (frame.depth == 0)
            m_maps.push_back({ frame.open->index, frame.mapEntries });
        else
            m_nestedMap = true;
    }
    frame.open = nullptr;
}

void Decoder::member(Frame& frame, const ProtoField& field)
{
    if (!frame.first)
        m_out.push(',');
    frame.first = false;
    m_out.append(field.quotedKey);
}

// Opens the run's array or object before its first element, separates the later ones.
void Decoder::element(Frame& frame)
{
    if (frame.openWritten) {
        m_out.push(',');
        return;
    }
    member(frame, *frame.open);
    m_out.push(frame.open->map ? '{' : '[');
    frame.openWritten = true;
}

bool Decoder::number(const ProtoField& field, uint64_t raw, bool* isDefault)
{
    // protobuf reads 32-bit kinds from the low 32 bits of the varint.
    switch (field.type) {
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_ENUM:
    case FieldDescriptor::TYPE_SFIXED32:
        *isDefault = uint32_t(raw) == 0;
        m_out.appendInteger(int32_t(raw));
        return true;
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_FIXED32:
        *isDefault = uint32_t(raw) == 0;
        m_out.appendUnsigned(uint32_t(raw));
        return true;
    case FieldDescriptor::TYPE_SINT32:
        *isDefault = uint32_t(raw) == 0;
        m_out.appendInteger(zigZag32(uint32_t(raw)));
        return true;
    case FieldDescriptor::TYPE_BOOL:
        *isDefault = raw == 0;
        m_out.append(raw ? "true" : "false");
        return true;
    // 64-bit kinds become JSON numbers, doubles, as the reflection readers give them.
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_SFIXED64:
        *isDefault = raw == 0;
        return m_out.appendDouble(double(int64_t(raw)));
    case FieldDescriptor::TYPE_SINT64:
        *isDefault = raw == 0;
        return m_out.appendDouble(double(zigZag64(raw)));
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_FIXED64:
        *isDefault = raw == 0;
        return m_out.appendDouble(double(raw));
    case FieldDescriptor::TYPE_FLOAT: {
        const uint32_t bits = uint32_t(raw);
        float value;
        std::memcpy(&value, &bits, sizeof value);
        *isDefault = bits == 0; // -0.0 is a value of its own
        return m_out.appendDouble(double(value));
    }
    case FieldDescriptor::TYPE_DOUBLE: {
        double value;
        std::memcpy(&value, &raw, sizeof value);
        *isDefault = raw == 0;
        return m_out.appendDouble(value);
    }
    default:
        return false;
    }
}

bool Decoder::value(const ProtoField& field, WireCursor& in, int depth, bool* isDefault)
{
    if (field.wireType != WireCursor::Length) {
        uint64_t raw = 0;
        return in.number(field.wireType, &raw) && number(field, raw, isDefault);
    }
    WireCursor inner;
    if (!in.slice(&inner))
        return false;
    if (field.type == FieldDescriptor::TYPE_MESSAGE) {
        *isDefault = false; // a message that appears is present, even when empty
        return field.messageType && message(*field.messageType, inner, depth + 1);
    }
    // protobuf's parse stops at proto3 text that is not UTF-8; only reflection mirrors that.
    if (field.checkUtf8 && !inner.isValidUtf8())
        return false;
    *isDefault = inner.size() == 0;
    m_out.appendString(inner.data(), inner.size());
    return true;
}

bool Decoder::defaultValue(const ProtoField& field)
{
    switch (field.descriptor->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
        m_out.append("\"\"");
        return true;
    case FieldDescriptor::CPPTYPE_BOOL:
        m_out.append("false");
        return true;
    case FieldDescriptor::CPPTYPE_MESSAGE:
        return false;
    default:
        m_out.push('0');
        return true;
    }
}

// Integer keys as exact decimal text, booleans as "true"/"false", text as itself. Without a
// cursor the key is missing and holds its default.
bool Decoder::mapKey(const ProtoField& key, WireCursor* in)
{
    if (key.descriptor->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
        if (!in) {
            m_out.append("\"\"");
            return true;
        }
        WireCursor text;
        if (!in->slice(&text) || (key.checkUtf8 && !text.isValidUtf8()))
            return false;
        m_out.appendString(text.data(), text.size());
        return true;
    }
    uint64_t raw = 0;
    if (in && !in->number(key.wireType, &raw))
        return false;
    m_out.push('"');
    if (!numericKey(key, raw))
        return false;
    m_out.push('"');
    return true;
}

bool Decoder::numericKey(const ProtoField& key, uint64_t raw)
{
    switch (key.type) {
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_SFIXED32:
        m_out.appendInteger(int32_t(raw));
        return true;
    case FieldDescriptor::TYPE_SINT32:
        m_out.appendInteger(zigZag32(uint32_t(raw)));
        return true;
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_FIXED32:
        m_out.appendUnsigned(uint32_t(raw));
        return true;
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_SFIXED64:
        m_out.appendInteger(int64_t(raw));
        return true;
    case FieldDescriptor::TYPE_SINT64:
        m_out.appendInteger(zigZag64(raw));
        return true;
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_FIXED64:
        m_out.appendUnsigned(raw);
        return true;
    case FieldDescriptor::TYPE_BOOL:
        m_out.append(raw ? "true" : "false");
        return true;
    default:
        return false;
    }
}

// A map entry is a small message of "key" (1) and "value" (2); either may be missing and then
// holds its default. Repeated keys are found once the text is parsed (decode()).
bool Decoder::mapEntry(Frame& frame, const ProtoField& field, WireCursor in)
{
    const ProtoType* entryType = field.messageType;
    if (!entryType || entryType->wireFields.size() != 2)
        return false;
    const ProtoField& valueField = entryType->wireFields[1];
    // Qt's parser leaks the earlier value of a repeated member name when that value is an
    // object; maps of messages go the reflection way in any case.
    if (valueField.type == FieldDescriptor::TYPE_MESSAGE)
        return false;
    EntryParts parts;
    if (!entryParts(*entryType, in, &parts)
        || !mapKey(entryType->wireFields[0], parts.hasKey ? &parts.key : nullptr))
        return false;
    ++frame.mapEntries;
    m_out.push(':');
    if (!parts.hasValue)
        return defaultValue(valueField);
    bool isDefault = false;
    return value(valueField, parts.value, frame.depth + 1, &isDefault);
}

// Finds key and value in the entry; unknown fields are skipped, a repeated key or value is left
// to reflection.
bool Decoder::entryParts(const ProtoType& entryType, WireCursor in, EntryParts* parts)
{
    const int keyWireType = entryType.wireFields[0].wireType;
    const int valueWireType = entryType.wireFields[1].wireType;
    while (!in.atEnd()) {
        uint64_t number = 0;
        int wireType = 0;
        if (!in.tag(&number, &wireType))
            return false;
        const uint8_t* start = in.position();
        if (!in.skip(wireType))
            return false;
        const WireCursor part(start, in.position());
        if (number == 1 && wireType == keyWireType) {
            if (parts->hasKey)
                return false;
            parts->hasKey = true;
            parts->key = part;
        } else if (number == 2 && wireType == valueWireType) {
            if (parts->hasValue)
                return false;
            parts->hasValue = true;
            parts->value = part;
        }
    }
    return true;
}

} // namespace

namespace wiredecoder {

bool decode(const ProtoType& type, const char* data, size_t size, QJsonObject* out)
{
    // Closed enums and lax text checks of proto2 are left to reflection.
    if (!type.proto3 || size > kMaxInput)
        return false;
    WireText text(size * 2 + 16);
    const uint8_t* begin = reinterpret_cast<const uint8_t*>(data);
    Decoder decoder(text);
    if (!decoder.message(type, WireCursor(begin, begin + size), 0) || decoder.nestedMap())
        return false;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.take(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    *out = document.object();
    // A map that repeated a key has fewer members than entries written. Protobuf keeps the last
    // value of such a key, Qt's parser not always (the first, in an object of 17 members or
    // more): reflection decides.
    for (const Decoder::MapRun& map : decoder.maps()) {
        if (size_t(out->value(type.keys[size_t(map.index)]).toObject().size()) != map.entries)
            return false;
    }
    return true;
}

std::vector<size_t> fieldEnds(const char* data, size_t size)
{
    std::vector<size_t> ends;
    const uint8_t* begin = reinterpret_cast<const uint8_t*>(data);
    WireCursor in(begin, begin + size);
    while (!in.atEnd()) {
        uint64_t number = 0;
        int wireType = 0;
        if (!in.tag(&number, &wireType))
            break;
        if (wireType == WireCursor::StartGroup ? !in.skipGroup(number, 0) : !in.skip(wireType))
            break;
        ends.push_back(size_t(in.position() - begin));
    }
    return ends;
}

} // namespace wiredecoder
