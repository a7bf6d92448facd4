/*
 * Turns one command line into a Command. parse trims the line, returns a default Skip Command for
 * blank and "#" lines, requires a JSON object, and hands it to exactly one reader, chosen by which
 * of the keys name, raw, binary_hex and cmd the object holds. Each reader checks its fields' types
 * and ranges and fills only the Command fields of its kind; message also serialises the data
 * through MessageCodec and wraps it with Envelope. Every refusal goes through invalid, so a caller
 * only needs to test for Kind::Invalid and read error.
 */
#include "commandparser.h"

#include "envelope.h"
#include "messagecodec.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <functional>
#include <map>

namespace {

// One day in milliseconds, 86400000, which still fits an int.
const int kMaxWaitMs = 24 * 3600 * 1000;
const int kMaxCloseReasonBytes = 123; // what fits in a close frame after the code

// A JSON number with an integral value in [low, high].
bool integerIn(const QJsonValue& value, int low, int high, int* out)
{
    // Only a JSON number passes, so the string "5" is refused. The range test comes before the
    // cast, so the cast only sees values inside the int bounds. A fractional value then differs
    // from its truncation: 2.5 against 2 is refused, while 3.0 against 3 passes.
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    if (number < low || number > high || number != static_cast<int>(number))
        return false;
    *out = static_cast<int>(number);
    return true;
}

// Codes a server may send: the reserved 1004-1006 and 1015 and the unassigned ones are refused
// by peers as protocol errors.
bool sendableCloseCode(int code)
{
    // For example, 1000, 1011 and 3000 pass, while 1005, 1012 and anything from 1016 to 2999 are
    // refused.
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011)
        || (code >= 3000 && code <= 4999);
}

bool isHex(const QString& text)
{
    // Each byte takes two digits, so "a0b" is refused before its characters are looked at.
    if (text.size() % 2 != 0)
        return false;
    for (const QChar c : text) {
        // Letters are lowered first, so "0A" and "0a" both pass. The empty text also passes and
        // yields an empty binary frame.
        if (!c.isDigit() && !(c.toLower() >= QLatin1Char('a') && c.toLower() <= QLatin1Char('f')))
            return false;
    }
    return true;
}

} // namespace

Command CommandParser::parse(const QByteArray& line)
{
    // Trimming first means an indented "#" line, or a line of only spaces, is skipped too. The
    // returned default Command has Kind::Skip.
    const QByteArray trimmed = line.trimmed();
    if (trimmed.isEmpty() || trimmed.startsWith('#'))
        return {};
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(trimmed, &error);
    if (error.error != QJsonParseError::NoError)
        return invalid(QStringLiteral("not JSON: ") + error.errorString());
    if (!document.isObject())
        return invalid(QStringLiteral("not a JSON object"));
    const QJsonObject object = document.object();

    using Reader = std::function<Command(const QJsonObject&)>;
    static const std::map<QString, Reader> readers {
        { QStringLiteral("name"), &CommandParser::message },
        { QStringLiteral("raw"), &CommandParser::raw },
        { QStringLiteral("binary_hex"), &CommandParser::binary },
        { QStringLiteral("cmd"), &CommandParser::control },
    };
    const Reader* reader = nullptr;
    // Every key is tested instead of stopping at the first, so {"name":…,"raw":…} is refused
    // rather than one of them being quietly chosen.
    for (const auto& [key, candidate] : readers) {
        if (!object.contains(key))
            continue;
        if (reader)
            return invalid(QStringLiteral("more than one of name, raw, binary_hex and cmd"));
        reader = &candidate;
    }
    if (!reader)
        return invalid(QStringLiteral("none of name, raw, binary_hex and cmd"));
    return (*reader)(object);
}

Command CommandParser::invalid(const QString& error)
{
    Command command;
    command.kind = Command::Kind::Invalid;
    command.error = error;
    return command;
}

Command CommandParser::message(const QJsonObject& object)
{
    // toString gives an empty text for a missing or non-string name, so this one test refuses
    // absent, numeric and empty names alike.
    const QString name = object.value(QLatin1String("name")).toString();
    if (name.isEmpty())
        return invalid(QStringLiteral("name is not a text"));
    if (!MessageCodec::isSchemaMessage(name))
        return invalid(QStringLiteral("no message of the schema is called ") + name);
    // data may be absent; toObject below then hands encode an empty object.
    const QJsonValue data = object.value(QLatin1String("data"));
    if (!data.isUndefined() && !data.isObject())
        return invalid(QStringLiteral("data is not an object"));
    const QJsonValue enc = object.value(QLatin1String("enc"));
    // If enc is present it must equal Envelope::kLossless, and its presence alone then selects the
    // lossless envelope below.
    if (!enc.isUndefined() && enc != Envelope::kLossless)
        return invalid(QStringLiteral("enc is not \"b64\""));
    std::string payload;
    QString error;
    if (!MessageCodec::encode(name, data.toObject(), &payload, &error))
        return invalid(QStringLiteral("data does not fit ") + name + QStringLiteral(": ") + error);
    Command command;
    command.kind = Command::Kind::Text;
    command.name = name;
    command.header = Envelope::headerFor(name);
    command.lossless = !enc.isUndefined();
    // Only the ordinary envelope reports, through lossy, that the payload cannot travel unchanged
    // as text. With the lossless envelope, lossy stays false.
    command.frame = command.lossless
        ? Envelope::buildLossless(command.header, name, payload)
        : Envelope::build(command.header, name, payload, &command.lossy);
    // repeat is checked last, after the frame is built, and a bad repeat still refuses the whole
    // line.
    return repeated(command, object);
}

