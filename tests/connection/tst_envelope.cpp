/*
 * Tests the envelope, a small JSON object that names a message under "req" or "rsp" and carries
 * its serialised payload under "data". It checks that repeated keys are detected after unescaping,
 * that decode accepts only frames of the legal shape, and that the compact text form matches Qt's
 * JSON writer byte for byte for both fixed and random text. It also checks the lossless form,
 * which carries the payload as canonical base64 beside "enc":"b64". The Forms tests run messages
 * serialised by ProtoFactory through both forms and show that only the lossless form returns bytes
 * that are not UTF-8.
 */
#include "connection/envelope.h"

#include "proto/protofactory.h"
#include "testutil.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <random>

namespace {

// One repeat-detection row: the text to scan and whether some object in it repeats a key.
struct RepeatCase
{
    const char* name;
    const char* json;
    bool repeats;
};

TEST(Envelope, FindsRepeatedKeysInAnyObject)
{
    const RepeatCase cases[] = {
        { "flat", R"({"a":1,"a":2})", true },
        { "containers", R"({"a":[1],"a":{"x":1},"data":"x","req":"A"})", true },
        { "nested", R"({"a":[{"k":1,"k":2}]})", true },
        { "same key in sibling objects", R"({"a":{"b":1},"c":{"b":2}})", false },
        { "array of objects", R"([{"a":1},{"a":1}])", false },
        { "braces inside strings", R"({"a":"{\"a\":1,\"a\":2}","b":"}"})", false },
        { "values equal to keys", R"({"a":"a","b":"a"})", false },
        { "escaped quote in key", R"({"a\"b":1,"a\"b":2})", true },
        { "envelope", R"({"data":"xyz","req":"ReportPhoneReq"})", false },
        { "truncated", R"({"a":1,"b)", false },
        { "not json", "GetSettingsReq", false },
        // Keys compared as the parser sees them: every spelling of one key is that key.
        { "escaped spelling", R"({"\u0064ata":{"x":1},"data":"x","req":"A"})", true },
        { "upper-case hex digits", R"({"\u0044ATA":1,"DATA":2})", true },
        { "escaped solidus", R"({"a\/b":1,"a/b":2})", true },
        { "short and long escape", R"({"a\nb":1,"a\u000ab":2})", true },
        { "utf-8 and escape", "{\"\\u00e9\":[1],\"\xc3\xa9\":2}", true },
        { "surrogate pair and utf-8", "{\"\\ud83d\\ude00\":1,\"\xf0\x9f\x98\x80\":2}", true },
        { "escaped backslash", R"({"a\\":1,"a\\":2})", true },
        { "repeat nested in an escaped key", R"({"\u0061":{"\u006b":1,"k":2}})", true },
        { "distinct lone surrogates", R"({"\ud800":1,"\udc00":2})", false },
        { "escape of another letter", R"({"\u0061":1,"b":2})", false },
        // Text the parser refuses anyway; refusing it here as well changes nothing.
        { "bad escape", R"({"\x":1,"x":2})", true },
    };
    for (const RepeatCase& c : cases)
        EXPECT_EQ(envelope::repeatsAKey(c.json), c.repeats) << c.name;
}

// One decode row: the frame, whether it is legal, and for legal frames the expected header key and
// message name.
struct DecodeCase
{
    const char* name;
    const char* frame;
    bool legal;
    const char* header;
    const char* message;
};

