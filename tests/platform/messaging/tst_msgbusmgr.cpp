#include "platform/core/factory.h"
#include "platform/messaging/msgbusmgr.h"
#include "platform/messaging/msgfactory.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

struct RouteCase
{
    const char* name;
    const char* bus;
};

TEST(MsgBusMgr, MessagesWithoutBusNameAreRoutedByName)
{
    const RouteCase cases[] = { { "GetSettingsReq", "outter" }, { "ActionRsp", "outter" },
        { "Req", "outter" }, { "StartReportPhone", "inner" }, { "StartReportRegStatus", "inner" },
        { "Http_1_2_3", "inner" }, { "BsftCancel", "inner" }, { "", "inner" },
        { "GetSettingsreq", "inner" } };
    factory::getInstance<MsgBusMgr>()->init();
    MsgFactory* bus = factory::getInstance<MsgFactory>();
    for (const RouteCase& c : cases) {
        EXPECT_EQ(bus->sendMsg(MsgObj(0, c.name, {}, -1), ""), 0);
        MsgObj taken;
        EXPECT_EQ(bus->recieveMsg(taken, c.bus, 0), 1) << c.name;
        EXPECT_EQ(taken.name, c.name);
        const char* other = std::string(c.bus) == "inner" ? "outter" : "inner";
        EXPECT_EQ(bus->recieveMsg(taken, other, 0), 0) << c.name;
    }
}

TEST(MsgBusMgr, UnknownBusDropsAndReadsNothing)
{
    factory::getInstance<MsgBusMgr>()->init();
    MsgFactory* bus = factory::getInstance<MsgFactory>();
    EXPECT_EQ(bus->sendMsg(MsgObj(0, "x", {}, -1), "nowhere"), -1);
    MsgObj taken;
    EXPECT_EQ(bus->recieveMsg(taken, "nowhere", 10), 0);
}

// Four producers post concurrently; the one reader sees every message once, and each
// producer's messages in the order it posted them.
TEST(MsgBusMgr, KeepsOrderPerProducerUnderConcurrentPosting)
{
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 5000;
    factory::getInstance<MsgBusMgr>()->init();
    MsgFactory* bus = factory::getInstance<MsgFactory>();

    std::vector<int> next(kProducers, 0);
    int received = 0;
    bool ordered = true;
    std::thread reader([&] {
        while (received < kProducers * kPerProducer) {
            MsgObj msg;
            if (bus->recieveMsg(msg, "outter", -1) == 0)
                continue;
            const int producer = msg.args.value(0).toInt();
            const int index = msg.args.value(1).toInt();
            ordered = ordered && index == next[size_t(producer)];
            next[size_t(producer)] = index + 1;
            ++received;
        }
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([bus, p] {
            // The bus is bounded: a producer that outruns the reader posts again.
            for (int i = 0; i < kPerProducer; ++i) {
                while (bus->sendMsg(MsgObj(0, "GetSettingsReq", { p, i }, -1), "")
                    == MsgFactory::kBusFull)
                    std::this_thread::yield();
            }
        });
    }
    for (auto& t : producers)
        t.join();
    reader.join();
    EXPECT_TRUE(ordered);
    EXPECT_EQ(received, kProducers * kPerProducer);
    MsgObj left;
    EXPECT_EQ(bus->recieveMsg(left, "outter", 0), 0);
}

// Any local process can emit the events that become triggers: the inner bus takes so many and
// no more, says so once, and says again when it has room how many it dropped meanwhile.
TEST(MsgBusMgr, FullBusRefusesAndIsLoggedOnceAndAgainWhenItHasRoom)
{
    factory::getInstance<MsgBusMgr>()->init();
    MsgFactory* bus = factory::getInstance<MsgFactory>();
    const size_t bound = MsgBusMgr::kInnerBounds.messages;
    for (size_t i = 0; i < bound; ++i)
        ASSERT_EQ(bus->sendMsg(MsgObj(0, "StartReportRegStatus", { 1, 0, true }, -1), ""),
            MsgFactory::kQueued);
    testutil::StderrCapture log;
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(bus->sendMsg(MsgObj(0, "StartReportRegStatus", { 1, 0, true }, -1), ""),
            MsgFactory::kBusFull);
    EXPECT_EQ(factory::getInstance<MsgBusMgr>()->bus("inner")->size(), bound);
    EXPECT_EQ(log.text().count("bus \"inner\" is full"), 1) << log.text().constData();

    MsgObj taken;
    ASSERT_EQ(bus->recieveMsg(taken, "inner", 0), 1);
    EXPECT_EQ(bus->sendMsg(MsgObj(0, "StartReportRegStatus", { 1, 0, true }, -1), ""),
        MsgFactory::kQueued);
    EXPECT_TRUE(log.text().contains("bus \"inner\" takes messages again; 50 dropped"))
        << log.text().constData();
}

// The server's requests are bounded in bytes as well: a few large ones fill the bus long before
// the count does.
TEST(MsgBusMgr, OutterBusIsBoundedInBytes)
{
    factory::getInstance<MsgBusMgr>()->init();
    MsgFactory* bus = factory::getInstance<MsgFactory>();
    const QString payload(512 * 1024, 'a'); // 1 MiB as UTF-16
    int queued = 0;
    while (bus->sendMsg(MsgObj(0, "GetSettingsReq", { payload }, -1), "") == MsgFactory::kQueued)
        ++queued;
    EXPECT_LT(size_t(queued), MsgBusMgr::kOutterBounds.messages);
    EXPECT_EQ(size_t(queued), MsgBusMgr::kOutterBounds.bytes / (1024 * 1024) - 1);
    EXPECT_LE(
        factory::getInstance<MsgBusMgr>()->bus("outter")->bytes(), MsgBusMgr::kOutterBounds.bytes);
}

TEST(MsgBusMgr, TimedReadWaitsForALateMessage)
{
    factory::getInstance<MsgBusMgr>()->init();
    MsgFactory* bus = factory::getInstance<MsgFactory>();
    std::thread late([bus] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        bus->sendMsg(MsgObj(0, "StartReportPhone", { QString(), true }, -1), "");
    });
    MsgObj msg;
    EXPECT_EQ(bus->recieveMsg(msg, "inner", 5000), 1);
    late.join();
    EXPECT_EQ(msg.name, "StartReportPhone");
    EXPECT_EQ(msg.args.value(1).toBool(), true);
    EXPECT_EQ(msg.seq, -1);
}

// A reader waiting without limit on each bus wakes when the buses close, and reads nothing
// from then on, not even what is still queued.
TEST(MsgBusMgr, CloseWakesTheWaitingReadersAndEndsReading)
{
    factory::getInstance<MsgBusMgr>()->init();
    MsgFactory* bus = factory::getInstance<MsgFactory>();
    std::vector<int> results(2, -1);
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) {
        readers.emplace_back([bus, i, &results] {
            MsgObj msg;
            results[size_t(i)] = bus->recieveMsg(msg, i == 0 ? "inner" : "outter", -1);
        });
    }
    factory::getInstance<MsgBusMgr>()->close();
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(results, (std::vector<int> { 0, 0 }));

    EXPECT_EQ(bus->sendMsg(MsgObj(0, "StartReportPhone", {}, -1), ""), 0);
    MsgObj msg;
    EXPECT_EQ(bus->recieveMsg(msg, "inner", -1), 0);
    EXPECT_EQ(bus->recieveMsg(msg, "inner", 0), 0);
}

} // namespace
