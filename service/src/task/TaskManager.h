#pragma once

#include "service/src/ports/ClientDestroyPort.h"
#include "service/src/ports/TaskCancelPort.h"
#include "service/src/ports/TaskDonePort.h"
#include "service/src/ports/TaskManagerPort.h"
#include "service/src/ports/TaskSchedulingPort.h"
#include "utils/ThreadPool.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vexa {

class ClientManagerPort;
class GraphDevicesPort;
class ResultDispatcherPort;
class GraphManagerTaskPort;
class InfoPrinterPort;
class ServiceConfigParser;
class TaskBufferSet;
class TaskResponsePort;
class TaskSchedulerBase;
class VexaMsgReqBase;
class WorkThreadPort;

// Where the task manager reports to. None is owned; each must outlive the manager.
struct TaskManagerPorts {
    ClientManagerPort* clientManager = nullptr;
    GraphManagerTaskPort* graphManager = nullptr;
    TaskResponsePort* resultDispatcher = nullptr;
    WorkThreadPort* workThreads = nullptr;
    // Null: the task scheduler registers no snapshot listener.
    InfoPrinterPort* infoPrinter = nullptr;
    // Null: every graph is taken to reach a device, and placement learns of waiting
    // work only at its own passes.
    GraphDevicesPort* devices = nullptr;
    // Where a task that the daemon ended (its graph destroyed or given up by its client,
    // or on no device any more) gets its task-done event with the reason.
    // Null: such a task is destroyed unanswered.
    ResultDispatcherPort* taskDone = nullptr;
};

