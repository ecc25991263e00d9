#pragma once

#include "utils/PeerCredentials.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace vexa {

// Maps a named shared-memory block that a client created (a task buffer). The name
// gets one leading "/" when it has none; a name holding any other "/", "." or ".."
// or longer than the system allows is refused, and so is a block smaller than the
// size the caller claims. The client may still shrink the block while it is mapped;
// touching the view past the new end then reads and writes zeros instead of killing
// the process, and the object reports itself broken.
// Thread-safety: none of its own; one object belongs to one task buffer, opened and
// reset by one thread at a time; broken() may be asked from any thread.
class ShareMemory {
public:
    ShareMemory() = default;
    ~ShareMemory();

    ShareMemory(const ShareMemory&) = delete;
    ShareMemory& operator=(const ShareMemory&) = delete;

    // The view of the whole block, or null (logged). Called on an empty object only.
    // With a peer, the block is opened under that peer's identity, so it is used only
    // when the peer itself could open it with every right in access
    // (PeerCredentials::Access bits), mode bits and access lists alike; a block only
    // to be read is mapped read-only. Anything but a regular file is refused, and so
    // is a block under a lease: the open never waits.
    void* open(const char* name, uint64_t size, const PeerCredentials* peer = nullptr,
               int access = PeerCredentials::READ | PeerCredentials::WRITE);
    // Unmaps and empties the object; nothing happens when it is empty.
    void reset();

    const std::string& name() const { return m_name; }
    uint64_t size() const { return m_size; }
    void* base() const { return m_base; }
    // Bytes mapped: the block's whole size, at least size().
    size_t mappedLength() const { return m_mappedLength; }
    // The client cut the block short under the view: what was read from it or
    // written to it since is lost, and the view holds zeros.
    bool broken() const;

private:
    std::string m_name;
    uint64_t m_size = 0;
    void* m_base = nullptr;
    size_t m_mappedLength = 0;
    int m_guardSlot = -1;
};

} // namespace vexa
