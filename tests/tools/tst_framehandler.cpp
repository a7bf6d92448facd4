/*
 * Drives FrameHandler::handle with frames built through MessageCodec and Envelope, then checks the
 * Outcome it returns. The Outcome holds an event describing the incoming frame and, for the four
 * report requests, an answer frame plus an answerEvent describing that answer. Answers are rsp
 * frames named with Rsp in place of Req, carry only the report's seq, and use the same form as the
 * report. FrameHandler(false) and the non-report names tried give no answer. Illegal frames become
 * bad_frame events, unknown names are printed with known false, and payload text that lost bytes
 * is flagged lossy.
 */
#include "envelope.h"
#include "framehandler.h"
#include "messagecodec.h"
#include "testutil.h"

#include <gtest/gtest.h>

namespace {

using testutil::json;

// Encodes the JSON fields into message bytes; a failed encoding fails the current test and shows
// the codec's error, but returns whatever bytes were produced instead of aborting.
std::string bytesOf(const QString& name, const QJsonObject& data)
{
    std::string bytes;
    QString error;
    EXPECT_TRUE(MessageCodec::encode(name, data, &bytes, &error)) << error.toStdString();
    return bytes;
}

// Wraps the encoded message in the text form, with the header chosen from the name's ending.
QString frameOf(const QString& name, const char* data)
{
    return Envelope::build(Envelope::headerFor(name), name, bytesOf(name, json(data)));
}

TEST(FrameHandler, PrintsTheDecodedMessage)
{
    const FrameHandler::Outcome outcome
        = FrameHandler().handle(frameOf("GetSettingRsp", R"({"seq":"4","values":{"A":"1"}})"));
    // A text-form frame is reported with form text, and its decoded fields appear under data.
    EXPECT_EQ(outcome.event, json(R"({"event":"message","header":"rsp","name":"GetSettingRsp",
                 "data":{"seq":"4","values":{"A":"1"}},"form":"text"})"));
    EXPECT_TRUE(outcome.answer.isEmpty());
}

struct ReportCase
{
    const char* name;
    const char* answer;
};

void PrintTo(const ReportCase& c, std::ostream* os)
{
    *os << c.name;
}

class Report : public ::testing::TestWithParam<ReportCase>
{ };

TEST_P(Report, IsAcknowledgedWithItsAnswer)
{
    const ReportCase& c = GetParam();
    const FrameHandler::Outcome outcome = FrameHandler().handle(
        frameOf(c.name, R"({"seq":"3204","accountIndex":1,"mac":"001A2B3C4D5E"})"));
    const Envelope::Frame answer = Envelope::parse(outcome.answer);
    ASSERT_TRUE(answer.legal) << outcome.answer.toStdString();
    EXPECT_EQ(answer.header, "rsp");
    EXPECT_EQ(answer.name, c.answer);
    // The report's extra fields are dropped: the answer payload decodes to seq alone, while
    // answerEvent shows seq together with result 0.
    EXPECT_EQ(MessageCodec::decode(c.answer, answer.payload), json(R"({"seq":"3204"})"));
    EXPECT_EQ(outcome.answerEvent.value("name").toString(), c.answer);
    EXPECT_EQ(outcome.answerEvent.value("data").toObject(), json(R"({"seq":"3204","result":0})"));
}

INSTANTIATE_TEST_SUITE_P(FrameHandler, Report,
    ::testing::Values(ReportCase { "ReportPhoneReq", "ReportPhoneRsp" },
        ReportCase { "ReportRegStatusReq", "ReportRegStatusRsp" },
        ReportCase { "ReportLastRebootReasonReq", "ReportLastRebootReasonRsp" },
        ReportCase { "ReportCallInforReq", "ReportCallInforRsp" }),
    [](const ::testing::TestParamInfo<ReportCase>& info) { return info.param.name; });

TEST(FrameHandler, ReportWithoutSeqIsAnsweredWithoutSeq)
{
    const FrameHandler::Outcome outcome = FrameHandler().handle(frameOf("ReportPhoneReq", "{}"));
    // With no seq in the report, the answer carries an empty payload.
    EXPECT_EQ(outcome.answer, R"({"data":"","rsp":"ReportPhoneRsp"})");
}

TEST(FrameHandler, AnswersNothingWhenToldNotTo)
{
    const FrameHandler::Outcome outcome
        = FrameHandler(false).handle(frameOf("ReportPhoneReq", R"({"seq":"1"})"));
    EXPECT_EQ(outcome.event.value("name").toString(), "ReportPhoneReq");
    EXPECT_TRUE(outcome.answer.isEmpty());
}

// Requests that the server itself sends are not answered when a peer sends them back.
TEST(FrameHandler, AnswersOnlyReports)
{
    // ActionRsp checks that a response gets no answer either.
    for (const char* name : { "ActionReq", "GetSettingsReq", "ActionRsp" })
        EXPECT_TRUE(FrameHandler().handle(frameOf(name, R"({"seq":"1"})")).answer.isEmpty())
            << name;
}

TEST(FrameHandler, UnknownNameIsPrintedAsUnknown)
{
    const FrameHandler::Outcome outcome
        = FrameHandler().handle(R"({"data":"abc","req":"ReportWeatherReq"})");
    EXPECT_EQ(outcome.event.value("event").toString(), "message");
    EXPECT_EQ(outcome.event.value("known"), QJsonValue(false));
    EXPECT_EQ(outcome.event.value("data").toObject(), QJsonObject());
    EXPECT_TRUE(outcome.answer.isEmpty());
}

TEST(FrameHandler, IllegalFrameIsABadFrame)
{
    const FrameHandler::Outcome outcome = FrameHandler().handle(R"({"req":"ReportPhoneReq"})");
    EXPECT_EQ(outcome.event.value("event").toString(), "bad_frame");
    // The bad_frame event echoes the rejected text unchanged.
    EXPECT_EQ(outcome.event.value("frame").toString(), R"({"req":"ReportPhoneReq"})");
    EXPECT_FALSE(outcome.event.value("reason").toString().isEmpty());
    EXPECT_TRUE(outcome.answer.isEmpty());
}

TEST(FrameHandler, PayloadThatLostBytesIsFlagged)
{
    const FrameHandler::Outcome outcome = FrameHandler().handle(
        QStringLiteral("{\"data\":\"\\n\\u0001\\ufffd\",\"req\":\"ActionRsp\"}"));
    EXPECT_EQ(outcome.event.value("lossy"), QJsonValue(true));
}

// A report in the lossless form is read from base64 and answered in that form.
TEST(FrameHandler, LosslessReportIsReadAndAnsweredLossless)
{
    const QJsonObject report { { "seq", "77" },
        { "ipv6",
            QJsonObject { { "ip", QString("2001:0db8:85a3:0000:0000:8a2e:0370:7334") },
                { "gateway", QString("fe80:0000:0000:0000:0211:22ff:fe33:4455") },
                { "dns1", QString("2001:0db8:0000:0000:0000:0000:0000:0053") } } } };
    const std::string bytes = bytesOf("ReportPhoneReq", report);
    const FrameHandler::Outcome outcome
        = FrameHandler().handle(Envelope::buildLossless("req", "ReportPhoneReq", bytes));
    EXPECT_EQ(outcome.event.value("form").toString(), "b64");
    EXPECT_EQ(outcome.event.value("data").toObject(), report);
    const Envelope::Frame answer = Envelope::parse(outcome.answer);
    ASSERT_TRUE(answer.legal) << outcome.answer.toStdString();
    EXPECT_TRUE(answer.lossless);
    EXPECT_EQ(answer.name, "ReportPhoneRsp");
    EXPECT_EQ(MessageCodec::decode("ReportPhoneRsp", answer.payload), json(R"({"seq":"77"})"));
}

} // namespace
