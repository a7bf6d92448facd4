/*
 * Reads and writes the JSON envelope of text frames. parse checks the document step by step and,
 * at the first failure, returns an illegal Frame that carries only a reason. A frame with "enc"
 * goes to parseLossless, which keeps the header that parse already chose. build and buildLossless
 * write the JSON by hand rather than through QJsonDocument, so the key order and the ASCII-only
 * output are fixed. Header and name always pass through asciiJsonString, while the base64 payload
 * is written unescaped, since base64 is printable ASCII without quotes or backslashes.
 */
#include "envelope.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QVariant>

const QString Envelope::kLossless = QStringLiteral("b64");

namespace {

// Every field but reason keeps its default, so legal stays false and the caller needs to look only
// at that flag.
Envelope::Frame illegal(const QString& reason)
{
    Envelope::Frame frame;
    frame.reason = reason;
    return frame;
}

// A string as the agent writes it, or a number as the agent would read it (its decimal text).
bool payloadText(const QJsonValue& data, QString* text)
{
    // A JSON number goes through QVariant to its decimal text, e.g. 42 becomes "42"; booleans,
    // null, arrays and objects are refused.
    if (data.isString() || data.isDouble()) {
        *text = data.toVariant().toString();
        return true;
    }
    return false;
}

// The payload of the lossless form: canonical standard base64 (padded, nothing else), so that a
// frame cannot mean two payloads.
bool losslessPayload(const QJsonValue& data, std::string* payload)
{
    if (!data.isString())
        return false;
    // Non-Latin-1 characters cannot survive toLatin1 as base64 letters, so they fail the round
    // trip below.
    const QByteArray text = data.toString().toLatin1();
    const QByteArray bytes = QByteArray::fromBase64(text);
    // Round trip: decoding and then re-encoding must give back the exact text, so missing padding,
    // whitespace or URL-safe letters are refused, e.g. "QQ" decodes to "A" but re-encodes as
    // "QQ==".
    if (bytes.toBase64() != text)
        return false;
    *payload = bytes.toStdString();
    return true;
}

void appendEscape(QString* out, ushort unit)
{
    out->append(QStringLiteral("\\u%1").arg(unit, 4, 16, QLatin1Char('0')));
}

} // namespace

Envelope::Frame Envelope::parse(const QString& text)
{
    QJsonParseError error;
    // The text is parsed from its UTF-8 bytes, and any parse error ends the check with Qt's
    // message as the reason.
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        return illegal(QStringLiteral("not JSON: ") + error.errorString());
    if (!document.isObject())
        return illegal(QStringLiteral("not a JSON object"));
    const QJsonObject object = document.object();
    if (!object.contains(QLatin1String("data")))
        return illegal(QStringLiteral("no data"));
    Frame frame;
    // "rsp" is taken whenever it is present, so with both headers the rsp name is used; with
    // neither, the header falls to "req" and the next check rejects the frame.
    frame.header
        = object.contains(QLatin1String("rsp")) ? QStringLiteral("rsp") : QStringLiteral("req");
    if (!object.contains(frame.header))
        return illegal(QStringLiteral("no req or rsp"));
    const QJsonValue name = object.value(frame.header);
    if (!name.isString() || name.toString().isEmpty())
        return illegal(QStringLiteral("the message name is not a text"));
    // Any "enc" key, whatever its value, switches to the lossless reading, so a wrong value is
    // rejected there rather than read as text.
    if (object.contains(QLatin1String("enc")))
        return parseLossless(object, frame);
    QString data;
    if (!payloadText(object.value(QLatin1String("data")), &data))
        return illegal(QStringLiteral("data is not a text"));
    frame.legal = true;
    frame.name = name.toString();
    frame.payload = data.toStdString();
    // A replacement character in the text is taken as the mark of bytes the sender could not
    // carry; the frame stays legal but is flagged.
    frame.lossy = data.contains(QChar::ReplacementCharacter);
    return frame;
}

Envelope::Frame Envelope::parseLossless(const QJsonObject& object, Frame frame)
{
    // A comparison as JSON values: a number or any text other than "b64" fails.
    if (object.value(QLatin1String("enc")) != kLossless)
        return illegal(QStringLiteral("enc is not \"b64\""));
    if (!losslessPayload(object.value(QLatin1String("data")), &frame.payload))
        return illegal(QStringLiteral("data is not canonical base64"));
    frame.legal = true;
    // parse has already checked that the name is a non-empty string.
    frame.name = object.value(frame.header).toString();
    frame.lossless = true;
    return frame;
}

QString Envelope::headerFor(const QString& name)
{
    // A case-sensitive suffix test: "StatusReq" gives req, while "StatusRsp" and "Statusreq" give
    // rsp.
    return name.endsWith(QLatin1String("Req")) ? QStringLiteral("req") : QStringLiteral("rsp");
}

QString Envelope::build(
    const QString& header, const QString& name, const std::string& payload, bool* lossy)
{
    // Invalid UTF-8 turns into U+FFFD on the way to UTF-16, so the round trip below differs from
    // the input exactly when the agent would not receive these bytes.
    const QString text = QString::fromStdString(payload);
    if (lossy)
        *lossy = text.toStdString() != payload;
    return QStringLiteral("{\"data\":") + asciiJsonString(text) + QStringLiteral(",")
        + asciiJsonString(header) + QStringLiteral(":") + asciiJsonString(name)
        + QStringLiteral("}");
}

QString Envelope::buildLossless(
    const QString& header, const QString& name, const std::string& payload)
{
    const QByteArray base64 = QByteArray::fromStdString(payload).toBase64();
    return QStringLiteral("{\"data\":\"") + QString::fromLatin1(base64)
        + QStringLiteral("\",\"enc\":\"b64\",") + asciiJsonString(header) + QStringLiteral(":")
        + asciiJsonString(name) + QStringLiteral("}");
}

QString Envelope::asciiJsonString(const QString& text)
{
    QString out;
    // The reservation covers the quotes and unescaped characters only; escapes grow the string as
    // needed.
    out.reserve(text.size() + 2);
    out += QLatin1Char('"');
    for (const QChar c : text) {
        const ushort unit = c.unicode();
        if (unit == '"' || unit == '\\') {
            out += QLatin1Char('\\');
            out += c;
        } else if (unit == '\n') {
            out += QLatin1String("\\n");
        } else if (unit == '\r') {
            out += QLatin1String("\\r");
        } else if (unit == '\t') {
            out += QLatin1String("\\t");
        } else if (unit < 0x20 || unit > 0x7e) {
            appendEscape(&out, unit); // UTF-16 units, so characters beyond the BMP become pairs
        } else {
            out += c;
        }
    }
    out += QLatin1Char('"');
    return out;
}
