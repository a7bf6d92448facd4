#pragma once

#include <QByteArray>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>

// JSON text, written into the QByteArray that Qt's parser then reads without a copy, with the
// writers of the values the wire decoder meets. Owned by one decoding; any thread. The small
// writers are inline: the decoder calls them for every value.
class WireText
{
public:
    explicit WireText(size_t expected);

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

    void appendInteger(int64_t value) { appendNumber(value); }
    void appendUnsigned(uint64_t value) { appendNumber(value); }
    // Shortest text that reads back as the same double; false for infinities and NaN, which JSON
    // does not have.
    bool appendDouble(double value);
    // The bytes as QString::fromUtf8 reads them (invalid sequences become U+FFFD), quoted and
    // written so that Qt's JSON parser gives exactly that text back.
    void appendString(const char* data, size_t size);

    QByteArray take();

private:
    template <class T> void appendNumber(T value)
    {
        char buffer[24];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        append(buffer, size_t(result.ptr - buffer));
    }
    void grow(size_t needed);
    void appendEscapedUnit(unsigned unit);
    void appendAsciiUnit(unsigned char c);

    QByteArray m_buffer;
    char* m_data = nullptr;
    size_t m_used = 0;
    size_t m_capacity = 0;
};
