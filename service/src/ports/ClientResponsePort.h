#pragma once

#include <cstdint>

namespace vexa {

class VexaMsgReqBase;

// The result dispatcher as the client manager reaches it. The result dispatcher
// implements it; tests put their own in its place. Each call takes over the request,
// posts and returns at once.
class ClientResponsePort {
public:
    virtual ~ClientResponsePort() = default;

    virtual void enqueueSendRegisterResponse(uint64_t clientId, int socket, int status,
                                             VexaMsgReqBase* request) = 0;
    virtual void enqueueSendUnregisterResponse(uint64_t clientId, int socket, int status,
                                               VexaMsgReqBase* request) = 0;
    // The client is gone: its send thread goes once its queued messages are out.
    virtual void enqueueRemoveClient(uint64_t clientId) = 0;
};

} // namespace vexa
