/*
 * Runs one thread that sleeps on a pipe until arm() writes a byte into it from a signal handler;
 * the thread then gives the process the bound to end, and if it has not ended by then, leaves with
 * _Exit. The destructor writes a different byte, so the thread returns at once whether or not it
 * was armed, and can then be joined. The pipe is the only state the thread shares with the rest of
 * the object.
 */
#include "platform/core/stopwatchdog.h"

#include "platform/core/orvlogger.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace {

constexpr char kArmed = 'a';
constexpr char kDone = 'd';

// The next byte of the pipe; 0 when none came within `timeoutMs` (-1: no limit).
char nextByte(int fd, int timeoutMs)
{
    pollfd wait = { fd, POLLIN, 0 };
    for (;;) {
        const int ready = ::poll(&wait, 1, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return 0;
        char byte = 0;
        const ssize_t n = ::read(fd, &byte, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // End of file or a failed read counts as kDone, so a broken pipe ends the thread instead
        // of the process.
        return n == 1 ? byte : kDone;
    }
}

} // namespace

StopWatchdog::StopWatchdog(int boundMs)
    : m_boundMs(boundMs)
{
    // The pipe is non-blocking, so the write in arm() never blocks a signal handler. On failure
    // both ends stay at -1, which arm() checks.
    if (::pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        orvError(QStringLiteral("no stop watchdog: cannot make its pipe"));
        return;
    }
    try {
        m_thread = std::thread([this] { run(); });
    } catch (const std::exception& e) {
        orvError(QStringLiteral("no stop watchdog: %1").arg(QString::fromLocal8Bit(e.what())));
    }
}

StopWatchdog::~StopWatchdog()
{
    if (m_thread.joinable()) {
        const ssize_t written = ::write(m_pipe[1], &kDone, 1);
        (void)written;
        m_thread.join();
    }
    for (int fd : m_pipe) {
        if (fd >= 0)
            ::close(fd);
    }
}

void StopWatchdog::arm()
{
    if (m_pipe[1] < 0)
        return;
    const ssize_t written = ::write(m_pipe[1], &kArmed, 1);
    (void)written;
}

void StopWatchdog::run()
{
    pthread_setname_np(pthread_self(), "stop_watchdog");
    if (nextByte(m_pipe[0], -1) != kArmed)
        return;
    // Armed: the process has the bound to end; a second stop signal does not extend it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_boundMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now())
                              .count();
        // With a bound of 7000 and a second arm at 3000 ms, left is 4000. Once left reaches 0, the
        // exit follows without polling.
        const char next = left > 0 ? nextByte(m_pipe[0], int(left)) : 0;
        if (next == kDone)
            return;
        if (next == kArmed)
            continue;
        OrvLogger::logger()->write(OrvLogger::Emergency,
            QStringLiteral("the stop did not end the process within %1 ms; leaving now")
                .arg(m_boundMs));
        // _Exit runs no destructors or atexit handlers, which could wait on the held main thread.
        std::_Exit(0);
    }
}
