#include "platform/core/orvlogger.h"
#include "platform/process/childprocess.h"
#include "testutil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

using testutil::processGone;
using testutil::readPid;

// This process's end of the pipe that `pid` writes its standard output to; -1 when none.
int outputPipeOf(qint64 pid)
{
    const auto linkTarget = [](const QByteArray& path) {
        char target[64] = {};
        const ssize_t size = ::readlink(path.constData(), target, sizeof target - 1);
        return size > 0 ? QByteArray(target, int(size)) : QByteArray();
    };
    const QByteArray pipe = linkTarget("/proc/" + QByteArray::number(pid) + "/fd/1");
    if (!pipe.startsWith("pipe:"))
        return -1;
    for (const QString& fd : QDir("/proc/self/fd").entryList(QDir::Files | QDir::System)) {
        if (linkTarget("/proc/self/fd/" + fd.toLatin1()) == pipe)
            return fd.toInt();
    }
    return -1;
}

// The child has put out all it can while nobody reads: it has ended, or its pipe is full.
bool outputWaits(qint64 pid)
{
    if (processGone(pid))
        return true;
    const int fd = outputPipeOf(pid);
    int pending = 0;
    return fd >= 0 && ::ioctl(fd, FIONREAD, &pending) == 0 && pending == ::fcntl(fd, F_GETPIPE_SZ);
}

// Whether the event loop has gone round once from now: a pipe of the test's own, made readable
// now, is seen by the same poll as every descriptor that is readable already. So once its
// notifier has fired, the notifier of a child's pipe holding output has fired too, if enabled.
bool eventLoopWentRound()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    bool fired = false;
    {
        QSocketNotifier notifier(fds[0], QSocketNotifier::Read);
        QObject::connect(&notifier, &QSocketNotifier::activated, [&] { fired = true; });
        fired = ::write(fds[1], "x", 1) == 1 && QTest::qWaitFor([&] { return fired; }, 5000);
    }
    ::close(fds[0]);
    ::close(fds[1]);
    return fired;
}

class Child : public ::testing::Test
{
protected:
    QString script(const QString& name, const QByteArray& body)
    {
        return testutil::writeScript(dir.filePath(name), body);
    }

    // Starts `argv`, collecting its output, and returns whether it started.
    bool start(const QStringList& argv,
        ChildProcess::ErrorOutput errors = ChildProcess::ErrorOutput::Merged, int chunk = 4096)
    {
        chunks.clear();
        child = std::make_unique<ChildProcess>(QStringLiteral("test child"));
        QObject::connect(child.get(), &ChildProcess::output, child.get(),
            [this](const QByteArray& data) { chunks << data; });
        finished = std::make_unique<QSignalSpy>(child.get(), &ChildProcess::finished);
        QString error;
        const bool started = child->start(argv, errors, chunk, &error);
        startError = error;
        return started;
    }

    QByteArray output() const { return chunks.join(); }
    bool waitFinished(int ms = 5000)
    {
        return QTest::qWaitFor([&] { return finished->count() > 0; }, ms);
    }
    QString finishStatus() const
    {
        return ChildProcess::describeStatus(finished->first().at(0).toInt());
    }
    // Runs `argv` to its end and returns its output.
    QByteArray run(const QStringList& argv)
    {
        EXPECT_TRUE(start(argv)) << startError.toStdString();
        EXPECT_TRUE(waitFinished());
        return output();
    }

    QTemporaryDir dir;
    std::unique_ptr<ChildProcess> child;
    std::unique_ptr<QSignalSpy> finished;
    QList<QByteArray> chunks;
    QString startError;
};

TEST_F(Child, StreamsOutputAndReportsExitStatus)
{
    const QString path = script("exit3.sh", "echo first\necho second\nexit 3\n");
    EXPECT_EQ(run({ "/bin/sh", path }), QByteArray("first\nsecond\n"));
    EXPECT_EQ(finishStatus(), QString("exit code 3"));
    EXPECT_TRUE(child->isFinished());
}

TEST_F(Child, ArgumentsReachTheProgramAsTheyAre)
{
    EXPECT_EQ(run({ "echo", "a;b", "$(x)", "c  d" }), QByteArray("a;b $(x) c  d\n"));
}

struct StartFailure
{
    const char* name;
    const char* program; // relative to the temp dir unless absolute
    const char* reason;
};

void PrintTo(const StartFailure& c, std::ostream* os)
{
    *os << c.name;
}

class ChildStartFailure : public Child, public ::testing::WithParamInterface<StartFailure>
{ };

