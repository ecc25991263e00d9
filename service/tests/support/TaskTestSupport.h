/*
 * Test doubles for the ports TaskManager talks to, all writing plain text lines into one shared
 * EventLog, so a test can check the order of events across the fakes. FakeClients and FakeGraphs
 * answer lookups from maps the test fills. FakeDispatcher and DestroyingResults stand in for the
 * result dispatcher and call back into a TaskManager. FakeWorkers keeps each task it is handed
 * until the test takes it. FakeDispatcher needs attach() before any create response is released or
 * any task-done event arrives, since it dereferences the manager then.
 */
#pragma once

#include "service/src/core/ServiceConfigParser.h"
#include "service/src/core/TaskBufferSet.h"
#include "service/src/core/VexaClient.h"
#include "service/src/core/VexaGraph.h"
#include "service/src/core/VexaTask.h"
#include "service/src/ports/ClientManagerPort.h"
#include "service/src/ports/GraphManagerTaskPort.h"
#include "service/src/ports/InfoPrinterPort.h"
#include "service/src/ports/ResultDispatcherPort.h"
#include "service/src/ports/TaskResponsePort.h"
#include "service/src/ports/TaskSchedulingPort.h"
#include "service/src/ports/WorkThreadPort.h"
#include "service/src/task/TaskManager.h"
#include "service/tests/support/DeviceTestSupport.h"
#include "service/tests/support/FakeStatusPrinter.h"
#include "utils/tests/TestSupport.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vexa {
namespace test {

// Work threads are only ever named by pointer on the task side.
inline WorkThread* fakeWorker(int n)
{
    // Gives 64 distinct addresses that are never dereferenced as threads; n must lie in 0..63, and
    // getName turns the offset back into a name, so fakeWorker(3) is named "w3".
    static char slots[64];
    return reinterpret_cast<WorkThread*>(&slots[n]);
}

inline std::unique_ptr<TaskBufferSet> noBuffers()
{
    // A buffer set made from three default TaskBuffers.
    return TaskBufferSet::create(TaskBuffer(), TaskBuffer(), TaskBuffer());
}

// One record of what happened, in the order it happened across all fakes.
class EventLog {
public:
    void add(const std::string& event)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(event);
    }
    std::vector<std::string> events() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    bool has(const std::string& event) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::find(m_events.begin(), m_events.end(), event) != m_events.end();
    }
    // Position of the event, -1 when it did not happen.
    int indexOf(const std::string& event) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = std::find(m_events.begin(), m_events.end(), event);
        // Only the first match counts when the same line was logged more than once.
        return it == m_events.end() ? -1 : static_cast<int>(it - m_events.begin());
    }
    // Position of the first event that starts with prefix, -1 when none did.
    int firstIndexWith(const std::string& prefix) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = std::find_if(m_events.begin(), m_events.end(), [&](const std::string& e) {
            // Matches lines that start with prefix; an empty prefix matches the first line.
            return e.compare(0, prefix.size(), prefix) == 0;
        });
        return it == m_events.end() ? -1 : static_cast<int>(it - m_events.begin());
    }
    // Counts by prefix, so count("create ") counts every create response whatever its fields.
    size_t count(const std::string& prefix) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<size_t>(std::count_if(
            m_events.begin(), m_events.end(),
            [&](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; }));
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_events;
};

class FakeClients : public ClientManagerPort {
public:
    explicit FakeClients(EventLog& log) : m_log(log) {}
    // Keyed by id, so adding a second client with the same id replaces the first.
    void add(VexaClient* client)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_clients[client->getId()] = client;
    }
    // Runs once, in the next lookup after it has been made.
    void onNextGetClient(std::function<void()> hook)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hook = std::move(hook);
    }
    VexaClient* getClient(uint64_t clientId) override
    {
        VexaClient* client = nullptr;
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_clients.find(clientId);
            // A registered client that is no longer alive is looked up as unknown and gives
            // nullptr.
            if (it != m_clients.end() && it->second->isAlive())
                client = it->second;
            // Swapping takes the hook out, so it fires only once, and it fires even when the
            // lookup fails; it runs after the lock is released, so it may call add or
            // onNextGetClient.
            hook.swap(m_hook);
        }
        if (hook)
            hook();
        return client;
    }
    void enqueueNotifyAllTasksDone(uint64_t clientId) override
    {
        // The line records which thread sent the notice, as in "clientDone 4 on <thread name>".
        m_log.add("clientDone " + std::to_string(clientId) + " on " + currentThreadName());
    }

