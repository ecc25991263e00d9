/*
 * Limits refusal logging to one line per burst plus one count line, with refused and onTick
 * sharing the burst state.
 */
#include "utils/RefusalLog.h"

#include "utils/Log.h"

namespace vexa {

void RefusalLog::refused(const std::string& listener, const std::string& why, int64_t nowMs)
{
    // If the current burst has been quiet for kQuietMs, this call first logs its count and closes
    // it, so the new refusal opens a fresh burst.
    onTick(listener, nowMs);
    if (m_inBurst) {
        ++m_more;
    } else {
        LOG_ERROR("refused a client of %s: %s", listener, why);
        m_inBurst = true;
    }
    m_lastMs = nowMs;
}

void RefusalLog::onTick(const std::string& listener, int64_t nowMs)
{
    if (!m_inBurst || nowMs - m_lastMs < kQuietMs)
        return;
    if (m_more > 0)
        LOG_ERROR("refused %lu more clients of %s in the same burst", m_more, listener);
    m_inBurst = false;
    m_more = 0;
}

} // namespace vexa
