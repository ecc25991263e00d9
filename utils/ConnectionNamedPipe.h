#pragma once

#include "utils/ConnectionBase.h"
#include "utils/MemoryBudget.h"
#include "utils/RefusalLog.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace vexa {
namespace IPC {

enum ConnectionState : int { EMPTY = 0, LISTEN = 1, CONN = 2, DISCONN = 3 };

// Name of a state for messages; "" outside 0..3.
const char* connectionStateName(int state);

// One end of a named local pipe: a listener, a connection it accepted, or a client end.
// On Linux the name is a Unix domain stream socket file in runtimeDir().
//
// Readiness: a connected end is armed for one report at a time; the poller reports it
// readable when bytes wait and closed when the peer has gone with nothing left to read.
// After a readable report the end is armed again at the start of the next pass, so a
// handler takes what it wants (receive never waits) and the rest is reported again.
// Output given to enqueueWrite that the socket does not take at once waits in the
// end's own output buffer and is written on the poller's thread as room appears: no
// writer ever waits for a peer. A peer that lets more than the output cap pile up, or
// more than its user's share of the listener's memory budget, is shut down; so is one
// whose oldest waiting byte has waited the write-stall limit (a reader far slower than
// its output grows, not only one that reads nothing), and one that moves no byte for
// the message-idle limit while its owner is in the middle of a message
// (setInMessage). Accepted ends inherit the listener's limits and charge what they
// hold to their peer's user in the listener's budget; a user that already holds its
// share of connection numbers is refused at accept. Refusals are logged once per
// burst (RefusalLog).
// The blocking read and write complete on the calling thread, bounded by ioTimeout():
// a peer that stalls in the middle of one of them gets its connection shut down.
//
// Thread ownership: the poller's thread runs onCompletion, accept, onReportHandled,
// the tick and every read, and alone touches the paused flag, the message-idle state
// and the listener's retry state. m_ioMutex guards the output buffer and what the
// handle is armed for (m_readWanted); writes may come from any thread. m_state is
// atomic so that isConnected() may be asked from anywhere.
class ConnectionNamedPipe : public ConnectionBase {
public:
    static constexpr int kDefaultIoTimeoutMs = 5000;
    static constexpr int kDefaultMessageIdleMs = 30000;
    static constexpr int kDefaultWriteStallMs = 30000;
    static constexpr size_t kDefaultOutputCap = size_t(64) << 20;

    explicit ConnectionNamedPipe(Poller* poller);
    ~ConnectionNamedPipe() override;

    // On a listener that reported a client: that client as a new connection on the same
    // poller, already reading, or null. A client that cannot get a connection (table
    // full, its user's share of numbers taken) is refused by closing it, and refused
    // is set; the listener keeps listening either way.
    ConnectionNamedPipe* acceptConnection(bool* refused = nullptr);

    // Limit of one blocking read or write call, in milliseconds.
    void setIoTimeout(int milliseconds) { m_ioTimeoutMs = milliseconds; }
    int ioTimeout() const { return m_ioTimeoutMs; }
    // Set before the ends they apply to are accepted (or connected).
    void setMessageIdleLimit(int milliseconds) { m_messageIdleMs = milliseconds; }
    void setWriteStallLimit(int milliseconds) { m_writeStallMs = milliseconds; }
    void setOutputCap(size_t bytes) { m_outputCap = bytes; }
    // Null: no bound but the output cap.
    void setMemoryBudget(std::shared_ptr<MemoryBudget> budget) { m_budget = std::move(budget); }
    // Connection numbers one peer user may hold at a time; 0: no limit.
    void setPeerConnectionShare(int connections) { m_peerShare = connections; }
    const std::string& pipeName() const { return m_pipeName; }
    int state() const { return m_state.load(); }

