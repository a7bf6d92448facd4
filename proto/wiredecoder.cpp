#include "proto/wiredecoder.h"

#include "proto/prototypes.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/common.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QString>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

using google::protobuf::FieldDescriptor;

// Deeper than protobuf's own parser goes by default; the schema nests three levels.
constexpr int kMaxDepth = 100;
// Per-message bookkeeping lives on the stack; bigger messages go the reflection way.
constexpr int kMaxFields = 64;
// The text can grow to about six times the bytes (escapes); this keeps it well inside what a
// QByteArray can hold. Payloads are kilobytes.
constexpr size_t kMaxInput = 16 * 1024 * 1024;

enum WireType { Varint = 0, Fixed64 = 1, Length = 2, StartGroup = 3, EndGroup = 4, Fixed32 = 5 };

// Reads the wire format of one message, bounded by its length. Every read that would need a
// judgement call (over-long varints and tags, lengths past the end) reports failure instead.
class Cursor
{
public:
    Cursor() = default;
    Cursor(const uint8_t* begin, const uint8_t* end)
        : m_p(begin)
        , m_end(end)
    { }

    bool atEnd() const { return m_p == m_end; }
    const uint8_t* position() const { return m_p; }
    const char* data() const { return reinterpret_cast<const char*>(m_p); }
    size_t size() const { return size_t(m_end - m_p); }

    // protobuf takes up to ten bytes and drops what lies beyond 64 bits; here the tenth byte may
    // only carry the last bit.
    bool varint(uint64_t* value, int maxBytes = 10)
    {
        uint64_t result = 0;
        for (int i = 0; i < maxBytes; ++i) {
            if (m_p == m_end)
                return false;
            const uint8_t byte = *m_p++;
            if (i == 9 && byte > 1)
                return false;
            result |= uint64_t(byte & 0x7f) << (7 * i);
            if (!(byte & 0x80)) {
                *value = result;
                return true;
            }
        }
        return false;
    }

    bool tag(uint64_t* number, int* wireType)
    {
        uint64_t tag = 0;
        if (!varint(&tag, 5) || tag > 0xffffffffu || (tag >> 3) == 0)
            return false;
        *number = tag >> 3;
        *wireType = int(tag & 7);
        return true;
    }

    template <class T> bool fixed(T* value)
    {
        if (size() < sizeof(T))
            return false;
        std::memcpy(value, m_p, sizeof(T)); // little-endian, as on every target we build for
        m_p += sizeof(T);
        return true;
    }

    bool slice(Cursor* inner)
    {
        uint64_t length = 0;
        if (!varint(&length, 5) || length > size())
            return false;
        *inner = Cursor(m_p, m_p + length);
        m_p += length;
        return true;
    }

    bool skip(int wireType)
    {
        uint64_t ignored = 0;
        uint32_t ignored32 = 0;
        Cursor inner;
        switch (wireType) {
        case Varint:
            return varint(&ignored);
        case Fixed64:
            return fixed(&ignored);
        case Length:
            return slice(&inner);
        case Fixed32:
            return fixed(&ignored32);
        default: // groups and the reserved types
            return false;
        }
    }

    // Past a group of unknown fields, which protobuf accepts in any message; up to and including
    // the end-group tag of the same number.
    bool skipGroup(uint64_t number, int depth)
    {
        if (depth > kMaxDepth)
            return false;
        while (!atEnd()) {
            uint64_t inner = 0;
            int wireType = 0;
            if (!tag(&inner, &wireType))
                return false;
            if (wireType == EndGroup)
                return inner == number;
            if (wireType == StartGroup ? !skipGroup(inner, depth + 1) : !skip(wireType))
                return false;
        }
        return false;
    }

private:
    const uint8_t* m_p = nullptr;
    const uint8_t* m_end = nullptr;
};

// JSON text, written into the QByteArray that Qt's parser then reads without a copy.
class Text
{
public:
    explicit Text(size_t expected) { grow(expected); }

    size_t size() const { return m_used; }
    void truncate(size_t size) { m_used = size; }

    void push(char c)
    {
        if (m_used == m_capacity)
            grow(1);
        m_data[m_used++] = c;
    }

    void append(const char* data, size_t size)
    {
        if (m_capacity - m_used < size)
            grow(size);
        std::memcpy(m_data + m_used, data, size);
        m_used += size;
    }

    void append(const char* literal) { append(literal, std::strlen(literal)); }
    void append(const QByteArray& bytes) { append(bytes.constData(), size_t(bytes.size())); }

