/*
 * Schedules first come, first served. Each graph gets a FIFO queue made on first need, and idle
 * workers wait per graph, one entry per free slot. A new or returned task goes straight to the
 * best waiting worker of its graph, or else into that queue; a worker asking for work drains the
 * queue up to its count. Cancelled tasks, those of clients no longer known and those that leave a
 * queue other than by pop collect in m_dropped under m_mutex. They are handed to the task manager
 * for destruction only after the mutex is released. m_handOffs counts hand-offs still running per
 * worker, so a worker's deschedule is answered only after its last one.
 */
#include "service/src/task/TaskSchedulerFCFS.h"

#include "service/src/core/ClientLookup.h"
#include "service/src/core/ServiceConfigParser.h"
#include "service/src/core/VexaClient.h"
#include "service/src/core/VexaGraph.h"
#include "service/src/core/VexaTask.h"
#include "service/src/ports/InfoPrinterPort.h"
#include "service/src/ports/TaskSchedulingPort.h"
#include "service/src/ports/GraphDevicesPort.h"
#include "service/src/ports/WorkThreadPort.h"
#include "service/src/task/TaskQueueFIFO.h"
#include "utils/ErrorReport.h"
#include "utils/Helpers.h"
#include "utils/Log.h"

#include <chrono>
#include <set>

namespace vexa {

namespace {

int64_t maxWaitTasksOf(const ServiceConfigParser& config)
{
    const int limit = config.getServerMaxTaskNumber();
    // A limit of zero or below means none: -1 turns into the largest uint64_t in scheduleTask, so
    // the limit check never trips.
    return limit > 0 ? limit : -1;
}

} // namespace

TaskSchedulerFCFS::TaskSchedulerFCFS(std::string name, const TaskSchedulerPorts& ports,
                                     const ServiceConfigParser& config)
    : TaskSchedulerBase(std::move(name)),
      m_ports(ports),
      m_maxWaitTasks(maxWaitTasksOf(config)),
      m_snapshotOn(config.getTaskSnapshotMode() == "base"),
      m_logSwitch(config.getDebugProcessTaskScheduler())
{
    // Without a task manager, client lookup or work-thread port construction throws, so later code
    // uses them unchecked; infoPrinter and devices may still be null.
    CR_ASSERT_THROW(m_ports.taskManager != nullptr && m_ports.clients != nullptr &&
                        m_ports.workThreads != nullptr,
                    "task scheduler ", getName(), " built without its ports");
    // The destructor unregisters under the same condition.
    if (m_snapshotOn && m_ports.infoPrinter != nullptr)
        m_ports.infoPrinter->registerListener(this);
}

TaskSchedulerFCFS::~TaskSchedulerFCFS()
{
    // The listener goes first, then stopPools runs the jobs still queued while the queues and
    // worker lists still exist.
    if (m_snapshotOn && m_ports.infoPrinter != nullptr)
        m_ports.infoPrinter->unregisterListener(this);
    stopPools();
    std::vector<VexaTask*> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set before the queues go, so the drops their destructors make only collect tasks, with
        // no counts, graphs or clients touched.
        m_closing = true;
        m_queues.clear();
        m_waitingWorkers.clear();
        dropped = takeDroppedUnlocked();
    }
    // Outside m_mutex, as after every locked section here.
    destroyAll(dropped);
}

std::unique_ptr<TaskQueueBase> TaskSchedulerFCFS::createTaskQueue(DroppedTaskSink& sink)
{
    // Every queue gets this scheduler as its sink.
    return std::unique_ptr<TaskQueueBase>(new TaskQueueFIFO(sink));
}

void TaskSchedulerFCFS::onTaskDropped(VexaTask* task)
{
    // Runs under the queue's mutex and m_mutex, so it only counts and records; destruction waits
    // for destroyAll.
    if (!m_closing)
        countTaskLeftUnlocked(task, false);
    m_dropped.push_back(task);
}

