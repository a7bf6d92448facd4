#include "platform/process/childprocess.h"

#include "platform/core/logexcerpt.h"
#include "platform/core/orvlogger.h"
#include "platform/process/spawnprocess.h"

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// While the child runs, a slow poll reaps it should it end while a descendant still holds its
// output open; once its output is closed or it is told to end, it is expected to go soon.
constexpr int kRunningPollMs = 1000;
constexpr int kEndingPollMs = 20;
constexpr int kKillDelayMs = 1000;
// Error output is logged line by line; longer lines are cut, and one read event handles at most
// this many reads so that a chatty child cannot hold the event loop.
constexpr int kMaxErrorLine = 1024;
constexpr int kMaxErrorReads = 16;
// Full reads of a fast child per wake-up: fewer trips through the event loop, while other
// sockets and timers still get their turn.
constexpr int kReadsPerWake = 4;
// The output pipe's capacity: a few reads. The kernel holds it, not this process.
constexpr int kPipeBytes = 1024 * 1024;

void closeFd(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

} // namespace

ChildProcess::ChildProcess(const QString& label, QObject* parent)
    : QObject(parent)
    , m_label(label)
    , m_pollTimer(new QTimer(this))
    , m_killTimer(new QTimer(this))
{
    m_killTimer->setSingleShot(true);
    connect(m_pollTimer, &QTimer::timeout, this, &ChildProcess::pollChild);
    connect(m_killTimer, &QTimer::timeout, this, [this] { killGroup(SIGKILL); });
}

ChildProcess::~ChildProcess()
{
    if (m_pid > 0 && !m_finished) {
        killGroup(SIGKILL);
        while (!m_reaped && ::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) { }
    }
    closeOutput();
    closeErrors();
}

bool ChildProcess::start(
    const QStringList& argv, ErrorOutput errorOutput, int chunkSize, QString* error)
{
    if (m_pid > 0) {
        *error = QStringLiteral("already started");
        return false;
    }
    if (argv.isEmpty() || argv.first().isEmpty()) {
        *error = QStringLiteral("empty command");
        return false;
    }
    orv::Fd outRead, outWrite, errRead, errWrite;
    if (!orv::makePipe(&outRead, &outWrite, true)
        || (errorOutput == ErrorOutput::Logged && !orv::makePipe(&errRead, &errWrite, true))) {
        *error = orv::errnoText(errno);
        return false;
    }
    // A fast child then fills several reads before it must wait for this process; where the
    // system does not allow the size, the default pipe does as well, only slower.
    ::fcntl(outRead.get(), F_SETPIPE_SZ, kPipeBytes);
    orv::SpawnOptions options;
    options.argv = argv;
    options.stdoutFd = outWrite.get();
    options.stderrFd = errorOutput == ErrorOutput::Logged ? errWrite.get() : outWrite.get();
    int rc = 0;
    const pid_t pid = orv::spawnProcess(options, &rc);
    if (pid < 0) {
        *error = orv::errnoText(rc);
        return false;
    }

    m_pid = pid;
    m_chunkSize = qMax(1, chunkSize);
    m_buffer.resize(readSize(m_chunkSize));
    m_outFd = outRead.release();
    m_outNotifier = new QSocketNotifier(m_outFd, QSocketNotifier::Read, this);
    connect(m_outNotifier, &QSocketNotifier::activated, this, &ChildProcess::readOutput);
    if (errRead.get() >= 0) {
        m_errFd = errRead.release();
        m_errNotifier = new QSocketNotifier(m_errFd, QSocketNotifier::Read, this);
        connect(m_errNotifier, &QSocketNotifier::activated, this, &ChildProcess::readErrors);
    }
    updateOutputNotifier();
    m_pollTimer->start(kRunningPollMs);
    return true;
}

void ChildProcess::setPaused(bool paused)
{
    m_paused = paused;
    updateOutputNotifier();
}

void ChildProcess::terminate()
{
    if (m_pid <= 0 || m_finished || m_terminating)
        return;
    m_terminating = true;
    closeOutput();
    killGroup(SIGTERM);
    m_killTimer->start(kKillDelayMs);
    m_pollTimer->start(kEndingPollMs);
}

QString ChildProcess::describeStatus(int waitStatus)
{
    if (waitStatus < 0)
        return QStringLiteral("unknown status");
    if (WIFEXITED(waitStatus))
        return QStringLiteral("exit code %1").arg(WEXITSTATUS(waitStatus));
    if (WIFSIGNALED(waitStatus))
        return QStringLiteral("signal %1").arg(WTERMSIG(waitStatus));
    return QStringLiteral("status %1").arg(waitStatus);
}

