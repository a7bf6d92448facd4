#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

// A FIFO of messages shared by producers on any thread and one reader.
template <class T> class MsgBus
{
public:
    void push(T&& message)
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_queue.push_back(std::move(message));
        }
        m_ready.notify_one();
    }

    // Takes the next message into `message`; timeoutMs < 0 waits without limit.
    // Returns false when nothing arrived in time.
    bool pop(T& message, int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        const auto ready = [this] { return !m_queue.empty(); };
        if (timeoutMs < 0)
            m_ready.wait(lock, ready);
        else if (!m_ready.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready))
            return false;
        message = std::move(m_queue.front());
        m_queue.pop_front();
        return true;
    }

    size_t size() const
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_queue.size();
    }

private:
    mutable std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<T> m_queue;
};
