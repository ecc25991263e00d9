#pragma once

#include <cstdint>

namespace vexa {

// A component that lets go of a client being removed: the graph manager drops the
// client's rights, the task manager cancels its tasks and reports when none is left.
// Both implement it; tests put their own in its place. Posts and returns at once.
class ClientDestroyPort {
public:
    virtual ~ClientDestroyPort() = default;

    virtual void enqueueNotifyClientInDestroy(uint64_t clientId) = 0;
};

} // namespace vexa
