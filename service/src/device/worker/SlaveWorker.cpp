#include "service/src/device/worker/SlaveWorker.h"

#include "service/src/core/ServiceConfigParser.h"
#include "service/src/core/VexaErrorCode.h"
#include "service/src/core/VexaGraph.h"
#include "service/src/core/VexaTask.h"
#include "service/src/device/worker/VexaDeviceBase.h"
#include "service/src/ports/DeviceManagerCreatorPort.h"
#include "service/src/ports/ResultDispatcherPort.h"
#include "service/src/ports/TaskManagerPort.h"
#include "utils/ErrorReport.h"
#include "utils/Log.h"

#include <algorithm>
#include <chrono>

namespace vexa {

namespace {
constexpr uint64_t kPoolQueueLimit = 50;
// A task is finished with its error once its input was loaded more often than this.
constexpr int kMaxLoadCount = 3;
// Tasks asked for ahead stay well inside the load pool's queue, which also takes the
// graph load and unload.
constexpr int64_t kMaxRequests = static_cast<int64_t>(kPoolQueueLimit) / 2;

std::string graphName(const VexaGraph* graph)
{
    return graph != nullptr ? graph->getName() : std::string();
}
} // namespace

SlaveWorker::SlaveWorker(std::string name, WorkThread* workThread, VexaDeviceBase* device,
                         int64_t capacity, const WorkerPorts& ports,
                         const ServiceConfigParser& config)
    : m_name(std::move(name)),
      m_workThread(workThread),
      m_device(device),
      m_logSwitch(config.getDebugProcessDeviceWorkThread()),
      m_ports(ports),
      m_capacity(std::max<int64_t>(capacity, 1)),
      m_requests(static_cast<int>(std::min<int64_t>(m_capacity, kMaxRequests)))
{
    CR_ASSERT(m_device != nullptr && m_ports.taskManager != nullptr &&
                  m_ports.resultDispatcher != nullptr,
              "slave worker ", m_name, " without device or ports");
    m_loadPool = std::make_unique<ThreadPool>(m_name + "I", 1, kPoolQueueLimit, ThreadPool::kTaskPathSpin);
    m_resultPool = std::make_unique<ThreadPool>(m_name + "G", 1, kPoolQueueLimit, ThreadPool::kTaskPathSpin);
    m_state = WAIT_GRAPH;
}

SlaveWorker::~SlaveWorker()
{
    m_deviceOk = false;
    m_mayRequestWork = false;
    // The load pool first: its input loads may still post result reads. Stopped before
    // the pointers are cleared, as input loads still running read m_loadPool.
    m_loadPool->stop();
    m_resultPool->stop();
    m_loadPool.reset();
    m_resultPool.reset();
    VexaGraph* graph = m_graph.exchange(nullptr);
    if (graph != nullptr)
        m_device->unloadGraph(graph, false);
}

std::future<int> SlaveWorker::enqueueLoadGraph(VexaGraph* graph)
{
    return m_loadPool->enqueue([this, graph]() { return loadGraph(graph); });
}

void SlaveWorker::enqueueLoadTensor(VexaTask* task)
{
    if (!m_deviceOk) {
        m_ports.taskManager->enqueueReturnTask(task);
        return;
    }
    m_loadPool->push([this, task]() { loadTensor(task); }, false);
}

std::future<int> SlaveWorker::enqueueUnloadGraph(VexaGraph* graph, bool keepCached)
{
    return m_loadPool->enqueue(
        [this, graph, keepCached]() { return unloadGraph(graph, keepCached); });
}

void SlaveWorker::notifyDescheduleDone()
{
    m_descheduled.post();
}

void SlaveWorker::leaveTaskScheduler()
{
    m_deviceOk = false;
    m_mayRequestWork = false;
    // No input load may ask for work after the deschedule below.
    m_loadPool->stop();
    m_resultPool->stop();
    VexaGraph* const graph = m_graph.load();
    if (graph == nullptr)
        return;
    m_ports.taskManager->descheduleWorker(m_workThread, graph);
    m_descheduled.wait();
}

std::string SlaveWorker::getStateName() const
{
    return stateName(m_state.load());
}

std::string SlaveWorker::stateName(int state)
{
    switch (state) {
    case INIT: return "INIT";
    case WAIT_GRAPH: return "WAIT_GRAPH";
    case LOAD_GRAPH: return "LOAD_GRAPH";
    case UNLOAD_GRAPH: return "UNLOAD_GRAPH";
    case WAIT_TASK: return "WAIT_TASK";
    case RUNNING: return "RUNNING";
    case DAX_ERROR: return "DAX_ERROR";
    default: return "";
    }
}

void SlaveWorker::setState(State state)
{
    int current = m_state.load();
    while (current != DAX_ERROR && !m_state.compare_exchange_weak(current, state)) {
    }
}

int SlaveWorker::loadGraph(VexaGraph* graph)
{
    if (!m_deviceOk)
        return VEXA_ERROR_DEVICE_BROKEN;
    if (graph == m_graph.load())
        return VEXA_OK;

    setState(LOAD_GRAPH);
    const std::string name = graphName(graph);
    LOG_PROC_TAG(m_logSwitch, m_name.c_str(), "call allocateGraph(%s)", name);
    const int rc = m_device->loadGraph(graph);
    LOG_PROC_TAG(m_logSwitch, m_name.c_str(), "called allocateGraph(%s)", name);
    if (rc != VEXA_OK) {
        LOG_ERROR("[%s] Error: allocateGraph(%s) failed, rc=%d", m_name, name, rc);
        checkDeviceFailure(rc, "allocateGraph");
        return rc;
    }

    setState(WAIT_TASK);
    m_graph = graph;
    // A task per slot: asked for one at a time, each device would get one task per
    // scheduling round trip whatever the load. Each input load that starts owes one
    // more, so the count asked for stays the same.
    m_owed = 0;
    if (m_mayRequestWork)
        m_ports.taskManager->scheduleWorker(m_workThread, graph, m_requests);
    return VEXA_OK;
}

void SlaveWorker::loadTensor(VexaTask* task)
{
    VexaGraph* const graph = m_graph.load();
    if (!m_deviceOk || graph == nullptr || task->getGraph() != graph) {
        // What this job's predecessors owe is not left waiting for a later one.
        if (graph != nullptr)
            requestOwedWork(graph);
        m_ports.taskManager->enqueueReturnTask(task);
        return;
    }

    const uint64_t taskId = task->getId();
    LOG_PROC_TAG(m_logSwitch, m_name.c_str(), "begin loadTensor(%lu)", taskId);
    setState(RUNNING);
    // Ask now, so the next tasks are on their way while this one loads; input loads
    // queued behind this one ask with the last of them, in one request.
    ++m_owed;
    requestOwedWork(graph);

    // The worker's own state is settled before a task is handed on: whoever gets it
    // may look at the worker next.
    if (task->isCanceled()) {
        LOG_INFO("Destroy task(%lu), reason=canceled", taskId);
        settleIdleState();
        m_ports.taskManager->enqueueDestroyTask(task);
        return;
    }

    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_slotFree.wait(lock, [this]() {
            return static_cast<int64_t>(m_runningTasks.size()) < m_capacity;
        });
    }
    // The device may have failed on the result thread while this input waited.
    if (!m_deviceOk) {
        settleIdleState();
        m_ports.taskManager->enqueueReturnTask(task);
        return;
    }

