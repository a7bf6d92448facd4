#include "platform/core/shutdown.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include <sys/eventfd.h>
#include <unistd.h>

namespace {

struct State
{
    std::atomic<bool> requested { false };
    std::mutex lock;
    std::condition_variable wake;
    int fd = -2; // -2: not made yet; guarded by lock
};

// Never destroyed: threads may still wait on it while static objects are torn down.
State& state()
{
    static State* const instance = new State;
    return *instance;
}

void signalDescriptor(int fd)
{
    if (fd < 0)
        return;
    const uint64_t one = 1;
    const ssize_t written = ::write(fd, &one, sizeof one);
    (void)written; // the counter cannot overflow from one write; nothing else can fail here
}

} // namespace

void Shutdown::request()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.lock);
    if (s.requested.exchange(true))
        return;
    signalDescriptor(s.fd);
    s.wake.notify_all();
}

bool Shutdown::requested()
{
    return state().requested.load();
}

bool Shutdown::sleepFor(std::chrono::milliseconds duration)
{
    State& s = state();
    std::unique_lock<std::mutex> lock(s.lock);
    return !s.wake.wait_for(lock, duration, [&s] { return s.requested.load(); });
}

int Shutdown::descriptor()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.lock);
    if (s.fd == -2) {
        s.fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (s.requested)
            signalDescriptor(s.fd);
    }
    return s.fd;
}
