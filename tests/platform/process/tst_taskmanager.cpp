/*
 * Tests TaskManager, the process-wide service that runs one child per task type and streams its
 * output as frames, each a tag followed by a chunk of output, and that runs a syslog task
 * forwarding the log file over UDP. The Tasks fixture connects sendPackageData to a collector that
 * records every frame and, while credit is on, reports it written at once through onBytesWritten;
 * flow-control tests switch that off. Child scripts record their pids in the temp directory, so
 * tests can check after stop, replacement, stopAll, connection loss or process exit that the whole
 * process group is gone.
 */
#include "platform/core/factory.h"
#include "platform/process/childprocess.h"
#include "platform/process/taskmanager.h"
#include "testutil.h"
#include "udplistener.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <thread>

#include <csignal>

namespace {

using testutil::processGone;
using testutil::readPid;
using testutil::writeScript;

// Only their use as distinct frame prefixes matters here; each is 8 bytes, which the size checks
// below count per frame.
const QByteArray kCaptureTag = "01000000";
const QByteArray kPingTag = "02000000";
const QByteArray kTracerouteTag = "03000000";
// When set, this binary is the helper child of TaskManagerAtExit and only leaves tasks running.
const char* const kExitHelperDir = "ORV_TEST_TASKMANAGER_EXIT_DIR";

// A shell script that records its own pid and that of a background process in its group, says
// "ready" and then runs until it is killed, printing "tick" now and then.
QByteArray longRunningScript(const QDir& dir, const QByteArray& prelude = {})
{
    // Both pid files are written before "ready", so seeing "ready" in the output means both can be
    // read. The background sleep shares the shell's group, so only a group kill ends it; the
    // prelude runs first, for example to set traps.
    return prelude + "\nsleep 1000 &\necho $! > '" + dir.filePath("bg").toUtf8() + "'\necho $$ > '"
        + dir.filePath("leader").toUtf8() + "'\necho ready\n"
        + "while :; do sleep 0.05; echo tick; done\n";
}

using Lines = QList<QByteArray>;

// The service as the agent has it: the process-wide instance, its output collected the way the
// connection takes it. With `credit` on, every frame is reported written at once, as a socket
// that keeps up does.
class Tasks : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The same instance serves every test, so each test starts from whatever the previous one
        // left.
        tasks = factory::getInstance<TaskManager>();
        // receiver is the context object, so the connection goes away with it when the fixture is
        // destroyed and never calls into a dead fixture.
        QObject::connect(
            tasks, &TaskManager::sendPackageData, &receiver, [this](const QByteArray& frame) {
                frames << frame;
                // Credit for the whole frame, tag included, as a socket that has written it would
                // report.
                if (credit)
                    tasks->onBytesWritten(frame.size());
            });
    }

    QString script(const QString& name, const QByteArray& body)
    {
        return writeScript(dir.filePath(name), body);
    }
    // The output carried by the frames of one tag, in order.
    QByteArray payload(const QByteArray& tag) const
    {
        QByteArray joined;
        for (const QByteArray& frame : frames) {
            if (frame.startsWith(tag))
                joined += frame.mid(tag.size());
        }
        return joined;
    }
    // Counts the tags too, as unsent bytes are counted on whole frames.
    qint64 emittedBytes() const
    {
        qint64 total = 0;
        for (const QByteArray& frame : frames)
            total += frame.size();
        return total;
    }
    bool waitForPayload(const QByteArray& tag, const QByteArray& text, int ms = 5000)
    {
        return QTest::qWaitFor([&] { return payload(tag).contains(text); }, ms);
    }
    bool waitUntilEnded(TaskType type, int ms = 5000)
    {
        return QTest::qWaitFor([&] { return !tasks->isRunning(type); }, ms);
    }

    QTemporaryDir dir;
    TaskManager* tasks = nullptr;
    QObject receiver;
    QList<QByteArray> frames;
    // Off makes frames pile up as unsent until onBytesWritten is called by hand.
    bool credit = true;
};