    task->setState(VEXA_TASK_LOADING);
    LOG_PROC_TAG(m_logSwitch, m_name.c_str(), "call loadTensor(%lu)", taskId);
    const int rc = m_device->loadTensor(task);
    LOG_PROC_TAG(m_logSwitch, m_name.c_str(), "called loadTensor(%lu)", taskId);
    task->increaseLoadCount();

    if (rc != VEXA_OK) {
        LOG_ERROR("[%s] Error: loadTensor(%lu) failed, rc=%d", m_name, taskId, rc);
        // Latched before the task goes back, so it cannot be handed to this worker again.
        checkDeviceFailure(rc, "loadTensor");
        settleIdleState();
        handleTaskWithRunError(task, rc);
        return;
    }

    task->setState(VEXA_TASK_EXECUTING);
    LOG_PROC_TAG(m_logSwitch, m_name.c_str(), "enqueueGetResult(%lu)", taskId);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_runningTasks.insert(task);
    }
    m_resultPool->push([this, task]() { getResult(task); }, false);
}

void SlaveWorker::getResult(VexaTask* task)
{
    const uint64_t taskId = task->getId();
    LOG_PROC_TAG(m_logSwitch, m_name.c_str(), "getResult(%lu)", taskId);
    if (!m_deviceOk) {
        // The element stays unread on the device; the task may run elsewhere.
        removeRunningTask(task);
        m_ports.taskManager->enqueueReturnTask(task);
        return;
    }

    LOG_PROC_TAG(m_logSwitch, m_name.c_str(), "call getResult(%lu)", taskId);
    const int rc = m_device->getResult(task);
    LOG_PROC_TAG(m_logSwitch, m_name.c_str(), "called getResult(%lu)", taskId);
    removeRunningTask(task);

    if (rc == VEXA_OK) {
        reportDone(task, VEXA_OK);
        return;
    }
    LOG_ERROR("[%s] Error: getResult(%lu) failed, rc=%d", m_name, taskId, rc);
    checkDeviceFailure(rc, "getResult");
    handleTaskWithRunError(task, rc);
}

