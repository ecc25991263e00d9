#pragma once

#include "service/src/core/ClientLookup.h"

#include <cstdint>

namespace vexa {

// The client manager as the task manager reaches it. The client manager implements
// it; tests put their own in its place.
class ClientManagerPort : public ClientLookup {
public:
    // No task of the client is left; posts and returns at once.
    virtual void enqueueNotifyAllTasksDone(uint64_t clientId) = 0;
};

} // namespace vexa
