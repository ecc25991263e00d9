/*
 * Replaces the ports around the client manager and result dispatcher with recorders a test can
 * read and wait on. Recorder holds the shared pattern: a fake appends to its vectors inside
 * record, which notifies a condition variable, and a test blocks in waitFor or a typed wait until
 * a predicate over those vectors holds or kWaitLimit passes. FakeWriter and SlowConnection can
 * also hold writers inside the call, so a test can watch several writes in flight before letting
 * them through. newRequest builds heap requests shaped like the listen thread's, which
 * FakeClientResponses deletes when it receives them.
 */
#pragma once

// Stand-ins for the components around the client manager and the result dispatcher.
// Every fake records under its own mutex, since the code under test calls it from
// its pool threads.

#include "protocol/vexa_message.pb.h"
#include "service/src/core/MainLoopPort.h"
#include "service/src/core/ServiceConfigParser.h"
#include "service/src/core/VexaClient.h"
#include "service/src/core/VexaStatus.h"
#include "service/src/front/ClientConnections.h"
#include "service/src/front/ResponseWriter.h"
#include "service/src/ports/ClientDestroyPort.h"
#include "service/src/ports/ClientDirectoryPort.h"
#include "service/src/ports/ClientResponsePort.h"
#include "service/src/ports/StatusPartPort.h"
#include "service/src/ports/TaskDonePort.h"
#include "service/tests/support/DeviceTestSupport.h"
#include "utils/tests/IpcTestSupport.h"
#include "utils/tests/TestSupport.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vexa {
namespace test {

// Records under its mutex; a test waits for a condition on the records.
class Recorder {
public:
    // pred runs under the mutex; false after kWaitLimit.
    bool waitFor(const std::function<bool()>& pred)
    {
        // wait_for checks pred before sleeping, so a condition that already holds returns at once;
        // the result is pred's last value, false on timeout.
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kWaitLimit, pred);
    }

protected:
    template <typename F>
    void record(F f)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // f runs under the lock, so the vectors it touches are consistent when waitFor's predicate
        // reads them; notify_all wakes every waiter, and each rechecks its own condition.
        f();
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
};

// Frames as a client would read them, with the thread that wrote each.
class FakeWriter : public ResponseWriter, public Recorder {
public:
    struct Sent {
        int socket;
        VexaMsgRspBase message;
        std::string thread;
    };

    int send(int socket, const VexaMsgRspBase& response) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_entered;
        m_changed.notify_all();
        // The count and notify come before the wait so that waitEntered sees this call even while
        // its socket is blocked; this wait has no time limit, so a blocked socket stalls the
        // writing thread until release.
        m_changed.wait(lock, [&] { return !m_blocked.count(socket); });
        // The frame is recorded even when failing is set, so a failed write still shows in sent
        // and in waitSent.
        sent.push_back({socket, response, currentThreadName()});
        m_changed.notify_all();
        if (failing) {
            // A failed write sets errno to EPIPE, as a write to a closed peer does, and returns
            // -1.
            errno = EPIPE;
            return -1;
        }
        return 0;
    }

    // Records how many frames went in one write, then writes them one by one.
    int sendAll(int socket, const VexaMsgRspBase* const* responses, size_t count) override
    {
        // The batch size is recorded before delegating, so batchSizes can already list a batch
        // whose frames are still held in send.
        record([&] { batches.push_back(count); });
        return ResponseWriter::sendAll(socket, responses, count);
    }
    std::vector<size_t> batchSizes()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return batches;
    }

    // Writes to the socket wait until it is released.
    void block(int socket)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // send checks only whether the socket has an entry, not its value; release erases the
        // entry and wakes held writers.
        m_blocked[socket] = true;
    }
    void release(int socket)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_blocked.erase(socket);
        m_changed.notify_all();
    }
    // Waits until n writes have started (some may still wait).
    bool waitEntered(size_t n)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kWaitLimit, [&] { return m_entered >= n; });
    }
    bool waitSent(size_t n)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // sent only grows, so n counts every frame since construction, failed ones included.
        return m_changed.wait_for(lock, kWaitLimit, [&] { return sent.size() >= n; });
    }
    std::vector<Sent> all()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return sent;
    }
    std::vector<Sent> ofType(int type)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Sent> out;
        // Matches on the header's msg_type and returns a copy, so the caller reads it without
        // holding the lock.
        for (const Sent& s : sent)
            if (s.message.header().msg_type() == type)
                out.push_back(s);
        return out;
    }

    // Read inside send under the mutex but set without it; set it before the writes it should
    // affect begin.
    bool failing = false;

