#pragma once

#include "service/src/core/ServiceConfigParser.h"
#include "service/src/core/VexaTask.h"
#include "service/src/device/placement/StatusChangeOperation.h"
#include "service/src/device/worker/VexaDeviceBase.h"
#include "service/src/device/worker/WorkThread.h"
#include "service/src/ports/DeviceManagerCreatorPort.h"
#include "service/src/ports/ResultDispatcherPort.h"
#include "service/src/ports/TaskManagerPort.h"
#include "service/src/ports/WorkerPorts.h"
#include "utils/tests/TestSupport.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vexa {
namespace test {

// What a ScriptedDevice answers and what it saw; shared by a master and its clones.
// Results are taken from the queues front first; an empty queue answers 0.
struct DeviceScript {
    std::mutex mutex;
    std::condition_variable changed;

    int openResult = 0;
    std::deque<int> allocResults;
    std::deque<int> loadResults;
    std::deque<int> readResults;
    std::deque<int> deallocResults;
    // Failures with these codes ask for a hardware reset.
    std::set<int> resetCodes;
    // Result reads wait (at most kWaitLimit) until this holds, checked under mutex.
    std::function<bool()> readGate;
    // While set, a device that keeps a close gate waits (at most kWaitLimit) to close.
    bool closeHeld = false;
    // While set, a hardware reset stays in the device (at most kWaitLimit); resetting
    // tells that one is in there.
    bool resetHeld = false;
    bool resetting = false;

    // "open", "alloc <graph>", "load <task>", "read <task>", "dealloc <graph>"
    // (with " cached" when kept), "reset".
    std::vector<std::string> events;
    int fifoElements = -1;
    int maxCachedGraphs = -1;
    int onDevice = 0; // inputs loaded and not read yet
    int maxOnDevice = 0;
    int loads = 0;
    bool readGateTimedOut = false;

    void setGate(std::function<bool()> gate)
    {
        std::lock_guard<std::mutex> lock(mutex);
        readGate = std::move(gate);
        changed.notify_all();
    }
    void notify()
    {
        std::lock_guard<std::mutex> lock(mutex);
        changed.notify_all();
    }
    // Waits until pred holds under mutex; false after kWaitLimit.
    bool waitFor(const std::function<bool()>& pred)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kWaitLimit, pred);
    }
    std::vector<std::string> eventList()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    int count(const std::string& prefix)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const std::string& e) {
            return e.compare(0, prefix.size(), prefix) == 0;
        }));
    }
};

// A device whose every answer is scripted, for the paths a simulated device never
// takes: failures, hardware-reset codes, results held back.
class ScriptedDevice : public VexaDeviceBase {
public:
    ScriptedDevice(const std::string& name, const ServiceConfigParser& config,
                   std::shared_ptr<DeviceScript> script)
        : VexaDeviceBase(name, config, Clock::system()), m_script(std::move(script))
    {
    }

