#include "service/src/task/TaskManager.h"

#include "protocol/vexa_message.pb.h"
#include "service/src/core/ServiceConfigParser.h"
#include "service/src/core/TaskBufferSet.h"
#include "service/src/core/VexaClient.h"
#include "service/src/core/VexaErrorCode.h"
#include "service/src/core/VexaGraph.h"
#include "service/src/core/VexaTask.h"
#include "service/src/ports/ClientManagerPort.h"
#include "service/src/ports/GraphDevicesPort.h"
#include "service/src/ports/GraphManagerTaskPort.h"
#include "service/src/ports/ResultDispatcherPort.h"
#include "service/src/ports/TaskResponsePort.h"
#include "service/src/ports/WorkThreadPort.h"
#include "service/src/task/TaskSchedulerFactory.h"
#include "utils/CsvTracer.h"
#include "utils/ErrorReport.h"
#include "utils/Log.h"

#include <new>
#include <set>
#include <utility>

namespace vexa {

TaskManager::TaskManager(std::string name, const TaskManagerPorts& ports,
                         const ServiceConfigParser& config)
    : m_name(std::move(name)),
      m_ports(ports),
      m_logSwitch(config.getDebugProcessTaskManager()),
      m_pool(new ThreadPool(m_name, 1, 10000, ThreadPool::kTaskPathSpin)),
      m_destroyPool(new ThreadPool(m_name + "D", 1, 1000, ThreadPool::kTaskPathSpin))
{
    CR_ASSERT_THROW(m_ports.clientManager != nullptr && m_ports.graphManager != nullptr &&
                        m_ports.resultDispatcher != nullptr && m_ports.workThreads != nullptr,
                    "task manager ", m_name, " built without its ports");
    TaskSchedulerPorts schedulerPorts;
    schedulerPorts.taskManager = this;
    schedulerPorts.clients = m_ports.clientManager;
    schedulerPorts.workThreads = m_ports.workThreads;
    schedulerPorts.infoPrinter = m_ports.infoPrinter;
    schedulerPorts.devices = m_ports.devices;
    m_scheduler = TaskSchedulerFactory::createScheduler(config.getTaskScheduler(), schedulerPorts,
                                                        config);
}

TaskManager::~TaskManager()
{
    stop();
    Aftermath after;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A request in flight belongs to the dispatcher.
        for (auto& create : m_creates)
            delete create.second.request;
        for (auto& pending : m_pendingCancels)
            delete pending.second.request;
        m_creates.clear();
        m_pendingCancels.clear();
        while (!m_tasks.empty())
            deleteUnlocked(*m_tasks.begin(), after);
    }
    finish(after);
}

void TaskManager::stop()
{
    if (m_stopping.exchange(true))
        return;
    // A job that began before the flag may still be handing work to the scheduler or
    // to the manager's pool; every later one sees the flag and leaves them alone.
    m_destroyPool->waitIdle();
    m_pool->waitIdle();
    // Its jobs run first; its queues then hand their tasks to the destroy pool.
    m_scheduler.reset();
    m_pool.reset();
    m_destroyPool.reset();
}

template <typename F>
void TaskManager::post(ThreadPool& pool, F&& job)
{
    pool.push(std::forward<F>(job), false);
}

bool TaskManager::enqueueCreateTask(uint64_t clientId, uint64_t graphId,
                                    std::unique_ptr<TaskBufferSet> buffers, int socket,
                                    VexaMsgReqBase* request)
{
    // The pool keeps a move-only job in its queue's own slot: no allocation per task.
    return m_pool->tryPush([this, clientId, graphId, held = std::move(buffers), socket, request]() mutable {
        createTask(clientId, graphId, std::move(held), socket, request);
    });
}

void TaskManager::enqueueCancelTask(uint64_t clientId, uint64_t taskId, int socket,
                                    VexaMsgReqBase* request, std::shared_ptr<void> inFlight)
{
    m_pool->pushPastBound([=]() {
        (void)inFlight;
        cancelTask(clientId, taskId, socket, request);
    });
}

