#include "platform/core/orvlogger.h"
#include "proto/ExternalProxy.pb.h"
#include "proto/protofactory.h"
#include "proto/protofactory_p.h"
#include "proto/prototypes.h"
#include "proto/wiredecoder.h"
#include "testutil.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryFile>
#include <QVariant>

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <unistd.h>

namespace {

using testutil::json;
using testutil::show;

namespace pb = google::protobuf;

std::unique_ptr<pb::Message> generated(const std::string& type)
{
    const pb::Descriptor* descriptor
        = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
    if (!descriptor)
        return nullptr;
    return std::unique_ptr<pb::Message>(
        pb::MessageFactory::generated_factory()->GetPrototype(descriptor)->New());
}

// The independent reading of bytes: the generated class and protobuf's own JSON printer, set to
// the conventions of our JSON form (declared names, enums as numbers).
QJsonObject oracleDecode(const std::string& type, const std::string& bytes, bool* parsed = nullptr)
{
    std::unique_ptr<pb::Message> message = generated(type);
    const bool ok = message->ParseFromString(bytes);
    if (parsed)
        *parsed = ok;
    pb::util::JsonPrintOptions options;
    options.preserve_proto_field_names = true;
    options.always_print_enums_as_ints = true;
    std::string text;
    EXPECT_TRUE(pb::util::MessageToJsonString(*message, &text, options).ok());
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

using testutil::StderrCapture;

// ---- Schema and lookup --------------------------------------------------------------------------

const char* const kMessages[] = { "SetSettingsReq", "SetSettingRsp", "GetSettingsReq",
    "GetSettingRsp", "GetAccountRegStatusReq", "GetAccountRegStatusRsp", "ActionReq", "ActionRsp",
    "ReportRegStatusReq", "ReportRegStatusRsp", "ReportLastRebootReasonReq",
    "ReportLastRebootReasonRsp", "IPConfig", "ReportPhoneReq", "ReportPhoneRsp", "CallData",
    "ReportCallInforReq", "ReportCallInforRsp" };

TEST(Schema, EveryMessageIsFoundByBareNameInTheGeneratedPool)
{
    // First thing in this process: nothing has touched a generated class yet, so this shows the
    // descriptors were linked and registered by themselves.
    for (const char* name : kMessages) {
        const pb::Descriptor* descriptor
            = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
        ASSERT_NE(descriptor, nullptr) << name;
        EXPECT_NE(pb::MessageFactory::generated_factory()->GetPrototype(descriptor), nullptr);
    }
}

TEST(Schema, DeclaresMessagesAndEnumsInOrderWithoutPackage)
{
    const pb::FileDescriptor* file = SetSettingsReq::descriptor()->file();
    EXPECT_EQ(file->package(), "");
    EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    ASSERT_EQ(file->message_type_count(), int(std::size(kMessages)));
    for (int i = 0; i < file->message_type_count(); ++i)
        EXPECT_EQ(file->message_type(i)->name(), kMessages[i]);
    const std::vector<std::string> enums { "Status", "ActionType", "PortType", "CfgExportType",
        "LogLevel", "SystemStatusType" };
    ASSERT_EQ(file->enum_type_count(), int(enums.size()));
    for (int i = 0; i < file->enum_type_count(); ++i)
        EXPECT_EQ(file->enum_type(i)->name(), enums[size_t(i)]);
    EXPECT_EQ(ActionType_MAX, TRACEROUTE_STOP);
    EXPECT_EQ(TRACEROUTE_STOP, 16);
    EXPECT_EQ(ReportPhoneReq::Capacity_MAX, ReportPhoneReq::CALL_STATISTICS);
    EXPECT_EQ(ReportPhoneReq::CALL_STATISTICS, 10);
    EXPECT_NE(
        file->pool()->FindMessageTypeByName("GetAccountRegStatusRsp.RegStatusEntry"), nullptr);
    EXPECT_TRUE(GetAccountRegStatusReq::descriptor()->FindFieldByName("accountIndex")->is_packed());
    EXPECT_TRUE(ActionReq::descriptor()->FindFieldByName("sysType")->is_packed());
}

TEST(Schema, AllDefaultsSerialiseToNothing)
{
    ActionReq req;
    req.set_seq("");
    req.set_actiontype(CONFIG_UPDATE);
    EXPECT_EQ(req.SerializeAsString(), "");
    EXPECT_EQ(
        ProtoFactory::SerializeDataToString("SetSettingRsp", json(R"({"seq":"","result":0})")), "");
    EXPECT_EQ(ProtoFactory::parseDataToObj("ReportPhoneReq", ""), QJsonObject());
}

TEST(Tables, PairTableHasTheTenRows)
{
    const std::map<std::string, std::string> expected {
        { "SetSettingsReq", "SetSettingRsp" },
        { "GetSettingsReq", "GetSettingRsp" },
        { "GetAccountRegStatusReq", "GetAccountRegStatusRsp" },
        { "ActionReq", "ActionRsp" },
        { "ReportRegStatusReq", "ReportRegStatusRsp" },
        { "ReportLastRebootReasonReq", "ReportLastRebootReasonRsp" },
        { "ReportPhoneReq", "ReportPhoneRsp" },
        { "ReportCallInforReq", "ReportCallInforRsp" },
        { "StartReportPhone", "ReportPhoneReq" },
        { "StartReportRegStatus", "ReportRegStatusReq" },
    };
    EXPECT_EQ(ProtoFactory::_msg_pair_map, expected);
    // Every answer is a message the codec can build.
    for (const auto& row : ProtoFactory::_msg_pair_map)
        EXPECT_NE(generated(row.second), nullptr) << row.second;
}

TEST(Tables, CapacityBitsAreEveryCapabilityButConfigExportAndCallStatistics)
{
    EXPECT_EQ(getCapacityBits(), 1007u);
    for (int value = ReportPhoneReq::Capacity_MIN; value <= ReportPhoneReq::Capacity_MAX; ++value) {
        const bool expected = value != ReportPhoneReq::DIG_CONFIG_EXPROT
            && value != ReportPhoneReq::CALL_STATISTICS;
        EXPECT_EQ(ProtoFactory::capacityBits.test(size_t(value)), expected) << value;
    }
}

TEST(Tables, EveryValueKindHasAnEntryInEachTable)
{
    for (int kind = 1; kind <= 10; ++kind) {
        EXPECT_EQ(ProtoFactory::singularReaders.count(kind), 1u) << kind;
        EXPECT_EQ(ProtoFactory::repeatedReaders.count(kind), 1u) << kind;
        EXPECT_EQ(ProtoFactory::singularWriters.count(kind), 1u) << kind;
        EXPECT_EQ(ProtoFactory::repeatedAppenders.count(kind), 1u) << kind;
    }
    EXPECT_EQ(ProtoFactory::singularReaders.size(), 10u);
}

// ---- Round trips over the schema ------------------------------------------------------------

struct RoundTrip
{
    const char* name;
    const char* type;
    const char* json;
};

void PrintTo(const RoundTrip& c, std::ostream* os)
{
    *os << c.name;
}

const RoundTrip kRoundTrips[] = {
    { "SetSettingsReq", "SetSettingsReq",
        R"({"seq":"1","values":{"DeviceLogLevel":"3","SIPGroup1Enable":"1","Grüße":"Wert ✓","E":""}})" },
    { "SetSettingRsp", "SetSettingRsp", R"({"seq":"1","result":1})" },
    { "SetSettingRsp_negative", "SetSettingRsp", R"({"seq":"1","result":-2})" },
    { "GetSettingsReq", "GetSettingsReq", R"({"seq":"2","names":["B","A","B",""]})" },
    { "GetSettingRsp", "GetSettingRsp", R"({"seq":"2","values":{"A":"1","B":""}})" },
    { "GetAccountRegStatusReq", "GetAccountRegStatusReq",
        R"({"seq":"3","accountIndex":[2,0,-1,2147483647,-2147483648,2]})" },
    { "GetAccountRegStatusRsp", "GetAccountRegStatusRsp",
        R"({"seq":"3","regStatus":{"-1":3,"0":0,"1":1,"2":2,"2147483647":1}})" },
    { "ActionReq", "ActionReq",
        R"({"seq":"4","actionType":16,"url":"http://127.0.0.1/x?y=1","portType":1,"cfgType":1,
            "level":5,"sysType":[3,0,1,2,3],"args":"-c 4 127.0.0.1"})" },
    { "ActionRsp", "ActionRsp",
        R"({"seq":"4","actionType":4,"result":3,"fileName":"screen.bmp"})" },
    { "ReportRegStatusReq", "ReportRegStatusReq",
        R"({"seq":"5","accountIndex":2,"regStatus":3,"userName":"1001",
            "server1Addr":"sip.example.test","server2Addr":"[::1]:5060"})" },
    { "ReportRegStatusRsp", "ReportRegStatusRsp", R"({"seq":"5","result":2})" },
    { "ReportLastRebootReasonReq", "ReportLastRebootReasonReq",
        R"({"seq":"6","reason":"power","rebootTime":"2024-01-01 00:00:00"})" },
    { "ReportLastRebootReasonRsp", "ReportLastRebootReasonRsp", R"({"seq":"6","result":1})" },
    { "IPConfig", "IPConfig",
        R"({"ip":"192.0.2.1","mode":1,"mask":"255.255.255.0","gateway":"192.0.2.254",
            "dns1":"192.0.2.53","dns2":"192.0.2.54"})" },
    { "ReportPhoneReq", "ReportPhoneReq",
        R"({"seq":"7","mac":"001122334455","phoneMode":"D-100","fwVersion":"1.2.3",
            "serialNumber":"SN1","ipv4":{"ip":"192.0.2.1","mode":1,"mask":"255.255.255.0"},
            "ipv6":{"ip":"2001:db8::1","mode":2},"rebootReason":{"reason":"upgrade",
            "rebootTime":"x"},"reqStatus":[{"accountIndex":3,"regStatus":1,"userName":"a"},
            {"accountIndex":1,"server1Addr":"s1"}],"capacities":"1007"})" },
    { "ReportPhoneReq_empty_nested", "ReportPhoneReq",
        R"({"ipv4":{},"rebootReason":{},"reqStatus":[{},{"seq":"x"}]})" },
    { "ReportPhoneRsp", "ReportPhoneRsp", R"({"seq":"7","result":1})" },
    { "CallData", "CallData",
        R"({"payload":"PCMU","totalPackage":1000,"lostPackage":2,"maxJitter":3,
            "averageJitter":4,"averageLostRate":5,"maxLostRate":6,"averageDelay":7,"maxDelay":8,
            "averageListenMOS":9,"minListenMOS":10,"averageConfMOS":11})" },
    { "ReportCallInforReq", "ReportCallInforReq",
        R"({"seq":"8","accountIndex":1,"type":1,"role":1,"localUri":"sip:1@a","remoteUri":"sip:2@b",
            "quality":2,"callStartTime":"t0","callDuration":"61","inBound":{"payload":"PCMA",
            "maxDelay":90},"outBound":{"payload":"G722","lostPackage":3}})" },
    { "ReportCallInforRsp", "ReportCallInforRsp", R"({"seq":"8","result":1})" },
};