TEST_F(Tasks, OutputArrivesFramedWithItsTagLineByLine)
{
    const QString go = dir.filePath("go");
    // Prints one line, then waits for the "go" file before printing the second.
    const QString path = script("lines.sh",
        "echo 'line 1'\nwhile [ ! -e '" + go.toUtf8()
            + "' ]; do sleep 0.05; done\necho 'line 2'\n");
    tasks->start(PING_TASK, "/bin/sh " + path, 8, kPingTag);

    // The first line comes while the child still runs: it is not held back for a chunk to fill.
    ASSERT_TRUE(waitForPayload(kPingTag, "line 1\n"));
    EXPECT_TRUE(tasks->isRunning(PING_TASK));
    // One frame per line: the second line is not yet written, and the first was not held back.
    EXPECT_EQ(frames, (Lines { kPingTag + "line 1\n" }));

    ASSERT_TRUE(testutil::writeFile(go, ""));
    ASSERT_TRUE(waitForPayload(kPingTag, "line 2\n"));
    EXPECT_EQ(frames, (Lines { kPingTag + "line 1\n", kPingTag + "line 2\n" }));
    EXPECT_TRUE(waitUntilEnded(PING_TASK));
}

struct ErrorOutputCase
{
    const char* name;
    TaskType type;
    QByteArray tag;
    QByteArray expected;
};

void PrintTo(const ErrorOutputCase& c, std::ostream* os)
{
    *os << c.name;
}

class TaskErrorOutput : public Tasks, public ::testing::WithParamInterface<ErrorOutputCase>
{ };

TEST_P(TaskErrorOutput, IsStreamedOnlyForTextTools)
{
    const ErrorOutputCase& c = GetParam();
    // One line on stdout and one on stderr.
    const QString path = script("both.sh", "echo out\necho 'unknown host' >&2\n");
    tasks->start(c.type, "/bin/sh " + path, 8, c.tag);
    ASSERT_TRUE(waitUntilEnded(c.type));
    EXPECT_EQ(payload(c.tag), c.expected);
    // Every frame carries exactly one tag: for ping, "out\n" (4) plus "unknown host\n" (13) plus
    // two 8-byte tags make 33 bytes.
    EXPECT_EQ(payload(c.tag).size() + c.tag.size() * frames.size(), emittedBytes());
}

const ErrorOutputCase kErrorOutputCases[] = {
    { "ping", PING_TASK, kPingTag, "out\nunknown host\n" },
    { "traceroute", TRACEROUTE_TASK, kTracerouteTag, "out\nunknown host\n" },
    { "capture", PACKAGE_CAPTURE_TASK, kCaptureTag, "out\n" },
};
INSTANTIATE_TEST_SUITE_P(Types, TaskErrorOutput, ::testing::ValuesIn(kErrorOutputCases),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Tasks, StopEndsTheTaskAndItsProcesses)
{
    // Stopping a type that is not running must change nothing.
    tasks->stop(TRACEROUTE_TASK); // nothing runs: nothing happens
    tasks->start(TRACEROUTE_TASK, "/bin/sh " + script("long.sh", longRunningScript(dir.path())), 8,
        kTracerouteTag);
    ASSERT_TRUE(waitForPayload(kTracerouteTag, "tick"));
    const qint64 leader = readPid(dir.filePath("leader"));
    const qint64 background = readPid(dir.filePath("bg"));
    ASSERT_GT(leader, 0);
    ASSERT_GT(background, 0);

    tasks->stop(TRACEROUTE_TASK);
    // Not running as soon as stop() returns, without waiting for the processes.
    EXPECT_FALSE(tasks->isRunning(TRACEROUTE_TASK));
    const int seen = frames.size();
    // Both pids gone means the whole group was killed, not only the shell.
    EXPECT_TRUE(QTest::qWaitFor([&] { return processGone(leader) && processGone(background); }));
    // No frame after the stop, though the processes die a little later.
    EXPECT_EQ(frames.size(), seen) << "output after stop";
}

