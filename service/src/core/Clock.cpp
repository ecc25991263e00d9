/*
 * Clock::system hands every caller one static clock: steady_clock nanoseconds, plus system ticks
 * from currentTicks.
 */
#include "service/src/core/Clock.h"

#include "utils/Helpers.h"

#include <chrono>

namespace vexa {

namespace {

class SystemClock final : public Clock {
public:
    int64_t steadyNs() const override
    {
        using namespace std::chrono;
        return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
    }
    int64_t systemTicks() const override { return currentTicks(); }
};

} // namespace

const Clock& Clock::system()
{
    static const SystemClock clock;
    return clock;
}

} // namespace vexa