void TaskSchedulerFCFS::countTaskLeftUnlocked(VexaTask* task, bool frameOut)
{
    // Undoes the increment that queueTaskUnlocked made for the task.
    --m_waitTaskNum;
    // Only a task handed to a worker is a frame out; a dropped one would bias the
    // graph's measured device requirement.
    task->getGraph()->updateFpsOut(frameOut);
    // A client no longer known keeps no wait count, so nothing is decreased.
    if (VexaClient* client = m_ports.clients->getClient(task->getClientId()))
        client->decreaseWaitNum();
}

std::vector<VexaTask*> TaskSchedulerFCFS::takeDroppedUnlocked()
{
    std::vector<VexaTask*> dropped;
    // The swap hands out what was collected and leaves m_dropped empty for the next locked
    // section.
    dropped.swap(m_dropped);
    return dropped;
}

void TaskSchedulerFCFS::destroyAll(const std::vector<VexaTask*>& tasks)
{
    // Each goes to the task manager's enqueueDestroyTask; the callers do this only after m_mutex
    // is released.
    for (VexaTask* task : tasks)
        m_ports.taskManager->enqueueDestroyTask(task);
}

WorkThread* TaskSchedulerFCFS::findIdleWorkerUnlocked(VexaGraph* graph)
{
    // No entry means no worker waits for the graph.
    auto entry = m_waitingWorkers.find(graph);
    if (entry == m_waitingWorkers.end())
        return nullptr;
    WorkerList& workers = entry->second;
    auto best = workers.end();
    int bestPriority = 0;
    // The highest runtime priority wins; on a tie the earlier one stays, since only a greater one
    // replaces it. Example: A(2), B(5), A, B: A is picked, then B, the second A is passed over,
    // the second B is skipped, and one B entry is taken.
    for (auto it = workers.begin(); it != workers.end(); ++it) {
        // A worker waits once per free slot; its other entries cannot rank higher.
        if (best != workers.end() && *it == *best)
            continue;
        const int priority = m_ports.workThreads->getRuntimePriority(*it, graph);
        if (best == workers.end() || priority > bestPriority) {
            best = it;
            bestPriority = priority;
        }
    }
    // Only one entry of the chosen worker goes; it still waits for its other free slots.
    WorkThread* worker = best != workers.end() ? *best : nullptr;
    if (worker != nullptr)
        workers.erase(best);
    // An emptied list removes the graph's entry, so an entry found in announceIfNoDevice means a
    // worker is waiting.
    if (workers.empty())
        m_waitingWorkers.erase(entry);
    return worker;
}

void TaskSchedulerFCFS::queueTaskUnlocked(VexaTask* task, bool front)
{
    // A task whose client is no longer known is dropped before it is counted, so no decrement
    // follows for it.
    VexaClient* client = m_ports.clients->getClient(task->getClientId());
    if (client == nullptr) {
        m_dropped.push_back(task);
        return;
    }
    VexaGraph* graph = task->getGraph();
    // The queue is made when the graph's first task has to wait.
    std::unique_ptr<TaskQueueBase>& queue = m_queues[graph];
    if (!queue)
        queue = createTaskQueue(*this);
    queue->push(task, front);
    // Three counts rise together: the scheduler's total, the graph's incoming rate and the
    // client's wait number; countTaskLeftUnlocked lowers them.
    ++m_waitTaskNum;
    graph->updateFpsIn();
    client->increaseWaitNum();
}

void TaskSchedulerFCFS::dropCanceledUnlocked(VexaTask* task)
{
    LOG_INFO("Destroy task(%lu), reason=canceled", task->getId());
    // Collected only; destroyAll ends it after the lock.
    m_dropped.push_back(task);
}