// A legal frame is an object with "data" and a "req" or "rsp" name and no repeated key; when both
// names are present, "rsp" is chosen. A JSON number arrives as a double, so 12 becomes 12.0.
TEST(Envelope, DecodesLegalFramesOnly)
{
    const DecodeCase cases[] = {
        { "rsp", R"({"rsp":"ActionRsp","data":""})", true, "rsp", "ActionRsp" },
        { "rsp wins", R"({"req":"A","rsp":"B","data":""})", true, "rsp", "B" },
        { "req", R"({"req":"GetSettingsReq","data":"x"})", true, "req", "GetSettingsReq" },
        { "no data", R"({"req":"GetSettingsReq"})", false, "", "" },
        { "no name", R"({"data":"x"})", false, "", "" },
        { "repeated key", R"({"req":"A","req":"B","data":""})", false, "", "" },
        { "array", R"([{"req":"A","data":""}])", false, "", "" },
        { "empty", "", false, "", "" },
    };
    for (const DecodeCase& c : cases) {
        const envelope::Received r = envelope::decode(c.frame);
        EXPECT_EQ(r.legal, c.legal) << c.name;
        if (c.legal) {
            EXPECT_EQ(r.header, QString(c.header)) << c.name;
            EXPECT_EQ(r.name, QString(c.message)) << c.name;
        }
    }
    EXPECT_EQ(envelope::decode(R"({"req":"ActionReq","data":12})").data, QVariant(12.0));
}

// Keys come out sorted, so "data" precedes "req" and "rsp", and the quote and newline in the data
// are escaped.
TEST(Envelope, EncodesCompactWithDataFirst)
{
    EXPECT_EQ(envelope::encode("req", "ReportPhoneReq", "xyz"),
        QByteArray(R"({"data":"xyz","req":"ReportPhoneReq"})"));
    EXPECT_EQ(envelope::encode("rsp", "GetSettingRsp", "a\"b\n"),
        QByteArray(R"({"data":"a\"b\n","rsp":"GetSettingRsp"})"));
}

// ---- The two forms -------------------------------------------------------------------------

struct MessageCase
{
    const char* name;
    const char* type;
    QJsonObject message;
    bool utf8; // whether its bytes are valid UTF-8, so that the text form carries them too
};
ORV_PRINTS_NAME(MessageCase)

QJsonObject ipv6Report()
{
    // Addresses are written out in full so that the report grows long.
    const QString full = QStringLiteral("2001:0db8:85a3:0000:0000:8a2e:0370:7334");
    return { { "seq", "1" }, { "mac", "00:1A:2B:3C:4D:5E" },
        { "ipv6",
            QJsonObject { { "mode", 1 }, { "ip", full }, { "mask", "ffff:ffff:ffff:ffff::" },
                { "gateway", "fe80:0000:0000:0000:0211:22ff:fe33:4455" }, { "dns1", full },
                { "dns2", "2001:0db8:0000:0000:0000:0000:0000:0053" } } } };
}

// Field lengths of 128 or more take two or more varint bytes in protobuf, and those high-bit bytes
// need not form valid UTF-8. For example, 150 is written 0x96 0x01, and 0x96 cannot start a UTF-8
// sequence.
const MessageCase kMessages[] = {
    { "short_ascii_request", "GetSettingsReq",
        { { "seq", "7" }, { "names", QJsonArray { "SIPGroup1DeviceUri" } } }, true },
    { "short_ascii_answer", "GetSettingRsp",
        { { "seq", "7" }, { "values", QJsonObject { { "SIPGroup1DeviceUri", "1001" } } } }, true },
    { "report_with_long_ipv6_addresses", "ReportPhoneReq", ipv6Report(), false },
    { "settings_answer_with_4_kib_value", "GetSettingRsp",
        { { "seq", "8" }, { "values", QJsonObject { { "Cert", QString(4096, 'c') } } } }, false },
    { "request_naming_a_long_setting", "GetSettingsReq",
        { { "seq", "9" }, { "names", QJsonArray { QString(150, 'n') } } }, false },
};

// Turns each table message into its payload bytes and the header key that goes with its type.
class Forms : public ::testing::TestWithParam<MessageCase>
{
protected:
    std::string bytes() const
    {
        return ProtoFactory::SerializeDataToString(GetParam().type, GetParam().message);
    }
    // Type names ending in "Req" go under "req", and all others under "rsp".
    QString header() const
    {
        return QString(GetParam().type).endsWith("Req") ? QStringLiteral("req")
                                                        : QStringLiteral("rsp");
    }
};

