/*
 * Keeps busy intervals oldest first under m_mutex: start appends an open one, stop stamps its
 * length, and getUtilization trims what fell before the window and sums the rest over the window
 * length.
 */
#include "service/src/core/UtilizationWindow.h"

#include "utils/Log.h"

#include <unistd.h>

namespace vexa {

namespace {

constexpr int64_t kNsPerMs = 1000000;

// Converts through double before narrowing to float: 2,500,000 ns gives 2.5 ms.
float nsToMs(int64_t ns) { return static_cast<float>(static_cast<double>(ns) / kNsPerMs); }

// These two misuse notes go to standard output as they are, without the logger.
void writeNote(const char* text)
{
    writeWhole(STDOUT_FILENO, std::string(text) + "\n");
}

} // namespace

UtilizationWindow::UtilizationWindow(const std::string& label, int64_t windowMs, const Clock& clock)
    : m_label(label), m_windowMs(windowMs), m_clock(clock)
{
}

void UtilizationWindow::start()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const int64_t now = m_clock.steadyNs();
    const int64_t cut = now - m_windowMs * kNsPerMs;
    // A closed interval is popped only when it lies wholly before the cut. With a 1000 ms window
    // at 5 s, one from 3.5 s lasting 400 ms ends at 3.9 s and goes; one lasting 600 ms stays.
    while (!m_intervals.empty() && !isOpen(m_intervals.front())) {
        const Interval& oldest = m_intervals.front();
        const int64_t endNs = oldest.startNs + static_cast<int64_t>(
                                                   static_cast<double>(oldest.durationMs) * kNsPerMs);
        if (endNs > cut)
            break;
        m_intervals.pop_front();
    }
    // A second start while one is open moves its start to now instead of opening another, so only
    // the newest interval can be open.
    if (!m_intervals.empty() && isOpen(m_intervals.back())) {
        m_intervals.back().startNs = now;
        writeNote("invoked start() successively");
        return;
    }
    m_intervals.push_back({kOpen, now});
}

void UtilizationWindow::stop()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_intervals.empty() || !isOpen(m_intervals.back())) {
        writeNote("invoke start() first please");
        return;
    }
    Interval& newest = m_intervals.back();
    newest.durationMs = nsToMs(m_clock.steadyNs() - newest.startNs);
}

void UtilizationWindow::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_intervals.clear();
}

float UtilizationWindow::getUtilization()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A window of zero or less reports 0 rather than being divided by.
    if (m_intervals.empty() || m_windowMs <= 0)
        return 0.0f;
    const int64_t now = m_clock.steadyNs();
    const int64_t cut = now - m_windowMs * kNsPerMs;

    // Trim what lies before the cut. A closed interval's start moves to the cut
    // with the part it loses, so the next evaluation does not take it off again.
    while (!m_intervals.empty() && m_intervals.front().startNs < cut) {
        Interval& oldest = m_intervals.front();
        if (isOpen(oldest)) {
            oldest.startNs = cut;
            break;
        }
        // A closed interval from 3.8 s lasting 400 ms, with the cut at 4 s, keeps 200 ms from 4 s
        // on; one that ends by the cut drops to zero or below and is popped.
        oldest.durationMs -= nsToMs(cut - oldest.startNs);
        oldest.startNs = cut;
        if (oldest.durationMs > 0.0f)
            break;
        m_intervals.pop_front();
    }

    double busyMs = 0.0;
    for (const Interval& interval : m_intervals)
        busyMs += isOpen(interval) ? nsToMs(now - interval.startNs) : interval.durationMs;
    return static_cast<float>(busyMs / static_cast<double>(m_windowMs));
}

size_t UtilizationWindow::getIntervalCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_intervals.size();
}

} // namespace vexa
