/*
 * Checks how Envelope reads and writes the JSON text frames that wrap an encoded message. parse
 * must accept and reject frames the way the agent does. build and buildLossless must produce the
 * compact forms shown, and headerFor picks the header from the message name. A parsed Frame
 * reports whether it is legal and, if not, why; otherwise it gives the header, the name, the
 * payload bytes, and the lossless and lossy flags that tell how the payload was carried.
 */
#include "envelope.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace {

// One parser case: the frame text, whether it must be legal and, only for legal cases, the
// expected header, name and payload bytes.
struct ParseCase
{
    const char* name;
    const char* frame;
    bool legal;
    const char* header;
    const char* messageName;
    std::string payload;
};

void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << c.name;
}

ParseCase legal(const char* name, const char* frame, const char* header, const char* message,
    const std::string& payload)
{
    return { name, frame, true, header, message, payload };
}

ParseCase illegal(const char* name, const char* frame)
{
    // Illegal cases leave the expected fields empty because the test returns before comparing
    // them.
    return { name, frame, false, "", "", "" };
}

class Parse : public ::testing::TestWithParam<ParseCase>
{ };

TEST_P(Parse, ReadsTheEnvelopeAsTheAgentDoes)
{
    const ParseCase& c = GetParam();
    const Envelope::Frame frame = Envelope::parse(QString::fromUtf8(c.frame));
    // Streaming the reason shows why the parser judged the frame as it did when the verdict is
    // wrong.
    ASSERT_EQ(frame.legal, c.legal) << frame.reason.toStdString();
    if (!c.legal) {
        EXPECT_FALSE(frame.reason.isEmpty());
        return;
    }
    EXPECT_EQ(frame.header, c.header);
    EXPECT_EQ(frame.name, c.messageName);
    EXPECT_EQ(frame.payload, c.payload);
}

