#include "connection/envelope.h"

#include <QJsonDocument>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <random>

namespace {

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

struct DecodeCase
{
    const char* name;
    const char* frame;
    bool legal;
    const char* header;
    const char* message;
};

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

TEST(Envelope, EncodesCompactWithDataFirst)
{
    EXPECT_EQ(envelope::encode("req", "ReportPhoneReq", "xyz"),
        QByteArray(R"({"data":"xyz","req":"ReportPhoneReq"})"));
    EXPECT_EQ(envelope::encode("rsp", "GetSettingRsp", "a\"b\n"),
        QByteArray(R"({"data":"a\"b\n","rsp":"GetSettingRsp"})"));
}

// What Qt's JSON writer makes of the envelope: the form the direct writer is to match byte for
// byte.
QByteArray qtEnvelope(const QString& header, const QString& name, const QString& data)
{
    return QJsonDocument::fromVariant(QVariantMap { { header, name }, { "data", data } })
        .toJson(QJsonDocument::Compact);
}

TEST(Envelope, WritesWhatQtsJsonWriterWrites)
{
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
    EXPECT_EQ(envelope::text("rsp", "A", "b"), QString::fromUtf8(qtEnvelope("rsp", "A", "b")));
}

// Payloads are serialised protobuf messages taken as text: any code unit can occur.
TEST(Envelope, WritesWhatQtsJsonWriterWritesForRandomText)
{
    std::mt19937 random(20261213);
    std::uniform_int_distribution<int> length(0, 40);
    std::uniform_int_distribution<int> kind(0, 3);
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
                text += QChar(ushort(0x80 + random() % 0xd780));
                break;
            default:
                text += QChar(ushort(0xe000 + random() % 0x2000));
            }
        }
        ASSERT_EQ(envelope::encode("rsp", "GetSettingRsp", text),
            qtEnvelope("rsp", "GetSettingRsp", text))
            << "round " << round;
    }
}

} // namespace
