#pragma once

#include <cstdint>

namespace vexa {

class VexaClient;

// The client manager as the result dispatcher reaches it: whether and where a client
// can be answered, and the notice that its unregister response is out. The client
// manager implements it; tests put their own in its place.
class ClientDirectoryPort {
public:
    virtual ~ClientDirectoryPort() = default;

    // The client while it is registered and alive, else null.
    virtual VexaClient* getClient(uint64_t clientId) = 0;
    // Client id 0 is never alive.
    virtual bool isClientAlive(uint64_t clientId) = 0;
    // Connection number of an alive client, else -1.
    virtual int getClientSocket(uint64_t clientId) = 0;
    // The unregister response was written (or could not be); posts and returns at once.
    virtual void enqueueNotifyUnregisterResponseSent(uint64_t clientId) = 0;
};

} // namespace vexa