    QByteArray take()
    {
        m_buffer.resize(int(m_used));
        return std::move(m_buffer);
    }

private:
    void grow(size_t needed)
    {
        m_capacity = std::max(m_capacity * 2, m_used + needed + 64);
        m_buffer.resize(int(m_capacity));
        m_data = m_buffer.data();
    }

    QByteArray m_buffer;
    char* m_data = nullptr;
    size_t m_used = 0;
    size_t m_capacity = 0;
};

void appendInteger(Text& out, int64_t value)
{
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, size_t(result.ptr - buffer));
}

void appendUnsigned(Text& out, uint64_t value)
{
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, size_t(result.ptr - buffer));
}

// Shortest text that reads back as the same double; JSON has no infinities or NaN.
bool appendDouble(Text& out, double value)
{
    if (!std::isfinite(value))
        return false;
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, size_t(result.ptr - buffer));
    return true;
}

void appendEscapedUnit(Text& out, unsigned unit)
{
    static const char hex[] = "0123456789abcdef";
    const char escape[6] = { '\\', 'u', hex[(unit >> 12) & 15], hex[(unit >> 8) & 15],
        hex[(unit >> 4) & 15], hex[unit & 15] };
    out.append(escape, 6);
}

bool needsEscape(unsigned char c)
{
    return c < 0x20 || c == '"' || c == '\\';
}

void appendAsciiUnit(Text& out, unsigned char c)
{
    if (c < 0x20) {
        appendEscapedUnit(out, c);
        return;
    }
    if (c == '"' || c == '\\')
        out.push('\\');
    out.push(char(c));
}

// The bytes as QString::fromUtf8 reads them (invalid sequences become U+FFFD), written so that
// Qt's JSON parser gives exactly that text back: everything beyond ASCII as \u escapes.
void appendString(Text& out, const char* data, size_t size)
{
    out.push('"');
    bool ascii = true;
    bool plain = true;
    for (size_t i = 0; i < size && ascii; ++i) {
        ascii = uint8_t(data[i]) < 0x80;
        plain = plain && !needsEscape(uint8_t(data[i]));
    }
    if (ascii && plain) {
        out.append(data, size);
    } else if (ascii) {
        for (size_t i = 0; i < size; ++i)
            appendAsciiUnit(out, uint8_t(data[i]));
    } else {
        const QString text = QString::fromUtf8(data, int(size));
        for (const QChar c : text) {
            if (c.unicode() < 0x80)
                appendAsciiUnit(out, uchar(c.unicode()));
            else
                appendEscapedUnit(out, c.unicode());
        }
    }
    out.push('"');
}

bool validUtf8(const Cursor& text)
{
    return google::protobuf::internal::IsStructurallyValidUTF8(text.data(), int(text.size()));
}

int32_t zigZag32(uint32_t n)
{
    return int32_t((n >> 1) ^ (~(n & 1) + 1));
}

int64_t zigZag64(uint64_t n)
{
    return int64_t((n >> 1) ^ (~(n & 1) + 1));
}

// Reads a number of the field's wire type: varints and both fixed widths come out as 64 bits.
bool readNumber(const ProtoField& field, Cursor& in, uint64_t* raw)
{
    if (field.wireType == Varint)
        return in.varint(raw);
    if (field.wireType == Fixed32) {
        uint32_t raw32 = 0;
        if (!in.fixed(&raw32))
            return false;
        *raw = raw32;
        return true;
    }
    return in.fixed(raw);
}

class Decoder
{
public:
    explicit Decoder(Text& out)
        : m_out(out)
    { }

    bool message(const ProtoType& type, Cursor in, int depth);

private:
    // One element of `field` from the cursor. Tells in `isDefault` whether it held its type's
    // default (proto3 leaves such singular fields out of ListFields, and so of the JSON form).
    bool value(const ProtoField& field, Cursor& in, int depth, bool* isDefault);
    bool number(const ProtoField& field, uint64_t raw, bool* isDefault);
    bool mapEntry(const ProtoField& field, Cursor in, int depth);
    bool mapKey(const ProtoField& key, Cursor* in);
    bool defaultValue(const ProtoField& field);

    Text& m_out;
};

