#pragma once

#include "utils/FileHelper.h"
#include "utils/MemoryBudget.h"
#include "utils/NonCopyable.h"
#include "utils/PeerCredentials.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>

namespace vexa {
namespace IPC {

using OS_HANDLE = int;
constexpr OS_HANDLE INVALID_OS_HANDLE = -1;

// Slots in the process-wide connection table; both servers share it.
constexpr int IPC_CONN_FD_MAX = 2048;

class ConnectionBase;
class Poller;

// What a poller's wait reports. Handlers test READABLE and CLOSED as bits.
enum IpcEventType : int {
    IPC_EVENT_NONE = 0,
    IPC_EVENT_READABLE = 1, // data waits; on a listener, a client waits to be accepted
    IPC_EVENT_CLOSED = 2,   // the peer has gone; reported once, nothing follows
};

struct IpcEvent {
    int type = IPC_EVENT_NONE;
    ConnectionBase* conn = nullptr;
};

// One record taken off the poller: readiness bits of the descriptor (events != 0), or
// a record the connection posted itself (events == 0, with its error code or 0).
struct Completion {
    uint32_t events = 0;
    int errorCode = 0;
};

// A connection as the rest of the daemon sees it: a number (fd()) that names it,
// and the operations of one end of a local stream.
//
// The number is a table slot plus a generation, so a number kept after its connection
// was deleted never names the connection that later takes the same slot.
// A connection registered with a poller belongs to that poller and is deleted on the
// poller's thread (closeByFd); its number stays valid until then.
// Thread ownership: m_simulateFD is fixed between construction and destruction;
// m_poller is atomic; the peer name and the attachment belong to the poller's thread;
// the peer's credentials are taken at accept, before the connection is readable, and
// only read afterwards; the memory account is the budget's.
class ConnectionBase : public NonCopyable {
public:
    // What the owner keeps per connection (a half-read frame); deleted with it.
    class Attachment {
    public:
        virtual ~Attachment() = default;
    };

    // Takes the lowest free slot. A full table throws a report: clients can open that
    // many connections, so it is a refusal, never a fault.
    explicit ConnectionBase(Poller* poller);
    // The same without a report: a full table leaves the connection without a number
    // (numbered() false), fit only to be deleted.
    ConnectionBase(Poller* poller, std::nothrow_t);
    virtual ~ConnectionBase();

    virtual OS_HANDLE nativeHandle() const = 0;
    // Receives a descriptor passed by the peer.
    virtual void read(OS_HANDLE& handle) = 0;
    // Exactly length bytes when count is null, else what is there now (never waits).
    virtual void read(void* buffer, int length, int* count = nullptr) = 0;
    // Passes a descriptor to the peer.
    virtual void write(OS_HANDLE handle) = 0;
    // All bytes or a thrown report.
    virtual void write(const void* buffer, int length) = 0;
    // On the poller's thread, never waits: the count of bytes taken (at most length), 0
    // when none wait now, -1 when the stream has ended (closed or reset by the peer).
    virtual int receive(void* buffer, int length) = 0;
    // From any thread, never waits: what the socket does not take now waits in the
    // connection's output buffer, behind what waits already, and the poller writes it
    // as the socket takes it. A thrown report when the stream is broken or the waiting
    // output would pass its cap (the connection is then shut down).
    virtual void enqueueWrite(const void* buffer, int length) = 0;
    virtual void listen(const std::string& name, AccessAttribute attribute) = 0;
    virtual bool connect(const std::string& name) = 0;
    // Arms a listener for its next client.
    virtual void wait_for_connection() = 0;
    // Takes over the client that the listener reported.
    virtual void accept(ConnectionBase* listener) = 0;
    virtual void close() = 0;
    virtual bool isConnected() const = 0;
    virtual void pauseRead() {}
    virtual void resumeRead() {}
    // Turns one record of the poller into an event (or none).
    virtual void onCompletion(const Completion& completion, IpcEvent* pevt) = 0;
    // The owner is in the middle of a message: a peer that then moves no byte for the
    // connection's idle limit is shut down. Poller's thread.
    virtual void setInMessage(bool /*inMessage*/) {}
    // Poller's thread, at the start of the pass after the one that reported it: its
    // owner has handled the report.
    virtual void onReportHandled() {}
    // Poller's thread, about once a second: the limits that run on time.
    virtual void onTick(int64_t /*nowMs*/) {}
    // Poller's thread, for a connection handed to closeByFd: true while unsent output
    // holds its deletion back. It reads nothing more meanwhile.
    virtual bool holdsUnsentOutput() { return false; }

    int fd() const { return m_simulateFD; }
    bool numbered() const { return m_simulateFD >= 0; }
    Poller* poller() const { return m_poller.load(); }
    void setPoller(Poller* poller) { m_poller.store(poller); }
    const std::string& peerName() const { return m_peerName; }
    void setPeerName(const std::string& name) { m_peerName = name; }
    Attachment* attachment() const { return m_attachment.get(); }
    void attach(std::unique_ptr<Attachment> attachment) { m_attachment = std::move(attachment); }
    // Who connected, as the system saw it at accept; not known on other ends.
    const PeerCredentials& peerCredentials() const { return m_peerCredentials; }
    // What the peer makes this connection hold in memory, charged to its user.
    MemoryBudget::Account& memory() { return m_memory; }

protected:
    // At accept: takes the peer's credentials and counts the connection as one of its
    // user's. False, with nothing counted, when that user already holds share numbers
    // (share 0: no limit); root's own tools are not limited.
    bool admitPeer(const PeerCredentials& peer, int share);

    std::atomic<Poller*> m_poller;
    int m_simulateFD = -1;
    std::string m_peerName;
    PeerCredentials m_peerCredentials;
    // Before the attachment: what the attachment holds goes back to it on deletion.
    MemoryBudget::Account m_memory;
    std::unique_ptr<Attachment> m_attachment;

private:
    bool m_counted = false; // one of its peer user's numbers (admitPeer)
    friend class ConnectionUse;
    // Held by the one ConnectionUse that writes.
    std::mutex m_writeMutex;
};

// The connection of a live number. A free slot or a stale number is a thrown report;
// a negative number is a fatal one (numbers come from this layer, never from a peer).
// The pointer is unprotected afterwards: the caller must know the number stays open.
ConnectionBase* connectionOfFd(int fd);
// The same without reports: null for a free slot or a stale number.
ConnectionBase* findConnectionOfFd(int fd);
// The same, and null too for a number handed to closeByFd: what such a connection
// still brings is not to be acted on.
ConnectionBase* findOpenConnectionOfFd(int fd);
// Schedules the deletion of the number's connection on its poller's thread; a free
// slot, a stale number or a number already scheduled has no effect. Any thread.
// From here on the number cannot be taken for a write (ConnectionUse); a connection
// still held by one is deleted once the last of them lets go.
void closeByFd(int fd);

// The connection of a live number, held for a write from a thread other than its
// poller's: it is not deleted while held, and its holders write one at a time, so
// frames from two threads never mix. Null for a free slot, a stale number, a negative
// one, or a number handed to closeByFd.
class ConnectionUse : public NonCopyable {
public:
    explicit ConnectionUse(int fd);
    ~ConnectionUse();

    ConnectionBase* get() const { return m_conn; }

private:
    int m_fd;
    ConnectionBase* m_conn = nullptr;
};

} // namespace IPC
} // namespace vexa
