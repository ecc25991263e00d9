#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vexa {

// Counting semaphore whose count may be set negative: after setCount(1 - n) a wait
// returns only after n posts.
// Thread-safety: m_mutex guards m_count; any thread may post and wait.
class Semaphore {
public:
    Semaphore() = default;
    explicit Semaphore(int32_t count) : m_count(count) {}

    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void post();
    // Wakes nobody; a blocked waiter sees the new count when next woken.
    void setCount(int32_t value);
    void wait();
    // Gives up after ms milliseconds on the steady clock (at once when ms <= 0);
    // true when a post was taken.
    bool timedWait(int ms);

private:
    // Called with m_mutex held after taking one.
    void passOnSurplus();

    std::mutex m_mutex;
    int32_t m_count = 0;
    std::condition_variable m_cond;
};

} // namespace vexa
