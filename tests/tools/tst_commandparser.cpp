/*
 * Tests CommandParser::parse, which turns one JSON input line into a Command. A line can become a
 * message envelope under "req" or "rsp", raw text, bytes from hex, or a control command such as
 * close, wait, wait_client, large_frame, stop_reading or quit. The frames it builds are checked by
 * reading them back with Envelope::parse and the protobuf message classes, so the parser and the
 * envelope are held to one format. A parameterised table lists lines that must come back Invalid
 * with a non-empty error.
 */
#include "ExternalProxy.pb.h"
#include "commandparser.h"
#include "envelope.h"
#include "testutil.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {

TEST(CommandParser, MessageLineBecomesItsRequestEnvelope)
{
    // The data object is serialised into the GetSettingsReq protobuf, and the payload is parsed
    // back to check that seq and the single name survive.
    const Command command
        = CommandParser::parse(R"({"name":"GetSettingsReq","data":{"seq":"1","names":["A"]}})");
    ASSERT_EQ(command.kind, Command::Kind::Text) << command.error.toStdString();
    EXPECT_EQ(command.header, "req");
    EXPECT_EQ(command.name, "GetSettingsReq");
    const Envelope::Frame frame = Envelope::parse(command.frame);
    ASSERT_TRUE(frame.legal);
    EXPECT_EQ(frame.header, "req");
    EXPECT_EQ(frame.name, "GetSettingsReq");
    GetSettingsReq request;
    ASSERT_TRUE(request.ParseFromString(frame.payload));
    EXPECT_EQ(request.seq(), "1");
    ASSERT_EQ(request.names_size(), 1);
    EXPECT_EQ(request.names(0), "A");
}

// A response name such as ReportPhoneRsp goes out under "rsp"; the integer result travels in the
// payload next to seq.
TEST(CommandParser, AnswerNameTravelsUnderRsp)
{
    const Command command
        = CommandParser::parse(R"({"name":"ReportPhoneRsp","data":{"seq":"9","result":1}})");
    ASSERT_EQ(command.kind, Command::Kind::Text);
    EXPECT_EQ(command.header, "rsp");
    const Envelope::Frame frame = Envelope::parse(command.frame);
    EXPECT_EQ(frame.header, "rsp");
    ReportPhoneRsp answer;
    ASSERT_TRUE(answer.ParseFromString(frame.payload));
    EXPECT_EQ(answer.seq(), "9");
    EXPECT_EQ(answer.result(), 1);
}

TEST(CommandParser, MessageWithoutDataIsSentEmpty)
{
    const Command command = CommandParser::parse(R"({"name":"ActionReq"})");
    ASSERT_EQ(command.kind, Command::Kind::Text);
    // With no "data" the payload is the empty string. The expected text puts "data" before "req",
    // so this comparison depends on that exact key order.
    EXPECT_EQ(command.frame, R"({"data":"","req":"ActionReq"})");
}

// A setting value longer than 127 bytes gets a length byte above 0x7f, which the text of the
// envelope cannot carry.
TEST(CommandParser, FlagsMessagesTheEnvelopeAlters)
{
    // A 200-byte value needs a two-byte protobuf length prefix whose first byte is above 0x7f, so
    // the line is flagged lossy. The one-byte value "1" below keeps every length byte under 0x80
    // and is not flagged.
    QJsonObject values { { "Long", QString(200, 'x') } };
    QJsonObject data { { "seq", "1" }, { "values", values } };
    const QByteArray line = QJsonDocument(
        QJsonObject { { "name", "SetSettingsReq" },
            { "data", data } }).toJson(QJsonDocument::Compact);
    EXPECT_TRUE(CommandParser::parse(line).lossy);
    EXPECT_FALSE(
        CommandParser::parse(R"({"name":"SetSettingsReq","data":{"values":{"a":"1"}}})").lossy);
}

