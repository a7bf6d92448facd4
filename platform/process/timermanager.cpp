#include "platform/process/timermanager.h"

#include <vector>

TimerManager::TimerManager()
{
    qRegisterMetaType<TimerId>("TimerId");
}

void TimerManager::startTimer(std::string module, TimerId id, long long timeoutMs, long long)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(0LL, timeoutMs));
    std::lock_guard<std::mutex> lock(m_lock);
    m_deadlines[{ std::move(module), id }] = deadline;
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
    std::vector<std::pair<std::string, TimerId>> expired;
    {
        const auto now = Clock::now();
        std::lock_guard<std::mutex> lock(m_lock);
        for (auto it = m_deadlines.begin(); it != m_deadlines.end();) {
            if (it->second <= now) {
                expired.push_back(it->first);
                it = m_deadlines.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Emitted without the lock: a receiver may start or stop timers.
    for (const auto& timer : expired)
        emit timeout(QString::fromStdString(timer.first), timer.second);
}
