#pragma once

#include "platform/messaging/msgobj.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The permanent threads of the agent: "timer_thread", woken by a 50 ms SIGALRM tick to run the
// named timers, and one reader per bus ("worker_0" on "inner", "socket_sender" on "outter") that
// hands every message to the handler manager. Each bus is served by exactly one thread, so its
// messages are handled one at a time, in order; a handler that blocks holds up only its bus.
//
// stop() ends them before the process's objects go: it announces the end (Shutdown), closes the
// buses so that the readers wake, ends the tick, and joins every thread whose handler finishes in
// the time given. A handler's D-Bus call ends within the call time-out, and its pauses end with
// the announcement, so the time of one call is enough. The destructor stops what is still
// running, for users that never call stop().
//
// start() and stop() are called from one thread (the main thread); threads() from any.
class ThreadPool
{
public:
    struct Thread
    {
        std::string name;
        std::function<void(MsgObj)> body;
        MsgObj buffer;
    };

    ThreadPool();
    ~ThreadPool();

    // Installs the tick and registers the three threads.
    void init();
    // Starts every registered thread (empty name) or the one named.
    void start(const std::string& name);
    // Ends the threads, waiting at most `bound` for them. True when every started thread has
    // ended and been joined; false when some are still inside their handlers (a later stop()
    // waits for them again; the destructor leaves them detached).
    bool stop(std::chrono::milliseconds bound = stopBound());
    // The module call time-out and a second for the handler to finish after it.
    static std::chrono::milliseconds stopBound();

    // SIGALRM handler, for a tick that reaches a thread where it is not blocked: sends it on to
    // the timer thread. Async-signal-safe (pthread_kill).
    static void ticker_callback(int signal);

    // Blocks the tick's SIGALRM in the calling thread, and so in every thread it starts from then
    // on. The process calls it first thing in main, before a library starts a thread of its own
    // (Qt's D-Bus thread), so that "timer_thread", which takes it with sigwaitinfo, is the only
    // thread the tick wakes; init() calls it too.
    static void blockTick();

    std::map<std::string, Thread> threads() const;

private:
    struct Finished;
    struct Running
    {
        std::string name;
        size_t index; // in Finished
        std::thread thread;
    };

    void regist(const std::string& name, std::function<void(MsgObj)> body);
    static void tickLoop();
    static void readLoop(const std::string& bus, const std::string& logName);

    std::map<std::string, Thread> m_threads;
    mutable std::mutex m_mutex;
    std::vector<Running> m_running;
    // Shared with the threads, which may outlive a stop() that gave up on them.
    std::shared_ptr<Finished> m_finished;
};
