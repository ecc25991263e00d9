#pragma once

#include <cstdint>
#include <string>

namespace vexa {

// The clients one listener refuses, logged once per burst: the first refusal at once
// with its reason, the ones after it only counted, and their number logged once no
// refusal came for a quiet second. A peer that retries in a loop cannot flood the log.
// Thread ownership: the listener's poller thread.
class RefusalLog {
public:
    static constexpr int64_t kQuietMs = 1000;

    void refused(const std::string& listener, const std::string& why, int64_t nowMs);
    // Ends a burst that has been quiet long enough.
    void onTick(const std::string& listener, int64_t nowMs);

private:
    bool m_inBurst = false;
    int64_t m_lastMs = 0;
    unsigned long m_more = 0;
};

} // namespace vexa
