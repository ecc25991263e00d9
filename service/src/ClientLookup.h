#pragma once

#include <cstdint>

namespace vexa {

class VexaClient;

// How graphs and tasks reach the registered clients without owning them; the
// client manager is the one implementation in the daemon.
class ClientLookup {
public:
    virtual ~ClientLookup() = default;
    // The client while it is registered and alive, else null. The pointer stays
    // valid while the client has tasks or rights that keep it registered.
    virtual VexaClient* getClient(uint64_t clientId) = 0;
};

} // namespace vexa
