#pragma once

#include "service/src/task/TaskQueueBase.h"
#include "service/src/task/TaskSchedulerBase.h"
#include "utils/PrintInfoListener.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vexa {

class ClientLookup;
class GraphDevicesPort;
class InfoPrinterPort;
class ServiceConfigParser;
class TaskSchedulingPort;
class WorkThreadPort;

// Where a task scheduler reports to. None is owned; each must outlive the scheduler.
struct TaskSchedulerPorts {
    TaskSchedulingPort* taskManager = nullptr;
    ClientLookup* clients = nullptr;
    WorkThreadPort* workThreads = nullptr;
    // Null: no snapshot listener is registered.
    InfoPrinterPort* infoPrinter = nullptr;
    // Null: placement is not told of tasks that wait for a graph on no device.
    GraphDevicesPort* devices = nullptr;
};

// First come, first served: one FIFO queue per graph that has waiting tasks, and per
// graph the workers that asked for work and got none, in the order they asked.
//
// Locking: m_mutex guards the queues, the waiting workers, the hand-offs in flight
// and the dropped tasks; both pools take it. Order: m_mutex, then a queue's mutex,
// then a task's; the client manager's and a graph's mutex are taken briefly under it.
// Nothing is posted and no worker is called while it is held.
class TaskSchedulerFCFS : public TaskSchedulerBase,
                          public PrintInfoListener,
                          private DroppedTaskSink {
public:
    TaskSchedulerFCFS(std::string name, const TaskSchedulerPorts& ports,
                      const ServiceConfigParser& config);
    // Lets the queued jobs run, then hands every task still queued for destruction.
    ~TaskSchedulerFCFS() override;

    void scheduleTask(VexaTask* task) override;
    void rescheduleTask(VexaTask* task) override;
    void scheduleWorker(WorkThread* worker, VexaGraph* graph, int count) override;
    void descheduleTask(VexaTask* task) override;
    void descheduleWorker(WorkThread* worker, VexaGraph* graph) override;
    void descheduleGraph(VexaGraph* graph) override;
    std::vector<VexaTask*> takeWaitingTasks(VexaGraph* graph) override;
    void dropWaitingTasksOfClient(VexaGraph* graph, uint64_t clientId) override;

    virtual std::unique_ptr<TaskQueueBase> createTaskQueue(DroppedTaskSink& sink);

    // Logs the snapshot titled "Regular".
    void onPrintInfo() override;
    // The text of the waiting tasks and workers per graph.
    std::string snapshotText(const std::string& title);
    // Tasks waiting in all queues.
    uint64_t getWaitTaskNum() const { return m_waitTaskNum.load(); }
    int64_t getMaxWaitTasks() const { return m_maxWaitTasks; }

private:
    using WorkerList = std::list<WorkThread*>;
    using Graphs = std::map<VexaGraph*, std::unique_ptr<TaskQueueBase>>;

    // Under m_mutex: a task leaves the waiting set other than to a worker.
    void onTaskDropped(VexaTask* task) override;
    void countTaskLeftUnlocked(VexaTask* task, bool frameOut);
    WorkThread* findIdleWorkerUnlocked(VexaGraph* graph);
    void queueTaskUnlocked(VexaTask* task, bool front);
    VexaTask* dequeueWaitingTaskUnlocked(VexaGraph* graph);
    // Hands a cancelled task met under m_mutex to destruction.
    void dropCanceledUnlocked(VexaTask* task);
    // Before the task is queued, while it is still this thread's: the first task to
    // wait for a graph that no device runs, and no worker waits for, asks placement for
    // a device at once.
    void announceIfNoDevice(VexaTask* task);
    // Finds an idle worker (marked as being handed a task) or queues the task.
    WorkThread* assignOrQueueTask(VexaTask* task, bool front);
    // Hands the task to a worker found by assignOrQueueTask, then sends the
    // deschedule answers that waited for this hand-off.
    void handOff(WorkThread* worker, VexaTask* task);
    std::vector<VexaTask*> takeDroppedUnlocked();
    void destroyAll(const std::vector<VexaTask*>& tasks);

    const TaskSchedulerPorts m_ports;
    mutable std::mutex m_mutex;
    const int64_t m_maxWaitTasks;
    std::atomic<uint64_t> m_waitTaskNum{0};
    const bool m_snapshotOn;
    const bool m_logSwitch;
    bool m_closing = false;
    Graphs m_queues;
    std::map<VexaGraph*, WorkerList> m_waitingWorkers;
    // Workers picked on the task pool and not yet handed their task: their deschedule
    // answer waits, so that a worker is never called after it was released.
    std::map<WorkThread*, int> m_handOffs;
    std::vector<std::pair<WorkThread*, VexaGraph*>> m_deferredDeschedules;
    // Filled by the queues under m_mutex, posted for destruction once it is released.
    std::vector<VexaTask*> m_dropped;
};

} // namespace vexa