Command CommandParser::repeated(Command command, const QJsonObject& object)
{
    const QJsonValue repeat = object.value(QLatin1String("repeat"));
    // An absent repeat keeps the default of 1; the values 0, 2.5 and 1000001 are refused.
    if (!repeat.isUndefined() && !integerIn(repeat, 1, Command::kMaxRepeat, &command.repeat))
        return invalid(QStringLiteral("repeat is not a whole number from 1 to 1000000"));
    return command;
}

Command CommandParser::raw(const QJsonObject& object)
{
    const QJsonValue text = object.value(QLatin1String("raw"));
    if (!text.isString())
        return invalid(QStringLiteral("raw is not a text"));
    Command command;
    command.kind = Command::Kind::Text;
    command.frame = text.toString();
    return repeated(command, object);
}

Command CommandParser::binary(const QJsonObject& object)
{
    const QJsonValue hex = object.value(QLatin1String("binary_hex"));
    if (!hex.isString() || !isHex(hex.toString()))
        return invalid(QStringLiteral("binary_hex is not an even number of hex digits"));
    Command command;
    command.kind = Command::Kind::Binary;
    // "0a0b" becomes the two bytes 0x0a and 0x0b. Binary frames take no repeat.
    command.bytes = QByteArray::fromHex(hex.toString().toLatin1());
    return command;
}

Command CommandParser::control(const QJsonObject& object)
{
    // A missing or non-string cmd reads as empty and ends at unknown cmd.
    const QString cmd = object.value(QLatin1String("cmd")).toString();
    if (cmd == QLatin1String("close"))
        return close(object);
    if (cmd == QLatin1String("large_frame"))
        return largeFrame(object);
    if (cmd == QLatin1String("stop_reading")) {
        Command command;
        command.kind = Command::Kind::StopReading;
        return command;
    }
    if (cmd == QLatin1String("wait"))
        return wait(object, Command::Kind::Wait);
    if (cmd == QLatin1String("wait_client"))
        return wait(object, Command::Kind::WaitClient);
    if (cmd == QLatin1String("quit")) {
        Command command;
        command.kind = Command::Kind::Quit;
        return command;
    }
    return invalid(QStringLiteral("unknown cmd"));
}

Command CommandParser::close(const QJsonObject& object)
{
    Command command;
    command.kind = Command::Kind::Close;
    const QJsonValue code = object.value(QLatin1String("code"));
    // An absent code keeps the default of 1000. integerIn refuses 999, and sendableCloseCode then
    // refuses 1005, which lies inside the range.
    if (!code.isUndefined()
        && (!integerIn(code, 1000, 4999, &command.code) || !sendableCloseCode(command.code)))
        return invalid(QStringLiteral("code is not a close code a server may send"));
    const QJsonValue reason = object.value(QLatin1String("reason"));
    if (!reason.isUndefined() && !reason.isString())
        return invalid(QStringLiteral("reason is not a text"));
    // An absent reason becomes empty. The limit counts UTF-8 bytes, not characters: 41 three-byte
    // characters make exactly 123 bytes and pass, while 42 do not.
    command.reason = reason.toString();
    if (command.reason.toUtf8().size() > kMaxCloseReasonBytes)
        return invalid(QStringLiteral("reason is longer than 123 bytes"));
    return command;
}

// A GetSettingsReq envelope whose payload is padded to the size asked for: a frame a device must
// refuse without reading it (the agent's limit is 1 MiB).
Command CommandParser::largeFrame(const QJsonObject& object)
{
    const QJsonValue bytes = object.value(QLatin1String("bytes"));
    const double size = bytes.toDouble(-1);
    static const QString kHead = QStringLiteral(R"({"req":"GetSettingsReq","data":")");
    static const QString kTail = QStringLiteral(R"("})");
    // The smallest frame is the head plus the tail, 32 + 2 = 34 characters, with no padding. All
    // of them are ASCII, so characters equal bytes, as the frame size requires.
    if (!bytes.isDouble() || size != qint64(size) || size < kHead.size() + kTail.size()
        || size > Command::kMaxLargeFrame)
        return invalid(QStringLiteral("bytes is not a whole number from 34 to 268435456"));
    Command command;
    command.kind = Command::Kind::LargeFrame;
    command.size = qint64(size);
    // The padding fills the gap up to the asked size: bytes 40 gives 40 − 32 − 2 = 6 letters 'a'.
    // The int cast holds because the size is at most 256 MiB.
    command.frame = kHead + QString(int(command.size) - kHead.size() - kTail.size(), 'a') + kTail;
    return command;
}

Command CommandParser::wait(const QJsonObject& object, Command::Kind kind)
{
    Command command;
    command.kind = kind;
    const QJsonValue ms = object.value(QLatin1String("ms"));
    // Only wait_client may leave out ms. It then stays 0, which the pause code treats as no time
    // limit.
    const bool optional = kind == Command::Kind::WaitClient;
    if ((ms.isUndefined() && !optional)
        || (!ms.isUndefined() && !integerIn(ms, 0, kMaxWaitMs, &command.ms)))
        return invalid(QStringLiteral("ms is not a whole number of milliseconds up to a day"));
    return command;
}
