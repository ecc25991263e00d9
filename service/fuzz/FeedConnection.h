#pragma once

#include "utils/ConnectionBase.h"
#include "utils/PeerCredentials.h"

namespace vexa {

// A connection the listener never accepted: it holds a number in the connection table
// and the credentials of its peer, and nothing else. Answers to its number go to the
// components' writer, never through it, so no operation of a real end is reached.
//
// Thread ownership: made and deleted by the feed's thread once nothing refers to its
// number any more; the table's lookups read it from any thread.
class FeedConnection : public IPC::ConnectionBase {
public:
    explicit FeedConnection(const PeerCredentials& peer) : ConnectionBase(nullptr)
    {
        m_peerCredentials = peer;
    }

    IPC::OS_HANDLE nativeHandle() const override { return IPC::INVALID_OS_HANDLE; }
    void read(IPC::OS_HANDLE&) override {}
    void read(void*, int, int*) override {}
    void write(IPC::OS_HANDLE) override {}
    void write(const void*, int) override {}
    int receive(void*, int) override { return 0; }
    void enqueueWrite(const void*, int) override {}
    void listen(const std::string&, IPC::AccessAttribute) override {}
    bool connect(const std::string&) override { return false; }
    void wait_for_connection() override {}
    void accept(IPC::ConnectionBase*) override {}
    void close() override {}
    bool isConnected() const override { return true; }
    void onCompletion(const IPC::Completion&, IPC::IpcEvent*) override {}
};

} // namespace vexa