private:
    std::vector<size_t> batches;
    std::map<int, bool> m_blocked;
    size_t m_entered = 0;
    std::vector<Sent> sent;
};

// Clients as the dispatcher looks them up: each has a real VexaClient without a
// connection, an alive flag and a socket.
class FakeClientDirectory : public ClientDirectoryPort, public Recorder {
public:
    void add(uint64_t id, int socket)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Adding an id again replaces its client and socket and marks it alive; each client uses
        // this fake's own default configuration.
        m_clients[id].reset(new VexaClient(id, "client" + std::to_string(id), 1, 0, -1, m_config));
        m_sockets[id] = socket;
        m_alive[id] = true;
    }
    void setAlive(uint64_t id, bool alive)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_alive[id] = alive;
    }
    VexaClient* client(uint64_t id)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // at throws for an id never added and ignores the alive flag, unlike getClient.
        return m_clients.at(id).get();
    }

    VexaClient* getClient(uint64_t id) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // operator[] on an unknown id inserts a false alive flag, so an unknown or dead client
        // answers null instead of throwing.
        return m_alive[id] ? m_clients[id].get() : nullptr;
    }
    bool isClientAlive(uint64_t id) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Id 0 never counts as alive, even when it was added.
        return id != 0 && m_alive[id];
    }
    int getClientSocket(uint64_t id) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A dead or unknown client answers socket -1.
        return m_alive[id] ? m_sockets[id] : -1;
    }
    void enqueueNotifyUnregisterResponseSent(uint64_t id) override
    {
        record([&] { unregisterSent.push_back(id); });
    }

    std::vector<uint64_t> unregisterSent;

private:
    DeviceConfig m_config;
    std::map<uint64_t, std::unique_ptr<VexaClient>> m_clients;
    std::map<uint64_t, int> m_sockets;
    std::map<uint64_t, bool> m_alive;
};

class FakeTaskDone : public TaskDonePort, public Recorder {
public:
    void enqueueDestroyTask(VexaTask* task) override { note(destroyed, task); }
    void createTaskResponseDone(VexaTask* task) override { note(responseDone, task); }
    void finishTaskTrace(uint64_t taskId) override
    {
        record([&] { traces.push_back(taskId); });
    }
    size_t count(const std::vector<VexaTask*>& list, VexaTask* task)
    {
        // Takes one of the public lists, such as destroyed; counting under the mutex keeps it
        // consistent while pool threads append.
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<size_t>(std::count(list.begin(), list.end(), task));
    }

    std::vector<VexaTask*> destroyed;
    std::vector<VexaTask*> responseDone;
    std::vector<uint64_t> traces;

private:
    void note(std::vector<VexaTask*>& list, VexaTask* task)
    {
        record([&] { list.push_back(task); });
    }
};

class FakeStatusParts : public StatusPartPort, public Recorder {
public:
    bool registerListener(PrintInfoListener* listener) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Same rule as the status printer fake: null or a duplicate is refused with false.
        if (listener == nullptr || std::count(listeners.begin(), listeners.end(), listener))
            return false;
        listeners.push_back(listener);
        return true;
    }
    void unregisterListener(PrintInfoListener* listener) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        listeners.erase(std::remove(listeners.begin(), listeners.end(), listener), listeners.end());
    }
    void enqueueQueryStatusDone(const std::shared_ptr<VexaStatusExtend>& status,
                                const std::string& part) override
    {
        // The hook runs before the mutex is taken, so it may call back into this fake, for example
        // registerListener, without deadlocking; the part is recorded only after it returns.
        if (whileReporting)
            whileReporting();
        record([&] { statusParts.emplace_back(status, part); });
    }
    void enqueueUpdateInfoPackageDone(const std::shared_ptr<InfoPackage>&,
                                      const std::string& part) override
    {
        record([&] { packageParts.push_back(part); });
    }

    // Run on the reporting thread before a status part is recorded; set before use.
    std::function<void()> whileReporting;
    std::vector<PrintInfoListener*> listeners;
    std::vector<std::pair<std::shared_ptr<VexaStatusExtend>, std::string>> statusParts;
    std::vector<std::string> packageParts;
};