class RoundTripTable : public ::testing::TestWithParam<RoundTrip>
{ };

TEST_P(RoundTripTable, JsonToBytesToJsonGivesTheInputBack)
{
    const RoundTrip& c = GetParam();
    const QJsonObject input = json(c.json);
    const std::string bytes = ProtoFactory::SerializeDataToString(c.type, input);
    EXPECT_EQ(show(ProtoFactory::parseDataToObj(c.type, bytes)), show(input));
}

TEST_P(RoundTripTable, BytesAgreeWithTheGeneratedClassesAndProtobufJson)
{
    const RoundTrip& c = GetParam();
    const QJsonObject input = json(c.json);
    const std::string bytes = ProtoFactory::SerializeDataToString(c.type, input);

    bool parsed = false;
    EXPECT_EQ(show(oracleDecode(c.type, bytes, &parsed)), show(input));
    EXPECT_TRUE(parsed);

    std::unique_ptr<pb::Message> ours = generated(c.type);
    ASSERT_TRUE(ours->ParseFromString(bytes));
    std::unique_ptr<pb::Message> theirs = generated(c.type);
    pb::util::JsonParseOptions options;
    ASSERT_TRUE(pb::util::JsonStringToMessage(
        QJsonDocument(input).toJson(QJsonDocument::Compact).toStdString(), theirs.get(), options)
                    .ok());
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*ours, *theirs));
    EXPECT_EQ(show(ProtoFactory::parseDataToObj(c.type, theirs->SerializeAsString())), show(input));
}

