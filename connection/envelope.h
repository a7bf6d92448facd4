#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

// The JSON envelope of a text frame: {"data": <payload>, "req"|"rsp": <message name>}.
//
// It has two forms. The text form carries the protobuf bytes as text (their UTF-8 decoding),
// so bytes that are not valid UTF-8 do not survive it. The lossless one, which a server asks for
// through the setting "EdmServerPayloadEncoding", carries them in standard base64 and says so with
// a third member: {"data": <base64>, "enc": "b64", "req"|"rsp": <message name>}.
namespace envelope {

// The value of "enc" (and of the setting) that selects the lossless form.
inline const char kLossless[] = "b64";

struct Received
{
    bool legal = false;
    QString header; // the member that gave the name
    QString name;
    QVariant data; // as the JSON has it; the bytes themselves (QByteArray) in the lossless form
    bool lossless = false;
};

// Decodes a frame as UTF-8 JSON. Legal when it is an object with "data" and "req" or "rsp";
// the name is "req"'s text, replaced by "rsp"'s when both are there. With "enc" it is legal only
// in the lossless form: "enc" is "b64" and "data" a text in canonical standard base64.
Received decode(const QByteArray& frame);

// The compact document {"data": data, header: name}; members come out in key order.
QByteArray encode(const QString& header, const QString& name, const QString& data);
// The same document as text, written directly, character for character what Qt's JSON writer
// makes of it; the socket converts it to UTF-8 once, as it sends.
QString text(const QString& header, const QString& name, const QString& data);

// The lossless form: {"data": base64 of payload, "enc": "b64", header: name}, compact.
QByteArray encodeLossless(const QString& header, const QString& name, const QByteArray& payload);

// Whether some object of the JSON text repeats a key, the keys compared as the parser will see
// them (escapes decoded: "\u0064ata" is "data"). Qt's parser loses the memory of a member that a
// later one of the same name replaces, so frames that do are refused before it sees them.
bool repeatsAKey(const QByteArray& json);

} // namespace envelope
