#pragma once

#include "utils/ConnectionBase.h"
#include "utils/NonCopyable.h"

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vexa {
namespace IPC {

// The event loop of one server: readiness of its connections, tasks its connections
// post, and the deletion of the connections handed to closeByFd. Exactly one thread
// drives it through wait().
//
// Ownership: every connection registered here (add) is deleted by this poller, after
// closeByFd or in the destructor. A listener held elsewhere must be closed or destroyed
// before its poller.
// A connection handed to closeByFd with output still unsent is deleted once that
// output is written or its connection gives up on it (holdsUnsentOutput).
// About once a second a pass gives every registered connection its tick (onTick).
// Thread ownership: m_closeObserver is set before the wait thread runs; m_mapMutex guards m_handleMap; m_taskMutex guards m_tasks and
// m_posted; m_closeMutex guards m_pendingClose. No lock is held while a connection or
// a task runs. The wait thread alone runs tasks, completions, ticks (m_nextTickMs) and
// deletions.
class Poller : public NonCopyable {
public:
    using Task = std::function<void()>;

    Poller();
    ~Poller();

    // Registers the connection's handle (unarmed); a connection without one is left
    // untouched. A handle already registered only changes hands.
    void add(ConnectionBase* conn);
    ConnectionBase* find(OS_HANDLE handle);
    // Forgets the connection's handle; the connection itself is untouched.
    void remove(ConnectionBase* conn);
    // Runs the task on the wait thread at the start of its next wait. Posting from
    // another thread wakes a wait in progress.
    void post(Task task);

    // One pass: tell the connection the last pass reported that its report was handled,
    // delete pending closes, run the tasks posted before this pass, then wait
    // at most timeoutMs for one record and turn it into an event. True when pevt holds
    // an event. Nothing thrown inside the pass escapes: it is written to stderr and the
    // pass returns false, so the caller's loop simply goes on.
    bool wait(IpcEvent* pevt, int timeoutMs);

    // For connections: arm the handle for one readiness report of what is asked (data or
    // peer close; room to write), or for none; queue a record of the connection's own
    // (by number, so a record outliving its connection reaches nobody), taken before the
    // next readiness wait.
    bool arm(OS_HANDLE handle, bool read, bool write);
    void postCompletion(int fd, int errorCode);
    // For closeByFd: the number's connection is deleted at the start of the next wait.
    void scheduleClose(int fd);
    // Told, on the wait thread, the number of every connection a wait deleted after
    // closeByFd (not of those the destructor deletes). Set before the wait thread runs.
    void setCloseObserver(std::function<void(int fd)> observer) { m_closeObserver = std::move(observer); }

private:
    // A forced pass deletes lingering connections too.
    void deletePendingCloses(bool force);
    void runTasks();
    void tick();
    // The connection a record is for, or null when the wait ends without one.
    ConnectionBase* dequeue(Completion& completion, int timeoutMs);
    void wakeUp();
    bool onWaitThread() const;

    std::mutex m_mapMutex;
    std::map<OS_HANDLE, ConnectionBase*> m_handleMap;
    std::mutex m_taskMutex;
    std::deque<Task> m_tasks;
    std::deque<std::pair<int, int>> m_posted; // connection number, error code
    std::mutex m_closeMutex;
    std::vector<int> m_pendingClose;
    std::function<void(int fd)> m_closeObserver;
    int m_epollFd = -1;
    int m_wakeFd = -1; // eventfd: cross-thread posts, closes and posted records
    std::atomic<std::thread::id> m_waitThread{};
    int64_t m_nextTickMs = 0;
    int m_reported = -1; // number of the connection the last pass reported
};

} // namespace IPC
} // namespace vexa
