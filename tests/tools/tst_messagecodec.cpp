// The server's messages are checked against the generated classes themselves: what it writes
// must parse into the fields it was given, and what it reads from a typed message must show
// those fields.

#include "ExternalProxy.pb.h"
#include "messagecodec.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using testutil::json;

// Encodes the JSON text as the named message and fails the test, printing the reason, if the codec
// refuses it.
std::string encoded(const QString& name, const char* data)
{
    std::string bytes;
    QString error;
    EXPECT_TRUE(MessageCodec::encode(name, json(data), &bytes, &error)) << error.toStdString();
    return bytes;
}

// Expects the codec to refuse and returns its reason, so a test can check the wording.
QString refusal(const QString& name, const char* data)
{
    std::string bytes;
    QString error;
    EXPECT_FALSE(MessageCodec::encode(name, json(data), &bytes, &error));
    return error;
}

TEST(MessageCodec, KnowsTheSchemaMessages)
{
    // Only exact schema names count: GetSettingRsp is known, while GetSettingsRsp, one letter
    // longer, is not.
    EXPECT_TRUE(MessageCodec::isSchemaMessage("ReportPhoneReq"));
    EXPECT_TRUE(MessageCodec::isSchemaMessage("GetSettingRsp"));
    EXPECT_FALSE(MessageCodec::isSchemaMessage("GetSettingsRsp"));
    EXPECT_FALSE(MessageCodec::isSchemaMessage("StartReportPhone"));
}

