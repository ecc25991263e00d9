#include "utils/ConnectionBase.h"

#include "utils/ErrorReport.h"
#include "utils/Poller.h"

#include <map>
#include <mutex>
#include <string>

namespace vexa {
namespace IPC {

namespace {

constexpr int kSlotBits = 11;
static_assert((1 << kSlotBits) == IPC_CONN_FD_MAX, "a number keeps the slot in its low bits");
// The rest of a non-negative int; a slot would have to be reused 2^20 times while an
// old number is still held for the two to meet.
constexpr uint32_t kGenerationMask = (1u << (31 - kSlotBits)) - 1;

struct Slot {
    ConnectionBase* conn = nullptr;
    uint32_t generation = 0;
    int users = 0;        // ConnectionUse holders
    bool closing = false; // handed to closeByFd: no new holders
};

// Guarded by its mutex (the table mutex).
struct Table {
    std::mutex mutex;
    Slot slots[IPC_CONN_FD_MAX];
    std::map<uid_t, int> perUser; // numbers held by accepted connections, by peer user
};


// Caller holds the table mutex. The lowest free slot's number, or -1.
int takeSlotLocked(Table& t, ConnectionBase* conn)
{
    for (int i = 0; i < IPC_CONN_FD_MAX; ++i) {
        Slot& s = t.slots[i];
        if (s.conn == nullptr) {
            s.conn = conn;
            return static_cast<int>((s.generation << kSlotBits) | static_cast<uint32_t>(i));
        }
    }
    return -1;
}

Table& table()
{
    // Never destroyed: a poller held by a singleton may delete connections during exit.
    static Table* t = new Table();
    return *t;
}

int slotOf(int fd)
{
    return fd & (IPC_CONN_FD_MAX - 1);
}

uint32_t generationOf(int fd)
{
    return static_cast<uint32_t>(fd) >> kSlotBits;
}

// Caller holds the table mutex.
ConnectionBase* lookupLocked(Table& t, int fd)
{
    const Slot& s = t.slots[slotOf(fd)];
    return s.generation == generationOf(fd) ? s.conn : nullptr;
}

} // namespace

ConnectionBase::ConnectionBase(Poller* poller) : ConnectionBase(poller, std::nothrow)
{
    if (m_simulateFD < 0)
        CR_ERROR_REPORT_CODE(0, "CR_ASSERT(m_simulateFD >= 0) failed. connection table full");
}

ConnectionBase::ConnectionBase(Poller* poller, std::nothrow_t) : m_poller(poller)
{
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    m_simulateFD = takeSlotLocked(t, this);
}

ConnectionBase::~ConnectionBase()
{
    // Built without a number (a full table): nothing of the table is its.
    if (m_simulateFD < 0 && !m_counted)
        return;
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    CR_ASSERT(m_simulateFD >= 0 && lookupLocked(t, m_simulateFD) == this);
    if (m_counted) {
        const auto it = t.perUser.find(m_peerCredentials.shareKey());
        if (it != t.perUser.end() && --it->second <= 0)
            t.perUser.erase(it);
    }
    Slot& s = t.slots[slotOf(m_simulateFD)];
    s.conn = nullptr;
    s.generation = (s.generation + 1) & kGenerationMask;
    s.users = 0;
    s.closing = false;
    m_simulateFD = -1;
}

bool ConnectionBase::admitPeer(const PeerCredentials& peer, int share)
{
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    int& held = t.perUser[peer.shareKey()];
    if (share > 0 && held >= share && !peer.isRoot())
        return false;
    ++held;
    m_counted = true;
    m_peerCredentials = peer;
    return true;
}

ConnectionBase* findConnectionOfFd(int fd)
{
    if (fd < 0)
        return nullptr;
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    return lookupLocked(t, fd);
}

ConnectionBase* findOpenConnectionOfFd(int fd)
{
    if (fd < 0)
        return nullptr;
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    ConnectionBase* conn = lookupLocked(t, fd);
    return conn != nullptr && !t.slots[slotOf(fd)].closing ? conn : nullptr;
}

ConnectionBase* connectionOfFd(int fd)
{
    CR_ASSERT(fd >= 0);
    ConnectionBase* conn = findConnectionOfFd(fd);
    if (conn == nullptr)
        CR_ERROR_REPORT_CODE(0, "Can't find connection for fd(", fd, ")");
    return conn;
}

void closeByFd(int fd)
{
    CR_ASSERT(fd >= 0);
    Poller* poller = nullptr;
    {
        Table& t = table();
        std::lock_guard<std::mutex> lock(t.mutex);
        ConnectionBase* conn = lookupLocked(t, fd);
        if (conn == nullptr)
            return;
        Slot& s = t.slots[slotOf(fd)];
        s.closing = true;
        // A writer holds it: the last one to let go schedules the deletion.
        if (s.users > 0)
            return;
        poller = conn->poller();
    }
    // The number, not the pointer, travels: the poller resolves it again when it
    // deletes, so a connection scheduled twice, or already gone, is never deleted twice.
    if (poller != nullptr)
        poller->scheduleClose(fd);
}

ConnectionUse::ConnectionUse(int fd) : m_fd(fd)
{
    if (fd < 0)
        return;
    {
        Table& t = table();
        std::lock_guard<std::mutex> lock(t.mutex);
        ConnectionBase* conn = lookupLocked(t, fd);
        Slot& s = t.slots[slotOf(fd)];
        if (conn == nullptr || s.closing)
            return;
        ++s.users;
        m_conn = conn;
    }
    // Out of the table lock: another holder may be in the middle of a long write.
    m_conn->m_writeMutex.lock();
}

ConnectionUse::~ConnectionUse()
{
    if (m_conn == nullptr)
        return;
    m_conn->m_writeMutex.unlock();
    Poller* poller = nullptr;
    {
        Table& t = table();
        std::lock_guard<std::mutex> lock(t.mutex);
        Slot& s = t.slots[slotOf(m_fd)];
        if (--s.users == 0 && s.closing)
            poller = m_conn->poller();
    }
    if (poller != nullptr)
        poller->scheduleClose(m_fd);
}

} // namespace IPC
} // namespace vexa