TEST(CommandParser, EncB64SendsTheMessageLossless)
{
    QJsonObject data { { "seq", "1" },
        { "values", QJsonObject { { "Long", QString(200, 'x') } } } };
    const QByteArray line = QJsonDocument(
        QJsonObject { { "name", "SetSettingsReq" }, { "data", data },
            { "enc", "b64" } }).toJson(QJsonDocument::Compact);
    // With "enc":"b64" the payload is carried as base64, so the same 200-byte value is rebuilt
    // byte for byte: lossless is set, lossy is cleared, and Envelope::parse reports the frame as
    // lossless.
    const Command command = CommandParser::parse(line);
    ASSERT_EQ(command.kind, Command::Kind::Text);
    EXPECT_TRUE(command.lossless);
    EXPECT_FALSE(command.lossy);
    const Envelope::Frame frame = Envelope::parse(command.frame);
    ASSERT_TRUE(frame.lossless);
    SetSettingsReq request;
    ASSERT_TRUE(request.ParseFromString(frame.payload));
    EXPECT_EQ(request.seq(), "1");
    ASSERT_EQ(request.values().size(), 1u);
    EXPECT_EQ(request.values().at("Long"), std::string(200, 'x'));
    // Only "b64" is a known encoding; "hex" makes the whole line Invalid.
    EXPECT_EQ(
        CommandParser::parse(R"({"name":"ActionReq","enc":"hex"})").kind, Command::Kind::Invalid);
}

TEST(CommandParser, RawTextIsSentUnchanged)
{
    // Raw text leaves name empty, and the frame is the string value exactly as given, with no
    // envelope added.
    const Command command = CommandParser::parse(R"({"raw":"{\"req\":\"GetSettingsReq\"}"})");
    ASSERT_EQ(command.kind, Command::Kind::Text);
    EXPECT_TRUE(command.name.isEmpty());
    EXPECT_EQ(command.frame, R"({"req":"GetSettingsReq"})");
}

TEST(CommandParser, BinaryHexBecomesBytes)
{
    // Upper- and lower-case hex are both accepted; the expected bytes include a zero, which is why
    // the QByteArray is built with an explicit length of 3.
    const Command command = CommandParser::parse(R"({"binary_hex":"00ff0A"})");
    ASSERT_EQ(command.kind, Command::Kind::Binary);
    EXPECT_EQ(command.bytes, QByteArray("\x00\xff\x0a", 3));
}

TEST(CommandParser, ControlCommands)
{
    Command close = CommandParser::parse(R"({"cmd":"close","code":4001,"reason":"bye"})");
    ASSERT_EQ(close.kind, Command::Kind::Close);
    EXPECT_EQ(close.code, 4001);
    EXPECT_EQ(close.reason, "bye");
    // A close without "code" defaults to 1000.
    EXPECT_EQ(CommandParser::parse(R"({"cmd":"close"})").code, 1000);

    const Command wait = CommandParser::parse(R"({"cmd":"wait","ms":250})");
    ASSERT_EQ(wait.kind, Command::Kind::Wait);
    EXPECT_EQ(wait.ms, 250);
    const Command waitClient = CommandParser::parse(R"({"cmd":"wait_client"})");
    ASSERT_EQ(waitClient.kind, Command::Kind::WaitClient);
    // wait_client carries no time, so ms stays 0.
    EXPECT_EQ(waitClient.ms, 0);
    EXPECT_EQ(CommandParser::parse(R"({"cmd":"quit"})").kind, Command::Kind::Quit);
}

// What a test needs to play a difficult server: a burst, a frame far over a device's limit, and a
// server that stops reading.
TEST(CommandParser, BurstsLargeFramesAndStopReading)
{
    const Command burst
        = CommandParser::parse(R"({"name":"GetSettingsReq","data":{"seq":"1"},"repeat":150})");
    ASSERT_EQ(burst.kind, Command::Kind::Text) << burst.error.toStdString();
    EXPECT_EQ(burst.repeat, 150);
    // Raw lines take "repeat" too, and without it they are sent once.
    EXPECT_EQ(CommandParser::parse(R"({"raw":"x","repeat":3})").repeat, 3);
    EXPECT_EQ(CommandParser::parse(R"({"raw":"x"})").repeat, 1);

    // large_frame builds a frame of exactly the given byte count that still parses as a legal
    // GetSettingsReq envelope, here 4096 bytes of UTF-8.
    const Command large = CommandParser::parse(R"({"cmd":"large_frame","bytes":4096})");
    ASSERT_EQ(large.kind, Command::Kind::LargeFrame) << large.error.toStdString();
    EXPECT_EQ(large.size, 4096);
    EXPECT_EQ(large.frame.toUtf8().size(), 4096);
    const Envelope::Frame frame = Envelope::parse(large.frame);
    EXPECT_TRUE(frame.legal);
    EXPECT_EQ(frame.name, "GetSettingsReq");

    EXPECT_EQ(CommandParser::parse(R"({"cmd":"stop_reading"})").kind, Command::Kind::StopReading);
}

