#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

// The JSON envelope of a text frame: {"data": <payload>, "req"|"rsp": <message name>}.
namespace envelope {

struct Received
{
    bool legal = false;
    QString header; // the member that gave the name
    QString name;
    QVariant data;
};

// Decodes a frame as UTF-8 JSON. Legal when it is an object with "data" and "req" or "rsp";
// the name is "req"'s text, replaced by "rsp"'s when both are there.
Received decode(const QByteArray& frame);

// The compact document {"data": data, header: name}; members come out in key order.
QByteArray encode(const QString& header, const QString& name, const QString& data);
// The same document as text, written directly, character for character what Qt's JSON writer
// makes of it; the socket converts it to UTF-8 once, as it sends.
QString text(const QString& header, const QString& name, const QString& data);

// Whether some object of the JSON text repeats a key, the keys compared as the parser will see
// them (escapes decoded: "\u0064ata" is "data"). Qt's parser loses the memory of a member that a
// later one of the same name replaces, so frames that do are refused before it sees them.
bool repeatsAKey(const QByteArray& json);

} // namespace envelope
