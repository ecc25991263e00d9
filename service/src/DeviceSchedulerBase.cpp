#include "service/src/DeviceSchedulerBase.h"

#include "service/src/GraphManagerPort.h"
#include "service/src/StatusChangeOperation.h"
#include "service/src/VexaErrorCode.h"
#include "service/src/VexaGraph.h"
#include "service/src/WorkThread.h"
#include "utils/Helpers.h"
#include "utils/Log.h"

#include <chrono>
#include <utility>

namespace vexa {

DeviceSchedulerBase::DeviceSchedulerBase(std::string name, GraphManagerPort& graphManager,
                                         const ServiceConfigParser& config)
    : m_name(std::move(name)),
      m_graphManager(graphManager),
      m_config(config),
      m_debugOn(config.getDebugProcessDeviceScheduler())
{
}

DeviceSchedulerBase::~DeviceSchedulerBase() { stopThread(); }

void DeviceSchedulerBase::setStreamDeviceNumber(uint64_t) {}
void DeviceSchedulerBase::setGraphTagMap(const TagMap&) {}
void DeviceSchedulerBase::setMaxGraphPerDevice(int) {}
void DeviceSchedulerBase::setMaxTaskNumberSwitchOut(int) {}
void DeviceSchedulerBase::setMaxCycleSwitchOut(int) {}
void DeviceSchedulerBase::setScheduleInterval(int) {}

void DeviceSchedulerBase::enqueueLoadGraph(VexaGraph* graph, LoadGraphParams params)
{
    enqueue(StatusChangeRequest(LOAD_GRAPH, graph, std::move(params)));
}

void DeviceSchedulerBase::enqueueUnloadGraph(VexaGraph* graph, LoadGraphParams params)
{
    enqueue(StatusChangeRequest(UNLOAD_GRAPH, graph, std::move(params)));
}

void DeviceSchedulerBase::enqueueAddWorker(WorkThread* worker)
{
    enqueue(StatusChangeRequest(ADD_WORKER, worker));
}

void DeviceSchedulerBase::enqueueRemoveWorker(WorkThread* worker)
{
    enqueue(StatusChangeRequest(REMOVE_WORKER, worker));
}

void DeviceSchedulerBase::enqueue(StatusChangeRequest request)
{
    std::lock_guard<std::mutex> lock(m_requestMutex);
    if (m_stop)
        return;
    m_requests.push_back(std::move(request));
    if (!m_started) {
        m_started = true;
        m_thread = std::thread([this] { run(); });
    }
    m_requestCond.notify_one();
}

void DeviceSchedulerBase::nameThread() const
{
    setThreadName(m_name);
    recordThreadName(m_name);
}

bool DeviceSchedulerBase::waitForRequests(int limitMs)
{
    std::unique_lock<std::mutex> lock(m_requestMutex);
    // One wait: a request, a stop, an expiry or a spurious wake-up ends it.
    if (m_requests.empty() && !m_stop) {
        if (limitMs > 0)
            m_requestCond.wait_for(lock, std::chrono::milliseconds(limitMs));
        else
            m_requestCond.wait(lock);
    }
    return m_stop;
}

bool DeviceSchedulerBase::hasQueuedRequests()
{
    std::lock_guard<std::mutex> lock(m_requestMutex);
    return !m_requests.empty();
}

void DeviceSchedulerBase::stopThread()
{
    {
        std::lock_guard<std::mutex> lock(m_requestMutex);
        m_stop = true;
        m_requestCond.notify_all();
    }
    if (!m_thread.joinable())
        return;
    if (m_thread.get_id() == std::this_thread::get_id()) {
        LOG_ERROR("Error: DeviceScheduler(%s) destroyed from its own thread", m_name);
        m_thread.detach();
        return;
    }
    m_thread.join();
    answerLeftRequests();
}

void DeviceSchedulerBase::answerLeftRequests()
{
    // A scheduler that goes (its group ungrouped) with requests it never took still
    // answers them: the graph manager waits for one answer per request before it
    // answers the client or deletes the graph.
    fetchChangeRequests();
    storeChangeRequests();
    for (auto& entry : m_pendingLoads) {
        LOG_ERROR("Error: DeviceScheduler(%s) failed to loadGraph(%lu), error=%d", m_name,
                  entry.first->getGraphId(), VEXA_ERROR_SCHEDULE_GRAPH_FAILED);
        m_graphManager.enqueueNotifyLoadGraphDone(entry.first, VEXA_ERROR_SCHEDULE_GRAPH_FAILED);
    }
    for (auto& entry : m_pendingUnloads)
        m_graphManager.enqueueNotifyUnloadGraphDone(entry.first);
    m_pendingLoads.clear();
    m_pendingUnloads.clear();
}

void DeviceSchedulerBase::fetchChangeRequests()
{
    std::lock_guard<std::mutex> lock(m_requestMutex);
    m_fetchedRequests.splice(m_fetchedRequests.end(), m_requests);
}

void DeviceSchedulerBase::storeChangeRequests()
{
    for (StatusChangeRequest& request : m_fetchedRequests) {
        switch (request.type) {
        case LOAD_GRAPH:
            m_pendingLoads.emplace(static_cast<VexaGraph*>(request.target), request.getParams());
            break;
        case UNLOAD_GRAPH: {
            VexaGraph* graph = static_cast<VexaGraph*>(request.target);
            // A load still pending is cancelled and not answered. The unload itself
            // is still planned and answered: other devices may hold the graph, and the
            // graph manager deletes it only after the unload answer.
            m_pendingLoads.erase(graph);
            m_pendingUnloads.emplace(graph, request.getParams());
            break;
        }
        case ADD_WORKER:
            m_addedWorkers.insert(static_cast<WorkThread*>(request.target));
            break;
        case REMOVE_WORKER:
            m_removedWorkers.insert(static_cast<WorkThread*>(request.target));
            break;
        default:
            LOG_ERROR("Error: Unknown StatusChangeRequestType: %d.", static_cast<int>(request.type));
            break;
        }
    }
    m_fetchedRequests.clear();
}

void DeviceSchedulerBase::commitChangeOperation()
{
    for (auto& operation : m_operations)
        operation->execute();
    for (auto& operation : m_operations)
        operation->wait();

    PendingGraphs retry;
    for (auto& entry : m_pendingLoads) {
        VexaGraph* graph = entry.first;
        // Held by a device, of this scheduler or another, active or only cached.
        if (graph->getCachedDeviceNum() > 0) {
            m_graphManager.enqueueNotifyLoadGraphDone(graph, VEXA_OK);
            continue;
        }
        releaseGraphMapping(graph);
        if (m_retryLoad && graph->getLoadCount() < 2) {
            retry.emplace(entry.first, entry.second);
            continue;
        }
        int code = VEXA_ERROR_SCHEDULE_GRAPH_FAILED;
        for (auto& operation : m_operations) {
            if (operation->match(graph, LOAD_GRAPH)) {
                code = operation->getRetCode();
                break;
            }
        }
        // The graph is on no device: never answer that as a success.
        if (code == VEXA_OK)
            code = VEXA_ERROR_SCHEDULE_GRAPH_FAILED;
        LOG_ERROR("Error: DeviceScheduler(%s) failed to loadGraph(%lu), error=%d", m_name, graph->getGraphId(),
                  code);
        m_graphManager.enqueueNotifyLoadGraphDone(graph, code);
    }
    for (auto& entry : m_pendingUnloads)
        m_graphManager.enqueueNotifyUnloadGraphDone(entry.first);

    for (WorkThread* worker : m_removedWorkers)
        m_workers.erase(worker);
    // A worker removed in the same pass was unplugged by this pass and may already be
    // deleted: its plug-out hands it back for deletion. Do not touch it.
    for (WorkThread* worker : m_addedWorkers) {
        if (m_removedWorkers.count(worker) == 0 && worker->isActive())
            m_workers.insert(worker);
    }

    m_pendingLoads.clear();
    m_pendingUnloads.clear();
    m_addedWorkers.clear();
    m_removedWorkers.clear();
    m_operations.clear();
    m_pendingLoads = std::move(retry);
}

} // namespace vexa
