#pragma once

#include "service/src/core/Clock.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace vexa {

// The busy share of one device over a sliding window, from the intervals in which
// at least one inference was in flight on it. m_mutex guards the intervals; the
// owning device calls start() and stop() under its graph mutex, which therefore
// comes before this one.
class UtilizationWindow {
public:
    UtilizationWindow(const std::string& label, int64_t windowMs, const Clock& clock = Clock::system());
    UtilizationWindow(const UtilizationWindow&) = delete;
    UtilizationWindow& operator=(const UtilizationWindow&) = delete;

    const std::string& getLabel() const { return m_label; }
    int64_t getWindow() const { return m_windowMs; }

    // Opens a busy interval now, first forgetting the closed ones that left the window.
    void start();
    // Closes the open interval now.
    void stop();
    void clear();

    // Busy time inside the window divided by the window length.
    float getUtilization();

    size_t getIntervalCount() const;

private:
    struct Interval {
        float durationMs; // kOpen while the interval is still open
        int64_t startNs;  // steady clock
    };
    static constexpr float kOpen = -1.0f;

    static bool isOpen(const Interval& interval) { return interval.durationMs < 0.0f; }

    mutable std::mutex m_mutex;
    const std::string m_label;
    const int64_t m_windowMs;
    const Clock& m_clock;
    std::deque<Interval> m_intervals; // oldest first
};

} // namespace vexa
