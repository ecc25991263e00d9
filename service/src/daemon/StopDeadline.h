#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vexa {

// Bounds the daemon's stop: once armed by the stop request, it waits on a thread of
// its own, and when the process is still there at the deadline, whatever the stop
// waits for (a device call that never returns holds a worker's thread for good), it
// logs the device calls still in progress and ends the process with -1. Built before
// the components and destroyed after them, so their teardown is bounded too.
// Thread-safety: m_mutex guards m_armed and m_cancelled.
class StopDeadline {
public:
    explicit StopDeadline(std::chrono::seconds limit);
    // The stop finished in time.
    ~StopDeadline();
    StopDeadline(const StopDeadline&) = delete;
    StopDeadline& operator=(const StopDeadline&) = delete;

    // Starts the count, once; any thread.
    void arm();

private:
    void routine();
    [[noreturn]] void expire() const;

    const std::chrono::seconds m_limit;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_armed = false;
    bool m_cancelled = false;
    std::thread m_thread;
};

} // namespace vexa
