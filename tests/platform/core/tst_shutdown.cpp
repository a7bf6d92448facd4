/*
 * Tests the process-wide Shutdown announcement. While nothing is requested, sleepFor returns true
 * after its full time. Once request has been called, sleepFor returns false at once, and
 * descriptor gives a file descriptor that becomes readable and stays readable. These tests do not
 * reset the state, so the first test expects that no request has been made yet in this process.
 */
#include "platform/core/shutdown.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <poll.h>

namespace {

using namespace std::chrono_literals;

// Polls one descriptor for input, and a timeout of 0 checks without waiting. It is true only if
// poll reports exactly one ready descriptor with POLLIN set.
bool readable(int fd, int timeoutMs)
{
    pollfd waiter = { fd, POLLIN, 0 };
    return ::poll(&waiter, 1, timeoutMs) == 1 && (waiter.revents & POLLIN);
}

TEST(Shutdown, SleepRunsItsTimeWhileNothingIsAnnounced)
{
    EXPECT_FALSE(Shutdown::requested());
    EXPECT_TRUE(Shutdown::sleepFor(10ms));
    EXPECT_FALSE(readable(Shutdown::descriptor(), 0));
}

// A sleeper of a minute is woken by the announcement; the test would time out otherwise.
TEST(Shutdown, AnnouncementWakesASleeperAtOnce)
{
    bool slept = true;
    std::thread sleeper([&slept] { slept = Shutdown::sleepFor(60s); });
    Shutdown::request();
    sleeper.join();
    EXPECT_FALSE(slept);
    EXPECT_TRUE(Shutdown::requested());
    EXPECT_FALSE(Shutdown::sleepFor(60s)) << "a sleep after the end returns at once";
}

struct DescriptorCase
{
    const char* name;
    bool madeBeforeTheAnnouncement;
};
ORV_PRINTS_NAME(DescriptorCase)

class ShutdownDescriptor : public ::testing::TestWithParam<DescriptorCase>
{ };

TEST_P(ShutdownDescriptor, BecomesReadableAndStaysSo)
{
    // -1 means no descriptor was taken before the announcement, so the made_after case skips the
    // checks on before.
    const int before = GetParam().madeBeforeTheAnnouncement ? Shutdown::descriptor() : -1;
    if (before >= 0) {
        EXPECT_FALSE(readable(before, 0));
    }
    Shutdown::request();
    // Requesting twice checks that a repeat does no harm and leaves the descriptor readable.
    Shutdown::request();
    const int fd = Shutdown::descriptor();
    ASSERT_GE(fd, 0);
    if (before >= 0) {
        EXPECT_EQ(fd, before);
    }
    EXPECT_TRUE(readable(fd, 60000));
    EXPECT_TRUE(readable(fd, 0)) << "a second poll sees it too";
}

INSTANTIATE_TEST_SUITE_P(Order, ShutdownDescriptor,
    ::testing::Values(
        DescriptorCase { "made_before", true }, DescriptorCase { "made_after", false }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
