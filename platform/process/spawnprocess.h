#pragma once

#include <QStringList>

#include <sys/types.h>

// Process start-up shared by the task children (ChildProcess) and the one-shot commands
// (CommandRunner): posix_spawn without a shell, with the child's standard streams, process group
// or session and signal state set up here, so that no start path forgets one of them.
namespace orv {

// A descriptor owned until released.
class Fd
{
public:
    Fd() = default;
    explicit Fd(int fd)
        : m_fd(fd)
    { }
    ~Fd() { reset(-1); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept
        : m_fd(other.release())
    { }
    Fd& operator=(Fd&& other) noexcept
    {
        reset(other.release());
        return *this;
    }

    int get() const { return m_fd; }
    void reset(int fd);
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd = -1;
};

// A close-on-exec pipe whose ends lie above the standard streams (a process whose standard
// streams are closed gets 0-2 back from pipe(), and the spawn's file actions would overwrite
// them). With nonBlockingRead the read end is non-blocking; the write end always blocks, so a
// child whose reader lags waits instead of failing. False with errno set on failure.
bool makePipe(Fd* readEnd, Fd* writeEnd, bool nonBlockingRead);

struct SpawnOptions
{
    // Where the process runs: a process group of its own, the group `group` (of an earlier
    // process of the same pipeline), or a session of its own (detached from this process's
    // terminal and group, so that nothing aimed at our groups reaches it).
    enum class Placement { OwnGroup, JoinGroup, OwnSession };

    QStringList argv;
    // Descriptors that become the child's standard streams; -1 is /dev/null.
    int stdinFd = -1;
    int stdoutFd = -1;
    int stderrFd = -1;
    Placement placement = Placement::OwnGroup;
    pid_t group = 0;
};

// Starts argv[0], looked up in PATH, with the other arguments as they are. The child gets
// default dispositions for every signal and an empty signal mask whatever this process and the
// calling thread set up (SIGPIPE ignored, the timer tick's SIGALRM blocked), and no descriptor of
// this process beyond its standard streams. Returns the pid, or -1 with the error number in
// *error.
pid_t spawnProcess(const SpawnOptions& options, int* error);

// strerror text of an error number, for log lines.
QString errnoText(int code);

} // namespace orv
