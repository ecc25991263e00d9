#pragma once

#include "utils/ConnectionNamedPipe.h"

#include <cstddef>
#include <memory>

namespace vexa {

class ServiceConfigParser;

// How long the service socket waits for a client (milliseconds), how much output it
// keeps for one that does not read, and what its clients may make it hold.
struct FrontDoorLimits {
    int registerMs = 30000; // from accept to a registered client
    int messageIdleMs = IPC::ConnectionNamedPipe::kDefaultMessageIdleMs;
    int writeStallMs = IPC::ConnectionNamedPipe::kDefaultWriteStallMs;
    size_t outputCap = IPC::ConnectionNamedPipe::kDefaultOutputCap;
    // What clients make the daemon hold (request bytes not yet whole, output not yet
    // taken on both sockets, the bytes of graphs held), over all of them and per peer
    // user; 0: no bound but the output cap.
    size_t memoryBudget = 0;
    size_t memoryPerUser = 0;
    // Connections (of both sockets) one peer user may hold; 0: no limit.
    int connectionsPerUser = 0;

    // The defaults with the configuration's bounds.
    static FrontDoorLimits fromConfig(const ServiceConfigParser& config);
    // The one budget all of that is charged to; null without a bound.
    std::shared_ptr<MemoryBudget> makeMemoryBudget() const;
};

} // namespace vexa
