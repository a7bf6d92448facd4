// The diagnostic streams as the connection hands them to the task service: the request handler's
// start and stop signals, the arguments of each start, and the tagged binary frames that reach
// the server.

#include "connection/edmclient.h"
#include "edmtestsupport.h"
#include "platform/core/factory.h"
#include "platform/core/orvlogger.h"
#include "platform/process/taskmanager.h"
#include "routing/wsreqhandler.h"
#include "testutil.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using namespace edmtest;

// The three diagnostic streams; each has its own start signal, stop signal and frame tag in the
// helpers below.
enum class Stream { Ping, Traceroute, Capture };

// One row of the stream table: the settings written before the start, the stream to start, text
// the start line must contain, and the largest payload a single frame may carry.
struct CacheCase
{
    const char* name;
    // Key/value pairs handed to set() before the start; an empty map leaves both cache keys unset,
    // so the defaults apply.
    QMap<QString, QString> settings;
    Stream stream;
    const char* started; // the task service's start line, up to the command
    int chunkKiB; // the bound of one frame's output
};
ORV_PRINTS_NAME(CacheCase)

class Streams : public Client, public ::testing::WithParamInterface<CacheCase>
{
protected:
    // The order matters: the server must listen before make() takes its base URL, and the wait for
    // a server-side client ensures that binary frames are recorded from the first one.
    void SetUp() override
    {
        Client::SetUp();
        // The tests find the task service's start and stop lines in the captured log, so logging
        // is set to Debug before anything starts.
        OrvLogger::logger()->setLevel(OrvLogger::Debug);
        ASSERT_TRUE(server.listen());
        client = make(server.base());
        client->connectToServer(server.base());
        ASSERT_TRUE(waitConnected(*client));
        // The output connection is made when the socket connects.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !server.clients.isEmpty(); }, 5000));
    }

    // A program that notes its pid and writes far more than one frame, then ends.
    QString standIn(const QString& name)
    {
        // $0 is the script's own path, so the pid lands in "<script>.pid". The exec replaces the
        // shell with sleep under the same pid, so that pid stays alive after the 600000 zero bytes
        // and can only disappear through a stop.
        return testutil::writeScript(
            bin.filePath(name), "echo $$ > \"$0.pid\"\nhead -c 600000 /dev/zero\nexec sleep 30\n");
    }

    // Emits the start signal of the handler the factory returns, as a server request would; the
    // command is passed through as the argument.
    void start(Stream stream, const QString& cmd)
    {
        WSReqHandler* requests = factory::getInstance<WSReqHandler>();
        switch (stream) {
        case Stream::Ping:
            emit requests->startPing(cmd);
            break;
        case Stream::Traceroute:
            emit requests->startTraceroute(cmd);
            break;
        case Stream::Capture:
            emit requests->startCapture(cmd);
            break;
        }
    }

    // Emits the stop signal for the stream on the same factory instance that start() uses.
    void stop(Stream stream)
    {
        WSReqHandler* requests = factory::getInstance<WSReqHandler>();
        switch (stream) {
        case Stream::Ping:
            emit requests->stopPing();
            break;
        case Stream::Traceroute:
            emit requests->stopTraceroute();
            break;
        case Stream::Capture:
            emit requests->stopCapture();
            break;
        }
    }

    // Every frame of a stream must begin with these eight characters; any stream that is not Ping
    // or Traceroute gets the Capture tag.
    static const char* tag(Stream stream)
    {
        return stream == Stream::Ping      ? "02000000"
            : stream == Stream::Traceroute ? "03000000"
                                           : "01000000";
    }

    // Counts payload only by dropping the eight tag bytes from every frame; for example, frames of
    // 8+4096 and 8+100 bytes give 4196.
    qint64 received() const
    {
        qint64 bytes = 0;
        for (const QByteArray& frame : server.binaries)
            bytes += frame.size() - 8;
        return bytes;
    }

    QTemporaryDir bin;
    TestServer server;
    std::shared_ptr<EdmClient> client;
};

// Writes the case's settings, starts the script, waits for every byte, then checks the start line,
// each frame's tag and size bound, and that the stop ends the still-sleeping process.
TEST_P(Streams, StartPassesTypeCacheAndTagAndTheOutputArrivesTagged)
{
    const CacheCase& c = GetParam();
    set(c.settings);
    const QString program = standIn("diag");
    // The capture begins before the start so that the start line is in it.
    testutil::StderrCapture log;
    start(c.stream, program + " 127.0.0.1");

    // An exact match: the script writes 600000 bytes and received() leaves out the tags, so a lost
    // or duplicated chunk fails here.
    ASSERT_TRUE(QTest::qWaitFor([&] { return received() == 600000; }, 10000))
        << received() << "\n"
        << log.text().constData();
    EXPECT_TRUE(log.text().contains(c.started)) << log.text().constData();
    for (const QByteArray& frame : server.binaries) {
        ASSERT_TRUE(frame.startsWith(tag(c.stream)));
        // With chunkKiB 4, for example, a frame may be at most 8 + 4096 = 4104 bytes.
        EXPECT_LE(frame.size(), 8 + c.chunkKiB * 1024);
    }

    const qint64 pid = testutil::readPid(program + ".pid");
    ASSERT_GT(pid, 0);
    // The script is still sleeping at this point, so if the process goes away afterwards, that is
    // the stop's doing.
    EXPECT_FALSE(testutil::processGone(pid));
    stop(c.stream);
    EXPECT_TRUE(QTest::qWaitFor([&] { return testutil::processGone(pid); }, 3000));
}

