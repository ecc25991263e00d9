/*
 * Reads memory figures for this process and for the machine from Linux /proc text files,
 * converting their kB values to bytes. The parsers take plain text, so they also work on captured
 * file contents. system() returns one shared source that rereads the files on every call.
 */
#include "utils/ProcessMemory.h"

#include <fstream>
#include <sstream>

namespace vexa {

namespace {

// The value of a "Key:   123 kB" line, in bytes; 0 when the key is missing or malformed.
uint64_t kilobyteField(const std::string& text, const std::string& key)
{
    std::istringstream in(text);
    std::string line;
    const std::string prefix = key + ":";
    while (std::getline(in, line)) {
        // Only a line that begins with the key and a colon matches, so "VmSize:" is not mistaken
        // for a longer key that shares its start.
        if (line.compare(0, prefix.size(), prefix) != 0)
            continue;
        std::istringstream fields(line.substr(prefix.size()));
        uint64_t kb = 0;
        if (!(fields >> kb))
            return 0;
        // Shifting by 10 multiplies by 1024; for example, "VmRSS:  2048 kB" gives 2097152.
        return kb << 10;
    }
    return 0;
}

std::string readText(const char* path)
{
    // A file that cannot be opened yields empty text, which the parsers turn into zeros.
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class ProcMemorySource : public ProcessMemorySource {
public:
    ProcessMemory processMemory() const override
    {
        return parseProcessStatus(readText("/proc/self/status"));
    }
    uint64_t totalMemory() const override { return parseMemTotal(readText("/proc/meminfo")); }
};

} // namespace

ProcessMemory parseProcessStatus(const std::string& text)
{
    ProcessMemory m;
    m.virtualBytes = kilobyteField(text, "VmSize");
    m.residentBytes = kilobyteField(text, "VmRSS");
    return m;
}

uint64_t parseMemTotal(const std::string& text) { return kilobyteField(text, "MemTotal"); }

const ProcessMemorySource& ProcessMemorySource::system()
{
    static const ProcMemorySource source;
    return source;
}

} // namespace vexa