TEST_P(RoundTripTable, WireReaderAgreesWithReflection)
{
    const RoundTrip& c = GetParam();
    const ProtoType* type = prototypes::find(c.type);
    ASSERT_NE(type, nullptr);
    std::unique_ptr<pb::Message> message = generated(c.type);
    pb::util::JsonParseOptions options;
    ASSERT_TRUE(pb::util::JsonStringToMessage(c.json, message.get(), options).ok());
    const std::string bytes = message->SerializeAsString();
    QJsonObject fast;
    ASSERT_TRUE(wiredecoder::decode(*type, bytes.data(), bytes.size(), &fast));
    EXPECT_EQ(show(fast), show(protofactory_detail::parseByReflection(*type, bytes, false)));
    EXPECT_EQ(show(fast), show(json(c.json)));
}

INSTANTIATE_TEST_SUITE_P(Schema, RoundTripTable, ::testing::ValuesIn(kRoundTrips),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RoundTripTable, CoversEveryMessageOfTheSchema)
{
    const pb::FileDescriptor* file = SetSettingsReq::descriptor()->file();
    for (int i = 0; i < file->message_type_count(); ++i) {
        const std::string name = file->message_type(i)->name();
        const bool covered = std::any_of(std::begin(kRoundTrips), std::end(kRoundTrips),
            [&](const RoundTrip& c) { return name == c.type; });
        EXPECT_TRUE(covered) << name;
    }
}

// ---- JSON to bytes: the conversion rules -------------------------------------------------------

struct Encoding
{
    const char* name;
    const char* type;
    const char* input;
    const char* decoded; // what the generated class reads from the bytes
    const char* log = ""; // a line the conversion must log, if any
};

void PrintTo(const Encoding& c, std::ostream* os)
{
    *os << c.name;
}

