#include "platform/core/stopwatchdog.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// What ends the test processes below: the watchdog's own exit is code 0.
constexpr int kLived = 7;

// A stop that the process does not carry out (the main thread held by a bus that does not
// answer): the watchdog ends the process, with the code of a stop.
TEST(StopWatchdogDeathTest, StopThatDoesNotEndTheProcessEndsItAfterTheBound)
{
    EXPECT_EXIT(
        {
            StopWatchdog watchdog(200);
            watchdog.arm();
            for (;;)
                ::sleep(1);
        },
        ::testing::ExitedWithCode(0), "the stop did not end the process within 200 ms");
}

// A second stop signal does not put the end off.
TEST(StopWatchdogDeathTest, SecondStopKeepsTheFirstBound)
{
    EXPECT_EXIT(
        {
            StopWatchdog watchdog(300);
            watchdog.arm();
            ::usleep(200 * 1000);
            watchdog.arm();
            ::usleep(200 * 1000);
            ::_exit(kLived);
        },
        ::testing::ExitedWithCode(0), "within 300 ms");
}

// The process that ends on its own, armed or not, is not ended again: the watchdog goes with
// it, many times over, so that a race between the two shows (and under ThreadSanitizer).
TEST(StopWatchdogDeathTest, ProcessThatEndsInTimeIsLeftAlone)
{
    EXPECT_EXIT(
        {
            for (int i = 0; i < 200; ++i) {
                StopWatchdog watchdog(100);
                if (i % 2)
                    watchdog.arm();
            }
            ::usleep(300 * 1000);
            ::_exit(kLived);
        },
        ::testing::ExitedWithCode(kLived), "");
}

} // namespace
