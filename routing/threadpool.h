#pragma once

#include "platform/messaging/msgobj.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>

// The permanent threads of the agent: "timer_thread", woken by a 50 ms SIGALRM tick to run the
// named timers, and one reader per bus ("worker_0" on "inner", "socket_sender" on "outter") that
// hands every message to the handler manager. Each bus is served by exactly one thread, so its
// messages are handled one at a time, in order; a handler that blocks holds up only its bus.
//
// The threads are detached and run until the process ends. At exit the pool's destructor ends
// the tick and waits briefly for a running handler, so that no thread works on singletons that
// are being destroyed.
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

    // SIGALRM handler: wakes the timer thread. Async-signal-safe (a semaphore post).
    static void ticker_callback(int signal);

    std::map<std::string, Thread> threads() const;

private:
    void regist(const std::string& name, std::function<void(MsgObj)> body);
    static void tickLoop();
    static void readLoop(const std::string& bus, const std::string& logName);

    std::map<std::string, Thread> m_threads;
    mutable std::mutex m_mutex;
};
