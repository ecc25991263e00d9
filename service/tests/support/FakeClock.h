#pragma once

#include "service/src/core/Clock.h"

#include <atomic>
#include <cstdint>

namespace vexa {
namespace test {

// A clock the test moves by hand; steady time in milliseconds for readability.
class FakeClock : public Clock {
public:
    int64_t steadyNs() const override { return m_steadyNs.load(); }
    int64_t systemTicks() const override { return m_ticks.load(); }

    void setSteadyMs(int64_t ms) { m_steadyNs = ms * 1000000; }
    void setSteadyNs(int64_t ns) { m_steadyNs = ns; }
    void setTicks(int64_t ticks) { m_ticks = ticks; }

private:
    std::atomic<int64_t> m_steadyNs{0};
    std::atomic<int64_t> m_ticks{0};
};

} // namespace test
} // namespace vexa
