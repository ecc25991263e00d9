#pragma once

#include <climits>
#include <cstddef>
#include <optional>
#include <string>

namespace vexa {

class VexaMsgReqBase;

// The bounds on the strings of a request that the daemon keeps, logs or sends back. A
// frame may be 64 MiB, and a string of it kept as it came would be copied into the
// daemon's records, every log line and every status answer and snapshot, charged to no
// one; a control byte in one would write lines of its own into the log. A request with
// one past its bound, or holding a control byte, is refused whole at intake, with the
// status its request gives a bad value of that field. A group's graph tags are bounded
// in number too: they are kept for the group's life and walked at every placement.
// Stateless; any thread.
class RequestStringBounds {
public:
    // Names and tags.
    static constexpr size_t kNameBytes = 255;
    // A graph file's path: the system's limit counts its final NUL.
    static constexpr size_t kPathBytes = PATH_MAX - 1;
    // A shared-memory block's name: the system's name limit after the leading '/'.
    static constexpr size_t kBlockNameBytes = NAME_MAX + 1;
    // Entries of a group's graph_tag_map.
    static constexpr size_t kTagMapEntries = 64;

    struct Excess {
        const char* field; // as the schema names it
        std::string fault; // what is wrong with it, for a log line: "of 300 bytes passes ..."
        int status;
        std::string prefix; // the value's start, fit for a log line
    };

    // The first field of the request's body, the one its type names, that passes its
    // bound or holds a control byte; none when every one is sound.
    static std::optional<Excess> find(const VexaMsgReqBase& request);
};

} // namespace vexa