// The result dispatcher's client half: records what it is asked and frees the requests.
class FakeClientResponses : public ClientResponsePort, public Recorder {
public:
    struct Answer {
        int type; // 1 register, 3 unregister
        uint64_t clientId;
        int socket;
        int status;
    };
    void enqueueSendRegisterResponse(uint64_t id, int socket, int status,
                                     VexaMsgReqBase* request) override
    {
        note({VEXA_MESSAGE_REGISTER_RSP, id, socket, status}, request);
    }
    void enqueueSendUnregisterResponse(uint64_t id, int socket, int status,
                                       VexaMsgReqBase* request) override
    {
        note({VEXA_MESSAGE_UNREGISTER_RSP, id, socket, status}, request);
    }
    void enqueueRemoveClient(uint64_t id) override
    {
        record([&] { removed.push_back(id); });
    }
    std::vector<Answer> answersSnapshot()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return answers;
    }

    std::vector<Answer> answers;
    std::vector<uint64_t> removed;

private:
    void note(const Answer& a, VexaMsgReqBase* request)
    {
        // The fake takes ownership of each request and deletes it before recording, so the caller
        // must not touch it after the call; only the answer's fields remain.
        delete request;
        record([&] { answers.push_back(a); });
    }
};

// The graph or task manager's half of a client's departure.
class FakeClientDestroy : public ClientDestroyPort, public Recorder {
public:
    void enqueueNotifyClientInDestroy(uint64_t id) override
    {
        record([&] { notified.push_back(id); });
    }
    size_t count(uint64_t id)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Counts every notification for the id, so a repeated notification for one client shows as
        // 2.
        return static_cast<size_t>(std::count(notified.begin(), notified.end(), id));
    }

    std::vector<uint64_t> notified;
};

// Connection numbers that name no connection, all open for clients.
class OpenConnections : public ClientConnections {
public:
    // Every connection number reports open, so code under test never sees a client as closed
    // through this check.
    bool isOpen(int) const override { return true; }
};

class FakeMainLoop : public MainLoopPort {
public:
    void notifyEvent() override { ++events; }
    // Atomic because notifyEvent takes no lock and may be called from several threads.
    std::atomic<int> events{0};
};

// A client's connection whose writes wait until the test lets them through.
class SlowConnection : public IPC::test::FakeConnection {
public:
    using FakeConnection::FakeConnection;

    void enqueueWrite(const void*, int) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_entered;
        m_changed.notify_all();
        // As in FakeWriter, the entered count comes before an untimed wait; once open is called
        // every held and later write passes, and nothing closes it again.
        m_changed.wait(lock, [&] { return m_open; });
        ++m_written;
        m_changed.notify_all();
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    bool waitEntered(int n)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kWaitLimit, [&] { return m_entered >= n; });
    }
    bool waitWritten(int n)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kWaitLimit, [&] { return m_written >= n; });
    }
    int entered()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entered;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
    int m_entered = 0;
    int m_written = 0;
};

// A request as the listen thread hands it on.
inline VexaMsgReqBase* newRequest(VexaMessageType type, uint64_t clientId, uint64_t seq,
                                  bool needReply = true)
{
    auto* r = new VexaMsgReqBase();
    r->mutable_header()->set_msg_type(type);
    r->mutable_header()->set_client_id(clientId);
    r->set_req_seq_no(seq);
    r->set_need_reply(needReply);
    // The caller owns the returned request until it hands it on; the FakeClientResponses methods
    // delete it.
    return r;
}

} // namespace test
} // namespace vexa