    std::unique_ptr<VexaDeviceBase> clone() override
    {
        return std::unique_ptr<VexaDeviceBase>(new ScriptedDevice(*this));
    }
    bool needHardwareReset(int result) const override
    {
        std::lock_guard<std::mutex> lock(m_script->mutex);
        return m_script->resetCodes.count(result) != 0;
    }
    void setFifoElementNum(int elements) override
    {
        std::lock_guard<std::mutex> lock(m_script->mutex);
        m_script->fifoElements = elements;
    }
    void setMaxCachedGraphNum(int graphs) override
    {
        std::lock_guard<std::mutex> lock(m_script->mutex);
        m_script->maxCachedGraphs = graphs;
    }

protected:
    int openDevice(const char*) override
    {
        const int rc = record("open", m_script->openResult);
        if (rc == 0)
            m_opened = true;
        return rc;
    }
    int closeDeviceImpl() override
    {
        m_opened = false;
        return 0;
    }
    int allocateGraphImpl(VexaGraph* graph) override
    {
        return record("alloc " + graph->getName(), take(m_script->allocResults));
    }
    int deallocateGraphImpl(VexaGraph* graph, bool keepCached) override
    {
        return record("dealloc " + graph->getName() + (keepCached ? " cached" : ""),
                      take(m_script->deallocResults));
    }
    int loadTensorImpl(VexaTask* task) override
    {
        std::lock_guard<std::mutex> lock(m_script->mutex);
        const int rc = takeLocked(m_script->loadResults);
        ++m_script->loads;
        if (rc == 0) {
            m_script->maxOnDevice = std::max(m_script->maxOnDevice, ++m_script->onDevice);
        }
        m_script->events.push_back("load " + std::to_string(task->getId()));
        m_script->changed.notify_all();
        return rc;
    }
    int getResultImpl(VexaTask* task) override
    {
        std::unique_lock<std::mutex> lock(m_script->mutex);
        if (m_script->readGate &&
            !m_script->changed.wait_for(lock, kWaitLimit, [this]() { return m_script->readGate(); }))
            m_script->readGateTimedOut = true;
        const int rc = takeLocked(m_script->readResults);
        --m_script->onDevice;
        m_script->events.push_back("read " + std::to_string(task->getId()));
        m_script->changed.notify_all();
        return rc;
    }
    void unplugDeviceImpl() override {}
    int hardwareResetDeviceCore() override
    {
        std::unique_lock<std::mutex> lock(m_script->mutex);
        m_script->events.push_back("reset");
        m_script->resetting = true;
        m_script->changed.notify_all();
        m_script->changed.wait_for(lock, kWaitLimit, [this]() { return !m_script->resetHeld; });
        m_script->resetting = false;
        m_script->changed.notify_all();
        return 0;
    }

private:
    explicit ScriptedDevice(ScriptedDevice& master) : VexaDeviceBase(master), m_script(master.m_script) {}

    static int takeLocked(std::deque<int>& results)
    {
        if (results.empty())
            return 0;
        const int rc = results.front();
        results.pop_front();
        return rc;
    }
    int take(std::deque<int>& results)
    {
        std::lock_guard<std::mutex> lock(m_script->mutex);
        return takeLocked(results);
    }
    int record(const std::string& event, int rc)
    {
        std::lock_guard<std::mutex> lock(m_script->mutex);
        m_script->events.push_back(event);
        m_script->changed.notify_all();
        return rc;
    }

    std::shared_ptr<DeviceScript> m_script;
};

// How each task left the worker: "returned", "destroyed" or "done <status>".
class TaskEnds {
public:
    void add(VexaTask* task, const std::string& how)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ends[task].push_back(how);
        m_order.push_back(task);
        m_changed.notify_all();
    }
    std::vector<std::string> of(VexaTask* task)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ends[task];
    }
    size_t total()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_order.size();
    }
    std::vector<VexaTask*> order()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_order;
    }
    bool waitTotal(size_t n)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kWaitLimit, [&]() { return m_order.size() >= n; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<VexaTask*, std::vector<std::string>> m_ends;
    std::vector<VexaTask*> m_order;
};

// Stands in for the task manager. The hooks run on the caller's thread, outside
// any lock of this class; without a deschedule hook the deschedule is recorded
// and left unanswered.
class FakeTaskManager : public TaskManagerPort {
public:
    explicit FakeTaskManager(TaskEnds& ends) : m_ends(ends) {}

    std::function<void(WorkThread*, VexaGraph*)> onScheduleWorker;
    std::function<void(WorkThread*, VexaGraph*)> onDescheduleWorker;
    std::function<void(VexaTask*)> onReturnTask;

