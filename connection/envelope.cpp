#include "connection/envelope.h"

#include <QJsonDocument>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <utility>

#include <vector>

namespace envelope {

namespace {

// One open container of the text being scanned.
struct Level
{
    bool object;
    bool expectKey;
    QSet<QString> keys;
};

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
// one spelling (padded, no white space), so that a frame cannot mean two payloads.
bool takeLossless(const QVariantMap& map, Received* received)
{
    const QVariant data = map.value("data");
    if (map.value("enc") != QVariant(QString::fromLatin1(kLossless))
        || data.userType() != QMetaType::QString)
        return false;
    const QByteArray text = data.toString().toLatin1();
    const QByteArray bytes = QByteArray::fromBase64(text);
    if (bytes.toBase64() != text)
        return false;
    received->data = bytes;
    received->lossless = true;
    return true;
}

QChar hexChar(uint digit)
{
    return QLatin1Char(char(digit < 10 ? '0' + digit : 'a' + digit - 10));
}

// `value` as a JSON string, escaped as Qt's JSON writer escapes it: the quote, the backslash and
// the controls below 0x20 (the short forms where JSON has them, else \u00xx), and a lone
// surrogate, which UTF-8 cannot carry, as \uxxxx; everything else as it is.
void appendString(QString& out, const QString& value)
{
    out += QLatin1Char('"');
    const int size = value.size();
    for (int i = 0; i < size; ++i) {
        const QChar c = value.at(i);
        const ushort u = c.unicode();
        if (u >= 0x20 && u != '"' && u != '\\' && !c.isSurrogate()) {
            out += c;
            continue;
        }
        if (c.isHighSurrogate() && i + 1 < size && value.at(i + 1).isLowSurrogate()) {
            out += c;
            out += value.at(++i);
            continue;
        }
        out += QLatin1Char('\\');
        switch (u) {
        case '"':
        case '\\':
            out += c;
            break;
        case '\b':
            out += QLatin1Char('b');
            break;
        case '\f':
            out += QLatin1Char('f');
            break;
        case '\n':
            out += QLatin1Char('n');
            break;
        case '\r':
            out += QLatin1Char('r');
            break;
        case '\t':
            out += QLatin1Char('t');
            break;
        default:
            out += QLatin1Char('u');
            for (int shift = 12; shift >= 0; shift -= 4)
                out += hexChar((u >> shift) & 0xf);
        }
    }
    out += QLatin1Char('"');
}

} // namespace

bool repeatsAKey(const QByteArray& json)
{
    std::vector<Level> levels;
    for (int i = 0; i < json.size();) {
        const char c = json[i];
        if (c == '"') {
            if (levels.empty() || !levels.back().object || !levels.back().expectKey) {
                skipString(json, i);
                continue;
            }
            Level& level = levels.back();
            const QString key = readKey(json, i);
            if (level.keys.contains(key))
                return true;
            level.keys.insert(key);
            level.expectKey = false;
            continue;
        }
        if (c == '{' || c == '[') {
            levels.push_back({ c == '{', c == '{', {} });
        } else if ((c == '}' || c == ']') && !levels.empty()) {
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
    const QVariantMap map = QJsonDocument::fromJson(frame).toVariant().toMap();
    received.legal = map.contains("data") && (map.contains("req") || map.contains("rsp"));
    received.header = map.contains("rsp") ? QStringLiteral("rsp") : QStringLiteral("req");
    received.name = map.value(received.header).toString();
    received.data = map.value("data");
    if (received.legal && map.contains("enc"))
        received.legal = takeLossless(map, &received);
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
    QString out;
    out.reserve(data.size() + name.size() + header.size() + 16);
    out += QLatin1Char('{');
    appendString(out, *first.first);
    out += QLatin1Char(':');
    appendString(out, *first.second);
    if (second.first) {
        out += QLatin1Char(',');
        appendString(out, *second.first);
        out += QLatin1Char(':');
        appendString(out, *second.second);
    }
    out += QLatin1Char('}');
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