TEST_F(Tasks, StartReplacesTheRunningTaskOfTheSameTypeOnly)
{
    QDir pingDir(dir.filePath("ping"));
    QDir traceDir(dir.filePath("trace"));
    ASSERT_TRUE(pingDir.mkpath(".") && traceDir.mkpath("."));
    tasks->start(
        PING_TASK, "/bin/sh " + script("ping.sh", longRunningScript(pingDir)), 8, kPingTag);
    tasks->start(TRACEROUTE_TASK, "/bin/sh " + script("trace.sh", longRunningScript(traceDir)), 8,
        kTracerouteTag);
    ASSERT_TRUE(waitForPayload(kPingTag, "ready"));
    ASSERT_TRUE(waitForPayload(kTracerouteTag, "ready"));
    const qint64 firstPing = readPid(pingDir.filePath("leader"));
    const qint64 traceroute = readPid(traceDir.filePath("leader"));

    // A second start of the same type replaces the first ping.
    tasks->start(PING_TASK, "/bin/echo second ping", 8, kPingTag);
    ASSERT_TRUE(waitForPayload(kPingTag, "second ping\n"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return processGone(firstPing); }));
    EXPECT_TRUE(tasks->isRunning(TRACEROUTE_TASK));
    // The traceroute of its own type keeps running until stopped here.
    EXPECT_FALSE(processGone(traceroute));
    tasks->stop(TRACEROUTE_TASK);
}

class NoShell : public Tasks, public ::testing::WithParamInterface<const char*>
{ };

// The target text comes from the server; whatever it holds, it stays an argument of the program.
TEST_P(NoShell, TargetTextStaysOneArgumentText)
{
    const QString marker = dir.filePath("X");
    // arg() puts the marker path into the server-like text, which tries a shell trick to create
    // it.
    const QString target = QString(GetParam()).arg(marker);
    tasks->start(PING_TASK, "/bin/echo " + target, 8, kPingTag);
    ASSERT_TRUE(waitUntilEnded(PING_TASK));
    // echo prints the text unchanged, and the missing marker shows no shell ran it.
    EXPECT_EQ(payload(kPingTag), target.toUtf8() + "\n");
    EXPECT_FALSE(QFile::exists(marker));
}

INSTANTIATE_TEST_SUITE_P(Targets, NoShell,
    ::testing::Values("127.0.0.1;touch %1", "127.0.0.1 && touch %1", "127.0.0.1 | touch %1",
        "$(touch %1)", "`touch %1`", "127.0.0.1 > %1"));

TEST_F(Tasks, QuotesGroupArgumentsAsInAProcessCommandLine)
{
    // Quoted blanks are kept, unquoted runs of blanks collapse, and three quotes give one literal
    // quote.
    tasks->start(PING_TASK, "/bin/echo \"a  b\" c   d \"\"\"q\"\"\"", 8, kPingTag);
    ASSERT_TRUE(waitUntilEnded(PING_TASK));
    EXPECT_EQ(payload(kPingTag), QByteArray("a  b c d \"q\"\n"));
}

struct BadCommand
{
    const char* name;
    const char* command; // %1: the temp dir
    const char* log;
};

void PrintTo(const BadCommand& c, std::ostream* os)
{
    *os << c.name;
}

class TaskBadCommand : public Tasks, public ::testing::WithParamInterface<BadCommand>
{ };

TEST_P(TaskBadCommand, IsLoggedAndTheServiceGoesOn)
{
    const BadCommand& c = GetParam();
    // Written by writeFile, which the test expects to leave without execute permission, hence
    // "Permission denied".
    testutil::writeFile(dir.filePath("plain.txt"), "not a program\n");
    {
        // Capture ends with this scope, so only the failing start's log is searched.
        testutil::StderrCapture log;
        tasks->start(PING_TASK, QString(c.command).arg(dir.path()), 8, kPingTag);
        EXPECT_TRUE(log.text().contains(QString(c.log).arg(dir.path()).toUtf8()))
            << log.text().constData();
    }
    EXPECT_FALSE(tasks->isRunning(PING_TASK));
    // A later start must work, showing the failure left the service usable.
    tasks->start(PING_TASK, "/bin/echo still here", 8, kPingTag);
    EXPECT_TRUE(waitForPayload(kPingTag, "still here\n"));
}