void TaskManager::enqueueNotifyClientInDestroy(uint64_t clientId)
{
    post(*m_pool, [=]() { notifyClientInDestroy(clientId); });
}

void TaskManager::enqueueNotifyGraphInDestroy(VexaGraph* graph)
{
    post(*m_pool, [=]() { notifyGraphInDestroy(graph); });
}

void TaskManager::enqueueNotifyClientLeftGraph(uint64_t clientId, VexaGraph* graph)
{
    post(*m_pool, [=]() { notifyClientLeftGraph(clientId, graph); });
}

void TaskManager::enqueueNotifyGroupGone()
{
    post(*m_pool, [this]() { failTasksWithoutDevice(); });
}

void TaskManager::enqueueNoDeviceTask(VexaTask* task)
{
    // As a returned task: a post from the pool's own thread could wait for room in the
    // queue that thread drains.
    if (m_pool->isWorkerThread())
        answerNoDevice(task);
    else
        post(*m_pool, [=]() { answerNoDevice(task); });
}

void TaskManager::enqueueRescheduleTaskDone(VexaTask* task, bool ok)
{
    post(*m_pool, [=]() { rescheduleTaskDone(task, ok); });
}

void TaskManager::enqueueDescheduleTaskDone(VexaTask* task, bool removed)
{
    post(*m_pool, [=]() { descheduleTaskDone(task, removed); });
}

void TaskManager::enqueueDescheduleGraphDone(VexaGraph* graph)
{
    post(*m_pool, [=]() { descheduleGraphDone(graph); });
}

void TaskManager::enqueueReturnTask(VexaTask* task)
{
    // A task that a worker refuses while the manager's pool hands it over comes back on
    // that pool's thread: taken back here, as a post could wait for room in the very
    // queue this thread drains.
    if (m_pool->isWorkerThread())
        returnTask(task);
    else
        post(*m_pool, [=]() { returnTask(task); });
}

void TaskManager::enqueueDestroyTask(VexaTask* task)
{
    // One job takes every task that waits by the time it runs: under load one wake-up
    // and one turn of m_mutex serve many tasks.
    bool postNow = false;
    {
        std::lock_guard<std::mutex> lock(m_destroyMutex);
        m_destroyQueue.push_back(task);
        postNow = !m_destroyPosted;
        m_destroyPosted = true;
    }
    if (!postNow)
        return;
    // Deleted here when the destroy pool would have to be woken for it and this thread
    // has nothing else waiting; under load the pool is awake and takes them in bulk.
    if (!m_stopping && !ThreadPool::callerHasWorkWaiting() && m_destroyPool->isAsleep())
        destroyQueuedTasks(true);
    else
        post(*m_destroyPool, [this]() { destroyQueuedTasks(false); });
}

void TaskManager::destroyQueuedTasks(bool inPlace)
{
    std::vector<VexaTask*> tasks;
    {
        std::lock_guard<std::mutex> lock(m_destroyMutex);
        tasks.swap(m_destroyQueue);
        m_destroyPosted = false;
    }
    Aftermath after;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A task named twice is gone at its first turn.
        for (VexaTask* task : tasks) {
            if (m_tasks.count(task) != 0)
                destroyUnlocked(task, after);
        }
    }
    // Its reports may wait for room in other queues, which the thread that deleted in
    // place may not: the destroy pool makes them, as it would have.
    if (inPlace && !after.empty())
        m_destroyPool->pushPastBound([this, after]() { finish(after); });
    else
        finish(after);
}

void TaskManager::scheduleWorker(WorkThread* worker, VexaGraph* graph, int count)
{
    // Matched on the asking worker's load thread, under the scheduler's mutex: a post to
    // "TS.WorkSche" would only wake that thread to hand the tasks back to this one. The
    // worker asks no more than its load pool holds, so its own posts never wait there.
    if (!m_stopping)
        m_scheduler->scheduleWorker(worker, graph, count);
}