// The reason must fit in a close frame's 125 bytes next to the code.
TEST(CommandParser, CloseReasonFitsTheCloseFrame)
{
    // The reason is made of `size` copies of 'x'. Two bytes of code plus 123 bytes of reason fill
    // the 125 exactly; 124 bytes would make 126 and is refused.
    const auto closeWith = [](int size) {
        return CommandParser::parse(
            QJsonDocument(QJsonObject { { "cmd", "close" }, { "reason", QString(size, 'x') } })
                .toJson(QJsonDocument::Compact));
    };
    EXPECT_EQ(closeWith(123).kind, Command::Kind::Close);
    EXPECT_EQ(closeWith(124).kind, Command::Kind::Invalid);
}

TEST(CommandParser, BlankAndCommentLinesAreSkipped)
{
    EXPECT_EQ(CommandParser::parse("").kind, Command::Kind::Skip);
    // Whitespace with a trailing carriage return, as a CRLF input line leaves it, counts as blank.
    EXPECT_EQ(CommandParser::parse("  \r").kind, Command::Kind::Skip);
    EXPECT_EQ(CommandParser::parse("# wait for the phone").kind, Command::Kind::Skip);
}

// One row of the refusal table: a name for the test and the input line.
struct BadLine
{
    const char* name;
    const char* line;
};

// gtest prints the row by its name in test names and failure messages instead of dumping its
// bytes.
void PrintTo(const BadLine& c, std::ostream* os)
{
    *os << c.name;
}

class Invalid : public ::testing::TestWithParam<BadLine>
{ };

TEST_P(Invalid, IsRefusedWithAReason)
{
    const Command command = CommandParser::parse(GetParam().line);
    EXPECT_EQ(command.kind, Command::Kind::Invalid);
    EXPECT_FALSE(command.error.isEmpty());
}

// Each instance is named after its row, so row names must be unique and valid identifiers. 1006 is
// refused as a reserved close code, 1e12 ms as too long, and a repeat of 1000001 as too many.
// 268435457 is one byte over 256 MiB (268435456), and 33 bytes is too small to hold the envelope.
// GetSettingsRsp is unknown even though GetSettingsReq is known.
INSTANTIATE_TEST_SUITE_P(CommandParser, Invalid,
    ::testing::Values(BadLine { "not_json", "send GetSettingsReq" }, BadLine { "array", "[1,2]" },
        BadLine { "nothing_to_do", R"({"data":{}})" },
        BadLine { "two_things", R"({"raw":"x","cmd":"quit"})" },
        BadLine { "unknown_message", R"({"name":"GetSettingsRsp","data":{}})" },
        BadLine { "trigger_name", R"({"name":"StartReportPhone"})" },
        BadLine { "name_not_text", R"({"name":3})" },
        BadLine { "data_not_object", R"({"name":"ActionReq","data":[1]})" },
        BadLine { "data_not_fitting_the_message", R"({"name":"ActionReq","data":{"seq":[1]}})" },
        BadLine { "raw_not_text", R"({"raw":{}})" },
        BadLine { "odd_hex", R"({"binary_hex":"abc"})" },
        BadLine { "not_hex", R"({"binary_hex":"zz"})" },
        BadLine { "unknown_cmd", R"({"cmd":"reboot"})" },
        BadLine { "close_reserved_code", R"({"cmd":"close","code":1006})" },
        BadLine { "close_code_text", R"({"cmd":"close","code":"1000"})" },
        BadLine { "close_code_fraction", R"({"cmd":"close","code":1000.5})" },
        BadLine { "wait_without_ms", R"({"cmd":"wait"})" },
        BadLine { "wait_negative", R"({"cmd":"wait","ms":-1})" },
        BadLine { "wait_too_long", R"({"cmd":"wait","ms":1e12})" },
        BadLine { "repeat_zero", R"({"raw":"x","repeat":0})" },
        BadLine { "repeat_text", R"({"raw":"x","repeat":"5"})" },
        BadLine { "repeat_too_many", R"({"raw":"x","repeat":1000001})" },
        BadLine { "large_frame_without_bytes", R"({"cmd":"large_frame"})" },
        BadLine { "large_frame_smaller_than_its_envelope", R"({"cmd":"large_frame","bytes":33})" },
        BadLine { "large_frame_over_256_mib", R"({"cmd":"large_frame","bytes":268435457})" },
        BadLine { "large_frame_fraction", R"({"cmd":"large_frame","bytes":100.5})" }),
    [](const ::testing::TestParamInfo<BadLine>& info) { return info.param.name; });

} // namespace