const BadCommand kBadCommands[] = {
    { "missing_program", "/nonexistent/ping -c 1 127.0.0.1",
        "<error> task ping: cannot run \"/nonexistent/ping\": No such file or directory" },
    { "not_executable", "%1/plain.txt 127.0.0.1",
        "<error> task ping: cannot run \"%1/plain.txt\": Permission denied" },
    { "empty", "   ", "<error> task ping: empty command" },
};
INSTANTIATE_TEST_SUITE_P(Commands, TaskBadCommand, ::testing::ValuesIn(kBadCommands),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Tasks, TypeIsARegistered32BitEnumeration)
{
    // Size and values are fixed at 32 bits and 0 to 3, and the type must be registered with Qt's
    // meta-type system so it can pass through QVariant and queued calls.
    static_assert(sizeof(TaskType) == 4, "TaskType is 32 bits");
    const int id = QMetaType::type("TaskType");
    ASSERT_NE(id, int(QMetaType::UnknownType));
    EXPECT_EQ(id, qMetaTypeId<TaskType>());
    EXPECT_EQ(QVariant::fromValue(REALTIME_SYSLOG_TASK).value<TaskType>(), REALTIME_SYSLOG_TASK);
    EXPECT_EQ(int(PING_TASK), 0);
    EXPECT_EQ(int(TRACEROUTE_TASK), 1);
    EXPECT_EQ(int(PACKAGE_CAPTURE_TASK), 2);
    EXPECT_EQ(int(REALTIME_SYSLOG_TASK), 3);
}

TEST_F(Tasks, UnknownTypeIsLogged)
{
    testutil::StderrCapture log;
    // Values 7 and -1 lie outside the enumeration; only the start's message is checked.
    tasks->start(TaskType(7), "/bin/echo never", 8, kPingTag);
    tasks->stop(TaskType(-1));
    EXPECT_TRUE(log.text().contains("<error> TaskManager: unknown task type 7"))
        << log.text().constData();
    // No frame within 200 ms: the echo never ran.
    EXPECT_FALSE(QTest::qWaitFor([&] { return !frames.isEmpty(); }, 200));
}

struct FlowCase
{
    const char* name;
    // cacheSize given to start(); the three cases pair it with the chunk size expected from it.
    unsigned int cacheSize;
    // Expected payload bytes per frame: 8 gives 8 KiB, 0 is raised to 4 KiB, 1024 is capped at 256
    // KiB.
    qint64 chunk;
};

void PrintTo(const FlowCase& c, std::ostream* os)
{
    *os << c.name;
}

class SlowReceiver : public Tasks, public ::testing::WithParamInterface<FlowCase>
{ };

// Without write credit the service reads its child only up to the unsent bound, while the child
// has far more to write; credit lets the rest through, complete.
TEST_P(SlowReceiver, PausesReadingUntilCreditAndLosesNothing)
{
    const FlowCase& c = GetParam();
    const qint64 total = 8 * 1024 * 1024;
    // The unsent byte count at which the service stops reading, as TaskManager computes it for
    // this chunk size.
    const qint64 bound = TaskManager::unsentBound(c.chunk);
    credit = false;
    tasks->start(PACKAGE_CAPTURE_TASK, QStringLiteral("head -c %1 /dev/zero").arg(total),
        c.cacheSize, kCaptureTag);

    // Without credit, output reaches the bound and then stalls.
    ASSERT_TRUE(QTest::qWaitFor([&] { return emittedBytes() >= bound; }, 10000));
    // The read that crossed the bound is handed on whole, a tag on each of its chunks.
    const qint64 read = ChildProcess::readSize(int(c.chunk));
    // The bound plus one whole read, plus a tag for each chunk of that read: a read of four chunks
    // adds four 8-byte tags.
    const qint64 limit = bound + read + (read / c.chunk) * kCaptureTag.size();
    EXPECT_FALSE(QTest::qWaitFor([&] { return emittedBytes() > limit; }, 300));
    EXPECT_LE(emittedBytes(), limit);
    // Paused, not killed: the child is still running.
    EXPECT_TRUE(tasks->isRunning(PACKAGE_CAPTURE_TASK));

    credit = true;
    // Credits everything so far; from then on each frame is credited as it comes.
    tasks->onBytesWritten(emittedBytes());
    ASSERT_TRUE(waitUntilEnded(PACKAGE_CAPTURE_TASK, 30000));
    EXPECT_EQ(payload(kCaptureTag).size(), total);
    for (const QByteArray& frame : frames) {
        ASSERT_TRUE(frame.startsWith(kCaptureTag));
        // Every frame is tagged and carries at most one chunk.
        ASSERT_LE(frame.size() - kCaptureTag.size(), c.chunk);
    }
}

