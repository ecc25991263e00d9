#pragma once

#include <cstdint>

namespace vexa {

// The two time sources of the core objects: a steady clock for rates and pending
// spans, and the system clock in 100-ns ticks since 1970 for task stamps that are
// shown as local times. Tests hand a fake one in; everyone else uses system().
// Stateless for the system clock; a fake's own state is its test's business.
class Clock {
public:
    virtual ~Clock() = default;
    virtual int64_t steadyNs() const = 0;
    virtual int64_t systemTicks() const = 0;

    static const Clock& system();
};

} // namespace vexa
