#pragma once

#include "utils/ConnectionBase.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace vexa {
namespace IPC {

enum ConnectionState : int { EMPTY = 0, LISTEN = 1, CONN = 2, DISCONN = 3 };

// Name of a state for messages; "" outside 0..3.
const char* connectionStateName(int state);

// One end of a named local pipe: a listener, a connection it accepted, or a client end.
// On Linux the name is a Unix domain stream socket file in runtimeDir().
//
// Readiness: a connected end arms a one-shot read of one byte; when that byte arrives
// the poller reports the connection readable and the handler reads the rest of the
// message on the poller's thread, the cached byte first. Every other read and write
// completes on the calling thread, bounded by ioTimeout(): a peer that stalls in the
// middle of a message gets its connection shut down instead of holding the thread.
// The reads after a readable report share one limit, ioTimeout() from the report, so a
// peer that trickles a message in pieces holds the poller's thread no longer than one
// that stalls.
//
// Thread ownership: the poller's thread runs onCompletion, accept, the re-arm task and
// every read, and alone touches the cache, the paused flag, the message deadline and
// the listener's retry state. Writes may come from one other thread at a time. m_state
// is atomic so that isConnected() may be asked from anywhere.
class ConnectionNamedPipe : public ConnectionBase {
public:
    static constexpr int kDefaultIoTimeoutMs = 5000;

    explicit ConnectionNamedPipe(Poller* poller);
    ~ConnectionNamedPipe() override;

    // On a listener that reported a client: that client as a new connection on the same
    // poller, already reading, or null. A client that cannot get a connection (table
    // full) is refused by closing it; the listener keeps listening either way.
    ConnectionNamedPipe* acceptConnection();

    // Limit of one read or write call, in milliseconds; accepted ends inherit it.
    void setIoTimeout(int milliseconds) { m_ioTimeoutMs = milliseconds; }
    int ioTimeout() const { return m_ioTimeoutMs; }
    const std::string& pipeName() const { return m_pipeName; }
    int state() const { return m_state.load(); }

    OS_HANDLE nativeHandle() const override { return m_oshd; }
    void read(OS_HANDLE& handle) override;
    void read(void* buffer, int length, int* count = nullptr) override;
    void write(OS_HANDLE handle) override;
    void write(const void* buffer, int length) override;
    void listen(const std::string& name, AccessAttribute attribute) override;
    bool connect(const std::string& name) override;
    void wait_for_connection() override;
    void accept(ConnectionBase* listener) override;
    void close() override;
    bool isConnected() const override { return m_state.load() == CONN; }
    void pauseRead() override;
    void resumeRead() override;
    void onCompletion(const Completion& completion, IpcEvent* pevt) override;

private:
    void armReadAhead();
    // A readable report: the message it starts must be read whole by its deadline.
    void startMessage();
    int64_t readDeadline() const;
    void postRearm();
    void rearm();
    void dropCache();
    // After an accept attempt: arm again now, or (the system short of descriptors or
    // memory) a little later, so a listener is never left deaf.
    void rearmListener(int acceptError);
    void scheduleListenRetry();
    void postListenRetry();
    void retryListen();
    void refuseWaitingClient();
    // Waits until the descriptor is ready for the events or the deadline passes; past
    // it the stream is shut down (the peer and the poller see it closed) and a report
    // naming the operation is thrown.
    void waitReady(short events, int64_t deadlineMs, const char* operation);
    void unlinkSocketFile();

    OS_HANDLE m_oshd = INVALID_OS_HANDLE;
    unsigned char m_cacheByte = 0;
    bool m_cache_empty = true;
    OS_HANDLE m_cachedHandle = INVALID_OS_HANDLE; // a descriptor that came with the cache byte
    bool m_paused = false;
    int64_t m_messageDeadlineMs = 0; // 0: no readable report being handled
    std::string m_pipeName;
    AccessAttribute m_attribute{0, "", ""};
    std::atomic<int> m_state{EMPTY};
    int m_ioTimeoutMs = kDefaultIoTimeoutMs;
    // A listener's own socket file, removed on close only while it is still this one.
    std::string m_socketPath;
    uint64_t m_socketDev = 0;
    uint64_t m_socketIno = 0;
    bool m_listenRetryPending = false;
    int64_t m_listenRetryAtMs = 0;
};

} // namespace IPC
} // namespace vexa