const FlowCase kFlowCases[] = {
    { "eight_kib", 8, 8 * 1024 },
    { "zero_raised_to_4_kib", 0, 4 * 1024 },
    { "capped_at_256_kib", 1024 * 1024, 256 * 1024 },
};
INSTANTIATE_TEST_SUITE_P(CacheSizes, SlowReceiver, ::testing::ValuesIn(kFlowCases),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Tasks, OutputWithNobodyListeningIsDroppedNotHeld)
{
    // With nothing connected, sendPackageData reaches nobody.
    QObject::disconnect(tasks, &TaskManager::sendPackageData, &receiver, nullptr);
    tasks->start(PACKAGE_CAPTURE_TASK, "head -c 1000000 /dev/zero", 4, kCaptureTag);
    // Nobody can send it, so nothing counts as unsent and the child runs to its end.
    EXPECT_TRUE(waitUntilEnded(PACKAGE_CAPTURE_TASK));
}

TEST_F(Tasks, ConnectionLossClearsTheUnsentCount)
{
    credit = false;
    tasks->start(PACKAGE_CAPTURE_TASK, "head -c 1000000 /dev/zero", 4, kCaptureTag);
    // At least 16 KiB emitted without credit, so an unsent count is pending when the connection
    // goes.
    ASSERT_TRUE(QTest::qWaitFor([&] { return emittedBytes() >= 4 * 4096; }));
    tasks->onEdmConnectionClosed();
    // Connection loss ends the capture task.
    EXPECT_FALSE(tasks->isRunning(PACKAGE_CAPTURE_TASK));

    tasks->start(PING_TASK, "/bin/echo next connection", 4, kPingTag);
    // The new task's output flows though none of the earlier frames was ever credited.
    EXPECT_TRUE(waitForPayload(kPingTag, "next connection\n"));
}

TEST_F(Tasks, CallsFromAWorkerThreadApplyInOrder)
{
    const QString longRunning = "/bin/sh " + script("long.sh", longRunningScript(dir.path()));
    // The three calls come from another thread, in order.
    std::thread worker([&] {
        tasks->start(PING_TASK, longRunning, 8, kPingTag);
        tasks->stop(PING_TASK);
        tasks->start(TRACEROUTE_TASK, "/bin/echo marker", 8, kTracerouteTag);
    });
    worker.join();
    ASSERT_TRUE(waitForPayload(kTracerouteTag, "marker\n"));
    // The marker shows the calls were handled; ping not running shows the stop came after its
    // start.
    EXPECT_FALSE(tasks->isRunning(PING_TASK)) << "the stop was applied before the start";

    // As in the agent: started on the main thread, stopped from a request's thread.
    tasks->start(PING_TASK, longRunning, 8, kPingTag);
    ASSERT_TRUE(waitForPayload(kPingTag, "ready"));
    // stop() from another thread; the test then waits for the end rather than checking at once.
    std::thread([&] { tasks->stop(PING_TASK); }).join();
    EXPECT_TRUE(waitUntilEnded(PING_TASK));
    const qint64 leader = readPid(dir.filePath("leader"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return processGone(leader); }));
}