const Encoding kEncodings[] = {
    // Singular fields are lenient.
    { "int_from_text", "SetSettingRsp", R"({"result":"12"})", R"({"result":12})" },
    { "int_from_padded_text", "SetSettingRsp", R"({"result":" -3 "})", R"({"result":-3})" },
    { "int_from_bad_text", "SetSettingRsp", R"({"result":"12abc"})", R"({})" },
    { "int_from_hex_text", "SetSettingRsp", R"({"result":"0x10"})", R"({})" },
    { "int_from_true", "SetSettingRsp", R"({"result":true})", R"({"result":1})" },
    { "int_rounds_half_up", "SetSettingRsp", R"({"result":2.5})", R"({"result":3})" },
    { "int_rounds_negative_half_up", "SetSettingRsp", R"({"result":-2.5})", R"({"result":-2})" },
    { "int_wraps_to_32_bits", "SetSettingRsp", R"({"result":4294967297})", R"({"result":1})" },
    { "int_too_large_is_zero", "SetSettingRsp", R"({"result":1e300})", R"({})" },
    { "int_from_object_is_zero", "SetSettingRsp", R"({"result":{"a":1}})", R"({})" },
    { "text_from_number", "SetSettingRsp", R"({"seq":42})", R"({"seq":"42"})" },
    { "text_from_fraction", "SetSettingRsp", R"({"seq":0.5})", R"({"seq":"0.5"})" },
    { "text_from_true", "SetSettingRsp", R"({"seq":true})", R"({"seq":"true"})" },
    { "text_from_array_is_empty", "SetSettingRsp", R"({"seq":["a"]})", R"({})" },
    { "text_from_null_is_empty", "SetSettingRsp", R"({"seq":null})", R"({})" },
    { "enum_number", "ActionReq", R"({"seq":"7","actionType":2,"sysType":[1,2]})",
        R"({"seq":"7","actionType":2,"sysType":[1,2]})" },
    { "enum_name_refused", "ActionReq", R"({"seq":"7","actionType":"REBOOT"})", R"({"seq":"7"})" },
    { "enum_number_as_text", "ActionReq", R"({"actionType":"2"})", R"({"actionType":2})" },
    { "enum_open_values_kept", "ActionReq", R"({"actionType":99,"sysType":[42,42,-1]})",
        R"({"actionType":99,"sysType":[42,42,-1]})" },
    { "nested_lenient", "ReportPhoneReq",
        R"({"reqStatus":[{"accountIndex":"2","regStatus":"1"}],"ipv4":{"mode":true}})",
        R"({"reqStatus":[{"accountIndex":2,"regStatus":1}],"ipv4":{"mode":1}})" },
    { "nested_from_non_object", "ReportPhoneReq", R"({"ipv4":5,"rebootReason":[]})",
        R"({"ipv4":{},"rebootReason":{}})" },
    // Elements of repeated fields are strict.
    { "repeated_int_strict", "GetAccountRegStatusReq",
        R"({"accountIndex":["1",2.5,true,3000000000,null,4]})",
        R"({"accountIndex":[0,0,0,0,0,4]})" },
    { "repeated_enum_name_refused", "ActionReq", R"({"sysType":["CPU",1]})",
        R"({"sysType":[0,1]})" },
    { "repeated_text_strict", "GetSettingsReq", R"({"names":[1,"a",null,true]})",
        R"({"names":["","a","",""]})" },
    { "repeated_message_from_non_object", "ReportPhoneReq",
        R"({"reqStatus":[1,{"accountIndex":2}]})", R"({"reqStatus":[{},{"accountIndex":2}]})" },
    { "repeated_text_not_array", "GetSettingsReq", R"({"seq":"1","names":"A"})", R"({"seq":"1"})",
        "repeated field: names for type:9 need array data" },
    { "repeated_text_empty_array", "GetSettingsReq", R"({"names":[]})", R"({})",
        "repeated field: names for type:9 need array data" },
    { "repeated_int_not_array", "GetAccountRegStatusReq", R"({"accountIndex":5})", R"({})",
        "repeated field: accountIndex for type:1 need array data" },
    { "repeated_enum_object", "ActionReq", R"({"sysType":{"0":1},"seq":"s"})", R"({"seq":"s"})",
        "repeated field: sysType for type:8 need array data" },
    // Maps: keys are text, values follow the singular rules.
    { "map_values_become_text", "SetSettingsReq", R"({"values":{"a":"1","b":2,"c":true}})",
        R"({"values":{"a":"1","b":"2","c":"true"}})" },
    { "map_int_keys", "GetAccountRegStatusRsp", R"({"regStatus":{"1":1,"2":0}})",
        R"({"regStatus":{"1":1,"2":0}})" },
    { "map_negative_key", "GetAccountRegStatusRsp", R"({"regStatus":{"-7":3}})",
        R"({"regStatus":{"-7":3}})" },
    { "map_key_not_a_number", "GetAccountRegStatusRsp", R"({"regStatus":{"x":1}})",
        R"({"regStatus":{"0":1}})" },
    { "map_value_enum_as_text", "GetAccountRegStatusRsp", R"({"regStatus":{"3":"2"}})",
        R"({"regStatus":{"3":2}})" },
    { "map_not_object", "GetAccountRegStatusRsp", R"({"regStatus":[1],"seq":"s"})",
        R"({"seq":"s"})" },
    { "map_empty_object", "SetSettingsReq", R"({"values":{}})", R"({})" },
    // Keys are the declared names, matched exactly.
    { "unknown_keys_skipped", "SetSettingRsp", R"({"seq":"1","Seq":"2","bogus":3,"result_":4})",
        R"({"seq":"1"})" },
    { "defaults_absent", "SetSettingRsp", R"({"seq":"","result":0})", R"({})" },
};