// The text form is the compact document of Qt's JSON writer, as it always was.
TEST_P(Forms, TextFormIsTheCompactDocumentOfThePayloadText)
{
    // fromStdString reads the bytes as UTF-8 and replaces invalid sequences, so the text no longer
    // matches the bytes when utf8 is false.
    const QString text = QString::fromStdString(bytes());
    const QByteArray expected = QJsonDocument::fromVariant(
        QVariantMap { { header(), GetParam().type },
            { "data", text } }).toJson(QJsonDocument::Compact);
    EXPECT_EQ(envelope::encode(header(), GetParam().type, text), expected);
    // What the server reads back from it: the bytes themselves only when they are UTF-8.
    const envelope::Received back = envelope::decode(expected);
    ASSERT_TRUE(back.legal);
    EXPECT_FALSE(back.lossless);
    // The returned text equals the original bytes exactly when the case says they are valid UTF-8.
    EXPECT_EQ(back.data.toString().toStdString() == bytes(), GetParam().utf8);
}

TEST_P(Forms, LosslessFormRoundTripsEveryByte)
{
    const QByteArray payload = QByteArray::fromStdString(bytes());
    const QByteArray frame = envelope::encodeLossless(header(), GetParam().type, payload);
    // With keys sorted, the base64 data comes first, then "enc", then the header key.
    EXPECT_TRUE(frame.startsWith("{\"data\":\"" + payload.toBase64() + "\",\"enc\":\"b64\",\""))
        << frame.toStdString();

    const envelope::Received back = envelope::decode(frame);
    ASSERT_TRUE(back.legal);
    EXPECT_TRUE(back.lossless);
    EXPECT_EQ(back.header, header());
    EXPECT_EQ(back.name, QString(GetParam().type));
    // Lossless data comes back as raw bytes rather than text.
    EXPECT_EQ(back.data.userType(), QMetaType::QByteArray);
    EXPECT_EQ(back.data.toByteArray(), payload);
    // Parsing the returned bytes gives back the original message object.
    EXPECT_EQ(ProtoFactory::parseDataToObj(GetParam().type, back.data.toByteArray().toStdString()),
        GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Messages, Forms, ::testing::ValuesIn(kMessages),
    [](const auto& info) { return std::string(info.param.name); });

// Under "enc":"b64", data must be a string in the standard alphabet, with full padding, no white
// space and nothing after the padding. "enc" must be exactly the string "b64" and may appear only
// once. An empty payload is legal.
TEST(Envelope, TakesOnlyCanonicalBase64UnderEncB64)
{
    const DecodeCase cases[] = {
        { "base64", R"({"data":"CgE3","enc":"b64","req":"GetSettingsReq"})", true, "req",
            "GetSettingsReq" },
        { "empty payload", R"({"data":"","enc":"b64","rsp":"ActionRsp"})", true, "rsp",
            "ActionRsp" },
        { "padded", R"({"data":"CgE=","enc":"b64","req":"A"})", true, "req", "A" },
        { "padding left out", R"({"data":"CgE","enc":"b64","req":"A"})", false, "", "" },
        { "not base64", R"({"data":"!!!!","enc":"b64","req":"A"})", false, "", "" },
        { "white space", R"({"data":"Cg E3","enc":"b64","req":"A"})", false, "", "" },
        { "url-safe alphabet", R"({"data":"-_-_","enc":"b64","req":"A"})", false, "", "" },
        { "data after padding", R"({"data":"CgE=CgE=","enc":"b64","req":"A"})", false, "", "" },
        { "number data", R"({"data":12,"enc":"b64","req":"A"})", false, "", "" },
        { "other encoding", R"({"data":"CgE3","enc":"hex","req":"A"})", false, "", "" },
        { "encoding not a text", R"({"data":"CgE3","enc":1,"req":"A"})", false, "", "" },
        { "encoding true", R"({"data":"CgE3","enc":true,"req":"A"})", false, "", "" },
        { "encoding in a list", R"({"data":"CgE3","enc":["b64"],"req":"A"})", false, "", "" },
        { "encoding in another case", R"({"data":"CgE3","enc":"B64","req":"A"})", false, "", "" },
        { "repeated enc", R"({"data":"CgE3","enc":"b64","enc":"b64","req":"A"})", false, "", "" },
    };
    for (const DecodeCase& c : cases) {
        const envelope::Received r = envelope::decode(c.frame);
        EXPECT_EQ(r.legal, c.legal) << c.name;
        if (c.legal) {
            EXPECT_TRUE(r.lossless) << c.name;
            EXPECT_EQ(r.name, QString(c.message)) << c.name;
        }
    }
    EXPECT_EQ(envelope::decode(R"({"data":"CgE3","enc":"b64","req":"A"})").data,
        QVariant(QByteArray("\x0a\x01\x37", 3)));
}

// What Qt's JSON writer makes of the envelope: the form the direct writer is to match byte for
// byte.
QByteArray qtEnvelope(const QString& header, const QString& name, const QString& data)
{
    // QVariantMap keeps its keys sorted, which fixes the member order the direct writer must
    // reproduce.
    return QJsonDocument::fromVariant(QVariantMap { { header, name }, { "data", data } })
        .toJson(QJsonDocument::Compact);
}

// Every text is placed both as the data and as the message name under both headers, covering
// escapes, NUL, DEL, non-ASCII text, and surrogates that are paired, lone or reversed.
TEST(Envelope, WritesWhatQtsJsonWriterWrites)
{
    // A high and a low surrogate which, in that order, form one character.
    const QChar high(0xd83d), low(0xde00);
    const QString texts[] = {
        "",
        "plain",
        "quote \" backslash \\ solidus /",
        QString::fromUtf8("\b\f\n\r\t \x01\x1f \x7f"),
        QString(QChar(0)) + "after a nul",
        QString::fromUtf8("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd"),
        QString(high) + low + " pair",
        QString(high) + " lone high",
        QString(low) + " lone low",
        QString("ends in a high ") + high,
        QString(low) + high + " reversed",
    };
    for (const QString& text : texts) {
        for (const char* header : { "req", "rsp" }) {
            EXPECT_EQ(envelope::encode(header, "GetSettingRsp", text),
                qtEnvelope(header, "GetSettingRsp", text))
                << text.toStdString();
            EXPECT_EQ(envelope::encode(header, text, "x"), qtEnvelope(header, text, "x"))
                << text.toStdString();
        }
    }
    // Header names before "data", and "data" itself (one member), keep the map's order.
    for (const char* header : { "a", "data", "datb", "Z" })
        EXPECT_EQ(envelope::encode(header, "N", "d"), qtEnvelope(header, "N", "d")) << header;
    // text() gives the same document as a QString.
    EXPECT_EQ(envelope::text("rsp", "A", "b"), QString::fromUtf8(qtEnvelope("rsp", "A", "b")));
}

// Payloads are serialised protobuf messages taken as text: any code unit can occur.
TEST(Envelope, WritesWhatQtsJsonWriterWritesForRandomText)
{
    // A fixed seed makes every round repeatable, so a failing round number always names the same
    // text.
    std::mt19937 random(20261213);
    std::uniform_int_distribution<int> length(0, 40);
    std::uniform_int_distribution<int> kind(0, 3);
    // Each of the 2000 rounds builds a text of 0 to 40 UTF-16 units.
    for (int round = 0; round < 2000; ++round) {
        QString text;
        for (int n = length(random); n > 0; --n) {
            switch (kind(random)) {
            case 0: // controls and ASCII
                text += QChar(ushort(random() % 0x80));
                break;
            case 1: // surrogates, paired or not
                text += QChar(ushort(0xd800 + random() % 0x800));
                break;
            case 2:
                // Spans 0x80 to 0xd7ff; together with the other cases, every 16-bit value can
                // occur.
                text += QChar(ushort(0x80 + random() % 0xd780));
                break;
            default:
                text += QChar(ushort(0xe000 + random() % 0x2000));
            }
        }
        // ASSERT stops at the first mismatching round, so only one failure is reported.
        ASSERT_EQ(envelope::encode("rsp", "GetSettingRsp", text),
            qtEnvelope("rsp", "GetSettingRsp", text))
            << "round " << round;
    }
}

} // namespace