private:
    EventLog& m_log;
    std::mutex m_mutex;
    std::map<uint64_t, VexaClient*> m_clients;
    std::function<void()> m_hook;
};

class FakeGraphs : public GraphManagerTaskPort {
public:
    explicit FakeGraphs(EventLog& log) : m_log(log) {}
    void add(VexaGraph* graph)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_graphs[graph->getGraphId()] = graph;
    }
    VexaGraph* getGraph(uint64_t graphId) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_graphs.find(graphId);
        return it != m_graphs.end() ? it->second : nullptr;
    }
    // Logged by graph name, as "graphDone <name>".
    void enqueueNotifyAllTasksDone(VexaGraph* graph) override
    {
        m_log.add("graphDone " + graph->getName());
    }

private:
    EventLog& m_log;
    std::mutex m_mutex;
    std::map<uint64_t, VexaGraph*> m_graphs;
};

// Answers as the result dispatcher would: the create response is "sent" at once
// (the task's handshake flag set and the manager told) unless holding is asked for; a
// task-done event is logged, or dropped for a task that is owed none, and the task
// handed back for destruction.
class FakeDispatcher : public TaskResponsePort, public ResultDispatcherPort {
public:
    explicit FakeDispatcher(EventLog& log) : m_log(log) {}
    void attach(TaskManager* manager) { m_manager = manager; }
    void holdCreateResponses(bool hold) { m_hold = hold; }

    void enqueueSendCreateTaskResponse(VexaTask* task, int status, int socket,
                                       VexaMsgReqBase* request) override
    {
        // Takes ownership of the request, which is deleted when this call returns, including on
        // the null-task path.
        std::unique_ptr<VexaMsgReqBase> owned(request);
        const uint64_t taskId = task != nullptr ? task->getId() : 0;
        // Decided before the line is logged: a test that holds responses once it sees
        // an earlier one logged must not catch that one too.
        const bool hold = m_hold;
        // Logged as, for example, "create 7 task=3 status=0 socket=5"; a missing request shows
        // sequence 0 and a missing task shows id 0.
        m_log.add("create " + std::to_string(request != nullptr ? request->req_seq_no() : 0) +
                  " task=" + std::to_string(taskId) + " status=" + std::to_string(status) +
                  " socket=" + std::to_string(socket));
        // A create that made no task is only logged; nothing is released.
        if (task == nullptr)
            return;
        if (hold) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_held.push_back(task);
            return;
        }
        release(task);
    }
    void enqueueSendCancelTaskResponse(bool canceled, int status, int socket,
                                       VexaMsgReqBase* request) override
    {
        std::unique_ptr<VexaMsgReqBase> owned(request);
        m_log.add("cancel " + std::to_string(request != nullptr ? request->req_seq_no() : 0) +
                  " canceled=" + std::to_string(canceled ? 1 : 0) +
                  " status=" + std::to_string(status) + " socket=" + std::to_string(socket));
    }
    void enqueueSendTaskDoneResponse(VexaTask* task, int status) override
    {
        // A task that is owed no event gets no log line but is still handed back for destruction.
        if (!task->dropsTaskDone())
            m_log.add("done " + std::to_string(task->getId()) + " status=" + std::to_string(status));
        m_manager->enqueueDestroyTask(task);
    }
    void enqueueSendResetDeviceResponse(int, int, VexaMsgReqBase* request) override { delete request; }
    // Sends the held create responses.
    void releaseHeld()
    {
        std::vector<VexaTask*> held;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            held.swap(m_held);
        }
        for (VexaTask* task : held)
            release(task);
    }

