/*
 * Counts events per second over a sliding window. update stamps each event into a ring of
 * steady-clock times that only grows. getFps drops stamps older than the window, then divides the
 * count left by the time it spans. Every public call takes m_mutex.
 */
#include "service/src/core/FpsCounter.h"

#include <algorithm>

namespace vexa {

namespace {

// For example, an empty category with object "cam" and an empty name gives the label
// "CategoryUnknown::cam::Fps".
std::string orDefault(const std::string& text, const char* fallback)
{
    return text.empty() ? std::string(fallback) : text;
}

} // namespace

FpsCounter::FpsCounter(const std::string& category, const std::string& object,
                       const std::string& name, const Clock& clock)
    : m_label(orDefault(category, "CategoryUnknown") + "::" + orDefault(object, "ObjectUnknown") +
              "::" + orDefault(name, "Fps")),
      m_clock(clock)
{
}

void FpsCounter::setWindow(int64_t windowMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_windowMs = windowMs;
}

int64_t FpsCounter::getWindow() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_windowMs;
}

void FpsCounter::dropExpiredLocked(int64_t nowNs)
{
    // Ages are cut to whole milliseconds, so with a 1000 ms window a stamp 999.9 ms old stays.
    while (m_count != 0 && (nowNs - oldestLocked()) / 1000000 >= m_windowMs) {
        m_head = (m_head + 1) % m_eventsNs.size();
        --m_count;
    }
}

void FpsCounter::update()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const int64_t now = m_clock.steadyNs();
    dropExpiredLocked(now);
    // A full ring moves to a vector twice as large, at least 16, with the oldest stamp at index 0.
    // The first update finds the vector empty and allocates 16.
    if (m_count == m_eventsNs.size()) {
        std::vector<int64_t> grown(std::max<size_t>(16, m_eventsNs.size() * 2));
        for (size_t i = 0; i < m_count; ++i)
            grown[i] = m_eventsNs[(m_head + i) % m_eventsNs.size()];
        m_eventsNs.swap(grown);
        m_head = 0;
    }
    m_eventsNs[(m_head + m_count) % m_eventsNs.size()] = now;
    ++m_count;
}

float FpsCounter::getFps()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const int64_t now = m_clock.steadyNs();
    dropExpiredLocked(now);
    if (m_count < 2)
        return 0.0f;
    const int64_t ageMs = (now - oldestLocked()) / 1000000;
    // Events less than a millisecond apart would divide by zero: count the span as
    // one millisecond, the finest step the window is measured in.
    const int64_t spanMs = std::max<int64_t>(1, std::min(m_windowMs, ageMs));
    // For example, 10 stamps with the oldest 500 ms old and a 1000 ms window give a span of 500,
    // so the result is 10 × 1000 / 500 = 20.
    return static_cast<float>(m_count) * 1000.0f / static_cast<float>(spanMs);
}

void FpsCounter::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_head = 0;
    m_count = 0;
}

} // namespace vexa