// Worked values: a task cache of 16 gives 16 KiB for ping. A capture cache of 2 gives 2×1024 =
// 2048 KiB for traceroute, and an unset one gives 1048576. 3000000×1024 = 3072000000 exceeds an
// int's 2147483647. 2000000000×1024 is logged as 4294967295, which is 2^32−1. A negative cache is
// logged as 0. Each stream reads only its own cache key.
const CacheCase kCacheCases[] = {
    { "ping_cache_absent", {}, Stream::Ping, "task ping started, pid ", 8 },
    { "ping_task_cache", { { "PrivacyEdmTaskCache", "16" } }, Stream::Ping,
        ", tag 02000000, cache 16 KiB: ", 16 },
    { "ping_ignores_capture_cache", { { "PrivacyEdmPackageCaptureCache", "2" } }, Stream::Ping,
        ", tag 02000000, cache 8 KiB: ", 8 },
    { "traceroute_capture_cache_absent", {}, Stream::Traceroute,
        ", tag 03000000, cache 1048576 KiB: ", 256 },
    { "traceroute_capture_cache_times_1024", { { "PrivacyEdmPackageCaptureCache", "2" } },
        Stream::Traceroute, ", tag 03000000, cache 2048 KiB: ", 256 },
    { "traceroute_ignores_task_cache", { { "PrivacyEdmTaskCache", "4" } }, Stream::Traceroute,
        ", tag 03000000, cache 1048576 KiB: ", 256 },
    // Times 1024 does not fit an int; worked out wide, then bounded by the task service.
    { "traceroute_cache_beyond_an_int", { { "PrivacyEdmPackageCaptureCache", "3000000" } },
        Stream::Traceroute, ", tag 03000000, cache 3072000000 KiB: ", 256 },
    { "traceroute_cache_beyond_the_type", { { "PrivacyEdmPackageCaptureCache", "2000000000" } },
        Stream::Traceroute, ", tag 03000000, cache 4294967295 KiB: ", 256 },
    { "traceroute_cache_negative", { { "PrivacyEdmPackageCaptureCache", "-5" } },
        Stream::Traceroute, ", tag 03000000, cache 0 KiB: ", 4 },
    { "capture_task_cache",
        { { "PrivacyEdmTaskCache", "4" }, { "PrivacyEdmPackageCaptureCache", "2" } },
        Stream::Capture, ", tag 01000000, cache 4 KiB: ", 4 },
    { "capture_cache_below_the_bound", { { "PrivacyEdmTaskCache", "1" } }, Stream::Capture,
        ", tag 01000000, cache 1 KiB: ", 4 },
};
// Each instance is named after its case, so a failure names the row.
INSTANTIATE_TEST_SUITE_P(Table, Streams, ::testing::ValuesIn(kCacheCases),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Streams, CaptureIsKeptOffTheConnectionsOwnTraffic)
{
    const QString program = standIn("capture");
    testutil::StderrCapture log;
    start(Stream::Capture, program + " -w - not port 22");
    ASSERT_TRUE(QTest::qWaitFor([&] { return received() == 600000; }, 10000))
        << log.text().constData();
    EXPECT_TRUE(log.text().contains(
        QStringLiteral(": %1 -w - not port 22 and not dst port %2 and not dst host 127.0.0.1")
            .arg(program)
            .arg(server.server.serverPort())
            .toUtf8()))
        << log.text().constData();
    stop(Stream::Capture);
}

// Stops with nothing running must log no "stopped" line and must not get in the way of a later
// start.
TEST_F(Streams, StopsWithoutAStartChangeNothing)
{
    testutil::StderrCapture log;
    for (const Stream stream : { Stream::Ping, Stream::Traceroute, Stream::Capture })
        stop(stream);
    // The syslog stop is included, although no syslog was started.
    emit factory::getInstance<WSReqHandler>()->stopSyslog();

    // The streams start as usual afterwards. The start is handed over after the stops, so
    // whatever they did is logged before it.
    const QString program = standIn("diag");
    start(Stream::Ping, program + " 127.0.0.1");
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.text().contains("task ping started"); }, 10000))
        << log.text().constData();
    const QByteArray text = log.text();
    // Only text before the start line is searched, because the stop at the end of the test may log
    // its own line.
    EXPECT_FALSE(text.left(text.indexOf("task ping started")).contains("stopped"))
        << text.constData();
    EXPECT_TRUE(QTest::qWaitFor([&] { return received() == 600000; }, 10000))
        << log.text().constData();
    stop(Stream::Ping);
}

// Closing the connection from the server side must end the ping and capture processes while the
// syslog task keeps running.
TEST_F(Streams, ClosedConnectionStopsTheStreamsButNotTheSyslog)
{
    const QString ping = standIn("ping");
    const QString capture = standIn("capture");
    testutil::StderrCapture log;
    start(Stream::Ping, ping + " 127.0.0.1");
    start(Stream::Capture, capture);
    emit factory::getInstance<WSReqHandler>()->startSyslog("udp://127.0.0.1:9");
    // A pid file exists only once a script has run, so both streams are known to be up before
    // their pids are read.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return QFileInfo::exists(ping + ".pid") && QFileInfo::exists(capture + ".pid"); },
        5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.text().contains("task syslog started"); }, 5000));
    const qint64 pingPid = testutil::readPid(ping + ".pid");
    const qint64 capturePid = testutil::readPid(capture + ".pid");

    // The server closes its side; the client sees this as a closed connection.
    server.last()->close();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return testutil::processGone(pingPid) && testutil::processGone(capturePid); }, 5000))
        << log.text().constData();
    // The task manager still reports the syslog task as running after the streams have ended.
    EXPECT_TRUE(factory::getInstance<TaskManager>()->isRunning(REALTIME_SYSLOG_TASK));
    EXPECT_FALSE(log.text().contains("task syslog stopped"));
}

} // namespace
