#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// One line of edm-server's command language (standard input or a script), one JSON object:
//   {"name":"GetSettingsReq","data":{...}}  a message, serialised and put in its envelope
//   the same with "enc":"b64"                in the lossless envelope (payload in base64)
//   {"raw":"<text>"}                         a text frame sent unchanged
//   both with "repeat":N                     sent N times (a burst)
//   {"binary_hex":"0a0b"}                    a binary frame
//   {"cmd":"large_frame","bytes":N}          one text frame of N bytes, in one WebSocket frame
//   {"cmd":"stop_reading"}                   read nothing more from the devices connected now
//   {"cmd":"close","code":1000,"reason":""}  close every device connection
//   {"cmd":"wait","ms":N}                    pause the commands
//   {"cmd":"wait_client","ms":N}             pause until a device is connected (N 0: no limit)
//   {"cmd":"quit"}
// Blank lines and lines starting with "#" are skipped.
struct Command
{
    enum class Kind {
        Skip,
        Invalid,
        Text,
        Binary,
        LargeFrame,
        StopReading,
        Close,
        Wait,
        WaitClient,
        Quit
    };

    static constexpr int kMaxRepeat = 1000000;
    static constexpr qint64 kMaxLargeFrame = qint64(256) << 20;

    Kind kind = Kind::Skip;
    QString error; // Invalid: what is wrong with the line

    QString name; // Text from a message: its name and header; empty for raw text
    QString header;
    QString frame; // Text
    bool lossy = false; // Text: the payload is not valid UTF-8 and will not arrive unchanged
    bool lossless = false; // Text: the message goes in the lossless envelope
    int repeat = 1; // Text: how many times it is sent
    qint64 size = 0; // LargeFrame: bytes of the frame
    QByteArray bytes; // Binary
    int code = 1000; // Close
    QString reason; // Close
    int ms = 0; // Wait, WaitClient
};

class CommandParser
{
public:
    static Command parse(const QByteArray& line);

private:
    static Command invalid(const QString& error);
    static Command message(const QJsonObject& object);
    static Command raw(const QJsonObject& object);
    static Command binary(const QJsonObject& object);
    static Command control(const QJsonObject& object);
    static Command close(const QJsonObject& object);
    static Command largeFrame(const QJsonObject& object);
    static Command repeated(Command command, const QJsonObject& object);
    static Command wait(const QJsonObject& object, Command::Kind kind);
};
