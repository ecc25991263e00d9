#pragma once

#include "service/src/core/VexaClient.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vexa {

// How graphs and tasks reach the registered clients without owning them; the
// client manager is the one implementation in the daemon.
class ClientLookup {
public:
    virtual ~ClientLookup() = default;
    // The client while it is registered and alive, else null. The pointer stays
    // valid while the client has tasks or rights that keep it registered.
    virtual VexaClient* getClient(uint64_t clientId) = 0;
    // The name of an alive client, else none. The client manager reads it under its
    // lock, since a client that nothing else keeps may be deleted right after getClient.
    virtual std::optional<std::string> getClientName(uint64_t clientId)
    {
        VexaClient* client = getClient(clientId);
        if (client == nullptr)
            return std::nullopt;
        return client->getName();
    }
    // A group tag added to or taken from an alive client; false, and nothing done, when
    // the client is not registered and alive. The client manager does it under its lock,
    // for the reason given above.
    virtual bool addClientGroupTag(uint64_t clientId, const std::string& tag)
    {
        VexaClient* client = getClient(clientId);
        if (client == nullptr)
            return false;
        client->addGroupTag(tag);
        return true;
    }
    virtual bool removeClientGroupTag(uint64_t clientId, const std::string& tag)
    {
        VexaClient* client = getClient(clientId);
        if (client == nullptr)
            return false;
        client->removeGroupTag(tag);
        return true;
    }
};

} // namespace vexa
