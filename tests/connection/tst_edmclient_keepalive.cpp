/*
 * Tests how the client reconnects, keeps the connection alive and streams task output. They cover
 * retry limits, the delays between attempts, the delay formula, restarts after giving up, ping and
 * close on lost pongs, and tagged binary frames. Each test usually calls set() first, then builds
 * a peer that records what reaches it, makes a client with make() and calls connectToServer. It
 * then polls with QTest::qWaitFor on the peer's counters, the captured stderr or the TimerManager,
 * WSReqHandler and TaskManager singletons from the factory. Some tests call set() again after
 * connecting, to check how a running client reacts to setting changes.
 */
#include "edmtestsupport.h"
#include "platform/process/taskmanager.h"
#include "routing/wsreqhandler.h"

#include <QNetworkInterface>
#include <QSignalSpy>

#include <thread>

namespace {

using namespace edmtest;

// Accepts TCP connections and drops them before the WebSocket handshake: every attempt fails,
// and the arrival times show the reconnection schedule from the server side.
class RefusingPeer : public QObject
{
public:
    // Listens on a port the system picks on the IPv4 loopback. The clock starts here, so each
    // arrival is the number of ms since the peer was built.
    RefusingPeer()
    {
        server.listen(QHostAddress::LocalHost, 0);
        clock.start();
        connect(&server, &QTcpServer::newConnection, this, [this] {
            // One newConnection signal can stand for several queued sockets, so the loop drains
            // them all. Aborting at once means the client's handshake never completes.
            while (QTcpSocket* peer = server.nextPendingConnection()) {
                arrivals << clock.elapsed();
                peer->abort();
                peer->deleteLater();
            }
        });
    }
    QString base() const
    {
        return QStringLiteral("ws://127.0.0.1:%1/websocket").arg(server.serverPort());
    }
    // Gaps between successive attempts, in ms.
    QList<qint64> gaps() const
    {
        // n arrivals give n-1 gaps, and fewer than two give an empty list. For example, arrivals
        // {0, 1010, 3020} give {1010, 2010}.
        QList<qint64> result;
        for (int i = 1; i < arrivals.size(); ++i)
            result << arrivals[i] - arrivals[i - 1];
        return result;
    }

    QTcpServer server;
    QElapsedTimer clock;
    // Tests read this field directly. It only grows, one entry per accepted socket.
    QList<qint64> arrivals;
};

using Reconnect = Client;

// One row of the retry-limit table. retryTimes is the raw setting string, and attempts is what the
// peer should see.
struct LimitCase
{
    const char* name;
    const char* retryTimes;
    int attempts; // including the first; -1: keeps going
};
ORV_PRINTS_NAME(LimitCase)

class RetryLimit : public Client, public ::testing::WithParamInterface<LimitCase>
{ };

// Mode 1 keeps the delays short and fixed, so the case with three retries (four attempts) finishes
// well within the timeout.
TEST_P(RetryLimit, StopsAfterTheConfiguredAttempts)
{
    const LimitCase& c = GetParam();
    set({ { "EdmServerRetryTimes", c.retryTimes }, { "DeviceEdmServerRetryMode", "1" } });
    RefusingPeer peer;
    auto client = make(peer.base());
    testutil::StderrCapture log;
    client->connectToServer(QString());
    // Unlimited retries have no end to wait for. Five arrivals within 8 s only shows that the
    // client keeps trying.
    if (c.attempts < 0) {
        EXPECT_TRUE(QTest::qWaitFor([&] { return peer.arrivals.size() >= 5; }, 8000));
        return;
    }
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return log.text().contains("do not retry again"); }, 2000 * (c.attempts + 1)));
    EXPECT_EQ(peer.arrivals.size(), c.attempts);
    // Once the client gives up, no reconnect timer may stay armed under "vad_client". The
    // following 1.5 s wait checks that no stray attempt arrives either.
    EXPECT_FALSE(factory::getInstance<TimerManager>()->isActive("vad_client", RECONNECT_TIMER));
    EXPECT_FALSE(QTest::qWaitFor([&] { return peer.arrivals.size() > c.attempts; }, 1500));
}

// The name generator makes test names such as
// Table/RetryLimit.StopsAfterTheConfiguredAttempts/three.
INSTANTIATE_TEST_SUITE_P(Table, RetryLimit,
    ::testing::Values(LimitCase { "unlimited", "-1", -1 }, LimitCase { "none", "0", 1 },
        LimitCase { "three", "3", 4 }),
    [](const auto& info) { return std::string(info.param.name); });

struct ScheduleCase
{
    const char* name;
    QMap<QString, QString> settings;
    // For k gaps the test needs k + 1 arrivals.
    QList<int> seconds; // expected gaps between attempts
};
ORV_PRINTS_NAME(ScheduleCase)

