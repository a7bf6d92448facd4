#include "proto/wireencoder.h"

#include "platform/core/orvlogger.h"
#include "proto/protofactory.h"
#include "proto/protofactory_p.h"
#include "proto/prototype.h"
#include "proto/prototypes.h"
#include "testutil.h"

#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using testutil::json;

// ---- The wire writer and the reflection encoder -------------------------------------------------

struct EncodeCase
{
    const char* name;
    const char* type;
    const char* object;
    bool quick; // whether the wire writer answers at all
};

void PrintTo(const EncodeCase& c, std::ostream* os)
{
    *os << c.name;
}

const EncodeCase kEncodeCases[] = {
    { "settings_answer", "GetSettingRsp",
        R"({"seq":"42","values":{"SIPGroup1DeviceUri":"1001","SIPServer1Address":"sip1.example"}})",
        true },
    { "map_values_converted_to_text", "SetSettingsReq",
        R"({"seq":"1","values":{"a":2,"b":true,"c":2.5,"d":null,"e":"","f":{"x":1}}})", true },
    { "map_not_an_object_is_empty", "GetSettingRsp", R"({"seq":"1","values":"x"})", true },
    { "map_key_with_a_lone_surrogate", "GetSettingRsp", "{\"values\":{\"a\\ud800\":\"1\"}}",
        false },
    { "map_keyed_by_number", "GetAccountRegStatusRsp", R"({"seq":"1","regStatus":{"1":0,"2":3}})",
        false },
    { "defaults_left_out", "ActionRsp", R"({"seq":"","actionType":0,"result":0,"fileName":""})",
        true },
    { "lenient_numbers", "ActionRsp",
        R"({"seq":7,"actionType":"3","result":-2.5,"fileName":false})", true },
    { "number_beyond_32_bits_wraps", "SetSettingRsp", R"({"result":4294967297})", true },
    { "negative_enumeration", "ActionReq", R"({"actionType":-1,"portType":"x","level":true})",
        true },
    { "packed_enumerations", "ActionReq", R"({"seq":"s","sysType":[0,3,1.5,"2",-4]})", true },
    { "repeated_text", "GetSettingsReq", R"({"seq":"s","names":["a","",3,"\u00e9"]})", true },
    { "repeated_integers", "GetAccountRegStatusReq", R"({"accountIndex":[1,2,300000,-1]})", true },
    { "empty_list_is_reflections", "GetSettingsReq", R"({"seq":"s","names":[]})", false },
    { "list_not_a_list_is_reflections", "GetSettingsReq", R"({"names":"a"})", false },
    { "nested_messages", "ReportPhoneReq",
        R"({"seq":"1","mac":"00:1A","ipv4":{"ip":"10.0.0.5","mode":1},"ipv6":{},)"
        R"("rebootReason":{"reason":"power"},"capacities":"0,1",)"
        R"("reqStatus":[{"accountIndex":1,"regStatus":2,"userName":"u"},{},"x"]})",
        true },
    { "nested_message_not_an_object_is_set_empty", "ReportPhoneReq", R"({"ipv4":"10.0.0.5"})",
        true },
    { "keys_outside_the_schema_left_out", "SetSettingRsp", R"({"seq":"s","other":1,"Seq":"t"})",
        true },
    { "non_ascii_text", "ReportLastRebootReasonReq",
        R"({"reason":"\u00fcber \ud83d\ude00","rebootTime":"\u0000"})", true },
};

class EncodeTable : public ::testing::TestWithParam<EncodeCase>
{ };

std::unique_ptr<google::protobuf::Message> parsed(const ProtoType& type, const std::string& bytes)
{
    std::unique_ptr<google::protobuf::Message> message(type.prototype->New());
    EXPECT_TRUE(message->ParseFromString(bytes));
    return message;
}

TEST_P(EncodeTable, QuickRoadAnswersOnlyWhereItAgreesWithReflection)
{
    const EncodeCase& c = GetParam();
    const ProtoType* type = prototypes::find(c.type);
    ASSERT_NE(type, nullptr);
    const QJsonObject object = json(c.object);
    const std::string reference = protofactory_detail::serializeByReflection(*type, object);
    std::string fast;
    ASSERT_EQ(wireencoder::encode(*type, object, &fast), c.quick);
    if (c.quick) {
        // The same message; protobuf's order of map entries is its own, so a map of more than one
        // entry is compared by content, the rest byte for byte.
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(
            *parsed(*type, fast), *parsed(*type, reference)))
            << parsed(*type, fast)->DebugString() << "\n"
            << parsed(*type, reference)->DebugString();
        EXPECT_EQ(fast.size(), reference.size());
        const QJsonValue map = object.value("values");
        if (!map.isObject() || map.toObject().size() <= 1) {
            EXPECT_EQ(QByteArray::fromStdString(fast).toHex().toStdString(),
                QByteArray::fromStdString(reference).toHex().toStdString());
        }
    }
    // ProtoFactory gives the message either way.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(
        *parsed(*type, ProtoFactory::SerializeDataToString(c.type, object)),
        *parsed(*type, reference)));
}

INSTANTIATE_TEST_SUITE_P(Encoding, EncodeTable, ::testing::ValuesIn(kEncodeCases),
    [](const auto& info) { return std::string(info.param.name); });

// The settings answer, the busiest message, byte for byte: fields in number order, map entries
// in key order, each with its key and value.
TEST(WireEncoder, WritesTheSettingsAnswer)
{
    std::string bytes;
    ASSERT_TRUE(wireencoder::encode(*prototypes::find("GetSettingRsp"),
        json(R"({"values":{"b":"","a":"1"},"seq":"7"})"), &bytes));
    EXPECT_EQ(QByteArray::fromStdString(bytes).toHex().toStdString(),
        "0a0137" // seq = "7"
        "1206"
        "0a0161"
        "120131" // values entry a -> 1
        "1205"
        "0a0162"
        "1200"); // values entry b -> "" (an empty value is still written)
}

} // namespace