void TaskManager::descheduleWorker(WorkThread* worker, VexaGraph* graph)
{
    // The slave worker waits for the answer: without a scheduler it comes from here.
    if (m_stopping)
        m_ports.workThreads->notifyDescheduleWorkerDone(worker, graph);
    else
        m_scheduler->enqueueDescheduleWorker(worker, graph);
}

size_t TaskManager::getTaskNum() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tasks.size();
}

void TaskManager::answerCreate(VexaTask* task, int status, const PendingAnswer& answer)
{
    if (m_stopping)
        delete answer.request;
    else
        m_ports.resultDispatcher->enqueueSendCreateTaskResponse(task, status, answer.socket,
                                                                answer.request);
}

void TaskManager::answerCancel(bool canceled, int status, const PendingAnswer& answer)
{
    if (m_stopping)
        delete answer.request;
    else
        m_ports.resultDispatcher->enqueueSendCancelTaskResponse(canceled, status, answer.socket,
                                                                answer.request);
}

void TaskManager::createTask(uint64_t clientId, uint64_t graphId,
                             std::unique_ptr<TaskBufferSet> buffers, int socket,
                             VexaMsgReqBase* request)
{
    const PendingAnswer answer{request, socket};
    if (m_stopping) {
        if (buffers)
            buffers->release();
        answerCreate(nullptr, VEXA_ERROR_NOT_AVAILABLE, answer);
        return;
    }
    int status = VEXA_OK;
    VexaTask* task = nullptr;
    VexaClient* client = m_ports.clientManager->getClient(clientId);
    VexaGraph* graph = nullptr;
    if (client == nullptr) {
        LOG_ERROR("Error: invalid clientId %lu", clientId);
        status = VEXA_ERROR_INVALID_CLIENT_ID;
    } else if (!client->canCreateTask()) {
        LOG_PROC(m_logSwitch, "aggressive client(id:%lu) with too many task requests", clientId);
        status = VEXA_ERROR_TOO_MANY_TASK;
    } else {
        graph = m_ports.graphManager->getGraph(graphId);
        if (graph != nullptr) {
            // A graph on its way out takes no new task: it is not counted there.
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_graphsInRemoval.count(graph) != 0)
                graph = nullptr;
        }
        if (graph == nullptr) {
            LOG_ERROR("Error: invalid graphId %lu", graphId);
            status = VEXA_ERROR_INVALID_GRAPH_ID;
        } else if (!graph->isHeldBy(clientId)) {
            // Graph ids are easy to guess: a graph serves only the clients that made or
            // joined it, which for a file are those that may read it.
            LOG_ERROR("Error: client(%lu) has no rights on graph(%lu)", clientId, graphId);
            status = VEXA_ERROR_NO_RIGHTS;
        } else if (m_ports.devices != nullptr &&
                   !m_ports.devices->reachesDevice(graph)) {
            // Its group was taken apart: no device will ever ask for the task. Checked on
            // the pool the group's notice comes to, so a task made after the check is
            // seen by that notice.
            LOG_ERROR("Error: no device left for graph(%lu) of group(%s)", graphId, graph->getGroupTag());
            status = VEXA_ERROR_NOT_AVAILABLE;
        }
    }
    uint64_t taskId = 0;
    if (status == VEXA_OK) {
        taskId = m_nextTaskId++;
        try {
            task = new VexaTask(taskId, client, graph, std::move(buffers),
                                request != nullptr ? request->req_seq_no() : 0);
        } catch (const std::bad_alloc&) {
            LOG_ERROR("Error: new task operation failed");
            status = VEXA_ERROR_ALLOC_FAILED;
        }
    }
    if (task == nullptr) {
        answerCreate(nullptr, status, answer);
        if (buffers)
            buffers->release();
        return;
    }

    const uint64_t traceId = createCsvObject(("task_" + std::to_string(taskId)).c_str());
    if (traceId != 0) {
        // With the tracer off there is nothing to finish, so nothing is kept.
        std::lock_guard<std::mutex> lock(m_traceMutex);
        m_traces.emplace(taskId, traceId);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        LOG_PROC(m_logSwitch, "task(%lu) created for client(%lu) with userParam(%p)", taskId,
                 clientId, static_cast<const void*>(request));
        m_tasks.insert(task);
        m_tasksById[taskId] = task;
        m_creates[task] = answer;
        auto removal = m_clientsInRemoval.find(clientId);
        if (removal != m_clientsInRemoval.end())
            ++removal->second;
    }
    // Registered first: the scheduler's answer looks the task up. Scheduled here, on
    // the thread that made the task, rather than posted to "TS.TaskSche": that thread
    // would only be woken to do the same, and this one is the only one that schedules
    // new tasks, as the scheduler's limit on waiting tasks needs.
    m_scheduling = true;
    try {
        m_scheduler->scheduleTask(task);
    } catch (...) {
        handOverScheduledAnswer();
        throw;
    }
    handOverScheduledAnswer();
}