bool Decoder::number(const ProtoField& field, uint64_t raw, bool* isDefault)
{
    // protobuf reads 32-bit kinds from the low 32 bits of the varint.
    switch (field.type) {
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_ENUM:
    case FieldDescriptor::TYPE_SFIXED32:
        *isDefault = uint32_t(raw) == 0;
        appendInteger(m_out, int32_t(raw));
        return true;
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_FIXED32:
        *isDefault = uint32_t(raw) == 0;
        appendUnsigned(m_out, uint32_t(raw));
        return true;
    case FieldDescriptor::TYPE_SINT32:
        *isDefault = uint32_t(raw) == 0;
        appendInteger(m_out, zigZag32(uint32_t(raw)));
        return true;
    case FieldDescriptor::TYPE_BOOL:
        *isDefault = raw == 0;
        m_out.append(raw ? "true" : "false");
        return true;
    // 64-bit kinds become JSON numbers, doubles, as the reflection readers give them.
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_SFIXED64:
        *isDefault = raw == 0;
        return appendDouble(m_out, double(int64_t(raw)));
    case FieldDescriptor::TYPE_SINT64:
        *isDefault = raw == 0;
        return appendDouble(m_out, double(zigZag64(raw)));
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_FIXED64:
        *isDefault = raw == 0;
        return appendDouble(m_out, double(raw));
    case FieldDescriptor::TYPE_FLOAT: {
        const uint32_t bits = uint32_t(raw);
        float value;
        std::memcpy(&value, &bits, sizeof value);
        *isDefault = bits == 0; // -0.0 is a value of its own
        return appendDouble(m_out, double(value));
    }
    case FieldDescriptor::TYPE_DOUBLE: {
        double value;
        std::memcpy(&value, &raw, sizeof value);
        *isDefault = raw == 0;
        return appendDouble(m_out, value);
    }
    default:
        return false;
    }
}