// Reads what the pipe holds and hands it on at once, a chunk per output(): line output must not
// wait for a chunk to fill. One read takes up to kChunksPerRead chunks, so that a fast child is
// not woken for every chunk; a child that filled the read is read again, up to kReadsPerWake
// times, unless the receiver paused reading or ended the child meanwhile.
void ChildProcess::readOutput()
{
    for (int reads = 0; reads < kReadsPerWake && m_outFd >= 0 && !m_paused; ++reads) {
        const int size = int(m_buffer.size());
        int got = 0;
        bool ended = false;
        bool drained = false;
        while (got < size) {
            const ssize_t n = ::read(m_outFd, m_buffer.data() + got, size_t(size - got));
            if (n > 0) {
                got += int(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                ended = n == 0 || errno != EAGAIN;
                drained = true;
                break;
            }
        }
        // What was read is handed on whole, even when the receiver pauses on the way: the pause
        // holds the next read.
        for (int offset = 0; offset < got && m_outFd >= 0; offset += m_chunkSize)
            emit output(QByteArray(m_buffer.constData() + offset, qMin(m_chunkSize, got - offset)));
        // A receiver may have ended the child meanwhile.
        if (ended && m_outFd >= 0) {
            closeOutput();
            pollChild();
        }
        if (drained)
            return;
    }
}

void ChildProcess::readErrors()
{
    char buffer[4096];
    for (int reads = 0; reads < kMaxErrorReads && m_errFd >= 0; ++reads) {
        const ssize_t n = ::read(m_errFd, buffer, sizeof buffer);
        if (n > 0) {
            m_errorLine.append(buffer, int(n));
            int newline;
            while ((newline = m_errorLine.indexOf('\n')) >= 0) {
                orvDebug(QStringLiteral("%1: %2").arg(
                    m_label, orv::excerpt(QString::fromLocal8Bit(m_errorLine.left(newline)))));
                m_errorLine.remove(0, newline + 1);
            }
            if (m_errorLine.size() > kMaxErrorLine) {
                orvDebug(QStringLiteral("%1: %2").arg(
                    m_label, orv::excerpt(QString::fromLocal8Bit(m_errorLine))));
                m_errorLine.clear();
            }
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (n == 0 || errno != EAGAIN)
                closeErrors();
            return;
        }
    }
}

void ChildProcess::closeOutput()
{
    if (m_outNotifier)
        m_outNotifier->setEnabled(false);
    closeFd(m_outFd);
}

void ChildProcess::closeErrors()
{
    if (m_errNotifier)
        m_errNotifier->setEnabled(false);
    closeFd(m_errFd);
    if (!m_errorLine.isEmpty())
        orvDebug(QStringLiteral("%1: %2").arg(
            m_label, orv::excerpt(QString::fromLocal8Bit(m_errorLine))));
    m_errorLine.clear();
}

void ChildProcess::pollChild()
{
    if (!m_reaped) {
        int status = 0;
        pid_t result;
        do {
            result = ::waitpid(m_pid, &status, WNOHANG);
        } while (result < 0 && errno == EINTR);
        if (result == m_pid || result < 0) {
            m_reaped = true;
            m_waitStatus = result == m_pid ? status : -1;
            // A descendant that outlived the group leader's end would outlive the task too.
            if (m_terminating)
                killGroup(SIGKILL);
        }
    }
    if (!m_reaped && m_outFd < 0 && m_pollTimer->interval() != kEndingPollMs)
        m_pollTimer->start(kEndingPollMs);
    maybeFinish();
}

// The group keeps the leader's id while any member lives, so the id cannot name another
// process until the task is finished; after that it is never used.
void ChildProcess::killGroup(int signal)
{
    if (m_pid > 0 && !m_finished)
        ::kill(-m_pid, signal);
}

void ChildProcess::maybeFinish()
{
    if (m_finished || !m_reaped || m_outFd >= 0)
        return;
    m_finished = true;
    m_pollTimer->stop();
    m_killTimer->stop();
    readErrors();
    closeErrors();
    emit finished(m_waitStatus);
}

void ChildProcess::updateOutputNotifier()
{
    if (m_outNotifier && m_outFd >= 0)
        m_outNotifier->setEnabled(!m_paused);
}