TEST_F(Tasks, RealPingOfLoopbackStreamsItsLines)
{
    ASSERT_FALSE(QStandardPaths::findExecutable("ping").isEmpty())
        << "scripts/bootstrap installs ping";
    // Double blanks between words collapse as in other command lines.
    tasks->start(PING_TASK, "ping  -c 2  127.0.0.1", 8, kPingTag);
    // The first reply (or the tool's complaint) arrives while the second is still awaited.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !frames.isEmpty(); }, 5000));
    EXPECT_TRUE(tasks->isRunning(PING_TASK));
    EXPECT_TRUE(waitUntilEnded(PING_TASK));
    // The output names the address either in replies or in the tool's complaint.
    EXPECT_TRUE(payload(kPingTag).contains("127.0.0.1")) << payload(kPingTag).constData();
}

// The syslog follows the phone's log file under the sysroot.
class Syslog : public Tasks
{
protected:
    void SetUp() override
    {
        // Runs first so frames are collected here too.
        Tasks::SetUp();
        // The syslog task follows var/volatile/log/messages under this root; the line written
        // before the start is never expected.
        qputenv("ORV_SYSROOT", dir.path().toUtf8());
        logPath = dir.filePath("var/volatile/log/messages");
        ASSERT_TRUE(testutil::writeFile(logPath, "written before the start\n"));
        ASSERT_TRUE(listener.isBound());
    }
    void TearDown() override
    {
        // Stops the syslog task and clears the root so later tests find neither.
        tasks->stop(REALTIME_SYSLOG_TASK);
        qunsetenv("ORV_SYSROOT");
    }
    void append(const QByteArray& text)
    {
        QFile file(logPath);
        ASSERT_TRUE(file.open(QIODevice::Append));
        ASSERT_EQ(file.write(text), text.size());
    }
    QString destination() const { return QStringLiteral("127.0.0.1:%1").arg(listener.port()); }

    QString logPath;
    UdpListener listener;
};

TEST_F(Syslog, LinesReachTheListenerAlsoAfterTruncationAndRotation)
{
    // A syslog task takes the destination as its command, with no cache size or tag.
    tasks->start(REALTIME_SYSLOG_TASK, destination(), 0, QString());
    EXPECT_TRUE(tasks->isRunning(REALTIME_SYSLOG_TASK));
    append("first\nsecond\n");
    ASSERT_TRUE(listener.waitFor(2));

    ASSERT_TRUE(testutil::writeFile(logPath, "truncated\n"));
    ASSERT_TRUE(listener.waitFor(3));

    ASSERT_TRUE(QFile::rename(logPath, logPath + ".0"));
    ASSERT_TRUE(testutil::writeFile(logPath, "rotated\n"));
    ASSERT_TRUE(listener.waitFor(4));
    EXPECT_EQ(listener.messages(), (Lines { "first", "second", "truncated", "rotated" }));
    // The syslog task never produces frames.
    EXPECT_TRUE(frames.isEmpty());
}

TEST_F(Syslog, GoesOnWhenTheConnectionCloses)
{
    tasks->start(
        PING_TASK, "/bin/sh " + script("long.sh", longRunningScript(dir.path())), 8, kPingTag);
    tasks->start(REALTIME_SYSLOG_TASK, destination(), 0, QString());
    ASSERT_TRUE(waitForPayload(kPingTag, "ready"));
    const qint64 leader = readPid(dir.filePath("leader"));

    // Connection loss ends ping but leaves the syslog task running.
    tasks->onEdmConnectionClosed();
    EXPECT_FALSE(tasks->isRunning(PING_TASK));
    EXPECT_TRUE(QTest::qWaitFor([&] { return processGone(leader); }));
    EXPECT_TRUE(tasks->isRunning(REALTIME_SYSLOG_TASK));
    append("still forwarded\n");
    ASSERT_TRUE(listener.waitFor(1));
    EXPECT_EQ(listener.messages(), (Lines { "still forwarded" }));
}