class EncodingTable : public ::testing::TestWithParam<Encoding>
{ };

TEST_P(EncodingTable, FollowsTheConversionRules)
{
    const Encoding& c = GetParam();
    StderrCapture capture;
    const std::string bytes = ProtoFactory::SerializeDataToString(c.type, json(c.input));
    const QByteArray log = capture.text();
    EXPECT_EQ(show(oracleDecode(c.type, bytes)), show(json(c.decoded)));
    if (*c.log)
        EXPECT_TRUE(log.contains(c.log)) << log.toStdString();
    else
        EXPECT_FALSE(log.contains("need array data")) << log.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Rules, EncodingTable, ::testing::ValuesIn(kEncodings),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Encoding, NamesOutsideTheSchemaGiveNothing)
{
    for (const char* name : { "", "StartReportPhone", "setsettingsreq", "SetSettingsReq ",
             "google.protobuf.FileDescriptorProto", "SetSettingsReq.ValuesEntry",
             "GetSettingRsp.ValuesEntry.key" }) {
        EXPECT_EQ(ProtoFactory::SerializeDataToString(name, json(R"({"seq":"1"})")), "") << name;
        EXPECT_EQ(ProtoFactory::parseDataToObj(name, "\x0a\x01\x31"), QJsonObject()) << name;
    }
}

// ---- Bytes to JSON ---------------------------------------------------------------------------

TEST(Decoding, SettingAnswersDropDefaults)
{
    SetSettingRsp rsp;
    EXPECT_EQ(
        ProtoFactory::parseDataToObj("SetSettingRsp", rsp.SerializeAsString()), QJsonObject());
    rsp.set_result(1);
    EXPECT_EQ(show(ProtoFactory::parseDataToObj("SetSettingRsp", rsp.SerializeAsString())),
        R"({"result":1})");
}

TEST(Decoding, RegistrationMapHasDecimalKeysAndNumericStatus)
{
    GetAccountRegStatusRsp rsp;
    (*rsp.mutable_regstatus())[1] = failed;
    (*rsp.mutable_regstatus())[2] = success;
    (*rsp.mutable_regstatus())[-4] = no_reg;
    EXPECT_EQ(show(ProtoFactory::parseDataToObj("GetAccountRegStatusRsp", rsp.SerializeAsString())),
        R"({"regStatus":{"-4":3,"1":1,"2":0}})");
}

TEST(Decoding, OpenEnumValuesAndRepeatsAreKept)
{
    ActionReq req;
    req.set_actiontype(static_cast<ActionType>(77));
    req.add_systype(MEMORY);
    req.add_systype(MEMORY);
    req.add_systype(static_cast<SystemStatusType>(-5));
    req.add_systype(TIME);
    EXPECT_EQ(show(ProtoFactory::parseDataToObj("ActionReq", req.SerializeAsString())),
        R"({"actionType":77,"sysType":[2,2,-5,0]})");
}

TEST(Decoding, GarbageKeepsWhatCameBeforeTheFault)
{
    SetSettingRsp rsp;
    rsp.set_result(5);
    const std::string good = rsp.SerializeAsString();
    // An endless varint, a field number 0, a length past the end, an end-group without a start.
    for (const std::string& garbage : { std::string(11, '\xff'), std::string("\x00\x01", 2),
             std::string("\x0a\x7f\x31"), std::string("\x0c") }) {
        EXPECT_EQ(
            show(ProtoFactory::parseDataToObj("SetSettingRsp", good + garbage)), R"({"result":5})");
    }
}