VexaTask* TaskSchedulerFCFS::dequeueWaitingTaskUnlocked(VexaGraph* graph)
{
    auto entry = m_queues.find(graph);
    if (entry == m_queues.end())
        return nullptr;
    // Pops until a live task: each popped task counts as left, as a frame out only if not
    // cancelled; cancelled ones are dropped and the loop goes on. Null when the queue is empty or
    // missing.
    while (VexaTask* task = entry->second->pop()) {
        countTaskLeftUnlocked(task, !task->isCanceled());
        if (!task->isCanceled())
            return task;
        dropCanceledUnlocked(task);
    }
    return nullptr;
}

void TaskSchedulerFCFS::announceIfNoDevice(VexaTask* task)
{
    // Without a devices port, placement is not told of waiting work here.
    if (m_ports.devices == nullptr)
        return;
    VexaGraph* graph = task->getGraph();
    // Later tasks find the graph's queue filled: placement has been told already.
    if (graph->getActiveDeviceNum() != 0 || graph->getWaitTaskNum() != 0)
        return;
    {
        // m_mutex is taken for this check only; a waiting worker means the graph is served.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_waitingWorkers.count(graph) != 0)
            return;
    }
    LOG_PROC(m_logSwitch, "[Schedule#1] graph(%s) of task(%lu) is on no device", graph->getName(), task->getId());
    m_ports.devices->enqueueWorkWaiting(graph);
}

WorkThread* TaskSchedulerFCFS::assignOrQueueTask(VexaTask* task, bool front)
{
    WorkThread* worker = nullptr;
    std::vector<VexaTask*> dropped;
    bool noDevice = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (task->isCanceled()) {
            // Its graph may have been dropped since the caller looked: a queue made now
            // would be one that no one serves or drops.
            dropCanceledUnlocked(task);
        } else if (task->getGraph()->hasNoDevice()) {
            // Its queue was emptied for good once the mark was set, under this mutex.
            noDevice = true;
        } else if ((worker = findIdleWorkerUnlocked(task->getGraph())) != nullptr) {
            // Counted while m_mutex is held, so a descheduleWorker that comes before handOff ends
            // sees it and defers its answer.
            ++m_handOffs[worker];
        } else {
            queueTaskUnlocked(task, front);
        }
        // Taken on every branch, so a cancelled task is destroyed before the caller goes on.
        dropped = takeDroppedUnlocked();
    }
    destroyAll(dropped);
    // The no-device task goes to the task manager outside the lock. The caller gets a worker to
    // hand the task to, or null when it was queued, dropped or sent there.
    if (noDevice)
        m_ports.taskManager->enqueueNoDeviceTask(task);
    return worker;
}

void TaskSchedulerFCFS::handOff(WorkThread* worker, VexaTask* task)
{
    // infer runs outside m_mutex; the hand-off count still holds off the worker's deschedule
    // answer.
    m_ports.workThreads->infer(worker, task);
    std::vector<std::pair<WorkThread*, VexaGraph*>> released;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_handOffs.find(worker);
        // The last running hand-off of the worker releases every deschedule deferred for it.
        if (it != m_handOffs.end() && --it->second <= 0) {
            m_handOffs.erase(it);
            for (auto d = m_deferredDeschedules.begin(); d != m_deferredDeschedules.end();) {
                if (d->first == worker) {
                    released.push_back(*d);
                    d = m_deferredDeschedules.erase(d);
                } else {
                    ++d;
                }
            }
        }
    }
    for (const auto& r : released) {
        // Names are copied before the notification, so the log line after it reads neither the
        // worker nor the graph.
        const std::string workerName = m_ports.workThreads->getName(r.first);
        const std::string graphName = r.second->getName();
        m_ports.workThreads->notifyDescheduleWorkerDone(r.first, r.second);
        LOG_PROC(m_logSwitch, "[Deschedule] deschedule worker(%s) with graph(%s) done", workerName,
                 graphName);
    }
}

