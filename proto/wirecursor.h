#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Reads the protobuf wire format of one message, bounded by its length. Every read that would need
// a judgement call (over-long varints and tags, lengths past the end) reports failure instead.
// A value type over bytes it does not own; any thread. The reads are inline: the decoder makes
// them for every field.
class WireCursor
{
public:
    enum WireType {
        Varint = 0,
        Fixed64 = 1,
        Length = 2,
        StartGroup = 3,
        EndGroup = 4,
        Fixed32 = 5
    };

    // Deeper than protobuf's own parser goes by default; the schema nests three levels.
    static constexpr int kMaxDepth = 100;

    WireCursor() = default;
    WireCursor(const uint8_t* begin, const uint8_t* end)
        : m_p(begin)
        , m_end(end)
    { }

    bool atEnd() const { return m_p == m_end; }
    const uint8_t* position() const { return m_p; }
    const char* data() const { return reinterpret_cast<const char*>(m_p); }
    size_t size() const { return size_t(m_end - m_p); }

    // protobuf takes up to ten bytes and drops what lies beyond 64 bits; here the tenth byte may
    // only carry the last bit.
    bool varint(uint64_t* value, int maxBytes = 10);
    bool tag(uint64_t* number, int* wireType);
    template <class T> bool fixed(T* value);
    // A number of the given wire type: varints and both fixed widths come out as 64 bits.
    bool number(int wireType, uint64_t* raw);
    // A length-delimited part, as a cursor of its own.
    bool slice(WireCursor* inner);
    bool skip(int wireType);
    // Past a group of unknown fields, which protobuf accepts in any message; up to and including
    // the end-group tag of the same number.
    bool skipGroup(uint64_t number, int depth);

    // Whether the bytes up to the end are UTF-8 as protobuf checks it.
    bool isValidUtf8() const;

private:
    const uint8_t* m_p = nullptr;
    const uint8_t* m_end = nullptr;
};

template <class T> bool WireCursor::fixed(T* value)
{
    if (size() < sizeof(T))
        return false;
    std::memcpy(value, m_p, sizeof(T)); // little-endian, as on every target we build for
    m_p += sizeof(T);
    return true;
}

inline bool WireCursor::varint(uint64_t* value, int maxBytes)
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

inline bool WireCursor::tag(uint64_t* number, int* wireType)
{
    uint64_t tag = 0;
    if (!varint(&tag, 5) || tag > 0xffffffffu || (tag >> 3) == 0)
        return false;
    *number = tag >> 3;
    *wireType = int(tag & 7);
    return true;
}

inline bool WireCursor::number(int wireType, uint64_t* raw)
{
    if (wireType == Varint)
        return varint(raw);
    if (wireType == Fixed32) {
        uint32_t raw32 = 0;
        if (!fixed(&raw32))
            return false;
        *raw = raw32;
        return true;
    }
    return fixed(raw);
}

inline bool WireCursor::slice(WireCursor* inner)
{
    uint64_t length = 0;
    if (!varint(&length, 5) || length > size())
        return false;
    *inner = WireCursor(m_p, m_p + length);
    m_p += length;
    return true;
}

inline bool WireCursor::skip(int wireType)
{
    uint64_t ignored = 0;
    uint32_t ignored32 = 0;
    WireCursor inner;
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