class Schedule : public Client, public ::testing::WithParamInterface<ScheduleCase>
{ };

// With range 0 the delays are exact; the tick of the timer service adds a little.
TEST_P(Schedule, DelaysBetweenAttempts)
{
    const ScheduleCase& c = GetParam();
    set(c.settings);
    RefusingPeer peer;
    auto client = make(peer.base());
    client->connectToServer(QString());
    // 15 s covers the longest row: exponential, 1 + 2 + 4 = 7 s plus the timer ticks.
    ASSERT_TRUE(QTest::qWaitFor([&] { return peer.arrivals.size() > c.seconds.size(); }, 15000));
    const QList<qint64> gaps = peer.gaps();
    for (int i = 0; i < c.seconds.size(); ++i) {
        // The accepted window is [1000*s - 20, 1000*s + 600) ms. For s = 2 that is 1980 to 2599
        // ms.
        EXPECT_GE(gaps[i], 1000 * c.seconds[i] - 20) << "gap " << i;
        EXPECT_LT(gaps[i], 1000 * c.seconds[i] + 600) << "gap " << i;
    }
}

// Mode 0 doubles the delay from 1 s, capped by the maximum. Mode 1 uses the fixed interval, but a
// maximum below it wins (5 becomes 1), and an interval of 0 becomes 1 s.
INSTANTIATE_TEST_SUITE_P(Table, Schedule,
    ::testing::Values(
        ScheduleCase { "exponential", { { "DeviceEdmServerRetryMode", "0" } }, { 1, 2, 4 } },
        ScheduleCase { "bounded",
            { { "DeviceEdmServerRetryMode", "0" }, { "DeviceEdmServerRetryIntervalMax", "2" } },
            { 1, 2, 2 } },
        ScheduleCase { "fixed",
            { { "DeviceEdmServerRetryMode", "1" }, { "EdmServerRetryInterval", "2" } }, { 2, 2 } },
        ScheduleCase { "max_below_interval",
            { { "DeviceEdmServerRetryMode", "1" }, { "EdmServerRetryInterval", "5" },
                { "DeviceEdmServerRetryIntervalMax", "1" } },
            { 1, 1 } },
        // Not an attempt on every tick of the timer service.
        ScheduleCase { "interval_zero_waits_a_second",
            { { "DeviceEdmServerRetryMode", "1" }, { "EdmServerRetryInterval", "0" } }, { 1, 1 } }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Reconnect, DelayFormula)
{
    // Nothing listens on port 9 here. Only getNextTimeOut is called, so no connection is needed.
    EdmClient client("ws://127.0.0.1:9/websocket", PROXY_WS);
    set({ { "DeviceEdmServerRetryMode", "0" }, { "EdmServerRetryInterval", "60" },
        { "DeviceEdmServerRetryIntervalMax", "100" } });
    // With no attempts counted yet, mode 0 returns the interval itself, 60, which is under the
    // maximum of 100.
    EXPECT_EQ(client.getNextTimeOut(RECONNECT_TIMER), 60);
    set({ { "EdmServerRetryInterval", "2000000000" },
        { "DeviceEdmServerRetryIntervalMax", "2147483647" } });
    // The delay sits close to INT_MAX and must come back exact, so the intermediate arithmetic
    // must not wrap.
    EXPECT_EQ(client.getNextTimeOut(RECONNECT_TIMER), 2000000000) << "no overflow on the way";
    set({ { "DeviceEdmServerRetryMode", "1" }, { "EdmServerRetryInterval", "30" },
        { "DeviceEdmServerRetryIntervalOffsetRange", "5" } });
    // With a range of 5, the random offset keeps each of the 50 draws within [30, 35], both ends
    // included.
    for (int i = 0; i < 50; ++i) {
        const int delay = client.getNextTimeOut(RECONNECT_TIMER);
        EXPECT_GE(delay, 30);
        EXPECT_LE(delay, 35);
    }
    set({ { "DeviceEdmServerRetryIntervalOffsetRange", "-4" } });
    EXPECT_EQ(client.getNextTimeOut(RECONNECT_TIMER), 30) << "a negative range adds nothing";
    set({ { "EdmServerKeepAliveInterval", "abc" } });
    // A keepalive interval that is not a number yields 0 for the heartbeat timer.
    EXPECT_EQ(client.getNextTimeOut(HEARTBEAT_TIMER), 0);
    // An id that is neither the reconnect nor the heartbeat timer gives 60, even though the
    // interval is now 30.
    EXPECT_EQ(client.getNextTimeOut(TimerId(7)), 60);
}

// With one retry the client stops after 2 arrivals. Raising the limit afterwards must start the
// attempts again, so the peer's count climbs to 4.
TEST_F(Reconnect, GivenUpRestartsWhenTheRetrySettingsChange)
{
    set({ { "EdmServerRetryTimes", "1" }, { "DeviceEdmServerRetryMode", "1" } });
    RefusingPeer peer;
    auto client = make(peer.base());
    testutil::StderrCapture log;
    client->connectToServer(QString());
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.text().contains("do not retry again"); }, 5000));
    ASSERT_EQ(peer.arrivals.size(), 2);
    set({ { "EdmServerRetryTimes", "2" } });
    ASSERT_TRUE(QTest::qWaitFor([&] { return peer.arrivals.size() == 4; }, 6000));
}

