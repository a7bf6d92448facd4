/*
 * Builds JSON text in a QByteArray that is grown ahead of what is written: m_used counts the bytes
 * written, m_capacity the array's size, and m_data points into it. take trims the array to m_used
 * and hands it over. appendString chooses the cheapest path the bytes allow, copying plain ASCII
 * as-is.
 */
#include "proto/wiretext.h"

#include <QString>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace {

bool needsEscape(unsigned char c)
{
    return c < 0x20 || c == '"' || c == '\\';
}

} // namespace

WireText::WireText(size_t expected)
{
    grow(expected);
}

bool WireText::appendDouble(double value)
{
    if (!std::isfinite(value))
        return false;
    char buffer[32];
    // Without a format argument to_chars writes the shortest form that reads back as the same
    // double, which fits in the 32-byte buffer.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    append(buffer, size_t(result.ptr - buffer));
    return true;
}

void WireText::appendEscapedUnit(unsigned unit)
{
    static const char hex[] = "0123456789abcdef";
    const char escape[6] = { '\\', 'u', hex[(unit >> 12) & 15], hex[(unit >> 8) & 15],
        hex[(unit >> 4) & 15], hex[unit & 15] };
    append(escape, 6);
}

void WireText::appendAsciiUnit(unsigned char c)
{
    if (c < 0x20) {
        appendEscapedUnit(c);
        return;
    }
    if (c == '"' || c == '\\')
        push('\\');
    push(char(c));
}

// Everything beyond ASCII goes out as \u escapes of the UTF-16 units Qt reads.
void WireText::appendString(const char* data, size_t size)
{
    push('"');
    bool ascii = true;
    bool plain = true;
    // Stops at the first byte of 0x80 or above; plain only decides anything when every byte was
    // ASCII.
    for (size_t i = 0; i < size && ascii; ++i) {
        ascii = uint8_t(data[i]) < 0x80;
        plain = plain && !needsEscape(uint8_t(data[i]));
    }
    if (ascii && plain) {
        append(data, size);
    } else if (ascii) {
        for (size_t i = 0; i < size; ++i)
            appendAsciiUnit(uint8_t(data[i]));
    } else {
        const QString text = QString::fromUtf8(data, int(size));
        for (const QChar c : text) {
            if (c.unicode() < 0x80)
                appendAsciiUnit(uchar(c.unicode()));
            else
                appendEscapedUnit(c.unicode());
        }
    }
    push('"');
}

QByteArray WireText::take()
{
    m_buffer.resize(int(m_used));
    return std::move(m_buffer);
}

void WireText::grow(size_t needed)
{
    // At least doubles, with 64 bytes of slack: from empty, asking for 10 bytes gives a capacity
    // of 74.
    m_capacity = std::max(m_capacity * 2, m_used + needed + 64);
    m_buffer.resize(int(m_capacity));
    m_data = m_buffer.data();
}