void TaskManager::handOverScheduledAnswer()
{
    m_scheduling = false;
    if (VexaTask* task = std::exchange(m_scheduledTask, nullptr))
        answerCreate(task, VEXA_OK, m_scheduledAnswer);
}

void TaskManager::scheduleTaskDone(VexaTask* task, bool ok)
{
    PendingAnswer answer;
    uint64_t taskId = 0;
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_tasks.count(task) == 0) {
            LOG_ERROR("Error: invalid task pointer %p", static_cast<const void*>(task));
            return;
        }
        taskId = task->getId();
        auto pending = m_creates.find(task);
        if (pending == m_creates.end()) {
            LOG_ERROR("Error: cannot find task(%lu) in task schedule list, destroy it", taskId);
        } else {
            found = true;
            answer = pending->second;
            m_creates.erase(pending);
            if (ok)
                task->holdForCreateResponse();
        }
    }
    if (found) {
        if (ok) {
            LOG_PROC(m_logSwitch, "task(%lu) scheduled success, userParam=%p", taskId,
                     static_cast<const void*>(answer.request));
            // The task stays while its answer is owed, whenever it goes out.
            if (m_pool->isWorkerThread() && m_scheduling) {
                m_scheduledTask = task;
                m_scheduledAnswer = answer;
            } else {
                answerCreate(task, VEXA_OK, answer);
            }
            return;
        }
        LOG_PROC(m_logSwitch,
                 "task(%lu) scheduled failed, userParam=%p, reason: VEXA_ERROR_TOO_MANY_TASK.",
                 taskId, static_cast<const void*>(answer.request));
        answerCreate(nullptr, VEXA_ERROR_TOO_MANY_TASK, answer);
        LOG_PROC(m_logSwitch, "Destroy task(%lu), reason=scheduled failed", taskId);
    }
    // Refused, so never accepted: no task-done event is owed.
    task->cancel();
    // Every deleter checks the task set under m_mutex first, so the task is still there
    // or already gone for good.
    destroyTask(task);
}

void TaskManager::createTaskResponseDone(VexaTask* task)
{
    if (task->endCreateResponseHold())
        enqueueDestroyTask(task);
}

void TaskManager::cancelTask(uint64_t clientId, uint64_t taskId, int socket,
                             VexaMsgReqBase* request)
{
    const PendingAnswer answer{request, socket};
    if (m_stopping) {
        answerCancel(false, VEXA_ERROR_NOT_AVAILABLE, answer);
        return;
    }
    int status = VEXA_OK;
    VexaTask* task = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_tasksById.find(taskId);
        if (it == m_tasksById.end()) {
            LOG_ERROR("Error: invalid taskId %lu", taskId);
            status = VEXA_ERROR_INVALID_TASK_ID;
        } else if (it->second->getClientId() != clientId) {
            status = VEXA_ERROR_NO_RIGHTS;
        } else if (m_pendingCancels.count(it->second) != 0) {
            // The first cancel decides; this one did not take the task out.
            LOG_PROC(m_logSwitch, "task(%lu) is being canceled already", taskId);
        } else {
            task = it->second;
            m_pendingCancels[task] = answer;
        }
    }
    if (task != nullptr)
        m_scheduler->enqueueDescheduleTask(task);
    else
        answerCancel(false, status, answer);
}

