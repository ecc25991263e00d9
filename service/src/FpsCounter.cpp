/*
 * Counts events per second over a sliding window of milliseconds. update stamps an event with the
 * injected clock, and getFps drops stamps older than the window before it divides; one mutex
 * guards the window and the stamps.
 */
#include "service/src/FpsCounter.h"

#include <algorithm>

namespace vexa {

namespace {

// An empty part gets its fallback, so ("", "cam", "") gives "CategoryUnknown::cam::Fps".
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
    // Age is truncated to whole milliseconds: with a 1000 ms window, a stamp 999.9 ms old counts
    // as 999 and stays.
    while (!m_eventsNs.empty() && (nowNs - m_eventsNs.front()) / 1000000 >= m_windowMs)
        m_eventsNs.pop_front();
}

void FpsCounter::update()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const int64_t now = m_clock.steadyNs();
    dropExpiredLocked(now);
    m_eventsNs.push_back(now);
}

float FpsCounter::getFps()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const int64_t now = m_clock.steadyNs();
    dropExpiredLocked(now);
    // One stamp has no span to divide by, so fewer than two gives 0.
    if (m_eventsNs.size() < 2)
        return 0.0f;
    const int64_t ageMs = (now - m_eventsNs.front()) / 1000000;
    // Events less than a millisecond apart would divide by zero: count the span as
    // one millisecond, the finest step the window is measured in.
    const int64_t spanMs = std::max<int64_t>(1, std::min(m_windowMs, ageMs));
    // With 5 stamps, the oldest 500 ms old, and a 1000 ms window, the span is 500 and the rate is
    // 5 * 1000 / 500 = 10.
    return static_cast<float>(m_eventsNs.size()) * 1000.0f / static_cast<float>(spanMs);
}

void FpsCounter::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_eventsNs.clear();
}

} // namespace vexa