// Owns every task from creation to deletion: validates infer requests, hands the
// tasks to the task scheduler it owns, answers create and cancel requests through
// the result dispatcher, takes back tasks a worker could not run, cancels the tasks
// of clients and graphs that go away and reports when the last of them is gone.
// Bookkeeping runs on the pool named after the manager, deletion on that name + "D"
// (in batches), or on the thread that asks for it when that pool sleeps and the thread
// has nothing else waiting; a new task is handed to the scheduler, and its acceptance
// booked, on the manager's pool.
//
// A task is not deleted while an answer about it is owed or on its way (its create
// response before and while the dispatcher sends it, its cancel answer): a destroy
// request then waits until the last of these is done, so that no one is left with a
// pointer to a deleted task or one that a new task reuses. Once the create response is
// handed over, the task itself holds off its deletion, so the dispatcher's report that
// it is done takes no lock here. A task that the daemon ends rather than the client
// (its graph goes, or reaches no device) is owed a task-done event all the same: its
// first deletion hands it to the dispatcher with the reason, the next one deletes it.
//
// A client is reported to the client manager, which then deletes it, only once it is
// no longer registered and none of its tasks is left, decided on the manager's pool:
// the pointers that getClient hands out here and in the scheduler stay valid while a
// task of the client exists or is being made.
//
// Each task passes through the tables keyed by task in bulk, so they are hashed.
//
// Locking: m_mutex guards the task tables, the pending answers, the deferred
// destroys and the removal maps; m_traceMutex guards the trace table alone and
// m_destroyMutex the destroy requests not yet taken; neither is held with m_mutex. Order: m_mutex, then a task's mutex (a task is deleted
// under m_mutex). Nothing is posted while either is held.
class TaskManager : public TaskManagerPort,
                    public TaskSchedulingPort,
                    public TaskDonePort,
                    public ClientDestroyPort,
                    public TaskCancelPort {
public:
    TaskManager(std::string name, const TaskManagerPorts& ports,
                const ServiceConfigParser& config);
    // stop(), then deletes every task still there, each exactly once; owed answers
    // are dropped with their requests.
    ~TaskManager() override;
    // The owner's stop, before the device workers go: the scheduler and the pools end,
    // so no task is handed to a worker any more; the tasks stay until destruction.
    // Nothing may reach the manager but its counts afterwards. Main thread only.
    void stop();
    TaskManager(const TaskManager&) = delete;
    TaskManager& operator=(const TaskManager&) = delete;

    // Never wait. Take over the buffers and the request, but for false: the queue is
    // full, the buffers are let go and the request is still the caller's.
    bool enqueueCreateTask(uint64_t clientId, uint64_t graphId,
                           std::unique_ptr<TaskBufferSet> buffers, int socket,
                           VexaMsgReqBase* request);
    // Never refused for want of room: a cancel gives back what the bounds protect. Its
    // caller bounds how many are in flight, each holding inFlight until its job is done.
    void enqueueCancelTask(uint64_t clientId, uint64_t taskId, int socket,
                           VexaMsgReqBase* request, std::shared_ptr<void> inFlight = nullptr);
    void enqueueNotifyClientInDestroy(uint64_t clientId) override;
    void enqueueNotifyGraphInDestroy(VexaGraph* graph) override;
    void enqueueNotifyClientLeftGraph(uint64_t clientId, VexaGraph* graph) override;
    void enqueueNotifyGroupGone() override;

    // From the task scheduler. scheduleTaskDone runs within createTask on the manager's
    // pool, and takes m_mutex like the manager's own jobs.
    void scheduleTaskDone(VexaTask* task, bool ok) override;
    void enqueueRescheduleTaskDone(VexaTask* task, bool ok) override;
    void enqueueDescheduleTaskDone(VexaTask* task, bool removed) override;
    void enqueueDescheduleGraphDone(VexaGraph* graph) override;
    void enqueueNoDeviceTask(VexaTask* task) override;

    // From the workers, the queues and the result dispatcher.
    void scheduleWorker(WorkThread* worker, VexaGraph* graph, int count) override;
    void descheduleWorker(WorkThread* worker, VexaGraph* graph) override;
    void enqueueReturnTask(VexaTask* task) override;
    void enqueueDestroyTask(VexaTask* task) override;

    // The result dispatcher is done with the create-task response of the task.
    void createTaskResponseDone(VexaTask* task) override;
    // Finishes the task's timing-trace record; an unknown id does nothing.
    void finishTaskTrace(uint64_t taskId) override;

    size_t getTaskNum() const;
    TaskSchedulerBase* getScheduler() const { return m_scheduler.get(); }

private:
    struct PendingAnswer {
        VexaMsgReqBase* request = nullptr;
        int socket = -1;
    };
    struct GraphRemoval {
        bool descheduled = false;
        int taskNum = 0;
    };
    // What a deletion leaves to do once m_mutex is released.
    struct Aftermath {
        std::vector<uint64_t> tracesToFinish;
        std::vector<uint64_t> clientsDone;
        std::vector<std::pair<VexaGraph*, std::string>> graphsDone;
        // Ended tasks kept for their task-done event, with its status.
        std::vector<std::pair<VexaTask*, int>> endAnswers;
        bool empty() const
        {
            return tracesToFinish.empty() && clientsDone.empty() && graphsDone.empty() &&
                   endAnswers.empty();
        }
    };

    void createTask(uint64_t clientId, uint64_t graphId, std::unique_ptr<TaskBufferSet> buffers,
                    int socket, VexaMsgReqBase* request);
    void cancelTask(uint64_t clientId, uint64_t taskId, int socket, VexaMsgReqBase* request);
    void notifyClientInDestroy(uint64_t clientId);
    void notifyGraphInDestroy(VexaGraph* graph);
    void notifyClientLeftGraph(uint64_t clientId, VexaGraph* graph);
    void rescheduleTaskDone(VexaTask* task, bool ok);
    void descheduleTaskDone(VexaTask* task, bool removed);
    void descheduleGraphDone(VexaGraph* graph);
    void returnTask(VexaTask* task);
    // Marks the graphs of live tasks that reach no device any more and answers their
    // waiting tasks with an error.
    void failTasksWithoutDevice();
    void answerNoDevice(VexaTask* task);
    void destroyTask(VexaTask* task);
    // On the destroy pool, or in place on the thread that asked: every task whose
    // destruction was requested meanwhile.
    void destroyQueuedTasks(bool inPlace);
    // The end of a new task's scheduling: its create answer goes to the dispatcher.
    void handOverScheduledAnswer();

    // Cancels the client's tasks; graphs gets those they are on that are not in removal.
    int cancelRelatedTasks(uint64_t clientId, std::set<VexaGraph*>& graphs);
    // On the manager's pool: tells the client manager when the client is no longer
    // registered and none of its tasks is left.
    void reportClientIfGone(uint64_t clientId);
    bool cancelRelatedTasks(VexaGraph* graph);

    bool isHeldUnlocked(VexaTask* task) const;
    // Deletes the task, or defers that while it is held.
    void destroyUnlocked(VexaTask* task, Aftermath& after);
    // True, and the wait is over, when the task's destruction waited and nothing
    // holds it any more; the caller then requests it again.
    bool takeDeferredUnlocked(VexaTask* task);
    void deleteUnlocked(VexaTask* task, Aftermath& after);
    void finish(const Aftermath& after);

    void answerCreate(VexaTask* task, int status, const PendingAnswer& answer);
    void answerCancel(bool canceled, int status, const PendingAnswer& answer);
    // The job goes into the pool's queue as it is, without a std::function around it.
    template <typename F>
    void post(ThreadPool& pool, F&& job);

    const std::string m_name;
    const TaskManagerPorts m_ports;
    const bool m_logSwitch;
    std::atomic<bool> m_stopping{false};
    std::atomic<uint64_t> m_nextTaskId{1};

    mutable std::mutex m_mutex;
    std::unordered_set<VexaTask*> m_tasks;
    std::unordered_map<uint64_t, VexaTask*> m_tasksById;
    // Create answers owed until the scheduler accepts or refuses the task; from then on
    // the task itself holds off its deletion while the answer is on its way.
    std::unordered_map<VexaTask*, PendingAnswer> m_creates;
    std::unordered_map<VexaTask*, PendingAnswer> m_pendingCancels;
    std::unordered_set<VexaTask*> m_deferredDestroys;
    // Live tasks of each client being removed.
    std::map<uint64_t, int> m_clientsInRemoval;
    std::map<VexaGraph*, GraphRemoval> m_graphsInRemoval;

    std::mutex m_traceMutex;
    std::map<uint64_t, uint64_t> m_traces; // task id -> trace record id

    // Destroy requests waiting for the destroy pool, and whether a job that takes them
    // is queued there. A lock of their own: the threads that finish tasks hand them over
    // without contending for m_mutex.
    std::mutex m_destroyMutex;
    std::vector<VexaTask*> m_destroyQueue;
    bool m_destroyPosted = false;

    // The create answer of the task being scheduled on the manager's pool, handed over
    // once the task is with a worker or queued, so the write does not hold up the
    // hand-off. That pool's alone.
    bool m_scheduling = false;
    VexaTask* m_scheduledTask = nullptr;
    PendingAnswer m_scheduledAnswer;

    std::unique_ptr<ThreadPool> m_pool;
    std::unique_ptr<ThreadPool> m_destroyPool;
    std::unique_ptr<TaskSchedulerBase> m_scheduler;
};

} // namespace vexa