// These cases show the rules: when both req and rsp are present, rsp is taken; extra members are
// ignored; a number in data becomes its decimal text; an object or null in data is rejected; with
// enc b64 the data must be padded base64; any other enc value is rejected.
INSTANTIATE_TEST_SUITE_P(Envelope, Parse,
    ::testing::Values(legal("request", R"({"data":"\n\u0001x","req":"ReportPhoneReq"})", "req",
                          "ReportPhoneReq", "\n\x01x"),
        legal("answer_with_empty_data", R"({"rsp":"ActionRsp","data":""})", "rsp", "ActionRsp", ""),
        legal("both_headers_rsp_wins", R"({"req":"A","rsp":"B","data":""})", "rsp", "B", ""),
        legal("extra_member", R"({"data":"","req":"A","x":1})", "req", "A", ""),
        legal("number_data_as_decimal_text", R"({"data":12,"req":"A"})", "req", "A", "12"),
        legal("non_ascii_payload_as_utf8", "{\"data\":\"\xc3\xa9\",\"req\":\"A\"}", "req", "A",
            "\xc3\xa9"),
        illegal("no_data", R"({"req":"GetSettingsReq"})"), illegal("no_header", R"({"data":""})"),
        illegal("not_json", "hello"), illegal("truncated", R"({"data":"","req":)"),
        illegal("array", R"([{"data":""}])"), illegal("name_not_text", R"({"data":"","req":5})"),
        illegal("empty_name", R"({"data":"","req":""})"),
        illegal("data_object", R"({"data":{},"req":"A"})"),
        illegal("data_null", R"({"data":null,"req":"A"})"),
        legal("lossless", R"({"data":"CoAB","enc":"b64","req":"A"})", "req", "A", "\n\x80\x01"),
        legal("lossless_padded", R"({"data":"CgE=","enc":"b64","rsp":"B"})", "rsp", "B", "\n\x01"),
        illegal("lossless_unpadded", R"({"data":"CgE","enc":"b64","req":"A"})"),
        illegal("lossless_not_base64", R"({"data":"C*AB","enc":"b64","req":"A"})"),
        illegal("lossless_number", R"({"data":12,"enc":"b64","req":"A"})"),
        illegal("unknown_enc", R"({"data":"CoAB","enc":"hex","req":"A"})")),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

TEST(Envelope, LosslessFormCarriesEveryByte)
{
    // Five bytes including NUL, 0x80 and 0xff; the explicit length keeps the NUL from ending the
    // string.
    const std::string bytes("\x12\x80\x01\x00\xff", 5);
    const QString frame = Envelope::buildLossless("rsp", "GetSettingRsp", bytes);
    // The lossless form carries the bytes as padded base64 under enc b64, with the members in
    // alphabetical order like the text form.
    EXPECT_EQ(frame, R"({"data":"EoABAP8=","enc":"b64","rsp":"GetSettingRsp"})");
    const Envelope::Frame back = Envelope::parse(frame);
    ASSERT_TRUE(back.legal);
    EXPECT_TRUE(back.lossless);
    EXPECT_FALSE(back.lossy);
    EXPECT_EQ(back.payload, bytes);
}

TEST(Envelope, FlagsPayloadTextThatLostBytes)
{
    // A U+FFFD in the data text sets lossy, while plain text leaves it clear.
    EXPECT_TRUE(Envelope::parse(QStringLiteral("{\"data\":\"a\\ufffd\",\"req\":\"A\"}")).lossy);
    EXPECT_FALSE(Envelope::parse(QStringLiteral("{\"data\":\"a\",\"req\":\"A\"}")).lossy);
}

TEST(Envelope, BuildsTheAgentsCompactForm)
{
    EXPECT_EQ(Envelope::build("req", "ReportPhoneReq", "xyz"),
        R"({"data":"xyz","req":"ReportPhoneReq"})");
    EXPECT_EQ(
        Envelope::build("rsp", "ReportPhoneRsp", ""), R"({"data":"","rsp":"ReportPhoneRsp"})");
}

TEST(Envelope, HeaderFollowsTheNameEnding)
{
    EXPECT_EQ(Envelope::headerFor("GetSettingsReq"), "req");
    EXPECT_EQ(Envelope::headerFor("GetSettingRsp"), "rsp");
    // Only a name ending in Req maps to req, so a leading Req still gives rsp.
    EXPECT_EQ(Envelope::headerFor("ReqSomething"), "rsp");
}

// Control bytes, quotes, non-ASCII and characters beyond the BMP: the agent converts the frame
// to Latin-1 before parsing it, so only an all-ASCII frame gives it the payload unchanged.
TEST(Envelope, BuiltFramesAreAsciiAndSurviveTheAgentsLatin1Reading)
{
    // Control bytes, a quote, a backslash, DEL, and two-, three- and four-byte UTF-8 sequences;
    // the whole payload is valid UTF-8, so build must report no loss.
    const std::string payload = std::string("\x00\x01\n\"\\\x7f", 6) + "\xc3\xa9\xe2\x82\xac"
        + "\xf0\x9f\x98\x80" + "\x12\x08SN\x2d";
    // Starts true so the test proves that build clears it.
    bool lossy = true;
    const QString frame = Envelope::build("req", "SetSettingsReq", payload, &lossy);
    EXPECT_FALSE(lossy);
    for (const QChar c : frame)
        ASSERT_TRUE(c.unicode() >= 0x20 && c.unicode() < 0x7f) << frame.toStdString();
    // Reading through toLatin1 mimics the agent, and with an all-ASCII frame the escapes still
    // decode to the original payload.
    const QJsonObject read = QJsonDocument::fromJson(frame.toLatin1()).object();
    EXPECT_EQ(read.value("req").toString(), "SetSettingsReq");
    EXPECT_EQ(read.value("data").toString().toStdString(), payload);
    EXPECT_EQ(Envelope::parse(frame).payload, payload);
}

TEST(Envelope, FlagsPayloadBytesTheTextCannotCarry)
{
    bool lossy = false;
    // The byte 0xc8 followed by 0x01 is not valid UTF-8, so the text form cannot carry it, and
    // both build and parse flag the loss.
    const QString frame = Envelope::build("req", "A", "\x08\xc8\x01", &lossy);
    EXPECT_TRUE(lossy);
    EXPECT_TRUE(Envelope::parse(frame).lossy);
}

} // namespace
