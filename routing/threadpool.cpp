#include "routing/threadpool.h"

#include "platform/bus/orvmodule.h"
#include "platform/core/factory.h"
#include "platform/core/orvlogger.h"
#include "platform/core/shutdown.h"
#include "platform/messaging/msgbusmgr.h"
#include "platform/messaging/msgfactory.h"
#include "platform/messaging/msghandermgr.h"
#include "platform/process/timermanager.h"

#include <QString>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <exception>
#include <pthread.h>
#include <sys/time.h>
#include <system_error>

namespace {

// Process-lifetime objects shared with signal context and with the threads; never destroyed,
// so that a thread that stop() had to leave behind never touches freed memory.
std::atomic<bool> g_exiting { false };
// The timer thread while it runs its loop: where a tick that reached another thread is sent on.
std::atomic<bool> g_tickTaken { false };
std::atomic<pthread_t> g_tickThread {};

// Sends a tick on to the timer thread, if it is in its loop. Async-signal-safe.
void passTickToTimerThread()
{
    if (g_tickTaken)
        pthread_kill(g_tickThread, SIGALRM);
}

sigset_t alarmSet()
{
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    return alarm;
}

void setTick(long firstSec, long intervalUsec)
{
    itimerval timer = {};
    timer.it_value.tv_sec = firstSec;
    timer.it_interval.tv_usec = intervalUsec;
    setitimer(ITIMER_REAL, &timer, nullptr);
}

} // namespace

// Which started threads have left their body, by the index of their start.
struct ThreadPool::Finished
{
    size_t add()
    {
        std::lock_guard<std::mutex> guard(lock);
        done.push_back(false);
        return done.size() - 1;
    }
    void mark(size_t index)
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            done[index] = true;
        }
        changed.notify_all();
    }
    bool waitUntil(size_t index, std::chrono::steady_clock::time_point deadline)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_until(guard, deadline, [&] { return bool(done[index]); });
    }

    std::mutex lock;
    std::condition_variable changed;
    std::vector<bool> done;
};

ThreadPool::ThreadPool()
    : m_finished(std::make_shared<Finished>())
{
    // Created first, destroyed after the pool: what the threads use outlives them.
    factory::getInstance<TimerManager>();
    factory::getInstance<MsgBusMgr>();
    factory::getInstance<MsgHanderMgr>();
    factory::getInstance<MsgFactory>();
}

ThreadPool::~ThreadPool()
{
    if (m_running.empty() || stop())
        return;
    for (Running& running : m_running)
        running.thread.detach();
}

std::chrono::milliseconds ThreadPool::stopBound()
{
    return std::chrono::milliseconds(OrvModule::kCallTimeoutMs + 1000);
}

void ThreadPool::ticker_callback(int)
{
    // Only a thread that never blocked the tick gets here (one a library started before
    // blockTick()); the tick is passed on to the timer thread, which takes it in sigwaitinfo.
    const int saved = errno;
    passTickToTimerThread();
    errno = saved;
}

void ThreadPool::blockTick()
{
    const sigset_t alarm = alarmSet();
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
}

void ThreadPool::init()
{
    struct sigaction action = {};
    action.sa_handler = &ThreadPool::ticker_callback;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &action, nullptr);
    // The tick stays blocked in every thread, the timer thread included, which takes it
    // synchronously; threads started from here inherit the block.
    blockTick();
    setTick(1, 50000);

    regist("timer_thread", [](MsgObj) { tickLoop(); });
    const std::string worker = "worker_" + std::to_string(0);
    regist(worker, [worker](MsgObj) { readLoop(MsgBusMgr::kInner, worker); });
    regist("socket_sender", [](MsgObj) { readLoop(MsgBusMgr::kOutter, "socket_sender"); });
}

void ThreadPool::regist(const std::string& name, std::function<void(MsgObj)> body)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_threads.emplace(name, Thread { name, std::move(body), MsgObj() });
}

std::map<std::string, ThreadPool::Thread> ThreadPool::threads() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_threads;
}

void ThreadPool::start(const std::string& name)
{
    if (g_exiting)
        return;
    for (const auto& entry : threads()) {
        if (!name.empty() && entry.first != name)
            continue;
        const size_t index = m_finished->add();
        std::shared_ptr<Finished> finished = m_finished;
        const std::string threadName = entry.first;
        auto run = [finished, index, threadName, body = entry.second.body,
                       buffer = entry.second.buffer]() mutable {
            // Named for traces and top; the kernel keeps 15 characters.
            pthread_setname_np(pthread_self(), threadName.substr(0, 15).c_str());
            try {
                body(std::move(buffer));
            } catch (...) {
                orvError(QStringLiteral("thread %1 ended by an exception")
                             .arg(QString::fromStdString(threadName)));
            }
            finished->mark(index);
        };
        try {
            m_running.push_back({ threadName, index, std::thread(std::move(run)) });
        } catch (const std::system_error& e) {
            orvError(QStringLiteral("cannot start thread %1: %2")
                         .arg(QString::fromStdString(threadName), e.what()));
            finished->mark(index);
        }
    }
}

bool ThreadPool::stop(std::chrono::milliseconds bound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    Shutdown::request();
    g_exiting = true;
    setTick(0, 0);
    factory::getInstance<MsgBusMgr>()->close();
    passTickToTimerThread();

    std::vector<Running> left;
    for (Running& running : m_running) {
        if (m_finished->waitUntil(running.index, deadline)) {
            running.thread.join();
            continue;
        }
        orvError(QStringLiteral("thread %1 did not end within %2 ms")
                     .arg(QString::fromStdString(running.name))
                     .arg(bound.count()));
        left.push_back(std::move(running));
    }
    m_running = std::move(left);
    return m_running.empty();
}

void ThreadPool::tickLoop()
{
    // The tick is taken from the pending signals with sigwaitinfo, with no handler to run: one
    // wake-up and one system call per tick.
    const sigset_t alarm = alarmSet();
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    g_tickThread = pthread_self();
    g_tickTaken = true;
    TimerManager* timers = factory::getInstance<TimerManager>();
    while (!g_exiting) {
        timers->detectTimer();
        siginfo_t info;
        while (sigwaitinfo(&alarm, &info) < 0 && errno == EINTR) { }
    }
    g_tickTaken = false;
}

void ThreadPool::readLoop(const std::string& bus, const std::string& logName)
{
    MsgFactory* messages = factory::getInstance<MsgFactory>();
    MsgHanderMgr* handlers = factory::getInstance<MsgHanderMgr>();
    MsgObj buffer;
    while (!g_exiting) {
        if (messages->recieveMsg(buffer, bus, -1) == 0)
            continue;
        if (g_exiting)
            break;
        orvDebug(QStringLiteral("message recieve:%1 in %2")
                     .arg(QString::fromStdString(buffer.name), QString::fromStdString(logName)));
        try {
            handlers->handle(std::move(buffer));
        } catch (const std::exception& e) {
            orvError(QStringLiteral("%1: handler of a message failed: %2")
                         .arg(QString::fromStdString(logName), e.what()));
        } catch (...) {
            orvError(QStringLiteral("%1: handler of a message failed")
                         .arg(QString::fromStdString(logName)));
        }
        buffer = MsgObj();
    }
}