void TaskSchedulerFCFS::scheduleTask(VexaTask* task)
{
    // The id is kept for the logs, which also run after the task has been handed on.
    const uint64_t taskId = task->getId();
    LOG_PROC(m_logSwitch, "[Schedule#0] schedule task(%lu) start", taskId);
    // A cancelled task is refused and never queued.
    if (task->isCanceled()) {
        LOG_INFO("[TaskSchedule] Abort schedule canceled task(%lu)", taskId);
        LOG_PROC(m_logSwitch, "[Schedule#2] schedule task(%lu) finish", taskId);
        m_ports.taskManager->scheduleTaskDone(task, false);
        return;
    }
    // New tasks are scheduled by one thread at a time (the task manager's pool, or
    // "TS.TaskSche" through enqueueScheduleTask), so the count cannot pass the limit
    // meanwhile.
    const uint64_t maxWait = static_cast<uint64_t>(m_maxWaitTasks);
    // At the limit, a new task is refused; for example, with a limit of 100 and 100 waiting, the
    // next is answered false.
    if (m_waitTaskNum.load() >= maxWait) {
        LOG_WARN("[TaskSchedule] Exceed maxWaitTaks(%lu) at service end", maxWait);
        LOG_PROC(m_logSwitch, "[Schedule#1] WARN: exceed maxWaitTaks(%lu)", maxWait);
        LOG_PROC(m_logSwitch, "[Schedule#2] schedule task(%lu) finish", taskId);
        m_ports.taskManager->scheduleTaskDone(task, false);
        return;
    }
    // The create-task response is requested before the task can produce a result.
    m_ports.taskManager->scheduleTaskDone(task, true);
    VexaGraph* graph = task->getGraph();
    // Placement is told before assignment, while the graph's queue still shows whether this is its
    // first waiting task.
    announceIfNoDevice(task);
    // A new task joins the back of its graph's queue.
    WorkThread* worker = assignOrQueueTask(task, false);
    if (worker != nullptr) {
        LOG_PROC(m_logSwitch, "[Schedule#1] task(%lu) -> worker(%s)", taskId,
                 m_ports.workThreads->getName(worker));
        // Counted before the hand-off: afterwards the task, and then its graph, may go.
        graph->updateFpsIn();
        graph->updateFpsOut();
        handOff(worker, task);
    } else {
        LOG_PROC(m_logSwitch, "[Schedule#1] no worker for task(%lu) (nWaitTasks=%lu)", taskId,
                 m_waitTaskNum.load());
    }
    LOG_PROC(m_logSwitch, "[Schedule#2] schedule task(%lu) finish", taskId);
}

void TaskSchedulerFCFS::rescheduleTask(VexaTask* task)
{
    const uint64_t taskId = task->getId();
    LOG_PROC(m_logSwitch, "[Reschedule#0] re-schedule task(%lu) start", taskId);
    if (task->isCanceled()) {
        LOG_INFO("[TaskSchedule] Abort re-schedule canceled task(%lu)", taskId);
        LOG_PROC(m_logSwitch, "[Reschedule#2] re-schedule task(%lu) finish", taskId);
        // A cancelled returned task is refused here too, through the queued answer.
        m_ports.taskManager->enqueueRescheduleTaskDone(task, false);
        return;
    }
    m_ports.taskManager->enqueueRescheduleTaskDone(task, true);
    announceIfNoDevice(task);
    // front is true: the returned task is next among its graph's waiting tasks.
    WorkThread* worker = assignOrQueueTask(task, true);
    if (worker != nullptr) {
        LOG_PROC(m_logSwitch, "[Reschedule#1] task(%lu) -> worker(%s)", taskId,
                 m_ports.workThreads->getName(worker));
        handOff(worker, task);
    } else {
        LOG_PROC(m_logSwitch, "[Reschedule#1] no worker for task(%lu) (nWaitTasks=%lu)", taskId,
                 m_waitTaskNum.load());
    }
    LOG_PROC(m_logSwitch, "[Reschedule#2] re-schedule task(%lu) finish", taskId);
}

