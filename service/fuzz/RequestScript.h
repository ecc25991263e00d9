#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vexa {

// A sequence of requests from one to three connections, read from fuzz bytes so that
// any bytes, the shortest included, make a valid sequence. The first byte gives the
// number of connections; every step then takes four bytes (missing ones read as 0):
// the kind and connection, whose client the request names and whether it wants an
// answer, which earlier graph or task it names, and one byte of variants.
//
// A plain value, made and read by the feed's thread.
struct RequestScript {
    enum Kind : uint8_t {
        REGISTER,
        UNREGISTER,
        CREATE_GRAPH,
        DESTROY_GRAPH,
        INFER,
        CANCEL_TASK,
        QUERY_BUFFER_SIZE,
        QUERY_STATUS,
        // A type the daemon has no handler for: it closes the connection.
        NO_HANDLER,
    };
    // The client id the request carries.
    enum Who : uint8_t {
        OWN,       // the connection's latest client
        OWN_FIRST, // the connection's first client
        NOBODY,    // 0
        OTHER,     // the latest client of the next connection
        UNKNOWN,   // an id never given out
    };

    struct Step {
        Kind kind = REGISTER;
        uint8_t conn = 0;
        Who who = OWN;
        bool needReply = true;
        uint8_t ref = 0;     // the earlier graph or task, by index among its kind
        uint8_t variant = 0; // what a kind makes of it is its own
    };

    static constexpr size_t kMaxSteps = 24;

    static RequestScript decode(const uint8_t* data, size_t size);

    int connections = 1;
    std::vector<Step> steps;
};

} // namespace vexa
