#pragma once

#include <cstdint>
#include <string>

namespace vexa {

// The current process's memory figures, in bytes.
struct ProcessMemory {
    uint64_t virtualBytes = 0;
    uint64_t residentBytes = 0;
    uint64_t sharedBytes = 0; // not reported: always 0
};

// Where memory figures come from: the system by default, tests put their own in its
// place. Stateless; any thread.
class ProcessMemorySource {
public:
    virtual ~ProcessMemorySource() = default;

    // Read anew on every call; a failed read leaves the figures 0.
    virtual ProcessMemory processMemory() const = 0;
    // The machine's physical memory; 0 when it cannot be read.
    virtual uint64_t totalMemory() const = 0;

    static const ProcessMemorySource& system();
};

// The figures of a process status text (VmSize, VmRSS in kB); missing lines give 0.
ProcessMemory parseProcessStatus(const std::string& text);
// MemTotal of a system memory text (kB), in bytes; 0 when missing.
uint64_t parseMemTotal(const std::string& text);

} // namespace vexa