TEST(Decoding, TruncatedBytesGiveTheFieldsReadBeforeTheCut)
{
    ReportPhoneReq req;
    req.set_seq("41");
    req.set_mac("001122334455");
    req.mutable_ipv4()->set_ip("192.0.2.1");
    req.add_reqstatus()->set_accountindex(1);
    req.add_reqstatus()->set_username("second");
    req.set_capacities("1007");
    const std::string bytes = req.SerializeAsString();

    // Cutting right after each complete field gives exactly the fields before the cut.
    ReportPhoneReq prefix;
    std::vector<std::pair<size_t, std::string>> boundaries;
    auto mark = [&] { boundaries.emplace_back(prefix.ByteSizeLong(), prefix.SerializeAsString()); };
    prefix.set_seq("41");
    mark();
    prefix.set_mac("001122334455");
    mark();
    *prefix.mutable_ipv4() = req.ipv4();
    mark();
    *prefix.add_reqstatus() = req.reqstatus(0);
    mark();
    *prefix.add_reqstatus() = req.reqstatus(1);
    mark();
    for (const auto& boundary : boundaries) {
        ASSERT_EQ(bytes.compare(0, boundary.first, boundary.second), 0);
        EXPECT_EQ(
            show(ProtoFactory::parseDataToObj("ReportPhoneReq", bytes.substr(0, boundary.first))),
            show(oracleDecode("ReportPhoneReq", boundary.second)));
    }

    // Any other cut gives exactly the fields before it that are whole, never a part of one.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        const auto complete = std::find_if(boundaries.rbegin(), boundaries.rend(),
            [cut](const auto& boundary) { return boundary.first <= cut; });
        const std::string whole = complete == boundaries.rend() ? std::string() : complete->second;
        EXPECT_EQ(show(ProtoFactory::parseDataToObj("ReportPhoneReq", bytes.substr(0, cut))),
            show(oracleDecode("ReportPhoneReq", whole)))
            << cut;
    }
}

// ---- Every value kind, including those the schema does not use ------------------------------

// A message with one singular and one repeated field of every scalar kind, built at run time.
class AllKinds : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char* text = R"(
            name: "allkinds.proto" syntax: "proto3"
            enum_type { name: "Colour" value { name: "RED" number: 0 } value { name: "BLUE" number: 1 } }
            message_type {
              name: "AllKinds"
              field { name: "i32" number: 1 label: LABEL_OPTIONAL type: TYPE_INT32 }
              field { name: "i64" number: 2 label: LABEL_OPTIONAL type: TYPE_INT64 }
              field { name: "u32" number: 3 label: LABEL_OPTIONAL type: TYPE_UINT32 }
              field { name: "u64" number: 4 label: LABEL_OPTIONAL type: TYPE_UINT64 }
              field { name: "d" number: 5 label: LABEL_OPTIONAL type: TYPE_DOUBLE }
              field { name: "f" number: 6 label: LABEL_OPTIONAL type: TYPE_FLOAT }
              field { name: "b" number: 7 label: LABEL_OPTIONAL type: TYPE_BOOL }
              field { name: "e" number: 8 label: LABEL_OPTIONAL type: TYPE_ENUM type_name: ".Colour" }
              field { name: "s" number: 9 label: LABEL_OPTIONAL type: TYPE_STRING }
              field { name: "by" number: 10 label: LABEL_OPTIONAL type: TYPE_BYTES }
              field { name: "ri32" number: 11 label: LABEL_REPEATED type: TYPE_INT32 }
              field { name: "ri64" number: 12 label: LABEL_REPEATED type: TYPE_INT64 }
              field { name: "ru32" number: 13 label: LABEL_REPEATED type: TYPE_UINT32 }
              field { name: "ru64" number: 14 label: LABEL_REPEATED type: TYPE_UINT64 }
              field { name: "rd" number: 15 label: LABEL_REPEATED type: TYPE_DOUBLE }
              field { name: "rf" number: 16 label: LABEL_REPEATED type: TYPE_FLOAT }
              field { name: "rb" number: 17 label: LABEL_REPEATED type: TYPE_BOOL }
              field { name: "re" number: 18 label: LABEL_REPEATED type: TYPE_ENUM type_name: ".Colour" }
              field { name: "rs" number: 19 label: LABEL_REPEATED type: TYPE_STRING }
            })";
        pb::FileDescriptorProto file;
        ASSERT_TRUE(pb::TextFormat::ParseFromString(text, &file));
        ASSERT_NE(pool.BuildFile(file), nullptr);
        descriptor = pool.FindMessageTypeByName("AllKinds");
        message.reset(factory.GetPrototype(descriptor)->New());
    }

    const pb::FieldDescriptor* field(const char* name) const
    {
        return descriptor->FindFieldByName(name);
    }

    void writeSingular(const char* name, const QJsonValue& value)
    {
        const pb::FieldDescriptor* f = field(name);
        ProtoFactory::singularWriters.at(f->cpp_type())(message.get(), f, value);
    }

    void appendElement(const char* name, const QJsonValue& value)
    {
        const pb::FieldDescriptor* f = field(name);
        message->GetReflection()->ClearField(message.get(), f);
        ProtoFactory::repeatedAppenders.at(f->cpp_type())(message.get(), f, value);
    }

    pb::DescriptorPool pool;
    pb::DynamicMessageFactory factory;
    const pb::Descriptor* descriptor = nullptr;
    std::unique_ptr<pb::Message> message;
};

