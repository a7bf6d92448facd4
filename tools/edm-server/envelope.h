#pragma once

#include <QJsonObject>
#include <QString>

#include <string>

// The JSON envelope of text frames, seen from the server: {"data": <payload as text>,
// "req"|"rsp": <message name>}. The payload travels as text: the agent turns protobuf bytes into
// text by UTF-8 decoding and back by UTF-8 encoding, so bytes that are not valid UTF-8 arrive
// altered; such frames are flagged as lossy rather than passed off as faithful.
//
// The lossless form carries the bytes in standard base64 and says so: {"data": <base64>, "enc":
// "b64", "req"|"rsp": <name>}. Both forms are read at all times.
class Envelope
{
public:
    struct Frame
    {
        bool legal = false;
        QString reason; // why the frame is not a legal envelope
        QString header; // "req" or "rsp"
        QString name;
        std::string payload; // the text of "data" as UTF-8 bytes
        bool lossy = false; // the text holds U+FFFD: the sender could not carry its bytes
        bool lossless = false; // the payload came in base64 ("enc": "b64")
    };

    // The value of "enc" that marks the lossless form.
    static const QString kLossless;

    // The agent's reading: legal when the object has "data" and "req" or "rsp"; with both
    // headers the "rsp" name wins. With "enc", legal only as the lossless form ("b64", "data" in
    // canonical standard base64).
    static Frame parse(const QString& text);

    // "req" for a name ending in "Req", "rsp" otherwise.
    static QString headerFor(const QString& name);

    // Compact and ASCII only: {"data":"...","req":"Name"}. Non-ASCII characters travel as JSON
    // escapes, which read the same whether a peer decodes the frame as UTF-8 or as Latin-1.
    // `lossy` is set when `payload` is not valid UTF-8 and the agent will not get these bytes.
    static QString build(const QString& header, const QString& name, const std::string& payload,
        bool* lossy = nullptr);

    // The lossless form, compact: {"data":"<base64>","enc":"b64","req":"Name"}.
    static QString buildLossless(
        const QString& header, const QString& name, const std::string& payload);

    // JSON string literal, quotes included, with every character outside printable ASCII escaped.
    static QString asciiJsonString(const QString& text);

private:
    static Frame parseLossless(const QJsonObject& object, Frame frame);
};
