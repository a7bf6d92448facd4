#include "connection/envelope.h"

#include <gtest/gtest.h>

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

} // namespace
