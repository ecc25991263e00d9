#pragma once

#include "service/src/ports/WorkerPorts.h"
#include "utils/Semaphore.h"
#include "utils/ThreadPool.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace vexa {

class ServiceConfigParser;
class VexaDeviceBase;
class VexaGraph;
class VexaTask;
class WorkThread;

// Runs one graph on one device clone: graph load and unload and the input loads on
// the load pool ("I"), result reads on the result pool ("G"), so that up to
// m_capacity inferences are queued on the device at once. Every task it is given
// ends here exactly once: handed back to the task manager, destroyed (cancelled),
// or reported done to the result dispatcher.
//
// Threads: the load pool owns m_graph's changes and the input path, the result pool
// the result path (m_owed is the load pool's). m_mutex guards m_runningTasks; m_state, m_graph and the two flags
// are atomics because the work thread and status output read them from other
// threads.
class SlaveWorker {
public:
    enum State : int {
        INIT = 0,
        WAIT_GRAPH = 1,
        LOAD_GRAPH = 2,
        UNLOAD_GRAPH = 3,
        WAIT_TASK = 4,
        RUNNING = 5,
        DAX_ERROR = 6,
    };

    // device is the clone, owned by the work thread's entry; workThread is only
    // handed on to the task manager. capacity below 1 counts as 1.
    SlaveWorker(std::string name, WorkThread* workThread, VexaDeviceBase* device, int64_t capacity,
                const WorkerPorts& ports, const ServiceConfigParser& config);
    // Stops taking work, lets both pools finish (queued tasks are handed back) and
    // unloads a graph still set.
    ~SlaveWorker();
    SlaveWorker(const SlaveWorker&) = delete;
    SlaveWorker& operator=(const SlaveWorker&) = delete;

    std::future<int> enqueueLoadGraph(VexaGraph* graph);
    void enqueueLoadTensor(VexaTask* task);
    std::future<int> enqueueUnloadGraph(VexaGraph* graph, bool keepCached);
    // The task scheduler has stopped sending tasks of the graph here.
    void notifyDescheduleDone();
    // Before the worker goes with a graph still set: stops taking work, lets both pools
    // finish and waits until the task scheduler holds the work thread no more for it.
    // No infer may reach the worker any longer.
    void leaveTaskScheduler();

    VexaGraph* getGraph() const { return m_graph.load(); }
    const std::string& getName() const { return m_name; }
    int getState() const { return m_state.load(); }
    std::string getStateName() const;
    static std::string stateName(int state);

private:
    int loadGraph(VexaGraph* graph);
    void loadTensor(VexaTask* task);
    void getResult(VexaTask* task);
    int unloadGraph(VexaGraph* graph, bool keepCached);

    // DAX_ERROR is final: no later step of either thread may leave it.
    void setState(State state);
    void removeRunningTask(VexaTask* task);
    // After a task left the input path without reaching the device.
    void settleIdleState();
    void waitNoRunningTask();
    void reportDone(VexaTask* task, int status);
    void handleTaskWithRunError(VexaTask* task, int code);
    // Latches the worker on a failure that needs a reset and reports its work thread.
    void checkDeviceFailure(int code, const char* call);
    // On the load thread: asks for the tasks owed to the scheduler in one request once
    // no other job waits on the load pool (or a full batch is owed).
    void requestOwedWork(VexaGraph* graph);

    const std::string m_name;
    std::atomic<int> m_state{INIT};
    WorkThread* const m_workThread;
    VexaDeviceBase* const m_device;
    std::atomic<VexaGraph*> m_graph{nullptr};
    std::atomic<bool> m_deviceOk{true};
    std::atomic<bool> m_mayRequestWork{true};
    const bool m_logSwitch;
    const WorkerPorts m_ports;
    std::mutex m_mutex;
    std::set<VexaTask*> m_runningTasks;
    const int64_t m_capacity;
    // Tasks asked for at a graph load, and so kept asked for or on their way.
    const int m_requests;
    // Load thread only: input loads started since the last request.
    int m_owed = 0;
    std::condition_variable m_noRunning;
    std::condition_variable m_slotFree;
    Semaphore m_descheduled{0};
    // Declared last: built after, and torn down (in the destructor) before, what
    // their closures use.
    std::unique_ptr<ThreadPool> m_loadPool;
    std::unique_ptr<ThreadPool> m_resultPool;
};

} // namespace vexa
