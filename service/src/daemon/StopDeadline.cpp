/*
 * A watchdog thread, started in the constructor, sleeps until arm or destruction; once armed it
 * gives the stop m_limit seconds and, unless the destructor has cancelled it by then, logs the
 * device calls in progress and ends the process at once. The destructor cancels and joins, so a
 * stop that finishes in time returns normally.
 */
#include "service/src/daemon/StopDeadline.h"

#include "service/src/device/worker/DeviceCallWatch.h"
#include "utils/Helpers.h"
#include "utils/Log.h"

#include <cstdlib>
#include <system_error>
#include <vector>

namespace vexa {

StopDeadline::StopDeadline(std::chrono::seconds limit) : m_limit(limit)
{
    // Started now rather than at the stop, when threads may be short.
    try {
        m_thread = std::thread(&StopDeadline::routine, this);
    } catch (const std::system_error& e) {
        LOG_ERROR("Error: no thread to bound the stop, a device call that hangs can hold it: %s", e.what());
    }
}

StopDeadline::~StopDeadline()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cancelled = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void StopDeadline::arm()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A later arm keeps the first deadline: a second call never extends the count.
        if (m_armed)
            return;
        m_armed = true;
    }
    m_changed.notify_all();
}

void StopDeadline::routine()
{
    setThreadName("StopDeadline");
    std::unique_lock<std::mutex> lock(m_mutex);
    // Woken by cancellation alone, the predicate below already holds and the thread returns
    // without waiting.
    m_changed.wait(lock, [this] { return m_armed || m_cancelled; });
    const auto deadline = std::chrono::steady_clock::now() + m_limit;
    // True only once cancelled; a timeout with m_cancelled still false goes on to expire.
    if (m_changed.wait_until(lock, deadline, [this] { return m_cancelled; }))
        return;
    lock.unlock();
    expire();
}

void StopDeadline::expire() const
{
    const long seconds = static_cast<long>(m_limit.count());
    const std::vector<DeviceCallWatch::Call> calls = DeviceCallWatch::inProgress();
    if (calls.empty())
        LOG_ERROR("Error: stop held past %ld s, with no device call in progress", seconds);
    for (const DeviceCallWatch::Call& c : calls) {
        LOG_ERROR("Error: stop held past %ld s by %s%s%s, in progress for %ld ms", seconds, c.call,
                  c.device.empty() ? "" : " on device ", c.device, static_cast<long>(c.running.count()));
    }
    LOG_ERROR("Error: VEXA Service exits before its stop finished");
    // The stop's remaining steps may wait on that call too: none of them runs.
    std::_Exit(-1);
}

} // namespace vexa