// Changing the mode on a live connection must not arm a reconnect. The attempt count stays at 0.
TEST_F(Reconnect, ChangingTheModeWhileConnectedOnlyResetsTheCount)
{
    TestServer server;
    ASSERT_TRUE(server.listen());
    auto client = make(server.base());
    client->connectToServer(QString());
    ASSERT_TRUE(waitConnected(*client));
    set({ { "DeviceEdmServerRetryMode", "1" } });
    EXPECT_FALSE(factory::getInstance<TimerManager>()->isActive("vad_client", RECONNECT_TIMER));
    EXPECT_EQ(client->reconnectTimes(), 0u);
}

using Keepalive = Client;

struct LostPongCase
{
    const char* name;
    const char* limit;
    int pings;
};
ORV_PRINTS_NAME(LostPongCase)

class LostPongs : public Client, public ::testing::WithParamInterface<LostPongCase>
{ };

// Retry times 0 stops the client from reconnecting after the close, so closes settles at 1. The
// number of pings before the close equals the limit, and a limit of 0 acts as 1.
TEST_P(LostPongs, SilentServerIsClosedAfterTheLimit)
{
    set({ { "EdmServerKeepAliveInterval", "1" },
        { "EdmServerKeepAliveLostMaxTimes", GetParam().limit }, { "EdmServerRetryTimes", "0" } });
    SilentPeer peer;
    auto client = make(peer.base());
    client->connectToServer(QString());
    ASSERT_TRUE(waitConnected(*client));
    ASSERT_TRUE(QTest::qWaitFor([&] { return peer.closes == 1; }, 10000));
    EXPECT_EQ(peer.pings, GetParam().pings);
}

INSTANTIATE_TEST_SUITE_P(Table, LostPongs,
    ::testing::Values(LostPongCase { "two", "2", 2 }, LostPongCase { "zero_acts_as_one", "0", 1 }),
    [](const auto& info) { return std::string(info.param.name); });

// A server that stops reading while answers are queued for it: the close for lost pongs can
// never get through, and no disconnection comes by itself. The next attempt is armed at the
// close all the same, and the stuck socket is let go, so a new connection follows within the
// keepalive limit and the retry delay.
TEST_F(Keepalive, ServerThatStopsReadingIsLeftAndANewConnectionFollows)
{
    set({ { "EdmServerKeepAliveInterval", "1" }, { "EdmServerKeepAliveLostMaxTimes", "1" },
        { "DeviceEdmServerRetryMode", "1" } });
    RawPeer peer;
    auto client = make(peer.base());
    client->connectToServer(QString());
    ASSERT_TRUE(waitConnected(*client));
    peer.stopReading();
    testutil::StderrCapture log;
    // 48 messages of 1 MiB each are queued, so some data stays unwritten once the peer stops
    // reading.
    const QString answer(1 << 20, 'a');
    for (int i = 0; i < 48; ++i) // more than the kernel's buffers of both ends hold
        client->sendMessage("rsp", "GetSettingRsp", answer);
    // This confirms the socket is really stuck before the test waits for the keepalive close.
    ASSERT_GT(client->webSocket()->bytesToWrite(), 0);
    // The search text must match the client's log line verbatim.
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.text().contains("do not recieve pong"); }, 5000));
    EXPECT_TRUE(factory::getInstance<TimerManager>()->isActive("vad_client", RECONNECT_TIMER))
        << "armed at the close, not at a disconnection that does not come";
    // Keepalive 1 s and one lost pong, then the retry delay of 1 s (and the timer's tick).
    ASSERT_TRUE(QTest::qWaitFor([&] { return peer.arrivals.size() == 2; }, 5000));
    ASSERT_TRUE(waitConnected(*client));
    // Either the client logged giving up on the stuck close, or the old socket is connected again.
    // Both count as letting go.
    EXPECT_TRUE(log.text().contains("the server took no close within")
        || client->webSocket()->state() == QAbstractSocket::ConnectedState);
}

