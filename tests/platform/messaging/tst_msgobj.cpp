/*
 * Tests MsgObj::bytes, the size that a byte-bounded bus counts for a message. It also checks that
 * a message's connection defaults to 0 and is kept by a copy. Each case bounds the count from both
 * sides. Text counts two bytes per character as UTF-16, and a QByteArray counts one per byte.
 * Maps, lists and nesting count what they hold plus some overhead.
 */
#include "platform/messaging/msgobj.h"
#include "testutil.h"

#include <QStringList>
#include <QVariantMap>

#include <gtest/gtest.h>

namespace {

struct BytesCase
{
    const char* name;
    QList<QVariant> args;
    // atLeast and atMost bracket the count, because the test does not fix the overhead per value.
    size_t atLeast;
    size_t atMost;
};
ORV_PRINTS_NAME(BytesCase)

const size_t kMiB = 1024 * 1024;

// Wraps leaf in depth single-key maps, so depth 20 puts the string 20 levels down.
QVariant nested(int depth, const QVariant& leaf)
{
    QVariant value = leaf;
    for (int i = 0; i < depth; ++i)
        value = QVariantMap { { "k", value } };
    return value;
}

class Bytes : public ::testing::TestWithParam<BytesCase>
{ };

// A bus bound in bytes holds only if what a message holds is counted, whatever shape the server
// gave its payload.
TEST_P(Bytes, CountWhatTheArgumentsHold)
{
    const BytesCase& c = GetParam();
    const size_t bytes = MsgObj(0, "GetSettingsReq", c.args, -1).bytes();
    EXPECT_GE(bytes, c.atLeast);
    EXPECT_LE(bytes, c.atMost);
}

// For example, string_list holds two 1000-character strings, which are 4000 bytes as UTF-16, plus
// up to 400 bytes of overhead.
INSTANTIATE_TEST_SUITE_P(MsgObj, Bytes,
    ::testing::Values(BytesCase { "no_arguments", {}, 14, 256 },
        BytesCase { "text_as_utf16", { QString(int(kMiB), 'a') }, 2 * kMiB, 2 * kMiB + 256 },
        BytesCase { "bytes", { QByteArray(int(kMiB), 'a') }, kMiB, kMiB + 256 },
        BytesCase {
            "string_list", { QStringList { QString(1000, 'a'), QString(1000, 'b') } }, 4000, 4400 },
        BytesCase { "object_payload",
            { QVariantMap { { "a", QString(int(kMiB), 'x') }, { "b", 1 } } }, 2 * kMiB,
            2 * kMiB + 512 },
        BytesCase { "array_payload", { QVariantList { QString(int(kMiB), 'x'), true } }, 2 * kMiB,
            2 * kMiB + 512 },
        BytesCase {
            "nested_payload", { nested(20, QString(int(kMiB), 'x')) }, 2 * kMiB, 2 * kMiB + 4096 },
        // Deeper than any JSON payload goes: counted up to the depth bound, not walked further.
        BytesCase {
            "too_deep_is_not_walked", { nested(200, QString(int(kMiB), 'x')) }, 64, 64 * 1024 },
        BytesCase { "small_values", { 1, true, 2.5 }, 40, 512 }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MsgObj, CarriesNoConnectionUnlessGivenOne)
{
    MsgObj msg(0, "StartReportPhone", { QString(), false }, -1);
    // A new message carries 0, and the copy checks that an assigned connection goes with it.
    EXPECT_EQ(msg.connection, 0u);
    msg.connection = 7;
    const MsgObj copy = msg;
    EXPECT_EQ(copy.connection, 7u);
}

} // namespace