TEST_P(ChildStartFailure, IsReportedWithItsReason)
{
    testutil::writeFile(dir.filePath("not-executable"), "#!/bin/sh\necho no\n");
    const StartFailure& c = GetParam();
    const QString program
        = QString(c.program).startsWith('/') ? QString(c.program) : dir.filePath(c.program);
    EXPECT_FALSE(start({ program }));
    EXPECT_TRUE(startError.contains(c.reason)) << startError.toStdString();
    EXPECT_EQ(child->pid(), -1);
}

const StartFailure kStartFailures[] = {
    { "missing", "/nonexistent/program", "No such file" },
    { "not_executable", "not-executable", "Permission denied" },
    { "directory", "/", "Permission denied" },
};
INSTANTIATE_TEST_SUITE_P(Programs, ChildStartFailure, ::testing::ValuesIn(kStartFailures),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Child, StartsWithDefaultSignalsOwnGroupAndOnlyStandardStreams)
{
    // What this process sets up that must not reach a child.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction savedPipe = {};
    sigaction(SIGPIPE, &ignore, &savedPipe);
    sigset_t usr1, savedMask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &savedMask);
    const int opened = ::open("/dev/null", O_RDONLY);
    const int leaked = ::fcntl(opened, F_DUPFD, 50);
    ::close(opened);

    const QByteArray signalState = run({ "grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status" });
    const QByteArray stat = run({ "cat", "/proc/self/stat" });
    const QByteArray input = run({ "readlink", "/proc/self/fd/0" });
    const QByteArray descriptors = run({ "ls", "/proc/self/fd" });

    sigaction(SIGPIPE, &savedPipe, nullptr);
    pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
    ::close(leaked);

    // Signals 1-31 (the C library keeps its own internal ones above them as it likes).
    const auto mask = [&](const char* name) {
        const QRegularExpressionMatch match
            = QRegularExpression(QStringLiteral("%1:\\t([0-9a-f]+)").arg(name))
                  .match(QString::fromLatin1(signalState));
        return match.hasMatch() ? match.captured(1).toULongLong(nullptr, 16) & 0x7fffffffULL
                                : ~0ULL;
    };
    EXPECT_EQ(mask("SigBlk"), 0u) << signalState.constData();
    EXPECT_EQ(mask("SigIgn"), 0u) << signalState.constData();
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    ASSERT_GE(fields.size(), 3);
    EXPECT_EQ(fields[2].toLongLong(), stat.left(stat.indexOf(' ')).toLongLong())
        << "process group is not the child's own: " << stat.constData();
    EXPECT_EQ(input, QByteArray("/dev/null\n"));
    ASSERT_GE(leaked, 50);
    EXPECT_FALSE(descriptors.split('\n').contains(QByteArray::number(leaked)))
        << descriptors.constData();
}

TEST_F(Child, ChunksAreBoundedAndNothingIsLost)
{
    EXPECT_EQ(run({ "head", "-c", "300000", "/dev/zero" }).size(), 300000);
    ASSERT_FALSE(chunks.isEmpty());
    for (const QByteArray& chunk : chunks)
        EXPECT_LE(chunk.size(), 4096);
}

TEST_F(Child, PausedChildIsNotRead)
{
    ASSERT_TRUE(start({ "echo", "hello" }));
    child->setPaused(true);
    // The child ends at once, but while its output sits unread the task is not over: not once
    // the child has been reaped, nor when the event loop has gone round after that.
    const QString proc = QStringLiteral("/proc/%1").arg(child->pid());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !QFileInfo::exists(proc); }, 5000));
    ASSERT_TRUE(eventLoopWentRound());
    EXPECT_TRUE(finished->isEmpty());
    EXPECT_TRUE(chunks.isEmpty());

    child->setPaused(false);
    ASSERT_TRUE(waitFinished());
    EXPECT_EQ(output(), QByteArray("hello\n"));
}

