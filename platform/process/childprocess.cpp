#include "platform/process/childprocess.h"

#include "platform/core/orvlogger.h"

#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <vector>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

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

QString errnoText(int code)
{
    char buffer[256];
    return QString::fromLocal8Bit(strerror_r(code, buffer, sizeof buffer));
}

void closeFd(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// A descriptor owned until released.
class Fd
{
public:
    Fd() = default;
    ~Fd() { closeFd(m_fd); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    void reset(int fd)
    {
        closeFd(m_fd);
        m_fd = fd;
    }
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd = -1;
};

// A process whose standard streams are closed gets 0-2 back from pipe(); the spawn's file actions
// would then overwrite them, so pipe ends live above the standard streams.
int aboveStdio(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    return moved;
}

// The read end is non-blocking for the event loop; the write end stays blocking, so that a child
// whose reader is paused waits instead of failing.
bool makePipe(Fd* readEnd, Fd* writeEnd)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    readEnd->reset(aboveStdio(fds[0]));
    writeEnd->reset(aboveStdio(fds[1]));
    return readEnd->get() >= 0 && writeEnd->get() >= 0
        && ::fcntl(readEnd->get(), F_SETFL, O_NONBLOCK) == 0;
}

class SpawnActions
{
public:
    SpawnActions()
        : m_status(posix_spawn_file_actions_init(&m_actions))
    { }
    ~SpawnActions()
    {
        if (m_status == 0)
            posix_spawn_file_actions_destroy(&m_actions);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    int configure(int outFd, int errFd)
    {
        int rc = m_status;
        if (rc == 0)
            rc = posix_spawn_file_actions_addopen(
                &m_actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        if (rc == 0)
            rc = posix_spawn_file_actions_adddup2(&m_actions, outFd, STDOUT_FILENO);
        if (rc == 0)
            rc = posix_spawn_file_actions_adddup2(&m_actions, errFd, STDERR_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        // Descriptors a library opened without O_CLOEXEC (the server connection among them) must
        // not reach a capture tool.
        if (rc == 0)
            rc = posix_spawn_file_actions_addclosefrom_np(&m_actions, STDERR_FILENO + 1);
#endif
        return rc;
    }
    const posix_spawn_file_actions_t* get() const
    {
        return &m_actions;
    }

private:
    posix_spawn_file_actions_t m_actions;
    int m_status;
};

class SpawnAttributes
{
public:
    SpawnAttributes()
        : m_status(posix_spawnattr_init(&m_attributes))
    { }
    ~SpawnAttributes()
    {
        if (m_status == 0)
            posix_spawnattr_destroy(&m_attributes);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    // A process group of its own, no blocked signal and every disposition back to default:
    // ignored dispositions survive exec, and a ping that ignores SIGPIPE or a tool that
    // inherits the tick's blocked SIGALRM would misbehave.
    int configure()
    {
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigemptyset(&all);
        for (int sig = 1; sig < NSIG; ++sig) {
            if (sig != SIGKILL && sig != SIGSTOP)
                sigaddset(
                    &all, sig); // the C library refuses its own signals; they stay as they are
        }
        int rc = m_status;
        if (rc == 0)
            rc = posix_spawnattr_setflags(&m_attributes,
                POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        if (rc == 0)
            rc = posix_spawnattr_setpgroup(&m_attributes, 0);
        if (rc == 0)
            rc = posix_spawnattr_setsigmask(&m_attributes, &none);
        if (rc == 0)
            rc = posix_spawnattr_setsigdefault(&m_attributes, &all);
        return rc;
    }
    const posix_spawnattr_t* get() const { return &m_attributes; }

private:
    posix_spawnattr_t m_attributes;
    int m_status;
};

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
    Fd outRead, outWrite, errRead, errWrite;
    if (!makePipe(&outRead, &outWrite)
        || (errorOutput == ErrorOutput::Logged && !makePipe(&errRead, &errWrite))) {
        *error = errnoText(errno);
        return false;
    }
    const int errTarget = errorOutput == ErrorOutput::Logged ? errWrite.get() : outWrite.get();

    std::vector<QByteArray> encoded;
    std::vector<char*> args;
    for (const QString& arg : argv)
        encoded.push_back(QFile::encodeName(arg));
    for (QByteArray& arg : encoded)
        args.push_back(arg.data());
    args.push_back(nullptr);

    SpawnActions actions;
    SpawnAttributes attributes;
    int rc = actions.configure(outWrite.get(), errTarget);
    if (rc == 0)
        rc = attributes.configure();
    pid_t pid = -1;
    if (rc == 0)
        rc = posix_spawnp(&pid, args[0], actions.get(), attributes.get(), args.data(), environ);
    if (rc != 0) {
        *error = errnoText(rc);
        return false;
    }

    m_pid = pid;
    m_chunkSize = qMax(1, chunkSize);
    m_buffer.resize(m_chunkSize);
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

// Reads what the pipe holds, up to one chunk, and hands it on at once: line output must not wait
// for a chunk to fill.
void ChildProcess::readOutput()
{
    if (m_outFd < 0)
        return;
    int got = 0;
    bool ended = false;
    while (got < m_chunkSize) {
        const ssize_t n = ::read(m_outFd, m_buffer.data() + got, size_t(m_chunkSize - got));
        if (n > 0) {
            got += int(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            ended = n == 0 || errno != EAGAIN;
            break;
        }
    }
    if (got > 0)
        emit output(QByteArray(m_buffer.constData(), got));
    // A receiver may have ended the child meanwhile.
    if (ended && m_outFd >= 0) {
        closeOutput();
        pollChild();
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
                    m_label, QString::fromLocal8Bit(m_errorLine.left(newline))));
                m_errorLine.remove(0, newline + 1);
            }
            if (m_errorLine.size() > kMaxErrorLine) {
                orvDebug(
                    QStringLiteral("%1: %2").arg(m_label, QString::fromLocal8Bit(m_errorLine)));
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
        orvDebug(QStringLiteral("%1: %2").arg(m_label, QString::fromLocal8Bit(m_errorLine)));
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