void TaskSchedulerFCFS::scheduleWorker(WorkThread* worker, VexaGraph* graph, int count)
{
    // The name is fetched once for all the logs.
    const std::string workerName = m_ports.workThreads->getName(worker);
    LOG_PROC(m_logSwitch, "[Schedule#0] schedule worker(%s) start", workerName);
    std::vector<VexaTask*> tasks;
    std::vector<VexaTask*> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Takes up to count tasks. Example: with count 3 and one live task waiting, one is taken
        // and two entries of the worker are added.
        for (int i = 0; i < count; ++i) {
            VexaTask* task = dequeueWaitingTaskUnlocked(graph);
            if (task == nullptr) {
                // One entry per slot still free, each served by one later task.
                m_waitingWorkers[graph].insert(m_waitingWorkers[graph].end(), static_cast<size_t>(count - i),
                                               worker);
                break;
            }
            tasks.push_back(task);
        }
        dropped = takeDroppedUnlocked();
    }
    destroyAll(dropped);
    // Tasks reach the worker outside m_mutex, in queue order.
    for (VexaTask* task : tasks) {
        LOG_PROC(m_logSwitch, "[Schedule#1] task(%lu) -> worker(%s)", task->getId(), workerName);
        m_ports.workThreads->infer(worker, task);
    }
    if (static_cast<int>(tasks.size()) < count)
        LOG_PROC(m_logSwitch, "[Schedule#1] no task for worker(%s)", workerName);
    LOG_PROC(m_logSwitch, "[Schedule#2] schedule worker(%s) finish", workerName);
}

void TaskSchedulerFCFS::descheduleTask(VexaTask* task)
{
    // Kept for the final log: once its destroy is requested, the task may be gone.
    const uint64_t taskId = task->getId();
    bool removed = false;
    std::vector<VexaTask*> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto entry = m_queues.find(task->getGraph());
        // Only a graph that still has a queue is searched; a task found goes to the sink and so
        // into dropped.
        if (entry != m_queues.end())
            removed = entry->second->remove(task);
        dropped = takeDroppedUnlocked();
    }
    // The client took it out: its cancel answer is all it gets, even when its graph
    // was ending it meanwhile.
    if (removed)
        task->cancel();
    destroyAll(dropped);
    // Its destroy request is posted first, then this answer.
    m_ports.taskManager->enqueueDescheduleTaskDone(task, removed);
    LOG_PROC(m_logSwitch, "[Deschedule] deschedule task(%lu) %s", taskId,
             removed ? "success" : "failure");
}

void TaskSchedulerFCFS::descheduleWorker(WorkThread* worker, VexaGraph* graph)
{
    bool deferred = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto entry = m_waitingWorkers.find(graph);
        if (entry != m_waitingWorkers.end()) {
            // A worker waits once per free slot: every one of its requests goes.
            WorkerList& workers = entry->second;
            // list::remove erases every entry of the worker, one per free slot.
            workers.remove(worker);
            if (workers.empty())
                m_waitingWorkers.erase(entry);
        }
        // A hand-off still running defers the answer; handOff gives it once the last one is done.
        if (m_handOffs.count(worker) != 0) {
            m_deferredDeschedules.emplace_back(worker, graph);
            deferred = true;
        }
    }
    if (deferred)
        return;
    const std::string workerName = m_ports.workThreads->getName(worker);
    const std::string graphName = graph->getName();
    // Given at once when no hand-off runs, whether or not the worker was waiting.
    m_ports.workThreads->notifyDescheduleWorkerDone(worker, graph);
    LOG_PROC(m_logSwitch, "[Deschedule] deschedule worker(%s) with graph(%s) done", workerName,
             graphName);
}