bool Decoder::value(const ProtoField& field, Cursor& in, int depth, bool* isDefault)
{
    if (field.wireType != Length) {
        uint64_t raw = 0;
        return readNumber(field, in, &raw) && number(field, raw, isDefault);
    }
    Cursor inner;
    if (!in.slice(&inner))
        return false;
    if (field.type == FieldDescriptor::TYPE_MESSAGE) {
        *isDefault = false; // a message that appears is present, even when empty
        return field.messageType && message(*field.messageType, inner, depth + 1);
    }
    // protobuf's parse stops at proto3 text that is not UTF-8; only reflection mirrors that.
    if (field.checkUtf8 && !validUtf8(inner))
        return false;
    *isDefault = inner.size() == 0;
    appendString(m_out, inner.data(), inner.size());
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
bool Decoder::mapKey(const ProtoField& key, Cursor* in)
{
    const auto cppType = key.descriptor->cpp_type();
    if (cppType == FieldDescriptor::CPPTYPE_STRING) {
        Cursor text;
        if (!in) {
            m_out.append("\"\"");
            return true;
        }
        if (!in->slice(&text) || (key.checkUtf8 && !validUtf8(text)))
            return false;
        appendString(m_out, text.data(), text.size());
        return true;
    }
    uint64_t raw = 0;
    if (in && !readNumber(key, *in, &raw))
        return false;
    m_out.push('"');
    switch (key.type) {
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_SFIXED32:
        appendInteger(m_out, int32_t(raw));
        break;
    case FieldDescriptor::TYPE_SINT32:
        appendInteger(m_out, zigZag32(uint32_t(raw)));
        break;
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_FIXED32:
        appendUnsigned(m_out, uint32_t(raw));
        break;
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_SFIXED64:
        appendInteger(m_out, int64_t(raw));
        break;
    case FieldDescriptor::TYPE_SINT64:
        appendInteger(m_out, zigZag64(raw));
        break;
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_FIXED64:
        appendUnsigned(m_out, raw);
        break;
    case FieldDescriptor::TYPE_BOOL:
        m_out.append(raw ? "true" : "false");
        break;
    default:
        return false;
    }
    m_out.push('"');
    return true;
}

// A map entry is a small message of "key" (1) and "value" (2); either may be missing and then
// holds its default. A later entry of the same key replaces an earlier one in protobuf's map,
// as a later member of the same name does in Qt's parser.
bool Decoder::mapEntry(const ProtoField& field, Cursor in, int depth)
{
    const ProtoType* entryType = field.messageType;
    if (!entryType || entryType->wireFields.size() != 2)
        return false;
    const ProtoField& keyField = entryType->wireFields[0];
    const ProtoField& valueField = entryType->wireFields[1];
    // Qt's parser leaks the earlier value of a repeated member name when that value is an
    // object, so maps of messages, whose keys may repeat, go the reflection way.
    if (valueField.type == FieldDescriptor::TYPE_MESSAGE)
        return false;
    Cursor keyAt, valueAt;
    bool hasKey = false, hasValue = false;
    while (!in.atEnd()) {
        uint64_t number = 0;
        int wireType = 0;
        if (!in.tag(&number, &wireType))
            return false;
        const uint8_t* start = in.position();
        if (!in.skip(wireType))
            return false;
        if (number == 1 && wireType == keyField.wireType) {
            if (hasKey)
                return false;
            hasKey = true;
            keyAt = Cursor(start, in.position());
        } else if (number == 2 && wireType == valueField.wireType) {
            if (hasValue)
                return false;
            hasValue = true;
            valueAt = Cursor(start, in.position());
        }
    }
    if (!mapKey(keyField, hasKey ? &keyAt : nullptr))
        return false;
    m_out.push(':');
    if (!hasValue)
        return defaultValue(valueField);
    bool isDefault = false;
    return value(valueField, valueAt, depth + 1, &isDefault);
}

bool Decoder::message(const ProtoType& type, Cursor in, int depth)
{
    const size_t fieldCount = type.wireFields.size();
    if (depth > kMaxDepth || fieldCount > size_t(kMaxFields))
        return false;
    enum : uint8_t { Unseen, Open, Done };
    uint8_t state[kMaxFields] = {};
    // The repeated field or map whose elements are being written, and whether its key is out.
    const ProtoField* open = nullptr;
    bool openWritten = false;
    bool first = true;

    auto member = [&](const ProtoField& field) {
        if (!first)
            m_out.push(',');
        first = false;
        m_out.append(field.quotedKey);
    };
    auto close = [&] {
        if (!open)
            return;
        if (openWritten)
            m_out.push(open->map ? '}' : ']');
        state[open->index] = Done;
        open = nullptr;
    };
    // Opens the field's array or object before its first element, separates the later ones.
    auto element = [&] {
        if (openWritten) {
            m_out.push(',');
            return;
        }
        member(*open);
        m_out.push(open->map ? '{' : '[');
        openWritten = true;
    };

    m_out.push('{');
    while (!in.atEnd()) {
        uint64_t number = 0;
        int wireType = 0;
        if (!in.tag(&number, &wireType))
            return false;
        const ProtoField* field = type.field(number);
        const bool packed = field && field->packable && wireType == Length;
        if (!field || field->wireType < 0 || (wireType != field->wireType && !packed)) {
            // protobuf keeps what it does not know as unknown fields, which the JSON form omits
            if (!in.skip(wireType))
                return false;
            continue;
        }
        bool isDefault = false;
        if (field->repeated) {
            if (open != field) {
                if (state[field->index] != Unseen)
                    return false; // elements split by other fields
                close();
                open = field;
                openWritten = false;
                state[field->index] = Open;
            }
            if (field->map) {
                Cursor entry;
                if (!in.slice(&entry))
                    return false;
                element();
                if (!mapEntry(*field, entry, depth))
                    return false;
            } else if (packed) {
                Cursor run;
                if (!in.slice(&run))
                    return false;
                while (!run.atEnd()) {
                    element();
                    if (!value(*field, run, depth, &isDefault))
                        return false;
                }
            } else {
                element();
                if (!value(*field, in, depth, &isDefault))
                    return false;
            }
            continue;
        }
        if (state[field->index] != Unseen)
            return false; // a singular field again: the last one wins, or messages merge
        close();
        state[field->index] = Done;
        const size_t mark = m_out.size();
        const bool wasFirst = first;
        member(*field);
        if (!value(*field, in, depth, &isDefault))
            return false;
        if (isDefault && !field->presence) {
            m_out.truncate(mark);
            first = wasFirst;
        }
    }
    close();
    m_out.push('}');
    return true;
}

} // namespace

namespace wiredecoder {

bool decode(const ProtoType& type, const char* data, size_t size, QJsonObject* out)
{
    // Closed enums and lax text checks of proto2 are left to reflection.
    if (!type.proto3 || size > kMaxInput)
        return false;
    Text text(size * 2 + 16);
    const uint8_t* begin = reinterpret_cast<const uint8_t*>(data);
    if (!Decoder(text).message(type, Cursor(begin, begin + size), 0))
        return false;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.take(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    *out = document.object();
    return true;
}

std::vector<size_t> fieldEnds(const char* data, size_t size)
{
    std::vector<size_t> ends;
    const uint8_t* begin = reinterpret_cast<const uint8_t*>(data);
    Cursor in(begin, begin + size);
    while (!in.atEnd()) {
        uint64_t number = 0;
        int wireType = 0;
        if (!in.tag(&number, &wireType))
            break;
        if (wireType == StartGroup ? !in.skipGroup(number, 0) : !in.skip(wireType))
            break;
        ends.push_back(size_t(in.position() - begin));
    }
    return ends;
}

} // namespace wiredecoder
