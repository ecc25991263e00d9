#include "service/src/device/placement/DeviceSchedulerBase.h"

#include "service/src/core/VexaErrorCode.h"
#include "service/src/core/VexaGraph.h"
#include "service/src/device/placement/StatusChangeOperation.h"
#include "service/src/device/worker/WorkThread.h"
#include "service/src/ports/GraphManagerPort.h"
#include "utils/Helpers.h"
#include "utils/Log.h"

#include <chrono>
#include <system_error>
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

void DeviceSchedulerBase::enqueueWorkWaiting(VexaGraph* graph)
{
    std::lock_guard<std::mutex> lock(m_requestMutex);
    // Before the first request no graph is placed here.
    if (m_stop || !m_started)
        return;
    m_announcedWork.insert(graph);
    m_requestCond.notify_one();
}

void DeviceSchedulerBase::enqueue(StatusChangeRequest request)
{
    std::list<StatusChangeRequest> refused;
    {
        std::lock_guard<std::mutex> lock(m_requestMutex);
        if (m_stop)
            return;
        m_requests.push_back(std::move(request));
        if (!m_started) {
            try {
                m_thread = std::thread([this] { run(); });
                m_started = true;
            } catch (const std::system_error& e) {
                // The loads and unloads are answered now; the worker changes wait for
                // the next request, which tries again.
                LOG_ERROR("Error: DeviceScheduler(%s) has no thread: %s", m_name, e.what());
                for (auto it = m_requests.begin(); it != m_requests.end();) {
                    if (it->type == LOAD_GRAPH || it->type == UNLOAD_GRAPH)
                        refused.splice(refused.end(), m_requests, it++);
                    else
                        ++it;
                }
            }
        }
        m_requestCond.notify_one();
    }
    for (const StatusChangeRequest& r : refused) {
        auto* graph = static_cast<VexaGraph*>(r.target);
        if (r.type == LOAD_GRAPH)
            m_graphManager.enqueueNotifyLoadGraphDone(graph, VEXA_ERROR_ALLOC_FAILED);
        else
            m_graphManager.enqueueNotifyUnloadGraphDone(graph);
    }
}

void DeviceSchedulerBase::nameThread() const
{
    setThreadName(m_name);
    recordThreadName(m_name);
}

