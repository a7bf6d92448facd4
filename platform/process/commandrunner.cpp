#include "platform/process/commandrunner.h"

#include "platform/core/orvlogger.h"
#include "platform/core/shutdown.h"
#include "platform/process/spawnprocess.h"

#include <QElapsedTimer>
#include <QProcess>

#include <exception>
#include <thread>
#include <vector>

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Without a process descriptor to wait on, the wait for the last process polls this often.
constexpr int kExitPollMs = 10;

using Status = CommandRunner::Result::Status;

// A descriptor that becomes readable when the process ends, so the wait needs no polling.
int openPidFd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return int(::syscall(SYS_pidfd_open, pid, 0));
#else
    Q_UNUSED(pid);
    return -1;
#endif
}

bool hasExited(pid_t pid)
{
    siginfo_t info = {};
    int rc;
    // WNOWAIT leaves the process unreaped, so its process group lives on until it is killed.
    do {
        rc = ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    return rc < 0 || info.si_pid == pid;
}

int reap(pid_t pid)
{
    int status = -1;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

// A detached process is not waited for by its caller, yet it must not stay a zombie.
void reapLater(pid_t pid)
{
    try {
        std::thread([pid] { reap(pid); }).detach();
    } catch (const std::exception& e) {
        orvError(QStringLiteral("cannot watch background process %1: %2")
                     .arg(pid)
                     .arg(QString::fromLocal8Bit(e.what())));
    }
}

QString programOf(const QStringList& argv)
{
    return argv.isEmpty() ? QStringLiteral("(empty)") : argv.first();
}

// The processes of one call, started as a pipeline; kills and reaps whatever is left when it
// goes, so that no exit path can leave a process behind.
class Pipeline
{
public:
    Pipeline(const QList<QStringList>& sections, bool background)
        : m_sections(sections)
        , m_background(background)
    { }
    ~Pipeline() { finish(); }
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // Starts every section; the last one's standard output goes to *output (none when
    // background). False when the last process could not be started.
    bool start(orv::Fd* output);
    // Output bytes are read into *buffer until the last process ends or the deadline passes.
    Status wait(orv::Fd* output, const QElapsedTimer& clock, int timeoutMs, QByteArray* buffer,
        bool* truncated);
    // Kills what is left of the group, reaps every process; the last one's wait status.
    int finish();
    void detach();

private:
    pid_t startSection(int index, int stdinFd, int stdoutFd);

    QList<QStringList> m_sections;
    bool m_background;
    std::vector<pid_t> m_pids; // -1 for a section that did not start
    pid_t m_group = 0;
    int m_lastStatus = -1;
    bool m_done = false;
};

pid_t Pipeline::startSection(int index, int stdinFd, int stdoutFd)
{
    orv::SpawnOptions options;
    options.argv = m_sections.at(index);
    options.stdinFd = stdinFd;
    options.stdoutFd = stdoutFd;
    if (m_background) {
        options.placement = orv::SpawnOptions::Placement::OwnSession;
    } else if (m_group > 0) {
        options.placement = orv::SpawnOptions::Placement::JoinGroup;
        options.group = m_group;
    }
    int error = 0;
    const pid_t pid = orv::spawnProcess(options, &error);
    if (pid < 0) {
        orvError(QStringLiteral("cannot run %1: %2")
                     .arg(programOf(options.argv), orv::errnoText(error)));
    } else if (!m_background && m_group == 0) {
        m_group = pid;
    }
    return pid;
}

bool Pipeline::start(orv::Fd* output)
{
    orv::Fd previousRead;
    orv::Fd lastWrite;
    if (!m_background && !orv::makePipe(output, &lastWrite, true)) {
        orvError(QStringLiteral("cannot make a pipe: %1").arg(orv::errnoText(errno)));
        return false;
    }
    for (int i = 0; i < m_sections.size(); ++i) {
        const bool last = i == m_sections.size() - 1;
        orv::Fd nextRead, nextWrite;
        if (!last && !orv::makePipe(&nextRead, &nextWrite, false)) {
            orvError(QStringLiteral("cannot make a pipe: %1").arg(orv::errnoText(errno)));
            m_pids.push_back(-1);
            break;
        }
        m_pids.push_back(
            startSection(i, previousRead.get(), last ? lastWrite.get() : nextWrite.get()));
        previousRead = std::move(nextRead);
    }
    // Our copies of the write ends close here, so the readers see end of file with the writers.
    return int(m_pids.size()) == m_sections.size() && m_pids.back() > 0;
}

Status Pipeline::wait(
    orv::Fd* output, const QElapsedTimer& clock, int timeoutMs, QByteArray* buffer, bool* truncated)
{
    const pid_t last = m_pids.back();
    orv::Fd exitFd(openPidFd(last));
    char chunk[16384];
    for (;;) {
        if (hasExited(last))
            break;
        if (Shutdown::requested())
            return Status::Stopped;
        const qint64 left = timeoutMs - clock.elapsed();
        if (left <= 0)
            return Status::TimedOut;
        pollfd fds[3] = { { output->get(), POLLIN, 0 }, { exitFd.get(), POLLIN, 0 },
            { Shutdown::descriptor(), POLLIN, 0 } };
        const int slice = exitFd.get() >= 0 ? int(left) : int(qMin<qint64>(left, kExitPollMs));
        const int ready = ::poll(fds, 3, slice);
        if (ready < 0 && errno != EINTR)
            return Status::TimedOut;
        // A signal taken by this thread (the tick, where it is not blocked) interrupts the poll.
        if (ready <= 0 || fds[0].revents == 0)
            continue;
        const ssize_t n = ::read(output->get(), chunk, sizeof chunk);
        if (n > 0) {
            const int room = CommandRunner::kMaxOutputBytes - buffer->size();
            buffer->append(chunk, int(qMin<qint64>(n, room)));
            *truncated = *truncated || n > room;
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            output->reset(-1); // a descendant closed it, or the program did; poll skips -1
        }
    }
    return Status::Finished;
}

int Pipeline::finish()
{
    if (m_done)
        return m_lastStatus;
    m_done = true;
    if (m_group > 0)
        ::kill(-m_group, SIGKILL);
    for (pid_t pid : m_pids) {
        if (pid > 0)
            ::kill(pid, SIGKILL); // in case it left the group
    }
    for (size_t i = 0; i < m_pids.size(); ++i) {
        if (m_pids[i] <= 0)
            continue;
        const int status = reap(m_pids[i]);
        if (i + 1 == m_pids.size())
            m_lastStatus = status;
    }
    return m_lastStatus;
}

void Pipeline::detach()
{
    m_done = true;
    for (pid_t pid : m_pids) {
        if (pid > 0)
            reapLater(pid);
    }
}

// What the last process wrote and nobody read yet: everything, since it has ended and the group
// has been killed, so nothing writes any more.
void drain(orv::Fd* output, QByteArray* buffer, bool* truncated)
{
    char chunk[16384];
    while (output->get() >= 0) {
        const ssize_t n = ::read(output->get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        const int room = CommandRunner::kMaxOutputBytes - buffer->size();
        buffer->append(chunk, int(qMin<qint64>(n, room)));
        *truncated = *truncated || n > room;
    }
}

} // namespace

bool CommandRunner::takeBackground(QString* command)
{
    const QString trimmed = command->trimmed();
    if (!trimmed.endsWith(QLatin1Char('&')))
        return false;
    *command = trimmed.left(trimmed.size() - 1);
    return true;
}

QList<QStringList> CommandRunner::split(const QString& command)
{
    QList<QStringList> sections;
    if (!command.contains(QLatin1Char('|')))
        return { QProcess::splitCommand(command) };
    for (const QString& section : command.split(QLatin1Char('|')))
        sections << QProcess::splitCommand(section.trimmed());
    return sections;
}

CommandRunner::Result CommandRunner::run(const QString& command, int timeoutMs)
{
    return run(command, QStringList(), timeoutMs);
}

CommandRunner::Result CommandRunner::run(
    const QString& command, const QStringList& extraArgs, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    Result result;
    QString line = command;
    const bool background = takeBackground(&line);
    QList<QStringList> sections = split(line);
    // Arguments need a program: on their own they would name one.
    if (!sections.last().isEmpty())
        sections.last() << extraArgs;
    if (sections.size() > kMaxPipelineSections) {
        orvError(QStringLiteral("command refused: %1 pipeline sections, at most %2")
                     .arg(sections.size())
                     .arg(kMaxPipelineSections));
        return result;
    }

    if (Shutdown::requested()) {
        orvInfo(QStringLiteral("command %1 not run: the process is stopping")
                    .arg(programOf(sections.last())));
        result.status = Status::Stopped;
        return result;
    }

    Pipeline pipeline(sections, background);
    orv::Fd output;
    if (!pipeline.start(&output))
        return result;
    if (background) {
        pipeline.detach();
        result.status = Status::Detached;
        return result;
    }

    QByteArray buffer;
    result.status = pipeline.wait(&output, clock, qMax(0, timeoutMs), &buffer, &result.truncated);
    result.waitStatus = pipeline.finish();
    if (result.status == Status::Stopped) {
        result.waitStatus = -1;
        orvInfo(QStringLiteral("command %1 killed: the process is stopping")
                    .arg(programOf(sections.last())));
        return result;
    }
    if (!result.finished()) {
        result.waitStatus = -1;
        orvWarning(QStringLiteral("command %1 did not finish within %2 ms and was killed")
                       .arg(programOf(sections.last()))
                       .arg(timeoutMs));
        return result;
    }
    drain(&output, &buffer, &result.truncated);
    if (result.truncated)
        orvWarning(QStringLiteral("output of %1 is longer than %2 bytes; the rest is dropped")
                       .arg(programOf(sections.last()))
                       .arg(kMaxOutputBytes));
    const int nul = buffer.indexOf('\0');
    result.output = QString::fromUtf8(nul < 0 ? buffer : buffer.left(nul));
    return result;
}

bool CommandRunner::startDetached(const QStringList& argv)
{
    orv::SpawnOptions options;
    options.argv = argv;
    options.stderrFd = 2;
    options.placement = orv::SpawnOptions::Placement::OwnSession;
    int error = 0;
    const pid_t pid = orv::spawnProcess(options, &error);
    if (pid < 0) {
        orvError(QStringLiteral("cannot run %1: %2").arg(programOf(argv), orv::errnoText(error)));
        return false;
    }
    reapLater(pid);
    return true;
}

QString CommandRunner::runCommand(const QString& command, int timeoutMs)
{
    const Result result = run(command, timeoutMs);
    if (result.status == Status::Finished || result.status == Status::Detached)
        return result.output;
    return QStringLiteral("-1");
}