void SlaveWorker::removeRunningTask(VexaTask* task)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_runningTasks.erase(task);
    m_slotFree.notify_all();
    if (m_runningTasks.empty()) {
        setState(WAIT_TASK);
        m_noRunning.notify_all();
    }
}

void SlaveWorker::settleIdleState()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_runningTasks.empty())
        setState(WAIT_TASK);
}

void SlaveWorker::waitNoRunningTask()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_runningTasks.empty()) {
        m_noRunning.wait_for(lock, std::chrono::seconds(1));
        LOG_PROC_TAG(m_logSwitch, m_name.c_str(), "m_runningTasks.size()=%lu",
                     m_runningTasks.size());
    }
}

void SlaveWorker::reportDone(VexaTask* task, int status)
{
    task->setState(VEXA_TASK_DONE);
    m_ports.resultDispatcher->enqueueSendTaskDoneResponse(task, status);
}

void SlaveWorker::handleTaskWithRunError(VexaTask* task, int code)
{
    const int loadCount = task->getLoadCount();
    if (loadCount > kMaxLoadCount) {
        LOG_ERROR("[%s] Task(%lu) done with error(%d)", m_name, task->getId(), code);
        reportDone(task, code);
        return;
    }
    LOG_INFO("[%s] Return task(%lu) to TaskManager, loadCount=%d error=%d", m_name, task->getId(),
             loadCount, code);
    m_ports.taskManager->enqueueReturnTask(task);
}

void SlaveWorker::requestOwedWork(VexaGraph* graph)
{
    if (m_owed == 0 || !m_mayRequestWork)
        return;
    if (m_loadPool->queued() != 0 && m_owed < m_requests)
        return;
    m_ports.taskManager->scheduleWorker(m_workThread, graph, m_owed);
    m_owed = 0;
}

void SlaveWorker::checkDeviceFailure(int code, const char* call)
{
    if (m_device->needHardwareReset(code) && m_deviceOk.exchange(false)) {
        m_mayRequestWork = false;
        m_state = DAX_ERROR;
        LOG_ERROR("[%s] Error: device(%s) is broken: %s failed, rc=%d; the worker takes no more work", m_name,
                  m_device->getName(), call, code);
        // A worker that refuses everything must not stay where graphs are placed.
        if (m_ports.deviceManagerCreator != nullptr && m_workThread != nullptr)
            m_ports.deviceManagerCreator->enqueueWorkerFailed(m_workThread);
    }
}

int SlaveWorker::unloadGraph(VexaGraph* graph, bool keepCached)
{
    VexaGraph* const current = m_graph.load();
    if (current == nullptr)
        return VEXA_OK;

    m_ports.taskManager->descheduleWorker(m_workThread, current);
    waitNoRunningTask();
    m_descheduled.wait();

    setState(UNLOAD_GRAPH);
    const std::string name = graphName(graph);
    LOG_PROC_TAG(m_logSwitch, m_name.c_str(), "call deallocateGraph(%s)", name);
    const int rc = m_device->unloadGraph(graph, keepCached);
    LOG_PROC_TAG(m_logSwitch, m_name.c_str(), "called deallocateGraph(%s)", name);
    m_graph = nullptr;
    m_owed = 0;
    setState(WAIT_GRAPH);

    if (rc != VEXA_OK) {
        LOG_ERROR("[%s] Error: deallocateGraph(%s) failed, rc=%d", m_name, name, rc);
        checkDeviceFailure(rc, "deallocateGraph");
    }
    return rc;
}

} // namespace vexa