// The stop path has no time for grace periods: every child, one still ending after a stop that
// it ignores included, is killed and reaped before stopAll() returns.
TEST_F(Syslog, StopAllEndsEveryTaskAndItsChildrenAtOnce)
{
    QDir pingDir(dir.filePath("ping"));
    QDir traceDir(dir.filePath("trace"));
    ASSERT_TRUE(pingDir.mkpath(".") && traceDir.mkpath("."));
    // The shell ignores SIGTERM and SIGPIPE, so only SIGKILL ends it.
    tasks->start(PING_TASK,
        "/bin/sh " + script("ping.sh", longRunningScript(pingDir, "trap '' TERM PIPE")), 8,
        kPingTag);
    tasks->start(TRACEROUTE_TASK, "/bin/sh " + script("trace.sh", longRunningScript(traceDir)), 8,
        kTracerouteTag);
    tasks->start(REALTIME_SYSLOG_TASK, destination(), 0, QString());
    ASSERT_TRUE(waitForPayload(kPingTag, "ready") && waitForPayload(kTracerouteTag, "ready"));
    const qint64 ignoring = readPid(pingDir.filePath("leader"));
    const qint64 leader = readPid(traceDir.filePath("leader"));
    const qint64 background = readPid(traceDir.filePath("bg"));
    // It ignores SIGTERM, and SIGPIPE too, since its output is no longer read once stopped: still
    // there, waiting for its SIGKILL.
    tasks->stop(PING_TASK);
    ASSERT_FALSE(processGone(ignoring));

    // The checks right after need no wait: stopAll() has killed and reaped the group leaders by
    // the time it returns.
    tasks->stopAll();
    EXPECT_TRUE(processGone(ignoring));
    EXPECT_TRUE(processGone(leader));
    for (const TaskType type : { PING_TASK, TRACEROUTE_TASK, REALTIME_SYSLOG_TASK })
        EXPECT_FALSE(tasks->isRunning(type)) << int(type);
    // The background sleep is polled, as it may take a moment to go.
    EXPECT_TRUE(QTest::qWaitFor([&] { return processGone(background); }));
}

TEST_F(Syslog, StopEndsForwarding)
{
    tasks->start(REALTIME_SYSLOG_TASK, destination(), 0, QString());
    append("one\n");
    ASSERT_TRUE(listener.waitFor(1));
    tasks->stop(REALTIME_SYSLOG_TASK);
    EXPECT_FALSE(tasks->isRunning(REALTIME_SYSLOG_TASK));
    append("two\n");
    // No second datagram within 600 ms.
    EXPECT_FALSE(listener.waitFor(2, 600));
}

struct DestinationForm
{
    const char* name;
    const char* format; // %1: the listener's port
    QHostAddress::SpecialAddress listen;
};

void PrintTo(const DestinationForm& c, std::ostream* os)
{
    *os << c.name;
}

class SyslogDestination : public Tasks, public ::testing::WithParamInterface<DestinationForm>
{ };

TEST_P(SyslogDestination, ReceivesTheLines)
{
    const DestinationForm& c = GetParam();
    qputenv("ORV_SYSROOT", dir.path().toUtf8());
    const QString logPath = dir.filePath("var/volatile/log/messages");
    ASSERT_TRUE(testutil::writeFile(logPath, ""));
    // Listens on the loopback address matching the form, IPv6 for the bracketed literal.
    UdpListener listener { QHostAddress(c.listen) };
    ASSERT_TRUE(listener.isBound()) << "loopback " << c.format;

    tasks->start(REALTIME_SYSLOG_TASK, QString(c.format).arg(listener.port()), 0, QString());
    QFile file(logPath);
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write("hello\n");
    file.close();
    ASSERT_TRUE(listener.waitFor(1));
    EXPECT_EQ(listener.messages(), (Lines { "hello" }));
    tasks->stop(REALTIME_SYSLOG_TASK);
    qunsetenv("ORV_SYSROOT");
}

