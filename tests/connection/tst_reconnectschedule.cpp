/*
 * Table tests for the static helpers of ReconnectSchedule. calculated() gives a raw delay from the
 * settings, the attempt count and an offset, and bounded() turns it into whole seconds within the
 * limits. mayRetry() compares a limit with the attempt counter, and randomOffset() draws the
 * jitter. Each delay row runs calculated() and then bounded(), in that order.
 */
#include "connection/reconnectschedule.h"

#include "testutil.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>

namespace {

struct DelayCase
{
    const char* name;
    ReconnectSchedule::Settings settings;
    uint32_t attempts;
    int offset;
    int seconds;
};
ORV_PRINTS_NAME(DelayCase)

ReconnectSchedule::Settings settings(int interval, int mode, int max)
{
    ReconnectSchedule::Settings s;
    s.interval = interval;
    s.mode = mode;
    s.max = max;
    return s;
}

// Uses default-constructed Settings, which the rows below show to be a 60 s exponential interval
// capped at 3600 s.
DelayCase exponential(const char* name, uint32_t attempts, int offset, int seconds)
{
    return { name, ReconnectSchedule::Settings(), attempts, offset, seconds };
}

class Delay : public ::testing::TestWithParam<DelayCase>
{ };

TEST_P(Delay, FollowsModeIntervalOffsetAndMaximum)
{
    const DelayCase& c = GetParam();
    const double calculated = ReconnectSchedule::calculated(c.settings, c.attempts, c.offset);
    EXPECT_EQ(ReconnectSchedule::bounded(c.settings, calculated), c.seconds);
}

// Worked rows: attempt 2 with offset 7 gives 60·4+7 = 247, and attempt 5 with offset 10 gives
// 60·32+10 = 1930. Attempt 6 gives 3840, which is cut to 3600. Modes 1 and 2 both keep the
// interval fixed, as in 30+4 = 34 after nine attempts. Doublings stop at 2^16. 2e9·8 goes past
// INT_MAX as a double and is clamped rather than wrapped. A non-positive interval acts as 1 (1·8 =
// 8, 1+2 = 3), and a maximum below one second still gives 1.
INSTANTIATE_TEST_SUITE_P(Table, Delay,
    ::testing::Values(
        // The fallbacks: 60, 120, 240, ... plus the offset, and 3600 from the seventh attempt on.
        exponential("first", 0, 0, 60), exponential("second", 1, 0, 120),
        exponential("third_with_offset", 2, 7, 247), exponential("sixth", 5, 10, 1930),
        exponential("seventh_bounded", 6, 0, 3600), exponential("far_bounded", 1000, 3, 3600),
        DelayCase { "fixed", settings(30, 1, 3600), 5, 0, 30 },
        DelayCase { "fixed_with_offset", settings(30, 2, 3600), 9, 4, 34 },
        DelayCase { "max_after_first", settings(60, 0, 100), 1, 0, 100 },
        DelayCase { "max_below_interval", settings(5, 1, 1), 0, 0, 1 },
        DelayCase { "doublings_capped_at_16", settings(1, 0, INT_MAX), 40, 0, 65536 },
        DelayCase {
            "large_interval_no_overflow", settings(2000000000, 0, INT_MAX), 0, 0, 2000000000 },
        DelayCase { "large_doubling_bounded", settings(2000000000, 0, INT_MAX), 3, 0, INT_MAX },
        // Never a delay below one second: no reconnection on every tick of the timer service.
        DelayCase { "interval_zero_fixed", settings(0, 1, 3600), 4, 0, 1 },
        DelayCase { "interval_zero_exponential", settings(0, 0, 3600), 3, 0, 8 },
        DelayCase { "interval_negative", settings(-30, 1, 3600), 0, 2, 3 },
        DelayCase { "max_zero", settings(60, 0, 0), 0, 0, 1 },
        DelayCase { "max_negative", settings(60, 1, -5), 0, 0, 1 }),
    [](const auto& info) { return std::string(info.param.name); });

struct RetryCase
{
    const char* name;
    int limit;
    uint32_t attempts;
    bool retries;
};
ORV_PRINTS_NAME(RetryCase)

class Retry : public ::testing::TestWithParam<RetryCase>
{ };

TEST_P(Retry, FollowsTheLimit)
{
    EXPECT_EQ(
        ReconnectSchedule::mayRetry(GetParam().limit, GetParam().attempts), GetParam().retries);
}

// A limit of -1 read as uint32_t is 4294967295, so even 4000000000 attempts stay below it. A
// positive limit stops retrying once the attempts reach it.
INSTANTIATE_TEST_SUITE_P(Table, Retry,
    ::testing::Values(RetryCase { "unlimited_first", -1, 0, true },
        RetryCase { "unlimited_late", -1, 4000000000u, true }, RetryCase { "none", 0, 0, false },
        RetryCase { "three_after_two", 3, 2, true }, RetryCase { "three_after_three", 3, 3, false },
        RetryCase { "three_after_more", 3, 7, false },
        // Compared unsigned, as the attempt counter is: other negative limits never stop.
        RetryCase { "minus_two", -2, 100, true }),
    [](const auto& info) { return std::string(info.param.name); });

// All 500 draws from range 5 must lie in 0..5 inclusive, and at least two distinct values must
// appear.
TEST(ReconnectSchedule, OffsetStaysWithinItsRange)
{
    EXPECT_EQ(ReconnectSchedule::randomOffset(0), 0);
    EXPECT_EQ(ReconnectSchedule::randomOffset(-4), 0) << "a negative range adds nothing";
    std::set<int> seen;
    for (int i = 0; i < 500; ++i) {
        const int offset = ReconnectSchedule::randomOffset(5);
        EXPECT_GE(offset, 0);
        EXPECT_LE(offset, 5);
        seen.insert(offset);
    }
    EXPECT_GT(seen.size(), 1u) << "drawn, not fixed";
}

} // namespace
