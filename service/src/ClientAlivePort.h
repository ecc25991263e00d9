#pragma once

#include "service/src/ClientLookup.h"

#include <cstdint>

namespace vexa {

// The client manager as the graph manager reaches it: whether a requester is still a
// client, and the clients' names for the status output. The client manager
// implements it; tests put their own in its place.
class ClientAlivePort : public ClientLookup {
public:
    // Client id 0 is never alive.
    virtual bool isClientAlive(uint64_t clientId) = 0;
};

} // namespace vexa