TEST(MessageCodec, WritesTheFieldsItIsGivenUnderTheirSchemaNames)
{
    ActionReq action;
    // Keys use the camelCase schema names, seq is a string, and enums arrive as numbers:
    // actionType 12 reads back as SYSTEM_STATUS and sysType [0,2] as TIME and MEMORY.
    ASSERT_TRUE(action.ParseFromString(encoded("ActionReq",
        R"({"seq":"7","actionType":12,"url":"http://127.0.0.1:1/up","sysType":[0,2],"level":5})")));
    EXPECT_EQ(action.seq(), "7");
    EXPECT_EQ(action.actiontype(), SYSTEM_STATUS);
    EXPECT_EQ(action.url(), "http://127.0.0.1:1/up");
    ASSERT_EQ(action.systype_size(), 2);
    EXPECT_EQ(action.systype(0), TIME);
    EXPECT_EQ(action.systype(1), MEMORY);
    EXPECT_EQ(action.level(), DEBUG);

    SetSettingsReq settings;
    ASSERT_TRUE(settings.ParseFromString(
        encoded("SetSettingsReq", R"({"seq":"8","values":{"A":"1","B":""}})")));
    EXPECT_EQ(settings.seq(), "8");
    ASSERT_EQ(settings.values().size(), 2u);
    EXPECT_EQ(settings.values().at("A"), "1");
    EXPECT_EQ(settings.values().at("B"), "");
}

TEST(MessageCodec, WritesNestedAndRepeatedMessages)
{
    ReportPhoneReq report;
    // A nested message is a JSON object and a repeated message is an array; the second element
    // sets only accountIndex.
    ASSERT_TRUE(report.ParseFromString(encoded("ReportPhoneReq",
        R"({"seq":"1","ipv4":{"ip":"10.0.0.5","mode":1},
            "reqStatus":[{"accountIndex":1,"regStatus":3,"userName":"1001"},{"accountIndex":2}]})")));
    EXPECT_EQ(report.ipv4().ip(), "10.0.0.5");
    EXPECT_EQ(report.ipv4().mode(), IPConfig::STATIC);
    // A nested message left out of the JSON stays unset rather than empty.
    EXPECT_FALSE(report.has_ipv6());
    ASSERT_EQ(report.reqstatus_size(), 2);
    EXPECT_EQ(report.reqstatus(0).regstatus(), no_reg);
    EXPECT_EQ(report.reqstatus(0).username(), "1001");
    EXPECT_EQ(report.reqstatus(1).accountindex(), 2);
}

TEST(MessageCodec, SkipsKeysThatNameNoField)
{
    GetSettingsReq request;
    ASSERT_TRUE(request.ParseFromString(
        encoded("GetSettingsReq", R"({"seq":"2","names":["A"],"mac":"001A2B3C4D5E"})")));
    EXPECT_EQ(request.seq(), "2");
    ASSERT_EQ(request.names_size(), 1);
    EXPECT_EQ(request.names(0), "A");
}

TEST(MessageCodec, RefusesWhatDoesNotFitWithTheReason)
{
    // An array where a scalar is expected is refused, and the reason names the key.
    EXPECT_TRUE(
        refusal("GetAccountRegStatusReq", R"({"accountIndex":["one"]})").contains("accountIndex"));
    EXPECT_FALSE(refusal("ActionReq", R"({"seq":{"a":1}})").isEmpty());
    // A name outside the schema is refused with exactly this text.
    EXPECT_EQ(refusal("GetSettingsRsp", "{}"), "no message of the schema is called GetSettingsRsp");
}

TEST(MessageCodec, ReadsSchemaNamesEnumsAsNumbersAndLeavesDefaultsOut)
{
    GetAccountRegStatusRsp status;
    status.set_seq("11");
    (*status.mutable_regstatus())[1] = success;
    (*status.mutable_regstatus())[2] = no_reg;
    // Decoding gives schema names, map keys as strings and enums as numbers; map entries appear
    // even when the value is 0.
    EXPECT_EQ(MessageCodec::decode("GetAccountRegStatusRsp", status.SerializeAsString()),
        json(R"({"seq":"11","regStatus":{"1":0,"2":3}})"));

    ActionRsp answer;
    answer.set_seq("61");
    answer.set_actiontype(LOG_LEVEL_CHANGE);
    answer.set_result(0);
    // result is set to its default 0, so it is left out of the JSON.
    EXPECT_EQ(MessageCodec::decode("ActionRsp", answer.SerializeAsString()),
        json(R"({"seq":"61","actionType":8})"));
}

TEST(MessageCodec, ReadsNestedAndRepeatedMessages)
{
    ReportPhoneReq report;
    report.set_seq("3");
    report.set_phonemode("D-200");
    report.mutable_ipv4()->set_ip("10.0.0.5");
    report.mutable_rebootreason()->set_reason("owner=webui");
    ReportRegStatusReq* account = report.add_reqstatus();
    account->set_accountindex(1);
    account->set_server1addr("sip1.example");
    // Only the fields that were set appear, nested and repeated ones included.
    EXPECT_EQ(MessageCodec::decode("ReportPhoneReq", report.SerializeAsString()),
        json(R"({"seq":"3","phoneMode":"D-200","ipv4":{"ip":"10.0.0.5"},
                 "rebootReason":{"reason":"owner=webui"},
                 "reqStatus":[{"accountIndex":1,"server1Addr":"sip1.example"}]})"));
}

TEST(MessageCodec, ReadsNothingOfANameOutsideTheSchema)
{
    GetSettingsReq request;
    request.set_seq("1");
    // The bytes would parse, but a name outside the schema yields an empty object.
    EXPECT_TRUE(MessageCodec::decode("GetSettingsRsp", request.SerializeAsString()).isEmpty());
}

// A text payload that lost bytes on its way no longer parses as a whole; what came before the
// damage is still shown.
TEST(MessageCodec, ReadsTheWholeFieldsBeforeAFault)
{
    ReportPhoneReq report;
    report.set_seq("4");
    report.set_mac("00:1A:2B:3C:4D:5E");
    const std::string whole = report.SerializeAsString();
    // Field 3 (phoneMode) with a byte that is not UTF-8, then field 4 (fwVersion).
    const std::string damaged = whole + std::string("\x1a\x01\xff\x22\x01x", 6);
    // Decoding stops at the damaged field, so the whole fwVersion after it does not appear either.
    EXPECT_EQ(MessageCodec::decode("ReportPhoneReq", damaged),
        json(R"({"seq":"4","mac":"00:1A:2B:3C:4D:5E"})"));
    // A field cut short.
    EXPECT_EQ(MessageCodec::decode("ReportPhoneReq",
                  whole
                      + std::string("\x1a\x05"
                                    "D-2",
                          5)),
        json(R"({"seq":"4","mac":"00:1A:2B:3C:4D:5E"})"));
    // Nothing whole at all.
    EXPECT_TRUE(
        MessageCodec::decode("ActionRsp", std::string("\x0a\x01\xef\xbf\xbd", 5)).isEmpty());
}

// Parsed field by field, a repeated field and a map keep every element, and a key that comes
// twice keeps its last value, as a whole parse has them.
TEST(MessageCodec, FieldByFieldReadingKeepsRepeatedElementsAndTheLastValueOfAKey)
{
    GetSettingRsp first;
    first.set_seq("5");
    (*first.mutable_values())["A"] = "old";
    GetSettingRsp second;
    (*second.mutable_values())["A"] = "new";
    (*second.mutable_values())["B"] = "2";
    // Two serialized messages joined parse as one: seq comes from the first, A takes the later
    // value and B is added.
    const std::string bytes = first.SerializeAsString() + second.SerializeAsString();
    const QJsonObject expected = json(R"({"seq":"5","values":{"A":"new","B":"2"}})");
    EXPECT_EQ(MessageCodec::decode("GetSettingRsp", bytes), expected);
    // A trailing field header that claims 7 bytes with none following leaves the fields before it
    // intact.
    EXPECT_EQ(MessageCodec::decode("GetSettingRsp", bytes + std::string("\x0a\x07", 2)), expected);
}

} // namespace
