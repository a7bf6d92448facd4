#include "proto/wiredecoder.h"

#include "platform/core/orvlogger.h"
#include "proto/protofactory.h"
#include "proto/protofactory_p.h"
#include "proto/prototypes.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using testutil::json;
using testutil::show;

// ---- The wire reader and the reflection decoder -------------------------------------------------

struct WireCase
{
    const char* name;
    const char* type;
    std::string bytes;
    bool quick; // whether the wire reader answers at all
    const char* decoded; // what both give, or reflection alone
};

void PrintTo(const WireCase& c, std::ostream* os)
{
    *os << c.name;
}

std::string b(const char* bytes, size_t size)
{
    return std::string(bytes, size);
}

// A settings map of 17 entries, "a" to "p" with empty values and "k" twice: "first", then "last".
std::string largeMapWithRepeatedKey()
{
    std::string bytes;
    const auto entry = [&bytes](char key, const std::string& value) {
        bytes += '\x12';
        bytes += char(5 + value.size());
        bytes += "\x0a\x01";
        bytes += key;
        bytes += '\x12';
        bytes += char(value.size());
        bytes += value;
    };
    entry('k', "first");
    for (char key = 'a'; key <= 'p'; ++key)
        entry(key, key == 'k' ? "last" : "");
    return bytes;
}

const WireCase kWireCases[] = {
    { "unknown_fields_skipped", "SetSettingRsp",
        b("\x10\x05\x78\x01\x7a\x01x\x7d\x01\x02\x03\x04", 12), true, R"({"result":5})" },
    { "wrong_wire_type_is_unknown", "SetSettingRsp", b("\x12\x01x\x0a\x01s", 6), true,
        R"({"seq":"s"})" },
    { "defaults_on_the_wire_omitted", "SetSettingRsp", b("\x0a\x00\x10\x00", 4), true, R"({})" },
    { "varint_of_ten_bytes", "SetSettingRsp", b("\x10\xfe\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11),
        true, R"({"result":-2})" },
    { "int32_from_wide_varint", "SetSettingRsp", b("\x10\x81\x80\x80\x80\x10", 6), true,
        R"({"result":1})" },
    { "packed_and_plain_in_one_run", "GetAccountRegStatusReq",
        b("\x12\x02\x01\x02\x10\x03\x12\x00\x10\x7f", 10), true,
        R"({"accountIndex":[1,2,3,127]})" },
    { "empty_packed_run", "GetAccountRegStatusReq", b("\x12\x00\x0a\x01s", 5), true,
        R"({"seq":"s"})" },
    { "map_entry_without_key_or_value", "GetAccountRegStatusRsp",
        b("\x12\x02\x10\x02\x12\x02\x08\x05", 8), true, R"({"regStatus":{"0":2,"5":0}})" },
    // A repeated key is reflection's: in a large object Qt's parser would keep the first value.
    { "map_duplicate_key_last_wins", "SetSettingsReq",
        b("\x12\x06\x0a\x01k\x12\x01"
          "a\x12\x06\x0a\x01k\x12\x01"
          "b",
            16),
        false, R"({"values":{"k":"b"}})" },
    { "large_map_duplicate_key_last_wins", "SetSettingsReq", largeMapWithRepeatedKey(), false,
        R"({"values":{"a":"","b":"","c":"","d":"","e":"","f":"","g":"","h":"","i":"","j":"",)"
        R"("k":"last","l":"","m":"","n":"","o":"","p":""}})" },
    { "map_entry_with_unknown_field", "SetSettingsReq", b("\x12\x08\x0a\x01k\x18\x07\x12\x01v", 10),
        true, R"({"values":{"k":"v"}})" },
    { "text_needing_escapes", "SetSettingRsp", b("\x0a\x06\"\\\x01\x1f/\x7f", 8), true,
        R"({"seq":"\"\\\u0001\u001f/\u007f"})" },
    { "text_escapes_and_unicode", "SetSettingRsp",
        b("\x0a\x0c\"\\\x01\x1f\xc3\xa9\xf0\x9f\x98\x80\x7fz", 14), true,
        R"({"seq":"\"\\\u0001\u001f\u00e9\ud83d\ude00\u007fz"})" },
    { "negative_enum", "ActionReq", b("\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11), true,
        R"({"actionType":-1})" },
    { "empty_nested_message", "ReportPhoneReq", b("\x32\x00\x4a\x00", 4), true,
        R"({"ipv4":{},"reqStatus":[{}]})" },
    // Only reflection gives these right.
    { "singular_twice_last_wins", "SetSettingRsp", b("\x10\x01\x10\x02", 4), false,
        R"({"result":2})" },
    { "nested_message_twice_merges", "ReportPhoneReq",
        b("\x32\x03\x0a\x01"
          "a\x32\x03\x1a\x01m",
            10),
        false, R"({"ipv4":{"ip":"a","mask":"m"}})" },
    { "repeated_split_by_other_field", "GetSettingsReq",
        b("\x12\x01"
          "A\x0a\x01s\x12\x01"
          "B",
            9),
        false, R"({"names":["A","B"],"seq":"s"})" },
    // A failed parse gives the whole fields before the fault, and nothing of the faulty one.
    { "invalid_utf8_ends_the_decoding", "SetSettingRsp", b("\x10\x05\x0a\x01\xff\x10\x06", 7),
        false, R"({"result":5})" },
    { "text_cut_short", "SetSettingRsp",
        b("\x10\x05\x0a\x05"
          "ab",
            6),
        false, R"({"result":5})" },
    { "nested_text_running_into_the_next_field", "ReportPhoneReq",
        b("\x0a\x01s\x32\x03\x0a\x0a"
          "1\x12\x05"
          "abcde",
            15),
        false, R"({"seq":"s"})" },
    { "invalid_utf8_in_a_map_entry", "SetSettingsReq",
        b("\x0a\x01s\x12\x06\x0a\x01k\x12\x01\xfe\x12\x06\x0a\x01j\x12\x01v", 19), false,
        R"({"seq":"s"})" },
    { "unknown_group_is_skipped", "SetSettingRsp", b("\x10\x05\x1b\x08\x01\x1c\x0a\x01s", 9), false,
        R"({"result":5,"seq":"s"})" },
    { "unmatched_end_group", "SetSettingRsp", b("\x10\x05\x1c\x0a\x01s", 6), false,
        R"({"result":5})" },
    { "field_number_zero", "SetSettingRsp", b("\x10\x05\x00\x01", 4), false, R"({"result":5})" },
};

class WireTable : public ::testing::TestWithParam<WireCase>
{ };

TEST_P(WireTable, QuickRoadAnswersOnlyWhereItAgreesWithReflection)
{
    const WireCase& c = GetParam();
    const ProtoType* type = prototypes::find(c.type);
    ASSERT_NE(type, nullptr);
    const QJsonObject reference = protofactory_detail::parseByReflection(*type, c.bytes, false);
    EXPECT_EQ(show(reference), show(json(c.decoded)));
    QJsonObject fast;
    EXPECT_EQ(wiredecoder::decode(*type, c.bytes.data(), c.bytes.size(), &fast), c.quick);
    if (c.quick) {
        EXPECT_EQ(show(fast), show(reference));
    }
    // Without traces ProtoFactory takes the quick road where it can.
    OrvLogger::logger()->setLevel(OrvLogger::Info);
    EXPECT_EQ(show(ProtoFactory::parseDataToObj(c.type, c.bytes)), show(reference));
}

INSTANTIATE_TEST_SUITE_P(Decoding, WireTable, ::testing::ValuesIn(kWireCases),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