void TaskManager::descheduleTaskDone(VexaTask* task, bool removed)
{
    PendingAnswer answer;
    bool found = false;
    bool destroyNow = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto pending = m_pendingCancels.find(task);
        if (pending != m_pendingCancels.end()) {
            answer = pending->second;
            m_pendingCancels.erase(pending);
            found = true;
            destroyNow = takeDeferredUnlocked(task);
        }
    }
    if (found)
        answerCancel(removed, VEXA_OK, answer);
    if (destroyNow)
        enqueueDestroyTask(task);
}

void TaskManager::returnTask(VexaTask* task)
{
    bool reschedule = false;
    Aftermath after;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_tasks.count(task) == 0)
            return;
        if (task->isCanceled() || m_stopping) {
            LOG_PROC(m_logSwitch, "Destroy task(%lu), reason=canceled", task->getId());
            destroyUnlocked(task, after);
        } else {
            reschedule = true;
        }
    }
    if (reschedule)
        m_scheduler->enqueueRescheduleTask(task);
    finish(after);
}

void TaskManager::failTasksWithoutDevice()
{
    if (m_stopping || m_ports.devices == nullptr)
        return;
    // A graph not in removal now stays while this job runs: its removal starts on this
    // pool.
    std::set<VexaGraph*> graphs;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (VexaTask* task : m_tasks) {
            if (!task->isCanceled() && m_graphsInRemoval.count(task->getGraph()) == 0)
                graphs.insert(task->getGraph());
        }
    }
    for (VexaGraph* graph : graphs) {
        if (m_ports.devices->reachesDevice(graph))
            continue;
        // Marked before its queue is emptied: a task given back later is refused by the
        // scheduler instead of queued.
        graph->markNoDevice();
        for (VexaTask* task : m_scheduler->takeWaitingTasks(graph))
            answerNoDevice(task);
    }
}

void TaskManager::answerNoDevice(VexaTask* task)
{
    Aftermath after;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_tasks.count(task) == 0)
            return;
        LOG_ERROR("Error: no device left for graph(%s) of task(%lu)", task->getGraph()->getName(),
                  task->getId());
        task->end(VEXA_ERROR_NOT_AVAILABLE);
        destroyUnlocked(task, after);
    }
    finish(after);
}

void TaskManager::rescheduleTaskDone(VexaTask* task, bool ok)
{
    if (ok)
        return;
    Aftermath after;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_tasks.count(task) == 0)
            return;
        LOG_PROC(m_logSwitch, "Destroy task(%lu), reason=rescheduled failed", task->getId());
        destroyUnlocked(task, after);
    }
    finish(after);
}

int TaskManager::cancelRelatedTasks(uint64_t clientId, std::set<VexaGraph*>& graphs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int count = 0;
    for (VexaTask* task : m_tasks) {
        if (task->getClientId() == clientId) {
            task->cancel();
            ++count;
            // A graph in removal has its whole queue dropped; any other stays while
            // this job runs, as its removal starts on this pool.
            if (m_graphsInRemoval.count(task->getGraph()) == 0)
                graphs.insert(task->getGraph());
        }
    }
    auto removal = m_clientsInRemoval.find(clientId);
    if (removal != m_clientsInRemoval.end()) {
        // Tasks made since the first notice are cancelled and counted as well.
        removal->second = count;
        return -1;
    }
    if (count > 0) {
        LOG_PROC(m_logSwitch, "there are %d tasks related with client(%lu)", count, clientId);
        m_clientsInRemoval[clientId] = count;
    }
    return count;
}

