#include "utils/Semaphore.h"

#include <chrono>

namespace vexa {

void Semaphore::post()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_count;
    m_cond.notify_one();
}

void Semaphore::setCount(int32_t value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_count = value;
}

void Semaphore::passOnSurplus()
{
    // A count raised by setCount was announced to nobody; without this, a second
    // waiter would stay blocked while the count is positive.
    if (m_count > 0)
        m_cond.notify_one();
}

void Semaphore::wait()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cond.wait(lock, [this] { return m_count > 0; });
    --m_count;
    passOnSurplus();
}

bool Semaphore::timedWait(int ms)
{
    using Clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(m_mutex);
    Clock::time_point deadline = Clock::now();
    if (ms > 0) {
        const auto span = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(ms));
        deadline = (Clock::time_point::max() - deadline > span) ? deadline + span
                                                                 : Clock::time_point::max();
    }
    if (!m_cond.wait_until(lock, deadline, [this] { return m_count > 0; }))
        return false;
    --m_count;
    passOnSurplus();
    return true;
}

} // namespace vexa
