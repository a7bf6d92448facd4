#pragma once

#include <QMetaType>
#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <utility>

// Identity of a named timer within its module.
enum TimerId : int32_t {
    HEARTBEAT_TIMER = 0,
    RECONNECT_TIMER = 1,
};
Q_DECLARE_METATYPE(TimerId)

// Named one-shot timers, examined by detectTimer() on every tick of the timer thread. A start
// (re)arms a timer to fire once after the given time; a stop disarms it. Expiry is seen at the
// next tick, so the resolution is the tick period.
//
// Any thread may start and stop timers; timeout() is emitted on the thread calling detectTimer().
class TimerManager : public QObject
{
    Q_OBJECT
public:
    using Clock = std::chrono::steady_clock;

    TimerManager();

    // Both durations are in milliseconds; the first arms the timer.
    void startTimer(std::string module, TimerId id, long long timeoutMs, long long intervalMs);
    void stopTimer(std::string module, TimerId id);
    void stopAllTimer(std::string module);
    bool isActive(const std::string& module, TimerId id) const;

    // Fires every expired timer once and disarms it.
    void detectTimer();

signals:
    void timeout(const QString& module, const TimerId& id);

private:
    mutable std::mutex m_lock;
    std::map<std::pair<std::string, TimerId>, Clock::time_point> m_deadlines;
    // The earliest deadline armed (Clock ticks), the largest value when none: a tick before it
    // has nothing to look at and takes no lock. A stop leaves it as it is (perhaps earlier than
    // the earliest left), which only makes the next look happen sooner.
    std::atomic<Clock::rep> m_earliest { std::numeric_limits<Clock::rep>::max() };
};