// JSON values as a peer may send them; all within the range where QVariant converts soundly.
QJsonArray conversionInputs()
{
    return QJsonDocument::fromJson(R"([2, 2.5, -2.5, -0.5, 0.49999999999999994, 1.5e9, -7,
        3000000000, 4294967297, 12345678901234567, "12", " 12 ", "12abc", "0x10", "-7", "1.5",
        "1e3", "4294967297", "", "0", "00", "false", "FALSE", "False", "abc", "true", true,
        false, null, [1], [], {"a": 1}, {}])")
        .array();
}

TEST_F(AllKinds, SingularWritersConvertAsQVariantDoes)
{
    const pb::Reflection* r = message->GetReflection();
    for (const QJsonValue& input : conversionInputs()) {
        // What a handler's JSON object becomes on the way to the field: QJsonObject::toVariantMap.
        const QVariant v = QJsonObject { { "x", input } }.toVariantMap().value("x");
        const std::string label = QJsonDocument(QJsonArray { input }).toJson().toStdString();
        writeSingular("i32", input);
        EXPECT_EQ(r->GetInt32(*message, field("i32")), v.toInt()) << label;
        writeSingular("i64", input);
        EXPECT_EQ(r->GetInt64(*message, field("i64")), qint64(v.toInt())) << label;
        writeSingular("u32", input);
        EXPECT_EQ(r->GetUInt32(*message, field("u32")), quint32(v.toInt())) << label;
        writeSingular("u64", input);
        EXPECT_EQ(r->GetUInt64(*message, field("u64")), quint64(qint64(v.toInt()))) << label;
        writeSingular("d", input);
        EXPECT_EQ(r->GetDouble(*message, field("d")), v.toDouble()) << label;
        writeSingular("f", input);
        EXPECT_EQ(r->GetFloat(*message, field("f")), float(v.toDouble())) << label;
        writeSingular("b", input);
        EXPECT_EQ(r->GetBool(*message, field("b")), v.toBool()) << label;
        writeSingular("e", input);
        EXPECT_EQ(r->GetEnumValue(*message, field("e")), v.toInt()) << label;
        writeSingular("s", input);
        EXPECT_EQ(r->GetString(*message, field("s")), v.toString().toStdString()) << label;
        writeSingular("by", input);
        EXPECT_EQ(r->GetString(*message, field("by")), v.toString().toStdString()) << label;
    }
}

TEST_F(AllKinds, RepeatedAppendersConvertAsQJsonValueDoes)
{
    const pb::Reflection* r = message->GetReflection();
    for (const QJsonValue& input : conversionInputs()) {
        // The array goes through QVariant::toList and QJsonArray::fromVariantList first.
        const QJsonValue e = QJsonArray::fromVariantList(
            QJsonObject { { "x", QJsonArray { input } } }.toVariantMap().value("x").toList())
                                 .at(0);
        const std::string label = QJsonDocument(QJsonArray { input }).toJson().toStdString();
        appendElement("ri32", input);
        EXPECT_EQ(r->GetRepeatedInt32(*message, field("ri32"), 0), e.toInt(0)) << label;
        appendElement("ri64", input);
        EXPECT_EQ(r->GetRepeatedInt64(*message, field("ri64"), 0), qint64(e.toInt(0))) << label;
        appendElement("ru32", input);
        EXPECT_EQ(r->GetRepeatedUInt32(*message, field("ru32"), 0), quint32(e.toInt(0))) << label;
        appendElement("ru64", input);
        EXPECT_EQ(r->GetRepeatedUInt64(*message, field("ru64"), 0), quint64(qint64(e.toInt(0))))
            << label;
        appendElement("rd", input);
        EXPECT_EQ(r->GetRepeatedDouble(*message, field("rd"), 0), e.toDouble(0.0)) << label;
        appendElement("rf", input);
        EXPECT_EQ(r->GetRepeatedFloat(*message, field("rf"), 0), float(e.toDouble(0.0))) << label;
        appendElement("rb", input);
        EXPECT_EQ(r->GetRepeatedBool(*message, field("rb"), 0), e.toBool(false)) << label;
        appendElement("re", input);
        EXPECT_EQ(r->GetRepeatedEnumValue(*message, field("re"), 0), e.toInt(0)) << label;
        appendElement("rs", input);
        EXPECT_EQ(r->GetRepeatedString(*message, field("rs"), 0), e.toString().toStdString())
            << label;
    }
}

TEST_F(AllKinds, NumbersBeyond64BitsGiveZeroInsteadOfOverflowing)
{
    const pb::Reflection* r = message->GetReflection();
    for (const char* text : { "[1e19]", "[-1e19]", "[1.7976931348623157e308]", "[-1e300]" }) {
        const QJsonValue input = QJsonDocument::fromJson(text).array().at(0);
        writeSingular("i32", input);
        EXPECT_EQ(r->GetInt32(*message, field("i32")), 0) << text;
        writeSingular("u64", input);
        EXPECT_EQ(r->GetUInt64(*message, field("u64")), 0u) << text;
    }
}