void TaskManager::notifyClientInDestroy(uint64_t clientId)
{
    if (m_stopping)
        return;
    std::set<VexaGraph*> graphs;
    const int count = cancelRelatedTasks(clientId, graphs);
    // Its waiting tasks leave their queues now, as when it gives up one graph, rather
    // than when a device next asks for work: the client goes at once, whatever devices
    // there are. A task on a worker ends on its own.
    for (VexaGraph* graph : graphs)
        m_scheduler->dropWaitingTasksOfClient(graph, clientId);
    if (count == 0)
        reportClientIfGone(clientId);
}

void TaskManager::reportClientIfGone(uint64_t clientId)
{
    if (m_stopping)
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A removal started meanwhile: its last destroy reports.
        if (m_clientsInRemoval.count(clientId) != 0)
            return;
        for (VexaTask* task : m_tasks) {
            if (task->getClientId() == clientId)
                return;
        }
    }
    // A client still registered gave up a graph: the client manager has nothing to
    // finish, and a report now could be taken for the removal it starts later, while
    // tasks made in between still live. Its own notice follows that removal.
    if (m_ports.clientManager->getClient(clientId) != nullptr)
        return;
    LOG_PROC(m_logSwitch, "no task related with client(%lu), notify ClientManager", clientId);
    m_ports.clientManager->enqueueNotifyAllTasksDone(clientId);
}

bool TaskManager::cancelRelatedTasks(VexaGraph* graph)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_graphsInRemoval.count(graph) != 0)
        return false;
    int count = 0;
    for (VexaTask* task : m_tasks) {
        if (task->getGraph() == graph) {
            task->end(VEXA_ERROR_INVALID_GRAPH_ID);
            ++count;
        }
    }
    if (count > 0)
        LOG_PROC(m_logSwitch, "there are %u tasks related with graph(%s)", count, graph->getName());
    m_graphsInRemoval[graph] = GraphRemoval{false, count};
    return true;
}

void TaskManager::notifyGraphInDestroy(VexaGraph* graph)
{
    if (m_stopping)
        return;
    if (cancelRelatedTasks(graph))
        m_scheduler->enqueueDescheduleGraph(graph);
}

void TaskManager::notifyClientLeftGraph(uint64_t clientId, VexaGraph* graph)
{
    if (m_stopping)
        return;
    // For the client its graph is gone: a waiting task leaves the queue now and is
    // answered as on a destroyed graph; a running one ends with its own result.
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int count = 0;
        for (VexaTask* task : m_tasks) {
            if (task->getClientId() == clientId && task->getGraph() == graph) {
                task->end(VEXA_ERROR_INVALID_GRAPH_ID);
                ++count;
            }
        }
        LOG_PROC(m_logSwitch, "client(%lu) gave up graph(%s): %d tasks canceled", clientId,
                 graph->getName(), count);
    }
    m_scheduler->dropWaitingTasksOfClient(graph, clientId);
}

void TaskManager::descheduleGraphDone(VexaGraph* graph)
{
    bool done = false;
    std::string graphName;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto removal = m_graphsInRemoval.find(graph);
        if (removal == m_graphsInRemoval.end())
            return;
        if (removal->second.taskNum <= 0) {
            graphName = graph->getName();
            m_graphsInRemoval.erase(removal);
            done = true;
        } else {
            removal->second.descheduled = true;
        }
    }
    if (done && !m_stopping) {
        LOG_PROC(m_logSwitch, "no task related with graph(%s), notify GraphManager", graphName);
        m_ports.graphManager->enqueueNotifyAllTasksDone(graph);
    }
}

void TaskManager::destroyTask(VexaTask* task)
{
    Aftermath after;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_tasks.count(task) == 0)
            return;
        destroyUnlocked(task, after);
    }
    finish(after);
}

