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
// one. A request with one past its bound is refused whole at intake, with the status
// its request gives a bad value of that field.
// Stateless; any thread.
class RequestStringBounds {
public:
    // Names and tags.
    static constexpr size_t kNameBytes = 255;
    // A graph file's path: the system's limit counts its final NUL.
    static constexpr size_t kPathBytes = PATH_MAX - 1;
    // A shared-memory block's name: the system's name limit after the leading '/'.
    static constexpr size_t kBlockNameBytes = NAME_MAX + 1;

    struct Excess {
        const char* field; // as the schema names it
        size_t length;
        size_t bound;
        int status;
        std::string prefix; // the value's start, fit for a log line
    };

    // The first string of the request's body, the one its type names, that passes its
    // bound; none when every one is within.
    static std::optional<Excess> find(const VexaMsgReqBase& request);
};

} // namespace vexa
