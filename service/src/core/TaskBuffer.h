#pragma once

#include "utils/PeerCredentials.h"
#include "utils/ShareMemory.h"

#include <cstdint>
#include <memory>
#include <string>

namespace vexa {

// One task buffer as the client described it (a VexaBufferMsg), plus its mapping
// once a device has mapped it. Only named shared memory (buffer type 2) is ever
// mapped or released.
// Owned by its TaskBufferSet; touched by one thread at a time along the task's road.
struct TaskBuffer {
    int32_t bufferType = 0;
    int32_t descriptorKind = 0; // for the aux buffer, a bit set of the data wanted
    std::string name;
    int32_t fd = -1; // the client's number for the block, only logged
    uint64_t size = 0;
    bool used = false;
    // The client whose rights the block is used with (null: no check), and the
    // rights its role needs. Set by the TaskBufferSet, which owns the credentials.
    const PeerCredentials* peer = nullptr;
    int access = PeerCredentials::READ | PeerCredentials::WRITE;
    std::unique_ptr<ShareMemory> mapping;
    void* data = nullptr; // start of the mapped view; not null means mapped
};

} // namespace vexa
