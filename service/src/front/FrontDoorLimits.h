#pragma once

#include "utils/ConnectionNamedPipe.h"

#include <cstddef>

namespace vexa {

class ServiceConfigParser;

// How long the service socket waits for a client (milliseconds), how much output it
// keeps for one that does not read, and what its clients may make it hold.
struct FrontDoorLimits {
    int registerMs = 30000; // from accept to a registered client
    int messageIdleMs = IPC::ConnectionNamedPipe::kDefaultMessageIdleMs;
    int writeStallMs = IPC::ConnectionNamedPipe::kDefaultWriteStallMs;
    size_t outputCap = IPC::ConnectionNamedPipe::kDefaultOutputCap;
    // Request bytes not yet whole and output not yet taken, over all connections and
    // per peer user; 0: no bound but the output cap.
    size_t memoryBudget = 0;
    size_t memoryPerUser = 0;
    // Connections (of both sockets) one peer user may hold; 0: no limit.
    int connectionsPerUser = 0;

    // The defaults with the configuration's bounds.
    static FrontDoorLimits fromConfig(const ServiceConfigParser& config);
};

} // namespace vexa
