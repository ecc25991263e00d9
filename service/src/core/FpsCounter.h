#pragma once

#include "service/src/core/Clock.h"

#include <cstdint>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace vexa {

// Events per second over a sliding window. An owner may record on one thread and
// read on another: m_mutex guards the window and the events.
class FpsCounter {
public:
    FpsCounter(const std::string& category, const std::string& object, const std::string& name,
               const Clock& clock = Clock::system());
    FpsCounter(const FpsCounter&) = delete;
    FpsCounter& operator=(const FpsCounter&) = delete;

    // Owners set it right after construction (usually the configured fps buffer).
    void setWindow(int64_t windowMs);
    int64_t getWindow() const;

    const std::string& getLabel() const { return m_label; }

    void update();
    float getFps();
    // Forgets every event, as when the counted object starts anew.
    void clear();

private:
    void dropExpiredLocked(int64_t nowNs);
    int64_t oldestLocked() const { return m_eventsNs[m_head]; }

    mutable std::mutex m_mutex;
    const std::string m_label;
    const Clock& m_clock;
    int64_t m_windowMs = 1000;
    // Steady-clock times, oldest first: a ring from m_head, m_count long. It only grows,
    // so a counter that is updated often allocates nothing per event.
    std::vector<int64_t> m_eventsNs;
    size_t m_head = 0;
    size_t m_count = 0;
};

} // namespace vexa