    // Counted, and the hook called, once per task asked for.
    void scheduleWorker(WorkThread* worker, VexaGraph* graph, int count) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back(count);
        }
        for (int i = 0; i < count; ++i) {
            bump(m_schedules);
            if (onScheduleWorker)
                onScheduleWorker(worker, graph);
        }
    }
    void descheduleWorker(WorkThread* worker, VexaGraph* graph) override
    {
        bump(m_deschedules);
        if (onDescheduleWorker)
            onDescheduleWorker(worker, graph);
        else if (worker != nullptr)
            worker->notifyDescheduleWorkerDone(graph); // as the task scheduler answers
    }
    void enqueueReturnTask(VexaTask* task) override
    {
        m_ends.add(task, "returned");
        if (onReturnTask)
            onReturnTask(task);
    }
    void enqueueDestroyTask(VexaTask* task) override { m_ends.add(task, "destroyed"); }
    void enqueueNotifyGroupGone() override {}

    int schedules() { return read(m_schedules); }
    // The count of each request, in order.
    std::vector<int> requests()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    int deschedules() { return read(m_deschedules); }
    bool waitSchedules(int n) { return waitAtLeast(m_schedules, n); }
    bool waitDeschedules(int n) { return waitAtLeast(m_deschedules, n); }

private:
    void bump(int& counter)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++counter;
        m_changed.notify_all();
    }
    int read(const int& counter)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return counter;
    }
    bool waitAtLeast(const int& counter, int n)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kWaitLimit, [&]() { return counter >= n; });
    }

    TaskEnds& m_ends;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_schedules = 0;
    int m_deschedules = 0;
    std::vector<int> m_requests;
};

class FakeResultDispatcher : public ResultDispatcherPort {
public:
    struct ResetResponse {
        int status;
        int socket;
        VexaMsgReqBase* request;
    };

    explicit FakeResultDispatcher(TaskEnds& ends) : m_ends(ends) {}

    void enqueueSendTaskDoneResponse(VexaTask* task, int status) override
    {
        m_ends.add(task, "done " + std::to_string(status));
    }
    void enqueueSendResetDeviceResponse(int status, int socket, VexaMsgReqBase* request) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_resets.push_back({status, socket, request});
        m_changed.notify_all();
    }
    bool waitResets(size_t n, std::vector<ResetResponse>& out)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const bool ok = m_changed.wait_for(lock, kWaitLimit, [&]() { return m_resets.size() >= n; });
        out = m_resets;
        return ok;
    }

private:
    TaskEnds& m_ends;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<ResetResponse> m_resets;
};

class FakeDeviceManagerCreator : public DeviceManagerCreatorPort {
public:
    void enqueueRemoveWorkerDone(WorkThread* worker) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_removed.push_back(worker);
    }
    std::vector<WorkThread*> removed()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_removed;
    }
    void enqueueWorkerFailed(WorkThread* worker) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_failed.push_back(worker);
    }
    std::vector<WorkThread*> failed()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_failed;
    }

private:
    std::mutex m_mutex;
    std::vector<WorkThread*> m_removed;
    std::vector<WorkThread*> m_failed;
};

// The three stand-ins wired together, as one test's task manager side.
struct FakeServices {
    TaskEnds ends;
    FakeTaskManager taskManager{ends};
    FakeResultDispatcher resultDispatcher{ends};
    FakeDeviceManagerCreator creator;

    WorkerPorts ports() { return WorkerPorts{&taskManager, &resultDispatcher, &creator}; }
};

// Executes the operation and waits for it, as a scheduler's pass does.
inline std::shared_ptr<StatusChangeOperation> run(std::shared_ptr<StatusChangeOperation> op)
{
    op->execute();
    op->wait();
    return op;
}

// Tasks of one graph, owned by the test as the task manager would own them.
inline std::vector<std::unique_ptr<VexaTask>> makeTasks(VexaGraph* graph, int count,
                                                        uint64_t firstId = 1)
{
    std::vector<std::unique_ptr<VexaTask>> tasks;
    for (int i = 0; i < count; ++i) {
        tasks.push_back(std::make_unique<VexaTask>(firstId + i, nullptr, graph, nullptr, 0));
        tasks.back()->setCreateRspSent(); // as the task manager has it before any run
    }
    return tasks;
}

} // namespace test
} // namespace vexa