// A fast child is read several chunks at a time, but a receiver that pauses in its handler gets
// at most the rest of that read: the pause is what bounds the output waiting for a slow server.
TEST_F(Child, PauseFromTheReceiverStopsReadingAfterTheCurrentRead)
{
    // cat writes in large blocks, so the pipe holds far more than one read at the first read.
    const QString writer
        = script("writer.sh", "head -c 200000 /dev/zero > \"$1\"\nexec cat \"$1\"\n");
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(start({ "/bin/sh", writer, dir.filePath("data") }));
        int delivered = 0;
        QObject::connect(child.get(), &ChildProcess::output, child.get(), [&](const QByteArray&) {
            if (delivered++ == 0)
                child->setPaused(true);
        });
        ASSERT_TRUE(QTest::qWaitFor([&] { return delivered > 0; }, 5000)) << "round " << round;
        // More output waits in the pipe, and the event loop goes round: a reader that had not
        // paused would take it now.
        ASSERT_TRUE(QTest::qWaitFor([&] { return outputWaits(child->pid()); }, 5000))
            << "round " << round;
        ASSERT_TRUE(eventLoopWentRound()) << "round " << round;
        EXPECT_LE(output().size(), ChildProcess::readSize(4096)) << "round " << round;
        EXPECT_LT(output().size(), 200000) << "round " << round;
        child->setPaused(false);
        ASSERT_TRUE(waitFinished()) << "round " << round;
        EXPECT_EQ(output().size(), 200000) << "round " << round;
    }
}

TEST_F(Child, LoggedErrorOutputStaysOutOfTheStream)
{
    OrvLogger::logger()->setLevel(OrvLogger::Debug);
    const QString path = script("both.sh", "echo out\necho 'tool failed' >&2\n");
    testutil::StderrCapture log;
    ASSERT_TRUE(start({ "/bin/sh", path }, ChildProcess::ErrorOutput::Logged));
    ASSERT_TRUE(waitFinished());
    EXPECT_EQ(output(), QByteArray("out\n"));
    EXPECT_TRUE(log.text().contains("<debug> test child: tool failed")) << log.text().constData();
}

TEST_F(Child, MergedErrorOutputJoinsTheStream)
{
    const QString path = script("both.sh", "echo out\necho 'tool failed' >&2\n");
    EXPECT_EQ(run({ "/bin/sh", path }), QByteArray("out\ntool failed\n"));
}

struct StopCase
{
    const char* name;
    const char* prelude; // shell lines run before the child starts its background process
    const char* status;
};

void PrintTo(const StopCase& c, std::ostream* os)
{
    *os << c.name;
}

class ChildTerminate : public Child, public ::testing::WithParamInterface<StopCase>
{ };

// The group leader and a background process it started must both end; a child that ignores
// SIGTERM is killed after the grace period.
TEST_P(ChildTerminate, EndsTheWholeProcessGroup)
{
    const StopCase& c = GetParam();
    const QString path = script("stubborn.sh",
        QByteArray(c.prelude) + "\nsleep 1000 &\necho $! > '" + dir.filePath("bg").toUtf8()
            + "'\necho $$ > '" + dir.filePath("leader").toUtf8() + "'\necho ready\nwait\n");
    ASSERT_TRUE(start({ "/bin/sh", path }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return output().contains("ready"); }, 5000));
    const qint64 leader = readPid(dir.filePath("leader"));
    const qint64 background = readPid(dir.filePath("bg"));
    ASSERT_GT(leader, 0);
    ASSERT_GT(background, 0);
    EXPECT_EQ(leader, qint64(child->pid()));

    child->terminate();
    ASSERT_TRUE(waitFinished(5000));
    EXPECT_EQ(finishStatus(), QString(c.status));
    EXPECT_TRUE(processGone(leader));
    EXPECT_TRUE(QTest::qWaitFor([&] { return processGone(background); }, 5000));
}

const StopCase kStopCases[] = {
    { "cooperative", "", "signal 15" },
    { "ignores_term", "trap '' TERM", "signal 9" },
};
INSTANTIATE_TEST_SUITE_P(Children, ChildTerminate, ::testing::ValuesIn(kStopCases),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Child, OutputStopsAtTerminate)
{
    ASSERT_TRUE(start({ "yes" }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !chunks.isEmpty(); }, 5000));
    child->terminate();
    const int seen = chunks.size();
    ASSERT_TRUE(waitFinished());
    EXPECT_EQ(chunks.size(), seen);
}

TEST_F(Child, DestructionKillsAndReapsAtOnce)
{
    const QString path = script("stubborn.sh",
        "trap '' TERM\necho $$ > '" + dir.filePath("leader").toUtf8() + "'\necho ready\n"
            + "while :; do sleep 1; done\n");
    ASSERT_TRUE(start({ "/bin/sh", path }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return output().contains("ready"); }, 5000));
    const qint64 leader = readPid(dir.filePath("leader"));
    ASSERT_GT(leader, 0);
    child.reset();
    // Reaped by the destructor: no zombie, no process.
    EXPECT_FALSE(QFile::exists(QStringLiteral("/proc/%1").arg(leader)));
}

} // namespace