private:
    void release(VexaTask* task)
    {
        // Sets the handshake flag first and then tells the manager, as a real send would.
        task->setCreateRspSent();
        m_manager->createTaskResponseDone(task);
    }

    EventLog& m_log;
    TaskManager* m_manager = nullptr;
    // Atomic because the test switches holding on its own thread while manager threads read it.
    std::atomic<bool> m_hold{false};
    std::mutex m_mutex;
    std::vector<VexaTask*> m_held;
};

// Workers that keep the tasks they are handed until the test finishes them.
class FakeWorkers : public WorkThreadPort {
public:
    explicit FakeWorkers(EventLog& log) : m_log(log) {}

    void setPriority(WorkThread* worker, int priority)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_priorities[worker] = priority;
    }
    // Runs inside infer, after the hand-off is recorded.
    void onInfer(std::function<void(WorkThread*, VexaTask*)> hook)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hook = std::move(hook);
    }
    std::vector<VexaTask*> tasksOf(WorkThread* worker)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_tasks[worker];
    }
    std::vector<VexaTask*> takeTasks(WorkThread* worker)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<VexaTask*> tasks;
        tasks.swap(m_tasks[worker]);
        return tasks;
    }
    std::string inferThread()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_inferThread;
    }

    // Hands a task to a fake worker: records it, then logs "infer <id> -> w<n>" and runs any hook.
    void infer(WorkThread* worker, VexaTask* task) override
    {
        // Read before the task is published: the test may finish it at once.
        const std::string line = "infer " + std::to_string(task->getId()) + " -> " + getName(worker);
        std::function<void(WorkThread*, VexaTask*)> hook;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Tasks pile up per worker in hand-off order until takeTasks empties the list.
            m_tasks[worker].push_back(task);
            m_inferThread = currentThreadName();
            // The hook is copied under the lock and called after it is released, so it may call
            // back into this fake.
            hook = m_hook;
        }
        m_log.add(line);
        if (hook)
            hook(worker, task);
    }
    int getRuntimePriority(WorkThread* worker, VexaGraph*) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_priorities.find(worker);
        // A worker without a set priority reports 0.
        return it != m_priorities.end() ? it->second : 0;
    }
    void notifyDescheduleWorkerDone(WorkThread* worker, VexaGraph* graph) override
    {
        // Logged as, for example, "released w2 <graph name>".
        m_log.add("released " + getName(worker) + " " + graph->getName());
    }
    std::string getName(WorkThread* worker) override
    {
        // The base is worked out once, and each name is the byte offset from it.
        static char* base = reinterpret_cast<char*>(fakeWorker(0));
        return "w" + std::to_string(reinterpret_cast<char*>(worker) - base);
    }

private:
    EventLog& m_log;
    std::mutex m_mutex;
    std::map<WorkThread*, int> m_priorities;
    std::map<WorkThread*, std::vector<VexaTask*>> m_tasks;
    std::function<void(WorkThread*, VexaTask*)> m_hook;
    std::string m_inferThread;
};

// The result dispatcher's worker side: every finished task is logged and handed
// back for destruction, as after its task-done event was sent.
class DestroyingResults : public ResultDispatcherPort {
public:
    // Keeps the manager by reference, so the manager must outlive this object; unlike
    // FakeDispatcher, it logs every task-done, including tasks owed no event.
    DestroyingResults(EventLog& log, TaskManager& manager) : m_log(log), m_manager(manager) {}
    void enqueueSendTaskDoneResponse(VexaTask* task, int status) override
    {
        m_log.add("done " + std::to_string(task->getId()) + " status=" + std::to_string(status));
        m_manager.enqueueDestroyTask(task);
    }
    void enqueueSendResetDeviceResponse(int, int, VexaMsgReqBase* request) override { delete request; }

private:
    EventLog& m_log;
    TaskManager& m_manager;
};

} // namespace test
} // namespace vexa