// TestServer answers pings. Over 3.5 s with a 1 s interval there should be at least two pongs and
// no close code.
TEST_F(Keepalive, AnsweringServerIsNeverClosed)
{
    set({ { "EdmServerKeepAliveInterval", "1" }, { "EdmServerKeepAliveLostMaxTimes", "1" } });
    TestServer server;
    ASSERT_TRUE(server.listen());
    auto client = make(server.base());
    client->connectToServer(QString());
    ASSERT_TRUE(waitConnected(*client));
    QSignalSpy pongs(client->webSocket(), &QWebSocket::pong);
    EXPECT_FALSE(QTest::qWaitFor([&] { return !server.closeCodes.isEmpty(); }, 3500));
    EXPECT_GE(pongs.count(), 2);
    EXPECT_EQ(client->webSocket()->state(), QAbstractSocket::ConnectedState);
}

// An interval of 0 turns keepalive off, so a silent peer sees neither a ping nor a close.
TEST_F(Keepalive, IntervalZeroSendsNoPings)
{
    set({ { "EdmServerKeepAliveInterval", "0" }, { "EdmServerKeepAliveLostMaxTimes", "1" } });
    SilentPeer peer;
    auto client = make(peer.base());
    client->connectToServer(QString());
    ASSERT_TRUE(waitConnected(*client));
    EXPECT_FALSE(QTest::qWaitFor([&] { return peer.pings > 0 || peer.closes > 0; }, 1500));
    EXPECT_EQ(client->webSocket()->state(), QAbstractSocket::ConnectedState);
}

using Streams = Client;

// The stream output of the task service reaches the server as binary frames with their tags.
TEST_F(Streams, TaskOutputTravelsAsTaggedBinaryFrames)
{
    TestServer server;
    ASSERT_TRUE(server.listen());
    auto client = make(server.base());
    client->connectToServer(QString());
    ASSERT_TRUE(waitConnected(*client));
    WSReqHandler* handler = factory::getInstance<WSReqHandler>();
    // /bin/echo prints its arguments, so each frame's text is the final command line the task
    // service built.
    emit handler->startPing("/bin/echo pong-line");
    emit handler->startCapture("/bin/echo filter");
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.binaries.size() >= 2; }, 5000));
    QByteArray capture, ping;
    for (const QByteArray& frame : server.binaries)
        (frame.startsWith("01000000") ? capture : ping) += frame;
    EXPECT_EQ(ping, "02000000pong-line\n");
    // The capture filter gets an exclusion for the client's own server port and host. Then " -i
    // name" is added for each interface that is up, running and not loopback, in allInterfaces
    // order.
    QString expected
        = QStringLiteral("01000000filter and not dst port %1 and not dst host 127.0.0.1")
              .arg(server.server.serverPort());
    for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
        const auto f = iface.flags();
        if (!f.testFlag(QNetworkInterface::IsLoopBack) && f.testFlag(QNetworkInterface::IsUp)
            && f.testFlag(QNetworkInterface::IsRunning))
            expected += " -i " + iface.name();
    }
    EXPECT_EQ(capture, (expected + "\n").toUtf8());
    // The loopback interface lo must never be added.
    EXPECT_FALSE(capture.contains(" -i lo"));
}

TEST_F(Streams, StopFromAWorkerThreadEndsTheTask)
{
    TestServer server;
    ASSERT_TRUE(server.listen());
    auto client = make(server.base());
    client->connectToServer(QString());
    ASSERT_TRUE(waitConnected(*client));
    // A 30 s sleep keeps the task running until it is stopped.
    emit factory::getInstance<WSReqHandler>()->startPing("/bin/sleep 30");
    TaskManager* tasks = factory::getInstance<TaskManager>();
    ASSERT_TRUE(QTest::qWaitFor([&] { return tasks->isRunning(PING_TASK); }, 5000));
    // The stop signal is emitted from another thread and the thread is joined at once. The task
    // must still end, so the stop has to reach the task manager across threads.
    std::thread([] { emit factory::getInstance<WSReqHandler>()->stopPing(); }).join();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !tasks->isRunning(PING_TASK); }, 5000));
}

TEST_F(Streams, ConnectionLossStopsTheStreams)
{
    TestServer server;
    ASSERT_TRUE(server.listen());
    auto client = make(server.base());
    client->connectToServer(QString());
    ASSERT_TRUE(waitConnected(*client));
    emit factory::getInstance<WSReqHandler>()->startTraceroute("/bin/sleep 30");
    TaskManager* tasks = factory::getInstance<TaskManager>();
    ASSERT_TRUE(QTest::qWaitFor([&] { return tasks->isRunning(TRACEROUTE_TASK); }, 5000));
    // Closing the server's side of the connection must also end the running traceroute task.
    server.last()->close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !tasks->isRunning(TRACEROUTE_TASK); }, 5000));
}

} // namespace