const DestinationForm kDestinationForms[] = {
    { "url", "udp://127.0.0.1:%1", QHostAddress::LocalHost },
    { "host_port", "127.0.0.1:%1", QHostAddress::LocalHost },
    { "ipv6_literal", "[::1]:%1", QHostAddress::LocalHostIPv6 },
};
INSTANTIATE_TEST_SUITE_P(Forms, SyslogDestination, ::testing::ValuesIn(kDestinationForms),
    [](const auto& info) { return std::string(info.param.name); });

class BadSyslogDestination : public Tasks, public ::testing::WithParamInterface<const char*>
{ };

TEST_P(BadSyslogDestination, IsLoggedAndStartsNothing)
{
    testutil::StderrCapture log;
    tasks->start(REALTIME_SYSLOG_TASK, GetParam(), 0, QString());
    EXPECT_FALSE(tasks->isRunning(REALTIME_SYSLOG_TASK));
    EXPECT_TRUE(log.text().contains(
        QStringLiteral("<error> syslog destination \"%1\" is not valid").arg(GetParam()).toUtf8()))
        << log.text().constData();
}

// Empty text, another scheme, a port above 65535 and shell text, each refused by
// parseDestination().
INSTANTIATE_TEST_SUITE_P(Texts, BadSyslogDestination,
    ::testing::Values("", "tcp://127.0.0.1:514", "127.0.0.1:99999", "127.0.0.1;touch x"));

// The child half of the test below: leaves a ping that ignores SIGTERM and a syslog task
// running when the process ends.
void leaveTasksRunningAtExit(const QString& path)
{
    const QDir dir(path);
    qputenv("ORV_SYSROOT", path.toUtf8());
    testutil::writeFile(dir.filePath("var/volatile/log/messages"), "");
    TaskManager* tasks = factory::getInstance<TaskManager>();
    QSignalSpy frames(tasks, &TaskManager::sendPackageData);
    const QString script
        = writeScript(dir.filePath("long.sh"), longRunningScript(dir, "trap '' TERM"));
    // The trap leaves only SIGKILL to end the shell.
    tasks->start(PING_TASK, "/bin/sh " + script, 8, QString::fromLatin1(kPingTag));
    tasks->start(REALTIME_SYSLOG_TASK, "localhost:9", 0, QString());
    // The leader file shows the script is running before the process goes on to exit.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(dir.filePath("leader")); }, 5000));
}

TEST(TaskManagerAtExit, KillsItsChildrenWhenDestroyedAfterTheApplication)
{
    const QString helperDir = QString::fromLocal8Bit(qgetenv(kExitHelperDir));
    // Set only in the helper run started below.
    if (!helperDir.isEmpty()) {
        leaveTasksRunningAtExit(helperDir);
        return;
    }
    QTemporaryDir dir;
    QProcess helper;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(kExitHelperDir, dir.path());
    helper.setProcessEnvironment(environment);
    helper.setProcessChannelMode(QProcess::MergedChannels);
    // Runs this same binary with a filter for only this test, which then takes the helper branch.
    testutil::startBuilt(helper, QCoreApplication::applicationFilePath(),
        { "--gtest_filter=TaskManagerAtExit.KillsItsChildrenWhenDestroyedAfterTheApplication" });
    ASSERT_TRUE(helper.waitForFinished(15000));
    const QByteArray output = helper.readAll();
    EXPECT_EQ(helper.exitStatus(), QProcess::NormalExit) << output.constData();
    EXPECT_EQ(helper.exitCode(), 0) << output.constData();
    // The helper's own run of the test must have passed.
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.constData();

    const qint64 leader = readPid(dir.filePath("leader"));
    const qint64 background = readPid(dir.filePath("bg"));
    ASSERT_GT(leader, 0);
    ASSERT_GT(background, 0);
    // Once the helper has exited, both the shell ignoring SIGTERM and its background sleep must be
    // gone.
    EXPECT_TRUE(QTest::qWaitFor([&] { return processGone(leader) && processGone(background); }));
    // A negative pid sends the signal to the whole process group.
    if (!processGone(leader) || !processGone(background))
        ::kill(pid_t(-leader), SIGKILL); // leaves nothing behind when the test fails
}

} // namespace
