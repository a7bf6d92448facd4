#include "connection/envelope.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QSet>
#include <QString>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace envelope {

namespace {

// A key of the text being scanned. One without escapes is compared by its bytes (the parser takes
// only valid UTF-8, whose decoding is one to one); one with escapes by its decoded text.
struct Key
{
    int start;
    int length;
    bool escaped;
    QString decoded; // only when escaped
};

// One open container of the text being scanned. The keys of the open objects are kept on one
// stack, each object's from `firstKey` on; an object with many keys also gets a set of them.
struct Level
{
    bool object;
    bool expectKey;
    size_t firstKey;
    std::unique_ptr<QSet<QString>> many;
};

// Linear search up to this many keys of an object, a set beyond.
constexpr size_t kKeysSearched = 16;

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The UTF-16 unit of the escape "\uXXXX" whose digits start at json[i]; -1 when they are no
// four hex digits.
int escapedUnit(const QByteArray& json, int i)
{
    if (i + 4 > json.size())
        return -1;
    int unit = 0;
    for (int k = 0; k < 4; ++k) {
        const int digit = hexDigit(json[i + k]);
        if (digit < 0)
            return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

char escapedChar(char c)
{
    switch (c) {
    case 'b':
        return '\b';
    case 'f':
        return '\f';
    case 'n':
        return '\n';
    case 'r':
        return '\r';
    case 't':
        return '\t';
    default:
        return c; // '"', '\\', '/'; anything else the parser refuses
    }
}

// Skips the string that starts at json[i] (an opening quote) and moves i past its closing quote.
void skipString(const QByteArray& json, int& i)
{
    ++i;
    while (i < json.size() && json[i] != '"')
        i += json[i] == '\\' ? 2 : 1;
    ++i;
}

// Reads the key that starts at json[i] (an opening quote) as the parser will see it: UTF-8 and
// escapes decoded into UTF-16 units, a lone surrogate kept as it is (as Qt keeps it). Moves i
// past the closing quote.
QString readKey(const QByteArray& json, int& i)
{
    QString key;
    int run = ++i; // start of the bytes not yet decoded
    const auto flush = [&](int end) {
        if (end > run)
            key += QString::fromUtf8(json.constData() + run, end - run);
    };
    while (i < json.size() && json[i] != '"') {
        if (json[i] != '\\') {
            ++i;
            continue;
        }
        flush(i);
        if (i + 1 >= json.size()) {
            i = json.size();
            run = i;
            break;
        }
        const char kind = json[i + 1];
        const int unit = kind == 'u' ? escapedUnit(json, i + 2) : -1;
        if (kind == 'u' && unit >= 0) {
            key += QChar(ushort(unit));
            i += 6;
        } else {
            key += QLatin1Char(escapedChar(kind));
            i += 2;
        }
        run = i;
    }
    flush(i);
    ++i;
    return key;
}

// The payload of a frame with "enc": only the lossless form's base64 is taken, and only in its
// one spelling (padded, no white space), so that a frame cannot mean two payloads. "enc" is the
// text "b64" itself, nothing that merely converts to it.
bool takeLossless(const QJsonObject& frame, Received* received)
{
    const QJsonValue encoding = frame.value(QLatin1String("enc"));
    const QJsonValue data = frame.value(QLatin1String("data"));
    if (!encoding.isString() || encoding.toString() != QLatin1String(kLossless) || !data.isString())
        return false;
    const QByteArray text = data.toString().toLatin1();
    const QByteArray bytes = QByteArray::fromBase64(text);
    if (bytes.toBase64() != text)
        return false;
    received->data = bytes;
    received->lossless = true;
    return true;
}

// How Qt's JSON writer writes a character of a string: the quote, the backslash and the controls
// below 0x20 escaped (the short forms where JSON has them, else \u00xx), a lone surrogate, which
// UTF-8 cannot carry, as \uxxxx; everything else as it is.
//
// The short form of each ASCII character that has one ('b' for backspace), 'u' for the other
// controls, 0 for the characters that go as they are.
struct EscapeTable
{
    char form[128] = {};
    constexpr EscapeTable()
    {
        for (int c = 0; c < 0x20; ++c)
            form[c] = 'u';
        form[int('\b')] = 'b';
        form[int('\f')] = 'f';
        form[int('\n')] = 'n';
        form[int('\r')] = 'r';
        form[int('\t')] = 't';
        form[int('"')] = '"';
        form[int('\\')] = '\\';
    }
};
constexpr EscapeTable kEscapes;

// The escape of text[i]: its short form, 'u' for \uxxxx, 0 when it goes as it is.
inline char escapeOf(const QChar* text, int size, int i)
{
    const ushort u = text[i].unicode();
    if (u < 128)
        return kEscapes.form[u];
    if (!QChar::isSurrogate(u))
        return 0;
    // A pair goes as it is, each half in its turn; a lone half is escaped.
    if (QChar::isHighSurrogate(u))
        return i + 1 < size && text[i + 1].isLowSurrogate() ? 0 : 'u';
    return i > 0 && text[i - 1].isHighSurrogate() ? 0 : 'u';
}

// The length of `value` written as a JSON string, its quotes included.
int quotedLength(const QString& value)
{
    const QChar* const text = value.constData();
    const int size = value.size();
    int length = size + 2;
    for (int i = 0; i < size; ++i) {
        if (const char form = escapeOf(text, size, i))
            length += form == 'u' ? 5 : 1;
    }
    return length;
}

// Writes `value` as a JSON string at `out` and moves `out` past it.
void writeQuoted(QChar*& out, const QString& value)
{
    static const char kHex[] = "0123456789abcdef";
    *out++ = QLatin1Char('"');
    const QChar* const text = value.constData();
    const int size = value.size();
    for (int i = 0; i < size; ++i) {
        const char form = escapeOf(text, size, i);
        if (!form) {
            *out++ = text[i];
            continue;
        }
        *out++ = QLatin1Char('\\');
        *out++ = QLatin1Char(form);
        if (form == 'u') {
            const ushort u = text[i].unicode();
            *out++ = QLatin1Char(kHex[u >> 12]);
            *out++ = QLatin1Char(kHex[(u >> 8) & 0xf]);
            *out++ = QLatin1Char(kHex[(u >> 4) & 0xf]);
            *out++ = QLatin1Char(kHex[u & 0xf]);
        }
    }
    *out++ = QLatin1Char('"');
}

} // namespace

bool repeatsAKey(const QByteArray& json)
{
    const auto textOf = [&json](const Key& key) {
        return key.escaped ? key.decoded
                           : QString::fromUtf8(json.constData() + key.start, key.length);
    };
    const auto same = [&](const Key& a, const Key& b) {
        if (!a.escaped && !b.escaped)
            return a.length == b.length
                && std::memcmp(
                       json.constData() + a.start, json.constData() + b.start, size_t(a.length))
                == 0;
        return textOf(a) == textOf(b);
    };
    std::vector<Level> levels;
    std::vector<Key> keys;
    for (int i = 0; i < json.size();) {
        const char c = json[i];
        if (c == '"') {
            if (levels.empty() || !levels.back().object || !levels.back().expectKey) {
                skipString(json, i);
                continue;
            }
            Level& level = levels.back();
            Key key { i + 1, 0, false, QString() };
            int end = i;
            skipString(json, end);
            key.length = std::max(0, std::min(end, json.size()) - 1 - key.start);
            key.escaped = std::memchr(json.constData() + key.start, '\\', size_t(key.length));
            if (key.escaped)
                key.decoded = readKey(json, i);
            i = end;
            if (level.many) {
                const QString text = textOf(key);
                if (level.many->contains(text))
                    return true;
                level.many->insert(text);
            } else {
                for (auto k = keys.begin() + level.firstKey; k != keys.end(); ++k) {
                    if (same(*k, key))
                        return true;
                }
                if (keys.size() - level.firstKey == kKeysSearched) {
                    level.many = std::make_unique<QSet<QString>>();
                    for (auto k = keys.begin() + level.firstKey; k != keys.end(); ++k)
                        level.many->insert(textOf(*k));
                    level.many->insert(textOf(key));
                }
            }
            keys.push_back(std::move(key));
            level.expectKey = false;
            continue;
        }
        if (c == '{' || c == '[') {
            levels.push_back({ c == '{', c == '{', keys.size(), nullptr });
        } else if ((c == '}' || c == ']') && !levels.empty()) {
            keys.resize(levels.back().firstKey);
            levels.pop_back();
        } else if (c == ',' && !levels.empty() && levels.back().object) {
            levels.back().expectKey = true;
        }
        ++i;
    }
    return false;
}

Received decode(const QByteArray& frame)
{
    Received received;
    if (repeatsAKey(frame))
        return received;
    // Read from the parsed object itself: only "data" becomes a variant, as the handlers take it.
    const QJsonObject object = QJsonDocument::fromJson(frame).object();
    const bool rsp = object.contains(QLatin1String("rsp"));
    received.legal
        = object.contains(QLatin1String("data")) && (rsp || object.contains(QLatin1String("req")));
    received.header = rsp ? QStringLiteral("rsp") : QStringLiteral("req");
    received.name = object.value(received.header).toVariant().toString();
    received.data = object.value(QLatin1String("data")).toVariant();
    if (received.legal && object.contains(QLatin1String("enc")))
        received.legal = takeLossless(object, &received);
    return received;
}

QByteArray encode(const QString& header, const QString& name, const QString& data)
{
    return text(header, name, data).toUtf8();
}

QString text(const QString& header, const QString& name, const QString& data)
{
    const QString dataKey = QStringLiteral("data");
    std::pair<const QString*, const QString*> first { &dataKey, &data };
    std::pair<const QString*, const QString*> second { &header, &name };
    if (header == dataKey) // one member; the later value wins, as in a map
        second = { nullptr, nullptr };
    else if (header < dataKey)
        std::swap(first, second);
    // Measured first, then written in place: one allocation, whatever the payload escapes.
    int length = 3 + quotedLength(*first.first) + quotedLength(*first.second);
    if (second.first)
        length += 2 + quotedLength(*second.first) + quotedLength(*second.second);
    QString out(length, Qt::Uninitialized);
    QChar* at = out.data();
    *at++ = QLatin1Char('{');
    writeQuoted(at, *first.first);
    *at++ = QLatin1Char(':');
    writeQuoted(at, *first.second);
    if (second.first) {
        *at++ = QLatin1Char(',');
        writeQuoted(at, *second.first);
        *at++ = QLatin1Char(':');
        writeQuoted(at, *second.second);
    }
    *at++ = QLatin1Char('}');
    Q_ASSERT(at == out.constData() + length);
    return out;
}

QByteArray encodeLossless(const QString& header, const QString& name, const QByteArray& payload)
{
    return QJsonDocument::fromVariant(
        QVariantMap { { header, name }, { "data", QString::fromLatin1(payload.toBase64()) },
            { "enc", QString::fromLatin1(kLossless) } })
        .toJson(QJsonDocument::Compact);
}

} // namespace envelope
