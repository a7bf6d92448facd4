/*
 * Keeps one-shot deadlines keyed by module name and id in a map guarded by m_lock. detectTimer()
 * must be called repeatedly; each call removes every timer that is due and emits timeout() for it.
 * m_earliest caches the nearest deadline so that most calls return without scanning the map.
 */
#include "platform/process/timermanager.h"

#include <algorithm>
#include <vector>

TimerManager::TimerManager()
{
    qRegisterMetaType<TimerId>("TimerId");
}

void TimerManager::startTimer(std::string module, TimerId id, long long timeoutMs, long long)
{
    // A negative timeout counts as 0 and fires at the next detectTimer(). The fourth argument is
    // ignored.
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(0LL, timeoutMs));
    std::lock_guard<std::mutex> lock(m_lock);
    // Restarting an existing key replaces its deadline.
    m_deadlines[{ std::move(module), id }] = deadline;
    // m_earliest is only lowered here; stopping timers never raises it, so a scan can find nothing
    // due and then recompute it.
    if (deadline.time_since_epoch().count() < m_earliest)
        m_earliest = deadline.time_since_epoch().count();
}

void TimerManager::stopTimer(std::string module, TimerId id)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_deadlines.erase({ std::move(module), id });
}

void TimerManager::stopAllTimer(std::string module)
{
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto it = m_deadlines.begin(); it != m_deadlines.end();)
        it = (it->first.first == module) ? m_deadlines.erase(it) : std::next(it);
}

bool TimerManager::isActive(const std::string& module, TimerId id) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_deadlines.count({ module, id }) != 0;
}

void TimerManager::detectTimer()
{
    const auto now = Clock::now();
    // Returns before the nearest deadline without taking the lock.
    if (now.time_since_epoch().count() < m_earliest)
        return;
    std::vector<std::pair<std::string, TimerId>> expired;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // With no timers left this stays at the maximum, and later calls return early until
        // startTimer() lowers it.
        Clock::rep earliest = std::numeric_limits<Clock::rep>::max();
        for (auto it = m_deadlines.begin(); it != m_deadlines.end();) {
            if (it->second <= now) {
                expired.push_back(it->first);
                it = m_deadlines.erase(it);
            } else {
                earliest = std::min(earliest, it->second.time_since_epoch().count());
                ++it;
            }
        }
        m_earliest = earliest;
    }
    // Emitted without the lock: a receiver may start or stop timers.
    for (const auto& timer : expired)
        emit timeout(QString::fromStdString(timer.first), timer.second);
}
