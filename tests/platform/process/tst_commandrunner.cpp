/*
 * Exercises CommandRunner, which runs a command line as a pipeline of programs without a shell and
 * reports the status and output of the last stage. Table cases pass each line to both run() and
 * runCommand() and compare the answers, while split() and takeBackground() are checked on their
 * own. The Runner fixture gives every test a temporary directory where scripts record their pids,
 * so the tests can check with processGone() that time-outs, stops and pipeline ends leave no
 * process behind. Tests that change signal handling or the interval timer put it back before their
 * assertions run.
 */
#include "platform/core/orvlogger.h"
#include "platform/core/shutdown.h"
#include "platform/process/commandrunner.h"
#include "testutil.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <thread>

#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Status = CommandRunner::Result::Status;
using testutil::processGone;
using testutil::readFile;
using testutil::readPid;

// A command line with "%1" standing for the test's temp dir.
struct RunCase
{
    // Becomes the gtest name suffix through the lambda given to INSTANTIATE_TEST_SUITE_P, so it
    // must be unique in kRunCases and hold only letters, digits and underscores.
    const char* name;
    const char* command;
    // The status run() must report; runCommand()'s expected text is derived from it in the test.
    Status status;
    QString output; // of run(); runCommand() gives "-1" unless finished or detached
};
ORV_PRINTS_NAME(RunCase)

RunCase finished(const char* name, const char* command, const QString& output)
{
    // For a finished case both calls must give this same text, since runCommand() answers with the
    // output whenever the status is Finished.
    return { name, command, Status::Finished, output };
}

RunCase notStarted(const char* name, const char* command)
{
    // run() gives an empty output here, and the test then expects "-1" from runCommand().
    return { name, command, Status::NotStarted, QString() };
}

// The QTemporaryDir is created per test and removed with its contents when the fixture is
// destroyed, so pid files and scripts never leak between tests.
class Runner : public ::testing::Test
{
protected:
    // Returns the path given back by testutil::writeScript for a file inside the test's directory.
    QString script(const QString& name, const QByteArray& body)
    {
        return testutil::writeScript(dir.filePath(name), body);
    }
    QString path(const QString& name) const { return dir.filePath(name); }

    QTemporaryDir dir;
};

class RunTable : public Runner, public ::testing::WithParamInterface<RunCase>
{ };

TEST_P(RunTable, GivesTheLastProcessOutput)
{
    const RunCase& c = GetParam();
    // Only "%1" is replaced; directory_as_program uses it to name the temp directory itself as the
    // program.
    const QString command = QString::fromUtf8(c.command).arg(dir.path());
    const CommandRunner::Result result = CommandRunner::run(command, 5000);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.output, c.output);
    // runCommand() turns every status except Finished and Detached into "-1", so prints_minus_one
    // shows a real "-1" output cannot be told from a failure by text alone.
    const bool answered = c.status == Status::Finished || c.status == Status::Detached;
    EXPECT_EQ(CommandRunner::runCommand(command, 5000), answered ? c.output : QString("-1"));
}

