/*
 * Checks TimerManager, which keeps timers keyed by a name and a TimerId and emits timeout(name,
 * id) only from inside detectTimer() once a timer's deadline has passed. Nothing here polls on its
 * own, so each test calls detectTimer() itself, either once, in a timed loop through tickUntil, or
 * from a separate thread. The tests cover firing no earlier than armed and only once, re-arming
 * that replaces a deadline, stopping by id or by name, and starts and stops racing with detection.
 */
#include "platform/process/timermanager.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

// Ticks detectTimer() every 5 ms on the test thread until `done` or the deadline.
bool tickUntil(TimerManager& timers, const std::function<bool()>& done, int limitMs = 2000)
{
    // qWaitFor returns true as soon as done() holds and false once limitMs runs out, so an
    // always-false predicate turns this into "tick for a fixed time".
    return QTest::qWaitFor(
        [&] {
            timers.detectTimer();
            return done();
        },
        limitMs);
}

TEST(TimerManager, FiresOnceNoEarlierThanArmed)
{
    TimerManager timers;
    QSignalSpy spy(&timers, &TimerManager::timeout);
    const auto armed = Clock::now();
    // Both values are 120 ms, so the timer cannot be due on the tick just below.
    timers.startTimer("vad_client", RECONNECT_TIMER, 120, 120);
    timers.detectTimer();
    EXPECT_EQ(spy.count(), 0);

    ASSERT_TRUE(tickUntil(timers, [&] { return spy.count() > 0; }));
    ASSERT_EQ(spy.count(), 1);
    // The start time is taken before startTimer, so it never comes later than the real arming
    // time.
    EXPECT_GE(Clock::now() - armed, std::chrono::milliseconds(120));
    EXPECT_EQ(spy.first().at(0).toString(), QString("vad_client"));
    EXPECT_EQ(spy.first().at(1).value<TimerId>(), RECONNECT_TIMER);

    // Expired timers are disarmed: later ticks fire nothing more.
    EXPECT_FALSE(tickUntil(
        timers, [] { return false; }, 100));
    EXPECT_EQ(spy.count(), 1);
    // The fired timer no longer counts as armed, not just silent.
    EXPECT_FALSE(timers.isActive("vad_client", RECONNECT_TIMER));
}

TEST(TimerManager, StartRearmsAndStopDisarms)
{
    TimerManager timers;
    QSignalSpy spy(&timers, &TimerManager::timeout);
    timers.startTimer("vad_client", HEARTBEAT_TIMER, 50, 50);
    // Arming the same name and id again replaces the 50 ms deadline rather than adding a second
    // timer.
    timers.startTimer("vad_client", HEARTBEAT_TIMER, 10000, 10000); // re-armed much later
    // A 0 ms timer is due on the first tick, which ends the wait below.
    timers.startTimer("vad_client", RECONNECT_TIMER, 0, 0);
    // Same id under another name is a separate timer; it must survive stopAllTimer("vad_client")
    // below.
    timers.startTimer("other", RECONNECT_TIMER, 10000, 10000);
    ASSERT_TRUE(tickUntil(timers, [&] { return spy.count() > 0; }));
    // 150 ms more ticking passes the dropped 50 ms deadline, so a second signal would mean the
    // replaced timer still fired.
    EXPECT_FALSE(tickUntil(
        timers, [] { return false; }, 150));
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.first().at(1).value<TimerId>(), RECONNECT_TIMER);

    timers.stopTimer("vad_client", HEARTBEAT_TIMER);
    EXPECT_FALSE(timers.isActive("vad_client", HEARTBEAT_TIMER));
    timers.startTimer("vad_client", HEARTBEAT_TIMER, 10000, 10000);
    timers.stopAllTimer("vad_client");
    EXPECT_FALSE(timers.isActive("vad_client", HEARTBEAT_TIMER));
    EXPECT_TRUE(timers.isActive("other", RECONNECT_TIMER));
}

// A look finds nothing due before the earliest deadline; a timer armed earlier than that, after
// the look, is still found at the next one, and a stopped timer's deadline fires nothing.
TEST(TimerManager, TimerArmedAfterALookFiresAtTheNext)
{
    TimerManager timers;
    QSignalSpy spy(&timers, &TimerManager::timeout);
    // The first look sees only a deadline 10 s away.
    timers.startTimer("late", HEARTBEAT_TIMER, 10000, 10000);
    timers.detectTimer();
    // Armed after that look with a far earlier deadline; the next detectTimer() must still find
    // it.
    timers.startTimer("due", RECONNECT_TIMER, 0, 0);
    timers.detectTimer();
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.first().at(0).toString(), QString("due"));

    // Stopped before its 30 ms pass, so the 100 ms of ticks below must fire nothing.
    timers.startTimer("stopped", RECONNECT_TIMER, 30, 30);
    timers.stopTimer("stopped", RECONNECT_TIMER);
    EXPECT_FALSE(tickUntil(
        timers, [] { return false; }, 100));
    EXPECT_EQ(spy.count(), 1);
    timers.startTimer("again", RECONNECT_TIMER, 0, 0);
    timers.detectTimer();
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(spy.last().at(0).toString(), QString("again"));
    // 10 s have not passed, so the first timer is still armed after two fires of others.
    EXPECT_TRUE(timers.isActive("late", HEARTBEAT_TIMER));
}

// Timers are started and stopped from other threads while the timer thread detects them.
TEST(TimerManager, StartAndStopFromOtherThreadsWhileDetecting)
{
    TimerManager timers;
    std::atomic<int> fired { 0 };
    // Direct connection runs the slot on the detector thread, hence the atomic counter.
    QObject::connect(
        &timers, &TimerManager::timeout, &timers, [&](const QString&, const TimerId&) { ++fired; },
        Qt::DirectConnection);
    std::atomic<bool> stop { false };
    std::thread detector([&] {
        while (!stop)
            timers.detectTimer();
    });
    std::thread producer([&] {
        for (int i = 0; i < 2000; ++i) {
            // Seven names times two ids give 14 timers, all 0 ms so each is due on the detector's
            // next pass; every third start is followed by stopping all timers of that name.
            timers.startTimer("m" + std::to_string(i % 7), TimerId(i % 2), 0, 0);
            if (i % 3 == 0)
                timers.stopAllTimer("m" + std::to_string(i % 7));
        }
    });
    producer.join();
    // Holds once none of the 14 timers is armed, each having fired or been stopped.
    const auto allFired = [&] {
        for (int m = 0; m < 7; ++m) {
            for (TimerId id : { HEARTBEAT_TIMER, RECONNECT_TIMER }) {
                if (timers.isActive("m" + std::to_string(m), id))
                    return false;
            }
        }
        return true;
    };
    EXPECT_TRUE(QTest::qWaitFor(allFired));
    // Set only after the producer has finished and everything has drained, so the detector loop
    // exits.
    stop = true;
    detector.join();
    // The exact count depends on thread interleaving, so only some firing is required.
    EXPECT_GT(fired.load(), 0);
}

} // namespace