TEST_F(AllKinds, ReadersGiveJsonNumbersBoolsAndText)
{
    const pb::Reflection* r = message->GetReflection();
    r->SetInt32(message.get(), field("i32"), -5);
    r->SetInt64(message.get(), field("i64"), -40000000000);
    r->SetUInt32(message.get(), field("u32"), 4000000000u);
    r->SetUInt64(message.get(), field("u64"), 1u << 20);
    r->SetDouble(message.get(), field("d"), 0.25);
    r->SetFloat(message.get(), field("f"), 1.5f);
    r->SetBool(message.get(), field("b"), true);
    r->SetEnumValue(message.get(), field("e"), 9);
    r->SetString(message.get(), field("s"), "t\xc3\xa9xt");
    r->AddUInt32(message.get(), field("ru32"), 4000000000u);
    r->AddBool(message.get(), field("rb"), true);
    r->AddString(message.get(), field("rs"), "x");
    auto read = [&](const char* name) {
        return ProtoFactory::singularReaders.at(field(name)->cpp_type())(*message, field(name));
    };
    auto readAt = [&](const char* name) {
        return ProtoFactory::repeatedReaders.at(field(name)->cpp_type())(*message, field(name), 0);
    };
    EXPECT_EQ(read("i32"), QJsonValue(-5));
    EXPECT_EQ(read("i64").toDouble(), -40000000000.0);
    EXPECT_EQ(read("u32").toDouble(), 4000000000.0);
    EXPECT_EQ(read("u64").toDouble(), double(1u << 20));
    EXPECT_EQ(read("d"), QJsonValue(0.25));
    EXPECT_EQ(read("f"), QJsonValue(1.5));
    EXPECT_EQ(read("b"), QJsonValue(true));
    EXPECT_EQ(read("e"), QJsonValue(9));
    EXPECT_EQ(read("s"), QJsonValue(QString::fromUtf8("t\xc3\xa9xt")));
    EXPECT_EQ(readAt("ru32").toDouble(), 4000000000.0);
    EXPECT_EQ(readAt("rb"), QJsonValue(true));
    EXPECT_EQ(readAt("rs"), QJsonValue("x"));
}

// ---- Threads and logs --------------------------------------------------------------------------

TEST(Concurrency, ConversionsOnManyThreadsAgree)
{
    const QJsonObject input = json(kRoundTrips[14].json);
    const std::string expected = show(input);
    std::vector<std::thread> threads;
    std::atomic<int> mismatches { 0 };
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                const std::string bytes
                    = ProtoFactory::SerializeDataToString("ReportPhoneReq", input);
                if (show(ProtoFactory::parseDataToObj("ReportPhoneReq", bytes)) != expected)
                    ++mismatches;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(Secrets, PasswordValuesNeverReachTheTraces)
{
    OrvLogger::logger()->setLevel(OrvLogger::Debug);
    OrvLogger::logger()->installQtMessageHandler();
    const QJsonObject settings = json(
        R"({"seq":"9","values":{"SIPGroup1AuthenticationPassword":"hunter2-in-json",
            "AdminPassword":"pw2","Volume":"visible-7"}})");
    StderrCapture capture;
    const std::string bytes = ProtoFactory::SerializeDataToString("SetSettingsReq", settings);
    const QJsonObject back = ProtoFactory::parseDataToObj("SetSettingsReq", bytes);
    const std::string answer = ProtoFactory::SerializeDataToString("GetSettingRsp", settings);
    ProtoFactory::parseDataToObj("GetSettingRsp", answer);
    const QByteArray log = capture.text();

    EXPECT_EQ(back, settings); // the values themselves are untouched
    EXPECT_TRUE(log.contains("SerializeDataToString for msg:SetSettingsReq")) << log.toStdString();
    EXPECT_TRUE(log.contains("parseDataToObj")) << log.toStdString();
    EXPECT_TRUE(log.contains("***")) << log.toStdString();
    EXPECT_TRUE(log.contains("visible-7")) << log.toStdString();
    EXPECT_FALSE(log.contains("hunter2")) << log.toStdString();
    EXPECT_FALSE(log.contains("pw2")) << log.toStdString();
}

TEST(Secrets, ActionUrlPasswordsNeverReachTheTraces)
{
    OrvLogger::logger()->setLevel(OrvLogger::Debug);
    OrvLogger::logger()->installQtMessageHandler();
    const QJsonObject request
        = json(R"({"seq":"3","actionType":4,"url":"ftp://admin:s3cr3t-pw@10.0.0.9/up"})");
    StderrCapture capture;
    const std::string bytes = ProtoFactory::SerializeDataToString("ActionReq", request);
    const QJsonObject back = ProtoFactory::parseDataToObj("ActionReq", bytes);
    const QByteArray log = capture.text();

    EXPECT_EQ(back, request);
    EXPECT_TRUE(log.contains("admin:***@10.0.0.9")) << log.toStdString();
    EXPECT_TRUE(log.contains("parseDataToObj")) << log.toStdString();
    EXPECT_FALSE(log.contains("s3cr3t")) << log.toStdString();
}

} // namespace
