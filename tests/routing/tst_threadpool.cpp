/*
 * These tests drive the thread pool through factory instances. A Recorder handler accepts every
 * message and logs its name and the thread that handled it. startPool brings up the bus manager,
 * then the handler manager, then the pool, and starts the pool's threads. The checks cover the
 * registered thread names, that a reader blocked on one bus does not delay another bus, that each
 * bus keeps its order on a single thread, and how late a named timer fires.
 */
#include "platform/core/factory.h"
#include "platform/messaging/messagehandler.h"
#include "platform/messaging/msgbusmgr.h"
#include "platform/messaging/msgfactory.h"
#include "platform/messaging/msghandermgr.h"
#include "platform/process/timermanager.h"
#include "routing/threadpool.h"

#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Records which thread handled which message; "Block" waits until released.
class Recorder : public MessageHandler
{
public:
    Recorder()
        : MessageHandler("recorder")
    { }
    bool canHandle(const MsgObj&) override { return true; }
    void invokeMethod(MsgObj&& msg) override
    {
        // This waits on the single promise until the test calls set_value. A promise can be set
        // only once, so each Recorder supports only one "Block" message.
        if (msg.name == "Block")
            release.get_future().wait();
        // Reader threads append here while the test thread polls snapshot, so every access to
        // handled takes this mutex.
        std::lock_guard<std::mutex> lock(mutex);
        handled.push_back({ msg.name, std::this_thread::get_id() });
    }

    // Returns a copy taken under the lock, so the test can index into it while readers keep
    // appending.
    std::vector<std::pair<std::string, std::thread::id>> snapshot()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return handled;
    }

    std::promise<void> release;
    std::mutex mutex;
    std::vector<std::pair<std::string, std::thread::id>> handled;
};

void post(const char* name)
{
    factory::getInstance<MsgFactory>()->sendMsg(MsgObj(0, name, {}, -1), "");
}

void startPool()
{
    factory::getInstance<MsgBusMgr>()->init();
    factory::getInstance<MsgHanderMgr>()->init();
    factory::getInstance<ThreadPool>()->init();
    factory::getInstance<ThreadPool>()->start("");
}

// The expected list is exact: one timer thread, one sender and a single worker, in that order.
TEST(ThreadPool, RegistersTheTimerThreadAndOneReaderPerBus)
{
    ThreadPool* pool = factory::getInstance<ThreadPool>();
    pool->init();
    QStringList names;
    for (const auto& entry : pool->threads())
        names << QString::fromStdString(entry.first);
    EXPECT_EQ(names, (QStringList { "socket_sender", "timer_thread", "worker_0" }));
    pool->start("worker_1"); // not registered: nothing starts
}

// "Block" stalls its reader before it records anything, so only the two messages of the other bus
// can appear first. After the release, the three held messages follow in order.
TEST(ThreadPool, EachBusIsServedInOrderByItsOwnThread)
{
    Recorder recorder;
    startPool();
    post("Block"); // inner
    post("Inner1");
    post("Inner2");
    post("First1Req"); // outter
    post("Second2Rsp");

    // The blocked inner reader does not hold up the outter bus.
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.snapshot().size() == 2; }, 5000));
    auto handled = recorder.snapshot();
    EXPECT_EQ(handled[0].first, "First1Req");
    EXPECT_EQ(handled[1].first, "Second2Rsp");
    // Both messages of the unblocked bus were handled by the same thread.
    EXPECT_EQ(handled[0].second, handled[1].second);

    recorder.release.set_value();
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.snapshot().size() == 5; }, 5000));
    handled = recorder.snapshot();
    EXPECT_EQ(handled[2].first, "Block");
    EXPECT_EQ(handled[3].first, "Inner1");
    EXPECT_EQ(handled[4].first, "Inner2");
    // The inner bus has one reader thread, and it is neither the other bus's thread nor the test
    // thread.
    EXPECT_EQ(handled[2].second, handled[4].second);
    EXPECT_NE(handled[2].second, handled[0].second);
    EXPECT_NE(handled[2].second, std::this_thread::get_id());
}

// The tick runs every 50 ms once the first second has passed; a timer fires at the first tick
// after its time.
TEST(ThreadPool, NamedTimerFiresAtTickResolution)
{
    TimerManager* timers = factory::getInstance<TimerManager>();
    std::mutex mutex;
    std::vector<std::pair<TimerId, Clock::time_point>> fired;
    // DirectConnection runs the lambda on the thread that emits timeout, so the timestamp is taken
    // at the emit. Because that thread is not the test thread, fired is guarded by the mutex.
    QObject::connect(
        timers, &TimerManager::timeout, timers,
        [&](const QString&, const TimerId& id) {
            std::lock_guard<std::mutex> lock(mutex);
            fired.push_back({ id, Clock::now() });
        },
        Qt::DirectConnection);
    const auto count = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return fired.size();
    };
    startPool();
    // The timer thread looks once when it starts; the second due timer needs a real tick.
    timers->startTimer("t", RECONNECT_TIMER, 0, 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return count() == 1; }, 3000));
    timers->startTimer("t", RECONNECT_TIMER, 0, 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return count() == 2; }, 3000)) << "ticks are running";

    // armed is taken before startTimer, so the measured delay covers the whole wait. With 50 ms
    // ticks, a 200 ms timer should land at or after 200 ms and before 300 ms.
    const auto armed = Clock::now();
    timers->startTimer("t", HEARTBEAT_TIMER, 200, 200);
    ASSERT_TRUE(QTest::qWaitFor([&] { return count() == 3; }, 3000));
    std::lock_guard<std::mutex> lock(mutex);
    const auto late
        = std::chrono::duration_cast<std::chrono::milliseconds>(fired[2].second - armed);
    EXPECT_EQ(fired[2].first, HEARTBEAT_TIMER);
    EXPECT_GE(late.count(), 200);
    EXPECT_LT(late.count(), 300);
}

} // namespace
