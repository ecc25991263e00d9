#pragma once

#include "utils/ConnectionNamedPipe.h"

#include <cstddef>

namespace vexa {

// How long the service socket waits for a client (milliseconds), and how much output it
// keeps for one that does not read.
struct FrontDoorLimits {
    int registerMs = 30000; // from accept to a registered client
    int messageIdleMs = IPC::ConnectionNamedPipe::kDefaultMessageIdleMs;
    int writeStallMs = IPC::ConnectionNamedPipe::kDefaultWriteStallMs;
    size_t outputCap = IPC::ConnectionNamedPipe::kDefaultOutputCap;
};

} // namespace vexa