// The cases show that the status follows the last program: a missing first stage still finishes
// with empty output, while a missing, empty or directory last stage is NotStarted. Output is cut
// at the first NUL byte ("ab" of "ab\0cd"), decoded as UTF-8, and shell syntax such as ';', '$',
// '>', '*' and backquotes reaches the program as plain text.
const RunCase kRunCases[] = {
    finished("one_program", "echo hello", "hello\n"),
    finished("pipeline", R"(printf "a\nMem: 1\nb\n" | grep Mem:)", "Mem: 1\n"),
    finished("three_stages", R"(printf "b\na\nc\n" | sort | head -n 2)", "a\nb\n"),
    finished("sections_trimmed", "  echo x   |   cat  ", "x\n"),
    finished("cut_at_nul", R"(printf ab\000cd)", "ab"),
    finished("utf8", R"(printf \303\251t\303\251)", QString::fromUtf8("\xc3\xa9t\xc3\xa9")),
    finished("quotes_group_and_vanish", R"(printf [%s] "a b" """x""" c)", "[a b][\"x\"][c]"),
    finished("no_shell", "echo a;b $HOME > f * `id`", "a;b $HOME > f * `id`\n"),
    finished("reader_of_stdin_sees_eof", "cat", ""),
    finished("reader_in_pipeline", "cat | cat", ""),
    finished("silent", "true", ""),
    finished("failure_is_still_finished", "sh -c \"echo out; exit 3\"", "out\n"),
    finished("prints_minus_one", "printf %s -1", "-1"),
    finished("first_stage_missing", "/nonexistent/program | cat", ""),
    notStarted("missing_program", "/nonexistent/program"),
    notStarted("empty_line", ""),
    notStarted("blank_line", "   "),
    notStarted("last_stage_missing", "echo a | /nonexistent/program"),
    notStarted("empty_last_stage", "echo a |"),
    notStarted("directory_as_program", "%1"),
};
INSTANTIATE_TEST_SUITE_P(Commands, RunTable, ::testing::ValuesIn(kRunCases),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Splitting --------------------------------------------------------------------------------

struct SplitCase
{
    const char* name;
    const char* command;
    // One QStringList per '|' section, in order; an empty line gives one empty section, not an
    // empty list.
    QList<QStringList> sections;
};
ORV_PRINTS_NAME(SplitCase)

class SplitTable : public ::testing::TestWithParam<SplitCase>
{ };

TEST_P(SplitTable, SplitsLikeQtWithoutAShell)
{
    // The expectations follow Qt's command-line quoting: quotes group blanks and vanish, three
    // quotes in a row give one literal quote, and '|' splits even inside quotes.
    EXPECT_EQ(CommandRunner::split(GetParam().command), GetParam().sections);
}

const SplitCase kSplitCases[] = {
    { "words", "tar -zcPf /a.tgz /b", { { "tar", "-zcPf", "/a.tgz", "/b" } } },
    { "quoted_blank", R"(date "+%Y-%m-%d %H:%M:%S")", { { "date", "+%Y-%m-%d %H:%M:%S" } } },
    { "reboot_line", R"(/sbin/rebootbyappli --soft --reason "Reboot by Reboot CMD" --owner "VAD"&)",
        { { "/sbin/rebootbyappli", "--soft", "--reason", "Reboot by Reboot CMD", "--owner",
            "VAD&" } } },
    { "triple_quotes", R"(echo """a""")", { { "echo", "\"a\"" } } },
    { "pipeline", "top -n 1 | grep Mem: -A 2",
        { { "top", "-n", "1" }, { "grep", "Mem:", "-A", "2" } } },
    { "pipe_inside_quotes_still_splits", R"(echo "a|b")", { { "echo", "a" }, { "b" } } },
    { "empty", "", { {} } },
};
INSTANTIATE_TEST_SUITE_P(Lines, SplitTable, ::testing::ValuesIn(kSplitCases),
    [](const auto& info) { return std::string(info.param.name); });

// A path the caller built goes after the line's last program as one argument each, whatever it
// holds: it is never split again or read as a pipe.
TEST_F(Runner, ExtraArgumentsReachTheLastProgramAsTheyAre)
{
    // Prints every argument in brackets, so blanks, empty arguments and quotes stay visible in the
    // output.
    const QString echo = script("args", "printf '[%s]' \"$@\"\n");
    const CommandRunner::Result result
        = CommandRunner::run("printf x | " + echo + " -q 1", { "a b|wc -c", "\"c\"", "" }, 2000);
    ASSERT_TRUE(result.finished());
    EXPECT_EQ(result.output, QString("[-q][1][a b|wc -c][\"c\"][]"));
}

TEST_F(Runner, ExtraArgumentsAloneNameNoProgram)
{
    // $0 is the script's own path, so a run leaves "<script>.ran" beside it as proof.
    const QString program = script("program", "touch \"$0.ran\"\n");
    // With an empty line, the first extra argument must not be taken as the program.
    EXPECT_EQ(CommandRunner::run("", { program }, 2000).status, Status::NotStarted);
    EXPECT_FALSE(QFile::exists(program + ".ran"));
}

TEST(Background, OnlyATrailingAmpersandMakesABackgroundLine)
{
    // Blanks after the '&' are allowed; takeBackground() removes the '&' together with them and
    // leaves the rest unchanged.
    QString line = R"(/sbin/rebootbyappli --owner "VAD"&  )";
    EXPECT_TRUE(CommandRunner::takeBackground(&line));
    EXPECT_EQ(line, QString(R"(/sbin/rebootbyappli --owner "VAD")"));
    // An '&' inside a word or followed by more text keeps the line in the foreground and the text
    // untouched, and so does an empty line.
    for (const char* foreground : { "echo a&b", "echo &x", "reset_flash now", "" }) {
        QString text = foreground;
        EXPECT_FALSE(CommandRunner::takeBackground(&text)) << foreground;
        EXPECT_EQ(text, QString(foreground));
    }
}

// ---- Processes of a call ----------------------------------------------------------------------

TEST_F(Runner, TimeOutKillsTheProgramAndWhatItStarted)
{
    // The shell records its pid, starts a 30 s sleep in the background and records that pid too,
    // so both a child and a grandchild exist when the limit strikes.
    const QString hang
        = script("hang.sh", "echo $$ > \"$1/pid\"\nsleep 30 &\necho $! > \"$1/child\"\nwait\n");
    QElapsedTimer clock;
    clock.start();
    const CommandRunner::Result result = CommandRunner::run(hang + " " + dir.path(), 500);
    // Ending well under 5 s shows the call returned near its 500 ms limit instead of waiting for
    // the sleep.
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_EQ(result.status, Status::TimedOut);
    // This second run rewrites both pid files, so the checks below are about the processes of the
    // runCommand() call.
    EXPECT_EQ(CommandRunner::runCommand(hang + " " + dir.path(), 300), QString("-1"));
    ASSERT_GT(readPid(path("pid")), 0);
    ASSERT_GT(readPid(path("child")), 0);
    // The shell must already be gone when the call returns; its background sleep is polled for up
    // to 2 s.
    EXPECT_TRUE(processGone(readPid(path("pid"))));
    EXPECT_TRUE(QTest::qWaitFor([&] { return processGone(readPid(path("child"))); }, 2000));
}

// A maintenance line may be waited for up to 120 s; the agent's stop must not wait that long.
// The call ends when the stop is announced, its processes killed as at a time-out.
TEST_F(Runner, StopOfTheProcessEndsTheWaitAndKillsTheProgram)
{
    const QString hang
        = script("hang.sh", "echo $$ > \"$1/pid\"\nsleep 120 &\necho $! > \"$1/child\"\nwait\n");
    CommandRunner::Result result;
    // run() blocks, so it runs on its own thread; its 120 s limit is far longer than the test may
    // take.
    std::thread caller([&] { result = CommandRunner::run(hang + " " + dir.path(), 120000); });
    // Waiting for the child's pid makes sure the stop arrives while the program is running, not
    // before it starts.
    ASSERT_TRUE(QTest::qWaitFor([&] { return readPid(path("child")) > 0; }, 5000));
    // Requested from the main thread while the other thread is blocked in run(); the Stopped
    // status shows run() notices the request during its wait.
    Shutdown::request();
    caller.join();
    EXPECT_EQ(result.status, Status::Stopped);
    EXPECT_FALSE(result.finished());
    EXPECT_TRUE(processGone(readPid(path("pid"))));
    EXPECT_TRUE(QTest::qWaitFor([&] { return processGone(readPid(path("child"))); }, 2000));
}

// Once the process stops, no command starts, in the foreground or in the background.
TEST_F(Runner, NothingStartsOnceTheProcessStops)
{
    const QString mark = script("mark.sh", "touch \"$1/ran\"\n");
    // Requested before any call, so each of the following calls must refuse to start.
    Shutdown::request();
    EXPECT_EQ(CommandRunner::run(mark + " " + dir.path(), 5000).status, Status::Stopped);
    // The same line with a trailing '&', which would otherwise be a background line.
    EXPECT_EQ(CommandRunner::run(mark + " " + dir.path() + " &", 5000).status, Status::Stopped);
    EXPECT_EQ(CommandRunner::runCommand(mark + " " + dir.path(), 5000), QString("-1"));
    // No marker file means none of the three calls ran the script.
    EXPECT_FALSE(QFile::exists(path("ran")));
}

TEST_F(Runner, EarlierStagesStillRunningAreKilledWhenTheLastEnds)
{
    // exec makes the recorded pid the sleep itself, which would run 30 s unless killed.
    const QString writer = script("writer.sh", "echo $$ > \"$1/pid\"\nexec sleep 30\n");
    // Prints only once the writer's pid file has content, so the first stage is certainly running
    // when the last stage ends.
    const QString waiter
        = script("waiter.sh", "while [ ! -s \"$1/pid\" ]; do sleep 0.01; done\necho last\n");
    const CommandRunner::Result result
        = CommandRunner::run(QStringLiteral("%1 %3 | %2 %3").arg(writer, waiter, dir.path()), 5000);
    EXPECT_EQ(result.status, Status::Finished);
    EXPECT_EQ(result.output, QString("last\n"));
    // The call returned once the last stage ended, and the still-sleeping first stage must be gone
    // by then.
    EXPECT_TRUE(processGone(readPid(path("pid"))));
}

// The kill at the time limit and the end of a program can meet; whichever wins, the call must
// answer consistently and leave nothing behind.
TEST_F(Runner, RepeatedTimeOutsNearTheProgramsEndLeaveNothingBehind)
{
    // A 50 ms sleep against a 50 ms limit makes the program's end and the kill race on most runs;
    // each run appends its shell's pid.
    const QString quick = script("quick.sh", "echo $$ >> \"$1/pids\"\nsleep 0.05\necho done\n");
    for (int i = 0; i < 30; ++i) {
        const CommandRunner::Result result = CommandRunner::run(quick + " " + dir.path(), 50);
        // Either outcome is allowed, but a timed-out run must give no output and a finished one
        // the whole "done\n".
        ASSERT_TRUE(result.status == Status::Finished || result.status == Status::TimedOut);
        if (result.finished())
            EXPECT_EQ(result.output, QString("done\n"));
        else
            EXPECT_EQ(result.output, QString());
    }
    // Under load the limit can end a run before its shell wrote its pid; every pid that was
    // written must be gone, and at least one run must have got that far.
    const QList<QByteArray> pids = readFile(path("pids")).trimmed().split('\n');
    EXPECT_LE(pids.size(), 30);
    // With no pid written, readFile gives "" and split() gives one empty element, so an empty
    // first entry means no run got that far.
    EXPECT_FALSE(pids.first().isEmpty()) << "no run started its program";
    for (const QByteArray& pid : pids)
        EXPECT_TRUE(processGone(pid.toLongLong())) << pid.constData();
    // Reaped, not left as zombies of this process.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST_F(Runner, ChildStartsCleanWhateverTheCallingThreadBlocks)
{
    // What a bus reader and this process set up that must not reach a child.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction savedPipe = {}, savedAlarm = {};
    // Ignored dispositions survive exec, so a child would inherit them unless the runner resets
    // them.
    sigaction(SIGPIPE, &ignore, &savedPipe);
    sigaction(SIGALRM, &ignore, &savedAlarm);
    const int opened = ::open("/dev/null", O_RDONLY);
    // F_DUPFD gives the lowest free descriptor from 50 up, without close-on-exec, so a child
    // inherits it unless the runner closes it.
    const int leaked = ::fcntl(opened, F_DUPFD, 50);
    ::close(opened);

    QString signalState, stat, input, descriptors;
    std::thread reader([&] {
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        // A thread's signal mask is inherited across fork and exec, so the runner has to clear it
        // in the child.
        pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
        // /proc/self in these commands is the child program itself, so each answer describes the
        // child's start state.
        signalState
            = CommandRunner::runCommand("grep -E ^Sig[BI][lg][kn]: /proc/self/status", 5000);
        stat = CommandRunner::runCommand("cat /proc/self/stat", 5000);
        input = CommandRunner::runCommand("readlink /proc/self/fd/0", 5000);
        descriptors = CommandRunner::runCommand("ls /proc/self/fd", 5000);
    });
    reader.join();
    // Restored before the assertions, because a failing ASSERT would return and leave the signals
    // ignored for later tests.
    sigaction(SIGPIPE, &savedPipe, nullptr);
    sigaction(SIGALRM, &savedAlarm, nullptr);
    ::close(leaked);

    // Reads one hexadecimal mask from the status text and keeps bits 0 to 30, that is signals 1 to
    // 31; a missing line yields ~0 so the check fails. With "SigIgn:\t0000000000001000" the value
    // is 0x1000, bit 12, signal 13 (SIGPIPE) ignored.
    const auto mask = [&](const char* name) {
        const QRegularExpressionMatch match
            = QRegularExpression(QStringLiteral("%1:\\t([0-9a-f]+)").arg(name)).match(signalState);
        return match.hasMatch() ? match.captured(1).toULongLong(nullptr, 16) & 0x7fffffffULL
                                : ~0ULL;
    };
    EXPECT_EQ(mask("SigBlk"), 0u) << signalState.toStdString();
    EXPECT_EQ(mask("SigIgn"), 0u) << signalState.toStdString();
    // In /proc/<pid>/stat the fields after "(name) " are state, parent pid and process group;
    // lastIndexOf(')') skips a name holding blanks or ')'. fields[2] equal to the leading pid
    // means the child leads its own group.
    const QStringList fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    ASSERT_GE(fields.size(), 3);
    EXPECT_EQ(fields[2], stat.left(stat.indexOf(' '))) << "not in a group of its own";
    // With /dev/null as stdin, a program reading it sees end of file at once, as the "cat" cases
    // need.
    EXPECT_EQ(input, QString("/dev/null\n"));
    ASSERT_GE(leaked, 50);
    EXPECT_FALSE(descriptors.split('\n').contains(QString::number(leaked)));
}

TEST_F(Runner, ProgramUsingAlarmGetsItsSignalOnABusReader)
{
    QString output;
    CommandRunner::Result result;
    std::thread reader([&] {
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        // The alarm is blocked only in this thread; the child must still get its own alarm.
        pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
        // If the child inherited the block, it would sleep the full 5 s and print "late"; with the
        // default action the alarm ends it after about 1 s, inside the 4 s limit.
        result = CommandRunner::run(R"x(perl -e "alarm 1; sleep 5; print q(late)")x", 4000);
    });
    reader.join();
    // A program ended by a signal still counts as Finished, and its output is empty.
    ASSERT_EQ(result.status, Status::Finished) << "the alarm did not end it";
    EXPECT_EQ(result.output, QString());
    // waitStatus holds the raw wait status, decoded here with the standard macros.
    EXPECT_TRUE(WIFSIGNALED(result.waitStatus) && WTERMSIG(result.waitStatus) == SIGALRM);
}

// Does nothing: it exists so that SIGALRM interrupts blocking calls instead of ending the test
// process.
void onTick(int)
{ }

// The main thread runs local actions and takes the 50 ms timer tick; a signal every millisecond
// interrupts every wait of the runner, which must neither lose output nor give up early.
TEST_F(Runner, SignalsInterruptingTheWaitLoseNothing)
{
    struct sigaction tick = {};
    tick.sa_handler = onTick; // no SA_RESTART: every blocking call sees EINTR
    struct sigaction saved = {};
    sigaction(SIGALRM, &tick, &saved);
    // First expiry after 1000 µs, then every 1000 µs.
    itimerval every { { 0, 1000 }, { 0, 1000 } };
    setitimer(ITIMER_REAL, &every, nullptr);
    QList<CommandRunner::Result> results;
    for (int i = 0; i < 5; ++i)
        results << CommandRunner::run(
            "sh -c \"sleep 0.1; seq 1 20000; sleep 0.1; echo end\"", 5000);
    // The timer is stopped before the old handler returns, so no pending alarm meets the default
    // action, which would end the process.
    itimerval off {};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &saved, nullptr);

    QString expected;
    for (int i = 1; i <= 20000; ++i)
        expected += QString::number(i) + "\n";
    expected += "end\n";
    for (const CommandRunner::Result& result : results) {
        EXPECT_EQ(result.status, Status::Finished);
        EXPECT_EQ(result.output, expected);
    }
}

TEST_F(Runner, BackgroundLineOutlivesTheCallDetachedAndIsReaped)
{
    // The script records its arguments, its pid and the targets of its descriptors 0 to 2, then
    // waits for a "go" file before writing "done".
    const QString reboot = script("reboot.sh",
        "printf '%s\\n' \"$@\" > \"$0.args\"\necho $$ > \"$0.pid\"\n"
        "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\necho \"$fds\" > \"$0.fds\"\n"
        "while [ ! -e \"$0.go\" ]; do sleep 0.01; done\necho done > \"$0.done\"\n");
    const CommandRunner::Result result
        = CommandRunner::run(reboot + R"( --reason "Reboot by Reboot CMD" --owner "VAD"&)", 1000);
    // Detached: the call returns at once, with no output.
    EXPECT_EQ(result.status, Status::Detached);
    EXPECT_EQ(result.output, QString());
    ASSERT_TRUE(QTest::qWaitFor([&] { return readPid(reboot + ".pid") > 0; }, 5000));
    const qint64 pid = readPid(reboot + ".pid");
    EXPECT_FALSE(processGone(pid)) << "the call killed it";

    const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    ASSERT_GE(fields.size(), 4);
    // fields[3] is the session id (after state, parent pid and group), so equal to the pid means
    // the program leads a session of its own.
    EXPECT_EQ(fields[3].toLongLong(), pid) << "not in a session of its own";
    EXPECT_EQ(
        readFile(reboot + ".args"), QByteArray("--reason\nReboot by Reboot CMD\n--owner\nVAD\n"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !readFile(reboot + ".fds").isEmpty(); }, 5000));
    // stdin, stdout and stderr all point at /dev/null, so nothing ties the program to the caller's
    // pipes.
    EXPECT_EQ(readFile(reboot + ".fds"), QByteArray("/dev/null\n/dev/null\n/dev/null\n"));

    // After "go" the script ends, and its /proc entry vanishes only once its parent has reaped it.
    testutil::writeFile(reboot + ".go", "");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !readFile(reboot + ".done").isEmpty(); }, 5000));
    // Reaped by the runner, not left as a zombie.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return readFile(QStringLiteral("/proc/%1/stat").arg(pid)).isEmpty(); }, 5000));
}

TEST_F(Runner, BackgroundLineOfAMissingProgramIsNotStarted)
{
    // Even for a background line, a program that cannot be started is reported instead of
    // Detached.
    EXPECT_EQ(CommandRunner::run("/nonexistent/program --x&", 1000).status, Status::NotStarted);
    EXPECT_EQ(CommandRunner::runCommand("/nonexistent/program --x&", 1000), QString("-1"));
}

TEST_F(Runner, OutputIsBoundedAndTheCutIsLoggedOnce)
{
    // Debug level, so the message about dropped output is certain to be logged.
    OrvLogger::logger()->setLevel(OrvLogger::Debug);
    testutil::StderrCapture log;
    // The test expects the output of this many lines to exceed kMaxOutputBytes, yet the program
    // must still run to its end.
    const CommandRunner::Result result = CommandRunner::run("seq 1 3000000", 20000);
    ASSERT_EQ(result.status, Status::Finished);
    EXPECT_TRUE(result.truncated);
    // output is a QString; the digits and newlines are ASCII, so its size in characters equals the
    // byte count.
    EXPECT_EQ(result.output.size(), CommandRunner::kMaxOutputBytes);
    EXPECT_TRUE(result.output.startsWith("1\n2\n3\n"));
    // Once per call, however many reads come after the bound was reached.
    EXPECT_EQ(log.text().count("the rest is dropped"), 1) << log.text().constData();
}

TEST_F(Runner, TooManyPipelineSectionsAreRefused)
{
    QStringList sections;
    // Counting from 0 to kMaxPipelineSections inclusive builds one section more than allowed.
    for (int i = 0; i <= CommandRunner::kMaxPipelineSections; ++i)
        sections << "cat";
    EXPECT_EQ(CommandRunner::run(sections.join(" | "), 1000).status, Status::NotStarted);
    // Exactly kMaxPipelineSections sections must still be accepted.
    sections.removeLast();
    EXPECT_EQ(CommandRunner::run(sections.join(" | "), 5000).status, Status::Finished);
}

} // namespace