bool DeviceSchedulerBase::waitForRequests(int limitMs, bool* retrying)
{
    // A load to be tried on another worker does not wait for the next request.
    const bool passNow = m_passAgain;
    m_passAgain = false;
    if (retrying != nullptr)
        *retrying = passNow;
    std::unique_lock<std::mutex> lock(m_requestMutex);
    // One wait: a request, a stop, an expiry or a spurious wake-up ends it.
    if (!passNow && m_requests.empty() && m_announcedWork.empty() && !m_stop) {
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

bool DeviceSchedulerBase::fetchChangeRequests()
{
    std::lock_guard<std::mutex> lock(m_requestMutex);
    const bool requests = !m_requests.empty();
    m_fetchedRequests.splice(m_fetchedRequests.end(), m_requests);
    m_workWaiting.insert(m_announcedWork.begin(), m_announcedWork.end());
    m_announcedWork.clear();
    return requests;
}

void DeviceSchedulerBase::storeChangeRequests()
{
    m_unfitGraphs.clear();
    for (StatusChangeRequest& request : m_fetchedRequests) {
        switch (request.type) {
        case LOAD_GRAPH:
            m_pendingLoads.emplace(static_cast<VexaGraph*>(request.target), request.getParams());
            break;
        case UNLOAD_GRAPH: {
            VexaGraph* graph = static_cast<VexaGraph*>(request.target);
            const LoadGraphParams& params = request.getParams();
            auto tag = params.find("DeviceTag");
            // A load still pending is cancelled: of one device tag by that tag's unload,
            // every load by the graph's own. It is answered as cancelled, for the graph
            // manager counts every load it asked for until it ends. The unload itself is
            // still planned and answered: other devices may hold the graph, and the
            // graph manager deletes it only after the unload answer.
            auto range = m_pendingLoads.equal_range(graph);
            for (auto load = range.first; load != range.second;) {
                auto loadTag = load->second.find("DeviceTag");
                const bool sameTag = tag == params.end() ||
                                     (loadTag != load->second.end() && loadTag->second == tag->second);
                if (!sameTag) {
                    ++load;
                    continue;
                }
                LOG_PROC_TAG(m_debugOn, m_name.c_str(), "load of graph(%lu) canceled by its unload",
                             graph->getGraphId());
                m_graphManager.enqueueNotifyLoadGraphDone(graph, VEXA_ERROR_INVALID_GRAPH_ID);
                load = m_pendingLoads.erase(load);
            }
            // A later load of the graph, or of a new one at its address, starts its own
            // count of retries.
            if (m_pendingLoads.count(graph) == 0)
                m_loadFailures.erase(graph);
            if (tag == params.end())
                m_memoryRefusals.erase(graph);
            m_pendingUnloads.emplace(graph, params);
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

bool DeviceSchedulerBase::hadNoMemoryFor(VexaGraph* graph, WorkThread* worker) const
{
    auto refusal = m_memoryRefusals.find(graph);
    return refusal != m_memoryRefusals.end() && refusal->second.count(worker) != 0;
}

bool DeviceSchedulerBase::hasUntriedWorker(VexaGraph* graph) const
{
    auto untried = [&](WorkThread* worker) {
        return m_removedWorkers.count(worker) == 0 && worker->isActive() && !hadNoMemoryFor(graph, worker);
    };
    for (WorkThread* worker : m_workers) {
        if (untried(worker))
            return true;
    }
    for (WorkThread* worker : m_addedWorkers) {
        if (untried(worker))
            return true;
    }
    return false;
}

void DeviceSchedulerBase::answerLoadFailed(VexaGraph* graph, int code)
{
    m_memoryRefusals.erase(graph);
    LOG_ERROR("Error: DeviceScheduler(%s) failed to loadGraph(%lu), error=%d", m_name, graph->getGraphId(), code);
    m_graphManager.enqueueNotifyLoadGraphDone(graph, code);
}

void DeviceSchedulerBase::commitChangeOperation()
{
    for (auto& operation : m_operations)
        operation->execute();
    for (auto& operation : m_operations)
        operation->wait();

    // Every load that found no memory, also of a graph that other devices took.
    std::set<VexaGraph*> noMemory;
    for (auto& operation : m_operations) {
        VexaGraph* graph = operation->getLoadGraph();
        if (graph != nullptr && operation->getRetCode() == VEXA_ERROR_OUT_OF_MEMORY) {
            m_memoryRefusals[graph].insert(operation->getLoadTarget());
            noMemory.insert(graph);
        }
    }
    for (WorkThread* worker : m_removedWorkers) {
        for (auto& refusal : m_memoryRefusals)
            refusal.second.erase(worker);
    }
    // A load request keeps its retries however often the graph failed before: failures
    // are counted per pending load and per pass, a refusal for want of memory is none.
    std::set<VexaGraph*> failedHere;
    for (auto& operation : m_operations) {
        VexaGraph* graph = operation->getLoadGraph();
        const int rc = operation->getRetCode();
        if (graph != nullptr && rc != VEXA_OK && rc != VEXA_ERROR_OUT_OF_MEMORY)
            failedHere.insert(graph);
    }
    std::map<VexaGraph*, int> failures;
    for (VexaGraph* graph : failedHere) {
        if (m_pendingLoads.count(graph) != 0)
            failures[graph] = 1;
    }
    for (auto& counted : m_loadFailures) {
        if (m_pendingLoads.count(counted.first) != 0)
            failures[counted.first] += counted.second;
    }
    PendingGraphs retry;
    for (auto& entry : m_pendingLoads) {
        VexaGraph* graph = entry.first;
        // Held by a device, of this scheduler or another, active or only cached.
        if (graph->getCachedDeviceNum() > 0) {
            m_graphManager.enqueueNotifyLoadGraphDone(graph, VEXA_OK);
            continue;
        }
        releaseGraphMapping(graph);
        int code = VEXA_ERROR_SCHEDULE_GRAPH_FAILED;
        bool matched = false;
        for (auto& operation : m_operations) {
            if (operation->match(graph, LOAD_GRAPH)) {
                code = operation->getRetCode();
                matched = true;
                break;
            }
        }
        if (m_unfitGraphs.count(graph) != 0) {
            code = VEXA_ERROR_OUT_OF_MEMORY;
        } else if (noMemory.count(graph) != 0) {
            // Too big for these devices' free memory, maybe not for the others'.
            if (hasUntriedWorker(graph)) {
                retry.emplace(entry.first, entry.second);
                m_passAgain = true;
                continue;
            }
            code = VEXA_ERROR_OUT_OF_MEMORY;
        } else if (m_retryLoad && failures[graph] < 2) {
            retry.emplace(entry.first, entry.second);
            continue;
        } else if (!matched && m_memoryRefusals.count(graph) != 0) {
            code = VEXA_ERROR_OUT_OF_MEMORY;
        }
        // The graph is on no device: never answer that as a success.
        if (code == VEXA_OK)
            code = VEXA_ERROR_SCHEDULE_GRAPH_FAILED;
        answerLoadFailed(graph, code);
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
    m_workWaiting.clear();
    m_pendingLoads = std::move(retry);
    m_loadFailures.clear();
    for (auto& counted : failures) {
        if (m_pendingLoads.count(counted.first) != 0)
            m_loadFailures.insert(counted);
    }
}

} // namespace vexa
