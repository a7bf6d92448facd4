#pragma once

#include <thread>

// Ends the process when a stop that was asked for (SIGTERM, SIGINT) has not ended it within the
// bound. The main thread acts on the stop when it comes back to its event loop, but it may be
// held in a call that no signal interrupts: connecting to a bus whose daemon does not answer
// takes 25 s, and a stop must take effect whatever the bus does. The regular stop has bounds of
// its own (ThreadPool) below this one.
//
// Its thread ("stop_watchdog") sleeps in poll(2) until armed; it wakes neither before nor after.
// arm() is async-signal-safe.
class StopWatchdog
{
public:
    static constexpr int kBoundMs = 7000;

    explicit StopWatchdog(int boundMs = kBoundMs);
    // The process ends normally: the thread is told and joined.
    ~StopWatchdog();
    StopWatchdog(const StopWatchdog&) = delete;
    StopWatchdog& operator=(const StopWatchdog&) = delete;

    // A stop was asked for; from a signal handler. From then on the process has the bound to end.
    void arm();

private:
    void run();

    int m_boundMs;
    int m_pipe[2] = { -1, -1 };
    std::thread m_thread;
};
