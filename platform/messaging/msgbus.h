#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>

// How much a bus may hold: producers are outside input (server frames, platform events from any
// local process), and one slow reader must not let them fill the memory.
struct MsgBusBounds
{
    size_t messages = std::numeric_limits<size_t>::max();
    size_t bytes = std::numeric_limits<size_t>::max();
};

// A FIFO of messages shared by producers on any thread and one reader. close() ends the reading
// for good: a waiting pop() wakes, and every pop() from then on takes nothing.
template <class T> class MsgBus
{
public:
    // What became of a push. Full is the first refusal after the bus last took a message, so
    // that the caller logs a full bus once, not once per message; Resumed is the first message
    // taken after refusals.
    enum class Push { Queued, Full, StillFull, Resumed };

    explicit MsgBus(MsgBusBounds bounds = {})
        : m_bounds(bounds)
    { }

    // Queues the message unless that takes the bus past its bounds; `bytes` is what the message
    // holds in memory. `refusals`, when given, receives the number of messages refused since the
    // bus last took one (this one included when it is refused).
    Push push(T&& message, size_t bytes = 0, size_t* refusals = nullptr)
    {
        Push result = Push::Queued;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_queue.size() >= m_bounds.messages || bytes > m_bounds.bytes
                || m_bytes > m_bounds.bytes - bytes) {
                ++m_refused;
                if (refusals)
                    *refusals = m_refused;
                return m_refused == 1 ? Push::Full : Push::StillFull;
            }
            m_queue.push_back(std::move(message));
            m_sizes.push_back(bytes);
            m_bytes += bytes;
            if (refusals)
                *refusals = m_refused;
            result = m_refused ? Push::Resumed : Push::Queued;
            m_refused = 0;
        }
        m_ready.notify_one();
        return result;
    }

    // Takes the next message into `message`; timeoutMs < 0 waits without limit.
    // Returns false when nothing arrived in time, or the bus is closed.
    bool pop(T& message, int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        const auto ready = [this] { return m_closed || !m_queue.empty(); };
        if (timeoutMs < 0)
            m_ready.wait(lock, ready);
        else if (!m_ready.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready))
            return false;
        if (m_closed)
            return false;
        message = std::move(m_queue.front());
        m_queue.pop_front();
        m_bytes -= m_sizes.front();
        m_sizes.pop_front();
        return true;
    }

    void close()
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_closed = true;
        }
        m_ready.notify_all();
    }

    size_t size() const
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_queue.size();
    }

    size_t bytes() const
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_bytes;
    }

    const MsgBusBounds& bounds() const { return m_bounds; }

private:
    mutable std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<T> m_queue;
    bool m_closed = false;
    const MsgBusBounds m_bounds;
    std::deque<size_t> m_sizes; // what each queued message holds, in queue order
    size_t m_bytes = 0;
    size_t m_refused = 0; // refusals since the last message taken in
};
