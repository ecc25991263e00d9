/*
 * Runs an epoll loop for IPC connections, keyed by native handle, on whichever thread calls
 * wait(). Other threads hand work over through three mutex-guarded queues (tasks, posted
 * completions and scheduled closes) and write the eventfd so that a blocked epoll_wait returns.
 * Each wait() first tells the previously reported connection that its report was handled, then
 * deletes scheduled closes, runs tasks and ticks connections at most once per kTickMs. It then
 * takes one completion, posted ones before epoll ones, and hands it to that connection's
 * onCompletion. Handles are registered one-shot, so a handle reports at most once per arm() call.
 */
#include "utils/Poller.h"

#include "utils/ErrorReport.h"
#include "utils/Log.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace vexa {
namespace IPC {

namespace {

// Minimum gap, in milliseconds, between two passes of tick() over the connections.
constexpr int64_t kTickMs = 1000;

// Monotonic time from steady_clock, so wall-clock changes never shift the tick schedule.
int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void reportWaitException(const char* text)
{
    writeWhole(STDERR_FILENO, std::string("\nException in IPC::Poller::wait: ") + text + "\n");
}

} // namespace

// The eventfd starts at 0 and is non-blocking. It is watched level-triggered and without
// EPOLLONESHOT, so once written it keeps waking epoll_wait until dequeue reads it back to 0.
Poller::Poller()
{
    m_epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    CR_ASSERT(m_epollFd >= 0, "ipc_io_service ctor: epoll_create1 failed.");
    m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    CR_ASSERT(m_wakeFd >= 0, "ipc_io_service ctor: eventfd failed.");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = m_wakeFd;
    CR_ASSERT(::epoll_ctl(m_epollFd, EPOLL_CTL_ADD, m_wakeFd, &ev) == 0,
              "ipc_io_service ctor: epoll_ctl failed.");
}

Poller::~Poller()
{
    // Entries are copied out first so the map is not iterated while it changes. Each entry is
    // erased before its connection is deleted, so no lookup can return a deleted object.
    std::vector<ConnectionBase*> registered;
    {
        std::lock_guard<std::mutex> lock(m_mapMutex);
        for (const auto& entry : m_handleMap)
            registered.push_back(entry.second);
    }
    for (ConnectionBase* conn : registered) {
        const OS_HANDLE handle = conn->nativeHandle();
        if (handle != INVALID_OS_HANDLE) {
            std::lock_guard<std::mutex> lock(m_mapMutex);
            m_handleMap.erase(handle);
        }
        delete conn;
    }
    // Numbers of the registered ones are stale by now; what is left was scheduled
    // without being registered (closed before closeByFd).
    deletePendingCloses(true);
    ::close(m_wakeFd);
    ::close(m_epollFd);
}

// An invalid handle returns early and leaves conn without a poller. A handle already in the map is
// not added to epoll again; its map entry is simply replaced by conn.
void Poller::add(ConnectionBase* conn)
{
    const OS_HANDLE handle = conn->nativeHandle();
    if (handle == INVALID_OS_HANDLE)
        return;
    conn->setPoller(this);
    std::lock_guard<std::mutex> lock(m_mapMutex);
    if (m_handleMap.find(handle) == m_handleMap.end()) {
        // Registered unarmed: the connection arms itself when it wants a report.
        epoll_event ev{};
        // EPOLLONESHOT with no event bits puts the handle in the interest set but has it report
        // nothing until arm() modifies it.
        ev.events = EPOLLONESHOT;
        ev.data.fd = handle;
        if (::epoll_ctl(m_epollFd, EPOLL_CTL_ADD, handle, &ev) != 0)
            CR_ERROR_REPORT("add() epoll_ctl failed.");
    }
    m_handleMap[handle] = conn;
}

ConnectionBase* Poller::find(OS_HANDLE handle)
{
    std::lock_guard<std::mutex> lock(m_mapMutex);
    const auto it = m_handleMap.find(handle);
    return it != m_handleMap.end() ? it->second : nullptr;
}

// Removes the entry only if it still maps to this very conn. A stale connection whose handle
// number now belongs to a newer one therefore cannot unregister the newer one.
void Poller::remove(ConnectionBase* conn)
{
    const OS_HANDLE handle = conn->nativeHandle();
    if (handle == INVALID_OS_HANDLE)
        return;
    std::lock_guard<std::mutex> lock(m_mapMutex);
    const auto it = m_handleMap.find(handle);
    if (it == m_handleMap.end() || it->second != conn)
        return;
    m_handleMap.erase(it);
    (void)::epoll_ctl(m_epollFd, EPOLL_CTL_DEL, handle, nullptr);
}

void Poller::post(Task task)
{
    {
        std::lock_guard<std::mutex> lock(m_taskMutex);
        m_tasks.push_back(std::move(task));
    }
    // The wait thread runs it on its next pass anyway; only a wait in progress on
    // behalf of another thread's post needs waking.
    if (!onWaitThread())
        wakeUp();
}

// Re-enables the one-shot registration. Asking for read adds EPOLLRDHUP, so a peer's half-close is
// reported too; with both flags false the handle stays registered but silent. Fails for a handle
// that add() never registered.
bool Poller::arm(OS_HANDLE handle, bool read, bool write)
{
    epoll_event ev{};
    ev.events = EPOLLONESHOT | (read ? EPOLLIN | EPOLLRDHUP : 0u) | (write ? EPOLLOUT : 0u);
    ev.data.fd = handle;
    return ::epoll_ctl(m_epollFd, EPOLL_CTL_MOD, handle, &ev) == 0;
}

// Unlike post(), this always wakes, even from the wait thread. dequeue later hands the record out
// with events 0 and this errorCode.
void Poller::postCompletion(int fd, int errorCode)
{
    {
        std::lock_guard<std::mutex> lock(m_taskMutex);
        m_posted.emplace_back(fd, errorCode);
    }
    wakeUp();
}

void Poller::scheduleClose(int fd)
{
    {
        std::lock_guard<std::mutex> lock(m_closeMutex);
        // A number already pending is not queued twice, so one scheduling deletes a connection at
        // most once.
        for (int pending : m_pendingClose) {
            if (pending == fd)
                return;
        }
        m_pendingClose.push_back(fd);
    }
    wakeUp();
}

bool Poller::wait(IpcEvent* pevt, int timeoutMs)
{
    CR_ASSERT(pevt);
    // Recorded first so that a post() made from inside tasks or handlers on this thread skips the
    // wake.
    m_waitThread.store(std::this_thread::get_id());
    try {
        if (m_reported >= 0) {
            // Before the closes: a connection they delete has nothing to be told.
            const int number = m_reported;
            m_reported = -1;
            ConnectionBase* reported = findConnectionOfFd(number);
            if (reported != nullptr && reported->poller() == this)
                reported->onReportHandled();
        }
        deletePendingCloses(false);
        runTasks();
        tick();
        // The event is reset on every pass. True is returned only when onCompletion set a type,
        // and any exception becomes a stderr report and false.
        pevt->type = IPC_EVENT_NONE;
        pevt->conn = nullptr;
        Completion completion;
        ConnectionBase* conn = dequeue(completion, timeoutMs);
        if (conn == nullptr)
            return false;
        conn->onCompletion(completion, pevt);
        if (pevt->type == IPC_EVENT_NONE)
            return false;
        if (pevt->conn != nullptr)
            m_reported = pevt->conn->fd();
        return true;
    } catch (const std::exception& e) {
        reportWaitException(e.what());
    } catch (...) {
        reportWaitException("Unknown");
    }
    return false;
}

// force, used by the destructor, deletes even connections with unsent output and tells the close
// observer nothing.
void Poller::deletePendingCloses(bool force)
{
    // Never block the wait thread behind a thread that is appending.
    std::unique_lock<std::mutex> lock(m_closeMutex, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    std::vector<int> numbers;
    numbers.swap(m_pendingClose);
    lock.unlock();
    // Only this thread deletes connections of this poller, so a number that resolves
    // here stays valid until its delete.
    std::vector<int> lingering;
    std::vector<int> deleted;
    for (int fd : numbers) {
        ConnectionBase* conn = findConnectionOfFd(fd);
        if (conn == nullptr || conn->poller() != this)
            continue;
        // A connection still holding output is kept and retried on the next pass instead of being
        // deleted now.
        if (!force && conn->holdsUnsentOutput()) {
            lingering.push_back(fd);
        } else {
            delete conn;
            deleted.push_back(fd);
        }
    }
    if (!force && m_closeObserver) {
        // One observer's failure must not keep the others untold.
        for (int fd : deleted) {
            try {
                m_closeObserver(fd);
            } catch (const std::exception& e) {
                reportWaitException(e.what());
            }
        }
    }
    if (lingering.empty())
        return;
    // Looked at again on every pass; the connection's tick bounds how long.
    lock.lock();
    m_pendingClose.insert(m_pendingClose.end(), lingering.begin(), lingering.end());
}

void Poller::tick()
{
    const int64_t now = nowMs();
    // For example, a pass at 5000 ms sets the next to 6000 ms, so calls at 5400 or 5999 do
    // nothing. Connections are copied so onTick runs without m_mapMutex held.
    if (now < m_nextTickMs)
        return;
    m_nextTickMs = now + kTickMs;
    std::vector<ConnectionBase*> conns;
    {
        std::lock_guard<std::mutex> lock(m_mapMutex);
        conns.reserve(m_handleMap.size());
        for (const auto& entry : m_handleMap)
            conns.push_back(entry.second);
    }
    // None is deleted meanwhile: only this thread deletes them.
    for (ConnectionBase* conn : conns)
        conn->onTick(now);
}

void Poller::runTasks()
{
    // Tasks posted while these run (a task may post) wait for the next pass.
    std::deque<Task> tasks;
    {
        std::lock_guard<std::mutex> lock(m_taskMutex);
        tasks.swap(m_tasks);
    }
    // Each task's exception is reported on its own, and the remaining tasks still run.
    for (Task& task : tasks) {
        try {
            task();
        } catch (const std::exception& e) {
            reportWaitException(e.what());
        } catch (...) {
            reportWaitException("Unknown");
        }
    }
}

ConnectionBase* Poller::dequeue(Completion& completion, int timeoutMs)
{
    const auto takePosted = [&]() -> ConnectionBase* {
        // Skips records whose number no longer resolves. Returns the first connection found, or
        // nullptr once the queue is empty.
        for (;;) {
            int fd = -1;
            {
                std::lock_guard<std::mutex> lock(m_taskMutex);
                if (m_posted.empty())
                    return nullptr;
                fd = m_posted.front().first;
                completion.events = 0;
                completion.errorCode = m_posted.front().second;
                m_posted.pop_front();
            }
            // A record whose connection is gone is dropped.
            if (ConnectionBase* conn = findConnectionOfFd(fd))
                return conn;
        }
    };
    if (ConnectionBase* conn = takePosted())
        return conn;
    epoll_event ev{};
    // At most one event per call. A timeoutMs of 0 polls and returns at once.
    const int n = ::epoll_wait(m_epollFd, &ev, 1, timeoutMs);
    if (n == 0)
        return nullptr;
    if (n < 0) {
        if (errno == EINTR)
            return nullptr;
        CR_ERROR_REPORT("epoll_wait() failed.");
    }
    // Reading resets the counter so the eventfd stops reporting. If the wake came from post() or
    // scheduleClose() and no completion is queued, takePosted gives nullptr; wait() then returns
    // false, and its next pass handles the tasks or closes.
    if (ev.data.fd == m_wakeFd) {
        uint64_t count = 0;
        (void)!::read(m_wakeFd, &count, sizeof count);
        return takePosted();
    }
    // An epoll report always carries errorCode 0; errors arrive only through postCompletion.
    completion.events = ev.events;
    completion.errorCode = 0;
    ConnectionBase* conn = find(ev.data.fd);
    if (conn == nullptr)
        CR_ERROR_REPORT_CODE(0, "no connection object for handle ", ev.data.fd);
    return conn;
}

void Poller::wakeUp()
{
    const uint64_t one = 1;
    // A full counter already means "wake up".
    (void)!::write(m_wakeFd, &one, sizeof one);
}

bool Poller::onWaitThread() const
{
    return m_waitThread.load() == std::this_thread::get_id();
}

} // namespace IPC
} // namespace vexa
