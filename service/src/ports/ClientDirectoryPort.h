#pragma once

#include "service/src/core/VexaClient.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vexa {

// The client manager as the result dispatcher reaches it: whether and where a client
// can be answered, and the notice that its unregister response is out. The client
// manager implements it; tests put their own in its place.
class ClientDirectoryPort {
public:
    virtual ~ClientDirectoryPort() = default;

    // The client while it is registered and alive, else null.
    virtual VexaClient* getClient(uint64_t clientId) = 0;
    // The name of an alive client, else none; read under the client manager's lock.
    virtual std::optional<std::string> getClientName(uint64_t clientId)
    {
        VexaClient* client = getClient(clientId);
        if (client == nullptr)
            return std::nullopt;
        return client->getName();
    }
    // Client id 0 is never alive.
    virtual bool isClientAlive(uint64_t clientId) = 0;
    // Connection number of an alive client, else -1.
    virtual int getClientSocket(uint64_t clientId) = 0;
    // The unregister response was written (or could not be); posts and returns at once.
    virtual void enqueueNotifyUnregisterResponseSent(uint64_t clientId) = 0;
};

} // namespace vexa
