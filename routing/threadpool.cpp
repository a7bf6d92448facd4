#include "routing/threadpool.h"

#include "platform/core/factory.h"
#include "platform/core/orvlogger.h"
#include "platform/messaging/msgbusmgr.h"
#include "platform/messaging/msgfactory.h"
#include "platform/messaging/msghandermgr.h"
#include "platform/process/timermanager.h"

#include <QString>

#include <chrono>
#include <csignal>
#include <pthread.h>
#include <semaphore.h>
#include <sys/time.h>
#include <thread>

namespace {

// Process-lifetime objects shared with signal context and with detached threads; never
// destroyed, so a thread still running at exit never touches freed memory.
sem_t g_tick;
std::atomic<bool> g_tickReady { false };
std::atomic<bool> g_exiting { false };
std::atomic<int> g_busy { 0 };

void setTick(long firstSec, long intervalUsec)
{
    itimerval timer = {};
    timer.it_value.tv_sec = firstSec;
    timer.it_interval.tv_usec = intervalUsec;
    setitimer(ITIMER_REAL, &timer, nullptr);
}

} // namespace

ThreadPool::ThreadPool()
{
    // Created first, destroyed after the pool: what the threads use outlives them.
    factory::getInstance<TimerManager>();
    factory::getInstance<MsgBusMgr>();
    factory::getInstance<MsgHanderMgr>();
    factory::getInstance<MsgFactory>();
    if (!g_tickReady.exchange(true))
        sem_init(&g_tick, 0, 0);
}

ThreadPool::~ThreadPool()
{
    g_exiting = true;
    setTick(0, 0);
    sem_post(&g_tick);
    // A handler that is running may still use the singletons; give it a moment to finish.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (g_busy.load() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void ThreadPool::ticker_callback(int)
{
    sem_post(&g_tick);
}

void ThreadPool::init()
{
    struct sigaction action = {};
    action.sa_handler = &ThreadPool::ticker_callback;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &action, nullptr);
    // The tick is for the timer thread alone; threads started from here inherit the block.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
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
    for (const auto& entry : threads()) {
        if (!name.empty() && entry.first != name)
            continue;
        std::thread(entry.second.body, entry.second.buffer).detach();
    }
}

void ThreadPool::tickLoop()
{
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
    TimerManager* timers = factory::getInstance<TimerManager>();
    while (!g_exiting) {
        ++g_busy;
        timers->detectTimer();
        --g_busy;
        while (sem_wait(&g_tick) != 0 && errno == EINTR) { }
    }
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
        ++g_busy;
        try {
            handlers->handle(std::move(buffer));
        } catch (const std::exception& e) {
            orvError(QStringLiteral("%1: handler of a message failed: %2")
                         .arg(QString::fromStdString(logName), e.what()));
        } catch (...) {
            orvError(QStringLiteral("%1: handler of a message failed")
                         .arg(QString::fromStdString(logName)));
        }
        --g_busy;
        buffer = MsgObj();
    }
}
