/*
 * Tests MsgBus bounds on message count and total bytes. Each case runs a row of steps, where a
 * negative byte count pops instead of pushing. It checks the Push result of every push, then the
 * final count, and that neither count nor bytes exceed the bounds. Push reports Queued, then Full
 * on the first refusal, StillFull on later ones, and Resumed for the first push accepted after a
 * refusal. An optional counter reports how many pushes were refused.
 */
#include "platform/messaging/msgbus.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bus = MsgBus<std::string>;
using Push = Bus::Push;

// One push of a row: a message of `bytes`, or a pop when `bytes` is negative.
struct Step
{
    int bytes;
    Push expected;
};

struct BoundsCase
{
    const char* name;
    MsgBusBounds bounds;
    std::vector<Step> steps;
    size_t queuedAfter;
};
ORV_PRINTS_NAME(BoundsCase)

Step push(int bytes, Push expected)
{
    return { bytes, expected };
}

Step pop()
{
    // A pop has no expected result, and the test only checks that a message was there to take.
    return { -1, Push::Queued };
}

class Bounds : public ::testing::TestWithParam<BoundsCase>
{ };

TEST_P(Bounds, RefuseWhatGoesPastThemAndTakeAgainOnceThereIsRoom)
{
    const BoundsCase& c = GetParam();
    Bus bus(c.bounds);
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        SCOPED_TRACE(i);
        if (step.bytes < 0) {
            std::string taken;
            // With a timeout of 0, pop does not wait, so a case that pops an empty bus fails here.
            EXPECT_TRUE(bus.pop(taken, 0));
            continue;
        }
        // Each message's text is its step index. Only the byte size passed alongside it counts
        // against the bound.
        EXPECT_EQ(int(bus.push(std::to_string(i), size_t(step.bytes))), int(step.expected));
    }
    EXPECT_EQ(bus.size(), c.queuedAfter);
    EXPECT_LE(bus.size(), c.bounds.messages);
    EXPECT_LE(bus.bytes(), c.bounds.bytes);
}

// With default bounds, two pushes of 1 GiB each are queued, and the final checks require both to
// lie within those bounds.
INSTANTIATE_TEST_SUITE_P(MsgBus, Bounds,
    ::testing::Values(
        BoundsCase { "unbounded_takes_everything", {},
            { push(1 << 30, Push::Queued), push(1 << 30, Push::Queued), push(0, Push::Queued) },
            3 },
        BoundsCase { "count_refuses_the_one_too_many", { 2, 1000 },
            { push(1, Push::Queued), push(1, Push::Queued), push(1, Push::Full) }, 2 },
        BoundsCase { "bytes_refuse_what_does_not_fit", { 10, 100 },
            { push(60, Push::Queued), push(41, Push::Full), push(40, Push::Resumed) }, 2 },
        BoundsCase { "exactly_at_the_byte_bound_fits", { 10, 100 },
            { push(100, Push::Queued), push(1, Push::Full), push(0, Push::Resumed) }, 2 },
        BoundsCase { "zero_bytes_still_count", { 1, 100 },
            { push(0, Push::Queued), push(0, Push::Full) }, 1 },
        BoundsCase { "larger_than_the_bound_never_fits", { 10, 100 },
            { push(101, Push::Full), push(101, Push::StillFull), push(1, Push::Resumed) }, 1 },
        // Refusals are reported as Full once; then StillFull until one is taken in.
        BoundsCase { "full_once_then_still_full", { 1, 100 },
            { push(1, Push::Queued), push(1, Push::Full), push(1, Push::StillFull),
                push(1, Push::StillFull), pop(), push(1, Push::Resumed), push(1, Push::Full) },
            1 },
        BoundsCase { "taking_frees_the_bytes", { 10, 100 },
            { push(100, Push::Queued), push(50, Push::Full), pop(), push(50, Push::Resumed),
                push(50, Push::Queued), push(1, Push::Full) },
            2 }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MsgBus, RefusalsAreCountedUntilAMessageIsTakenIn)
{
    // The bus holds one message of at most 100 bytes, so every push after "a" is refused until a
    // pop.
    Bus bus({ 1, 100 });
    size_t refusals = 0;
    EXPECT_EQ(bus.push("a", 1, &refusals), Push::Queued);
    EXPECT_EQ(refusals, 0u);
    // Each refused push adds one to the counter. The Resumed push that follows the pop leaves it
    // at the five dropped.
    for (size_t n = 1; n <= 5; ++n) {
        bus.push("x", 1, &refusals);
        EXPECT_EQ(refusals, n);
    }
    std::string taken;
    ASSERT_TRUE(bus.pop(taken, 0));
    EXPECT_EQ(bus.push("b", 1, &refusals), Push::Resumed);
    EXPECT_EQ(refusals, 5u) << "the ones dropped while it was full";
    EXPECT_EQ(bus.bytes(), 1u);
}

} // namespace