void TaskSchedulerFCFS::descheduleGraph(VexaGraph* graph)
{
    // Copied for the logs, the last of which comes after the task manager is told.
    const std::string graphName = graph->getName();
    LOG_PROC(m_logSwitch, "[Deschedule#0] deschedule graph(%s) start", graphName);
    std::vector<VexaTask*> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto queue = m_queues.find(graph);
        if (queue != m_queues.end()) {
            LOG_PROC(m_logSwitch, "[Deschedule#1] delete task queue for graph(%s)", graphName);
            // Erasing destroys the queue, whose destructor hands every task still in it to
            // onTaskDropped: counted, since not closing, and collected for destruction.
            m_queues.erase(queue);
        }
        auto workers = m_waitingWorkers.find(graph);
        if (workers != m_waitingWorkers.end()) {
            LOG_PROC(m_logSwitch, "[Deschedule#2] erase %lu workers waiting for graph(%s)",
                     workers->second.size(), graphName);
            // The waiting workers are dropped without any answer to them.
            m_waitingWorkers.erase(workers);
        }
        dropped = takeDroppedUnlocked();
    }
    destroyAll(dropped);
    // Reported after the destroy requests of the graph's waiting tasks are posted.
    m_ports.taskManager->enqueueDescheduleGraphDone(graph);
    LOG_PROC(m_logSwitch, "[Deschedule#3] deschedule graph(%s) done", graphName);
}

std::vector<VexaTask*> TaskSchedulerFCFS::takeWaitingTasks(VexaGraph* graph)
{
    std::vector<VexaTask*> taken;
    std::vector<VexaTask*> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto entry = m_queues.find(graph);
        if (entry != m_queues.end()) {
            while (VexaTask* task = entry->second->pop()) {
                // Counted as leaving with no frame out; the live ones become the caller's.
                countTaskLeftUnlocked(task, false);
                if (task->isCanceled())
                    dropCanceledUnlocked(task);
                else
                    taken.push_back(task);
            }
        }
        dropped = takeDroppedUnlocked();
    }
    destroyAll(dropped);
    return taken;
}

void TaskSchedulerFCFS::dropWaitingTasksOfClient(VexaGraph* graph, uint64_t clientId)
{
    std::vector<VexaTask*> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto entry = m_queues.find(graph);
        // The client's tasks go through the sink, so they are counted and destroyed after the
        // lock.
        if (entry != m_queues.end())
            entry->second->removeTasksOfClient(clientId);
        dropped = takeDroppedUnlocked();
    }
    destroyAll(dropped);
}

std::string TaskSchedulerFCFS::snapshotText(const std::string& title)
{
    const auto start = std::chrono::steady_clock::now();
    std::string text = "TaskSnapshot(" + title + ")\n" + "----------------------------- " +
                       getName() + " ------------------------------\n" + "Time: " +
                       logTimestamp(currentTicks()) + "\n";
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The union of graphs with a queue or waiting workers, ordered by pointer value.
        std::set<VexaGraph*> graphs;
        for (const auto& entry : m_queues)
            graphs.insert(entry.first);
        for (const auto& entry : m_waitingWorkers)
            graphs.insert(entry.first);
        for (VexaGraph* graph : graphs) {
            text += "GraphName: [" + graph->getName() + "]\n";
            auto queue = m_queues.find(graph);
            if (queue != m_queues.end())
                text += "  " + queue->second->snapshot();
            else
                text += "  WaitingTasks(numWaitTasks=0):\n";
            auto workers = m_waitingWorkers.find(graph);
            if (workers != m_waitingWorkers.end()) {
                text += "  WaitingWorkers(numWaitWorkers=" + std::to_string(workers->second.size()) +
                        "): ";
                // A worker appears once per waiting entry, so one with several free slots is
                // listed several times.
                for (WorkThread* worker : workers->second)
                    text += "[" + m_ports.workThreads->getName(worker) + "]";
                text += "\n";
            } else {
                text += "  WaitingWorkers(numWaitWorkers=0):\n";
            }
        }
    }
    // The time spent includes the wait for m_mutex.
    const auto costMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
    text += "TaskSnapshot costs " + std::to_string(costMs) + " ms\n" + std::string(71, '-');
    return text;
}

void TaskSchedulerFCFS::onPrintInfo()
{
    // The listener's callback: the snapshot is logged under the title "Regular".
    LOG_INFO("%s", snapshotText("Regular"));
}

} // namespace vexa