bool TaskManager::isHeldUnlocked(VexaTask* task) const
{
    return m_creates.count(task) != 0 || m_pendingCancels.count(task) != 0;
}

bool TaskManager::takeDeferredUnlocked(VexaTask* task)
{
    return !isHeldUnlocked(task) && m_deferredDestroys.erase(task) != 0;
}

void TaskManager::destroyUnlocked(VexaTask* task, Aftermath& after)
{
    if (isHeldUnlocked(task)) {
        LOG_PROC(m_logSwitch, "task(%lu) is destroyed once its answers are done", task->getId());
        m_deferredDestroys.insert(task);
        return;
    }
    if (task->deferDeletionToCreateResponse()) {
        LOG_PROC(m_logSwitch, "task(%lu) is destroyed once its create answer is done",
                 task->getId());
        return;
    }
    // An accepted task that the daemon ended gets its task-done event first; the
    // dispatcher asks for the deletion again once it is sent.
    int status = 0;
    if (!m_stopping && m_ports.taskDone != nullptr && task->takeEndAnswer(status)) {
        LOG_PROC(m_logSwitch, "task(%lu) is answered with %d before it is destroyed", task->getId(),
                 status);
        after.endAnswers.emplace_back(task, status);
        return;
    }
    deleteUnlocked(task, after);
}

void TaskManager::deleteUnlocked(VexaTask* task, Aftermath& after)
{
    const uint64_t taskId = task->getId();
    // A task that never went out has no push time: its phases would read negative.
    if (task->wasPushed())
        LOG_FREQ(m_logSwitch, "%s", task->getPhaseText());
    m_tasks.erase(task);
    m_tasksById.erase(taskId);
    m_deferredDestroys.erase(task);
    m_creates.erase(task);

    auto client = m_clientsInRemoval.find(task->getClientId());
    if (client != m_clientsInRemoval.end() && --client->second <= 0) {
        after.clientsDone.push_back(client->first);
        m_clientsInRemoval.erase(client);
    }
    VexaGraph* graph = task->getGraph();
    auto removal = m_graphsInRemoval.find(graph);
    if (removal != m_graphsInRemoval.end()) {
        const int before = removal->second.taskNum--;
        if (before <= 1 && removal->second.descheduled) {
            after.graphsDone.emplace_back(graph, graph->getName());
            m_graphsInRemoval.erase(removal);
        }
    }
    // A task that produced no task-done event is not finished by the dispatcher.
    if (task->getState() != VEXA_TASK_DONE || task->isCanceled())
        after.tracesToFinish.push_back(taskId);
    delete task;
    LOG_PROC(m_logSwitch, "task(%lu) destroyed", taskId);
}

void TaskManager::finish(const Aftermath& after)
{
    for (uint64_t taskId : after.tracesToFinish)
        finishTaskTrace(taskId);
    if (m_stopping)
        return;
    for (const auto& answer : after.endAnswers)
        m_ports.taskDone->enqueueSendTaskDoneResponse(answer.first, answer.second);
    // Decided on the manager's pool, where tasks are made: no creation then holds a
    // client that the client manager deletes once it has the report.
    for (uint64_t clientId : after.clientsDone)
        post(*m_pool, [this, clientId]() { reportClientIfGone(clientId); });
    for (const auto& graph : after.graphsDone) {
        LOG_PROC(m_logSwitch, "no task related with graph(%s), notify GraphManager", graph.second);
        m_ports.graphManager->enqueueNotifyAllTasksDone(graph.first);
    }
}

void TaskManager::finishTaskTrace(uint64_t taskId)
{
    uint64_t traceId = 0;
    {
        std::lock_guard<std::mutex> lock(m_traceMutex);
        auto it = m_traces.find(taskId);
        if (it == m_traces.end())
            return;
        traceId = it->second;
        m_traces.erase(it);
    }
    finishCsvObject(traceId);
}

} // namespace vexa