    OS_HANDLE nativeHandle() const override { return m_oshd; }
    void read(OS_HANDLE& handle) override;
    void read(void* buffer, int length, int* count = nullptr) override;
    void write(OS_HANDLE handle) override;
    void write(const void* buffer, int length) override;
    int receive(void* buffer, int length) override;
    void enqueueWrite(const void* buffer, int length) override;
    // The same for a whole frame of which only the newest matters (a state, not a
    // log): it never waits behind more than the frame being written, and replaces a
    // frame that waits. Several connections may share the bytes; each is charged for
    // what it has not sent. False when the stream is shut down; one past the cap or its
    // user's share shuts it down, with one log line.
    bool enqueueLatest(std::shared_ptr<const std::string> frame);
    void listen(const std::string& name, AccessAttribute attribute) override;
    bool connect(const std::string& name) override;
    void wait_for_connection() override;
    void accept(ConnectionBase* listener) override;
    void close() override;
    bool isConnected() const override { return m_state.load() == CONN; }
    void pauseRead() override;
    void resumeRead() override;
    void onCompletion(const Completion& completion, IpcEvent* pevt) override;
    void setInMessage(bool inMessage) override;
    void onTick(int64_t nowMs) override;
    bool holdsUnsentOutput() override;
    void onReportHandled() override;

private:
    struct Pending {
        std::shared_ptr<const std::string> bytes;
        int64_t sinceMs; // when it was handed over
    };

    ConnectionNamedPipe(Poller* poller, std::nothrow_t);

    // Wants read reports from now on (unless paused).
    void watchRead();
    // Arms the handle for what is wanted now. Caller holds m_ioMutex.
    void armLocked();
    // Writes what the socket takes of the waiting output. Caller holds m_ioMutex.
    void flushLocked();
    // With nothing waiting: what the socket takes of the bytes now, or -1 when the
    // stream broke (shut down, errno kept). Caller holds m_ioMutex.
    ssize_t sendNowLocked(const char* bytes, size_t size);
    // Queues the rest of a frame from offset on, charged first; "" when queued, else why
    // not (the stream is then shut down). Caller holds m_ioMutex.
    std::string queueLocked(std::shared_ptr<const std::string> frame, size_t offset);
    // Gives up on the output and shuts the stream down: the peer sees the end, and so
    // does the owner (reported closed). Caller holds m_ioMutex.
    void breakLocked();
    // Forgets the waiting output and gives its memory back. Caller holds m_ioMutex.
    void dropOutputLocked();
    void rearm();
    // After an accept attempt: arm again now, or (the system short of descriptors or
    // memory) a little later, so a listener is never left deaf.
    void rearmListener(int acceptError);
    void scheduleListenRetry();
    void postListenRetry();
    void retryListen();
    void refuseWaitingClient(const char* why);
    // Waits until the descriptor is ready for the events or the deadline passes; past
    // it the stream is shut down (the peer and the poller see it closed) and a report
    // naming the operation is thrown.
    void waitReady(short events, int64_t deadlineMs, const char* operation);
    void unlinkSocketFile();

    OS_HANDLE m_oshd = INVALID_OS_HANDLE;
    bool m_paused = false;
    bool m_rearmPending = false; // readable was reported: armed again once it is handled
    std::string m_pipeName;
    AccessAttribute m_attribute{0, "", ""};
    std::atomic<int> m_state{EMPTY};
    int m_ioTimeoutMs = kDefaultIoTimeoutMs;
    int m_messageIdleMs = kDefaultMessageIdleMs;
    int m_writeStallMs = kDefaultWriteStallMs;
    size_t m_outputCap = kDefaultOutputCap;
    std::shared_ptr<MemoryBudget> m_budget;
    int m_peerShare = 0;
    RefusalLog m_refusals; // a listener's
    bool m_inMessage = false;
    int64_t m_lastReadMs = 0;
    std::mutex m_ioMutex;
    bool m_readWanted = false;
    bool m_armedRead = false;  // what the handle is armed for now
    bool m_armedWrite = false;
    bool m_broken = false;                   // output given up; the stream is shut down
    std::deque<Pending> m_out;               // unsent output, oldest first
    size_t m_outOffset = 0;                  // bytes of m_out.front() already sent or not ours
    size_t m_outBytes = 0;                   // unsent bytes in all of m_out
    // A listener's own socket file, removed on close only while it is still this one.
    std::string m_socketPath;
    uint64_t m_socketDev = 0;
    uint64_t m_socketIno = 0;
    bool m_listenRetryPending = false;
    int64_t m_listenRetryAtMs = 0;
};

} // namespace IPC
} // namespace vexa
