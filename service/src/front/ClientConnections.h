#pragma once

namespace vexa {

// What the client manager asks of the connection layer about a client's connection
// number. The daemon's answers come from the connection table; tests give their own.
// Thread-safety: callable from any thread.
class ClientConnections {
public:
    virtual ~ClientConnections() = default;

    // Whether the number still names a connection that nobody handed for closing: only
    // such a connection may take a new client.
    virtual bool isOpen(int socket) const = 0;

    // The connection table's answers.
    static const ClientConnections& table();
};

} // namespace vexa
