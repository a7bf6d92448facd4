/*
 * Starts programs through posix_spawnp: each standard stream is either a given descriptor or
 * /dev/null, the signal mask is emptied and dispositions are reset, and the child goes into a
 * session of its own, a new process group or a given group. SpawnActions and SpawnAttributes each
 * wrap one posix_spawn object. They keep the result of its init call and skip all configuration
 * when that failed. spawnProcess spawns only when both objects were configured without error.
 * makePipe builds close-on-exec pipes whose ends sit above the standard descriptors.
 */
#include "platform/process/spawnprocess.h"

#include <QFile>

#include <vector>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace orv {

namespace {

// When this process has a standard descriptor closed, a new pipe end can land on 0, 1 or 2, and
// the child's dup2 onto that number for another stream would overwrite it. F_DUPFD_CLOEXEC moves
// the end to 3 or higher and keeps close-on-exec. If the move fails, the original is still closed
// and -1 is returned.
int aboveStdio(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    return moved;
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

    // Stops at the first nonzero code and returns it as an errno value. A failed init makes every
    // step skip, so its code is the one returned.
    int configure(const SpawnOptions& options)
    {
        int rc = m_status;
        if (rc == 0)
            rc = stream(options.stdinFd, STDIN_FILENO, O_RDONLY);
        if (rc == 0)
            rc = stream(options.stdoutFd, STDOUT_FILENO, O_WRONLY);
        if (rc == 0)
            rc = stream(options.stderrFd, STDERR_FILENO, O_WRONLY);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        // Descriptors a library opened without O_CLOEXEC (the server connection among them) must
        // not reach a child.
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
    // A negative descriptor means the stream is opened on /dev/null with the given mode, for
    // example read-only for standard input.
    int stream(int fd, int target, int nullMode)
    {
        if (fd < 0)
            return posix_spawn_file_actions_addopen(&m_actions, target, "/dev/null", nullMode, 0);
        return posix_spawn_file_actions_adddup2(&m_actions, fd, target);
    }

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

    // No blocked signal and every disposition back to default: ignored dispositions and the
    // blocked mask survive exec, and a ping that ignores SIGPIPE or a tool that inherits the
    // tick's blocked SIGALRM would misbehave.
    int configure(const SpawnOptions& options)
    {
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigemptyset(&all);
        for (int sig = 1; sig < NSIG; ++sig) {
            // The C library refuses its own signals; they stay as they are.
            if (sig != SIGKILL && sig != SIGSTOP)
                sigaddset(&all, sig);
        }
        // With SETPGROUP and a group of 0 the child leads a new group whose id is its pid.
        // JoinGroup puts it into options.group instead. SETSID also makes a new group, so no group
        // is set for OwnSession.
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        flags |= options.placement == SpawnOptions::Placement::OwnSession ? POSIX_SPAWN_SETSID
                                                                          : POSIX_SPAWN_SETPGROUP;
        int rc = m_status;
        if (rc == 0)
            rc = posix_spawnattr_setflags(&m_attributes, flags);
        if (rc == 0 && options.placement != SpawnOptions::Placement::OwnSession)
            rc = posix_spawnattr_setpgroup(&m_attributes,
                options.placement == SpawnOptions::Placement::JoinGroup ? options.group : 0);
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

void Fd::reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

bool makePipe(Fd* readEnd, Fd* writeEnd, bool nonBlockingRead)
{
    int fds[2];
    // Close-on-exec keeps each pipe end out of children except where dup2 places it on a standard
    // stream, so no stray write end delays another reader's end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    readEnd->reset(aboveStdio(fds[0]));
    writeEnd->reset(aboveStdio(fds[1]));
    // Only the read end is made non-blocking; a child writing to a full pipe still blocks.
    return readEnd->get() >= 0 && writeEnd->get() >= 0
        && (!nonBlockingRead || ::fcntl(readEnd->get(), F_SETFL, O_NONBLOCK) == 0);
}

pid_t spawnProcess(const SpawnOptions& options, int* error)
{
    if (options.argv.isEmpty() || options.argv.first().isEmpty()) {
        *error = ENOENT;
        return -1;
    }
    // args points into the encoded byte arrays, so those must outlive the posix_spawnp call.
    std::vector<QByteArray> encoded;
    std::vector<char*> args;
    for (const QString& arg : options.argv)
        encoded.push_back(QFile::encodeName(arg));
    for (QByteArray& arg : encoded)
        args.push_back(arg.data());
    args.push_back(nullptr);

    SpawnActions actions;
    SpawnAttributes attributes;
    int rc = actions.configure(options);
    if (rc == 0)
        rc = attributes.configure(options);
    pid_t pid = -1;
    if (rc == 0)
        rc = posix_spawnp(&pid, args[0], actions.get(), attributes.get(), args.data(), environ);
    if (rc != 0) {
        *error = rc;
        return -1;
    }
    return pid;
}

QString errnoText(int code)
{
    char buffer[256];
    // The GNU strerror_r returns a pointer, which may be a static string rather than the buffer,
    // so its result is used, not the buffer.
    return QString::fromLocal8Bit(strerror_r(code, buffer, sizeof buffer));
}

} // namespace orv
