#pragma once

#include <cstddef>

namespace vexa {

class VexaMsgRspBase;

// Writes one response frame on a connection number: 0 when written, -1 when not
// (logged, errno kept). The daemon's writer is the framing's; tests put their own in
// its place. Called from several threads, a connection's sending thread and the listen
// thread with its refusals; each call hands over whole frames.
class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;

    virtual int send(int socket, const VexaMsgRspBase& response) = 0;
    // Several frames in order: 0 when all were written. The framing's writer hands
    // them over in one write; by default each goes through send.
    virtual int sendAll(int socket, const VexaMsgRspBase* const* responses, size_t count);

    // The framing's writer: one length-prefixed frame on the connection.
    static ResponseWriter& framing();
};

} // namespace vexa
