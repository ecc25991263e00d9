#include "service/src/device/placement/DeviceSchedulerSqueeze2.h"

#include "service/src/core/VexaGraph.h"
#include "service/src/device/placement/LoadGraphOperation.h"
#include "service/src/device/placement/PlugoutWorkerOperation.h"
#include "service/src/device/placement/UnloadGraphOperation.h"
#include "service/src/device/worker/VexaDeviceBase.h"
#include "service/src/device/worker/WorkThread.h"
#include "service/src/device/worker/WorkerState.h"
#include "utils/Log.h"

#include <map>
#include <utility>
#include <vector>

namespace vexa {

namespace {

std::vector<VexaGraph*> cachedGraphsOf(WorkThread* worker)
{
    VexaDeviceBase* device = worker->getDevice();
    return device != nullptr ? device->getLoadedGraphs() : std::vector<VexaGraph*>();
}

template <typename Graphs>
std::string graphNames(const Graphs& graphs)
{
    std::string text;
    for (VexaGraph* graph : graphs)
        text += graph->getName() + " ";
    return text;
}

} // namespace

DeviceSchedulerSqueeze2::DeviceSchedulerSqueeze2(std::string name, GraphManagerPort& graphManager,
                                                 const ServiceConfigParser& config)
    : DeviceSchedulerActive(std::move(name), graphManager, config),
      m_graphMapper(std::make_unique<GraphMapper>(config)),
      m_logDebugOn(config.isLogDebugOn())
{
    m_retryLoad = true;
}

DeviceSchedulerSqueeze2::~DeviceSchedulerSqueeze2() { stopThread(); }

void DeviceSchedulerSqueeze2::setMaxGraphPerDevice(int value) { m_graphMapper->setMaxGraphPerDevice(value); }

void DeviceSchedulerSqueeze2::setMaxTaskNumberSwitchOut(int value)
{
    m_graphMapper->setMaxTaskNumberSwitchOut(value);
}

void DeviceSchedulerSqueeze2::setMaxCycleSwitchOut(int value) { m_graphMapper->setMaxCycleSwitchOut(value); }

bool DeviceSchedulerSqueeze2::releaseGraphMapping(VexaGraph* graph)
{
    // A duplicate pending entry of the same graph was released already.
    if (m_mappedGraphs.erase(graph) == 0)
        return false;
    return m_graphMapper->removeGraph(graph);
}

bool DeviceSchedulerSqueeze2::mapResource()
{
    GraphMapper& mapper = *m_graphMapper;
    m_unmappedWorkers.clear();
    for (WorkThread* worker : m_addedWorkers) {
        if (m_mappedWorkers.count(worker) != 0)
            continue;
        // A device that did not open has no memory to place on.
        VexaDeviceBase* device = worker->getDevice();
        if (device == nullptr)
            continue;
        mapper.addDevice(worker, device->getMemorySize(), worker->getName());
        m_mappedWorkers.insert(worker);
    }
    for (WorkThread* worker : m_removedWorkers) {
        if (m_mappedWorkers.count(worker) == 0)
            continue;
        if (auto operation = PlugoutWorkerOperation::create(worker))
            m_operations.push_back(operation);
        LOG_PROC_TAG(m_debugOn, m_name.c_str(), "NEW PlugoutWorkerOperation(worker=%s)", worker->getName());
        m_mappedWorkers.erase(worker);
        m_unmappedWorkers.insert(worker);
        mapper.removeDevice(worker);
    }
    // Departing graphs first: one unloaded and loaded again in one batch then comes
    // back as a new graph in this pass.
    for (const auto& entry : m_pendingUnloads) {
        if (m_mappedGraphs.erase(entry.first) != 0)
            mapper.removeGraph(entry.first);
    }
    std::set<VexaGraph*> added;
    for (const auto& entry : m_pendingLoads) {
        VexaGraph* graph = entry.first;
        if (m_mappedGraphs.count(graph) != 0 || added.count(graph) != 0)
            continue;
        // Refused only when larger than a device's memory: no later pass can place it.
        if (mapper.addGraph(graph, static_cast<uint32_t>(graph->getMemoryRequirement()),
                            static_cast<int>(graph->getWaitTaskNum()), graph->getName()))
            added.insert(graph);
        else
            refuseForMemory(graph);
    }
    for (VexaGraph* graph : m_mappedGraphs) {
        // Tasks that came or left the queue lately: on fast devices the queue is often
        // empty and the requirement near 0 while the graph is in full use.
        const bool busy = graph->getFpsIn() > 0.0f || graph->getFpsOut() > 0.0f;
        mapper.updateGraph(graph, graph->getDevReqNum(), static_cast<uint32_t>(graph->getMemoryRequirement()),
                           static_cast<int>(graph->getWaitTaskNum()), busy);
    }
    m_mappedGraphs.insert(added.begin(), added.end());
    for (VexaGraph* graph : m_mappedGraphs)
        mapper.setGraphWork(graph, hasWork(graph));

    if (!mapper.mapGraph()) {
        LOG_ERROR("Error: mapGraph failed");
        return false;
    }
    mapper.printMapping();
    for (const auto& entry : mapper.getSwitchedOutGraphs())
        entry.first->setPending(entry.second);

    GraphMapper::MapResult mapResult = mapper.getMapResult();
    adjustMapResult(mapResult);
    avoidWorkersWithoutMemory(mapResult);

    for (const auto& entry : mapResult) {
        WorkThread* worker = entry.first;
        const std::set<VexaGraph*>& target = entry.second;
        std::set<VexaGraph*> held = worker->getLoadedGraphs();
        // A graph on its way out leaves every device cache that keeps it.
        for (VexaGraph* graph : cachedGraphsOf(worker)) {
            if (m_pendingUnloads.count(graph) == 0)
                continue;
            // Unloaded and loaded again in this batch: where it is to be, it stays.
            if (m_pendingLoads.count(graph) != 0 && target.count(graph) != 0 && held.count(graph) != 0)
                continue;
            if (auto operation = UnloadGraphOperation::create(graph, worker, false))
                m_operations.push_back(operation);
            held.erase(graph);
            LOG_PROC_TAG(m_debugOn, m_name.c_str(), "NEW UnloadGraphOperation(graph=%s worker=%s, shallow=False)",
                         graph->getName(), worker->getName());
        }
        // A graph only moved away keeps its cache, so a later mapping brings it back cheaply.
        for (VexaGraph* graph : held) {
            if (target.count(graph) != 0)
                continue;
            if (auto operation = UnloadGraphOperation::create(graph, worker, true))
                m_operations.push_back(operation);
            LOG_PROC_TAG(m_debugOn, m_name.c_str(), "NEW UnloadGraphOperation(graph=%s worker=%s, shallow=True)",
                         graph->getName(), worker->getName());
        }
        for (VexaGraph* graph : target) {
            if (held.count(graph) != 0)
                continue;
            if (auto operation = LoadGraphOperation::create(graph, worker, 0))
                m_operations.push_back(operation);
            LOG_PROC_TAG(m_debugOn, m_name.c_str(), "NEW LoadGraphOperation(graph=%s worker=%s)", graph->getName(),
                         worker->getName());
        }
    }
    return true;
}

bool DeviceSchedulerSqueeze2::hasWork(VexaGraph* graph) const
{
    return graph->getOpenTaskNum() != 0 || graph->getWaitTaskNum() != 0 || m_workWaiting.count(graph) != 0 ||
           m_pendingLoads.count(graph) != 0;
}

bool DeviceSchedulerSqueeze2::servesWaitingWork()
{
    // Only graphs of the mapper are followed: an announced one may be gone.
    std::set<VexaGraph*> withWork;
    for (VexaGraph* graph : m_mappedGraphs) {
        if (hasWork(graph))
            withWork.insert(graph);
    }
    const bool serves = m_graphMapper->servesWaitingWork(withWork);
    LOG_PROC_TAG(m_debugOn, m_name.c_str(), "waiting work announced: %s", serves ? "a pass now" : "no device for it");
    return serves;
}

void DeviceSchedulerSqueeze2::adjustMapResult(GraphMapper::MapResult& mapResult) const
{
    std::vector<std::shared_ptr<WorkerState>> states;
    bool allEmpty = true;
    for (const auto& entry : mapResult) {
        auto state = std::make_shared<WorkerState>();
        state->worker = entry.first;
        state->graphs = entry.second;
        state->mappedGraphs = entry.second;
        state->cachedGraphs = cachedGraphsOf(entry.first);
        states.push_back(state);
        if (!entry.second.empty())
            allEmpty = false;
    }
    if (allEmpty)
        return;

    size_t pos = 0;
    size_t last = states.size() - 1;
    bool exchanged = false;
    while (pos < states.size()) {
        // How many of the remaining work threads cache each graph still to place.
        std::map<VexaGraph*, int> counts;
        for (size_t i = pos; i < states.size(); ++i) {
            for (VexaGraph* graph : states[i]->graphs)
                counts[graph] = 0;
        }
        for (size_t i = pos; i < states.size(); ++i) {
            for (VexaGraph* graph : states[i]->cachedGraphs) {
                auto found = counts.find(graph);
                if (found != counts.end())
                    ++found->second;
            }
        }
        VexaGraph* rarest = nullptr;
        int rarestCount = 0;
        for (VexaGraph* graph : states[pos]->cachedGraphs) {
            auto found = counts.find(graph);
            if (found != counts.end() && (rarest == nullptr || found->second < rarestCount)) {
                rarest = graph;
                rarestCount = found->second;
            }
        }
        if (rarest != nullptr) {
            size_t holder = pos;
            while (states[holder]->graphs.count(rarest) == 0)
                ++holder;
            if (holder != pos) {
                std::swap(states[holder]->graphs, states[pos]->graphs);
                exchanged = true;
            }
            ++pos;
            continue;
        }
        // Caches nothing still to place: served last, with what remains.
        if (pos >= last)
            break;
        std::swap(states[pos], states[last]);
        --last;
    }

    if (m_logDebugOn && exchanged) {
        std::string table;
        for (const auto& state : states)
            table += "(" + state->worker->getName() + "): [ " + graphNames(state->mappedGraphs) + "] -> [ " +
                     graphNames(state->graphs) + "] { " + graphNames(state->cachedGraphs) + "}\n";
        LOG_DEBUG("GraphExchangeStatus:\n%s", table);
    }
    for (const auto& state : states)
        mapResult[state->worker] = state->graphs;
}

void DeviceSchedulerSqueeze2::avoidWorkersWithoutMemory(GraphMapper::MapResult& mapResult) const
{
    // The mapper knows one memory size for all devices; a graph that did not fit on a
    // worker goes to the first other worker that has not refused it and is not to hold
    // it already, and stays there while it is placed.
    for (auto& entry : mapResult) {
        std::vector<VexaGraph*> refused;
        for (VexaGraph* graph : entry.second) {
            if (hadNoMemoryFor(graph, entry.first))
                refused.push_back(graph);
        }
        for (VexaGraph* graph : refused) {
            entry.second.erase(graph);
            for (auto& other : mapResult) {
                if (other.second.count(graph) == 0 && !hadNoMemoryFor(graph, other.first)) {
                    other.second.insert(graph);
                    break;
                }
            }
        }
    }
}

void DeviceSchedulerSqueeze2::cleanupOperations()
{
    GraphMapper& mapper = *m_graphMapper;
    m_operations.clear();
    // Put the mapper back as it was before the pass, so the next pass applies the
    // still pending requests again.
    for (WorkThread* worker : m_addedWorkers) {
        VexaDeviceBase* device = worker->getDevice();
        if (device == nullptr)
            continue;
        m_mappedWorkers.erase(worker);
        mapper.removeDevice(worker);
        mapper.addDevice(worker, device->getMemorySize(), worker->getName());
        m_mappedWorkers.insert(worker);
    }
    // A removed worker that never reached the mapper stays out of it: it must not
    // get a plug-out of this scheduler later.
    for (WorkThread* worker : m_unmappedWorkers) {
        VexaDeviceBase* device = worker->getDevice();
        if (device == nullptr || m_mappedWorkers.count(worker) != 0)
            continue;
        m_mappedWorkers.insert(worker);
        mapper.addDevice(worker, device->getMemorySize(), worker->getName());
    }
    m_unmappedWorkers.clear();
    for (const auto& entry : m_pendingLoads) {
        if (m_mappedGraphs.erase(entry.first) != 0)
            mapper.removeGraph(entry.first);
    }
    for (const auto& entry : m_pendingUnloads) {
        VexaGraph* graph = entry.first;
        if (m_mappedGraphs.insert(graph).second)
            mapper.addGraph(graph, static_cast<uint32_t>(graph->getMemoryRequirement()),
                            static_cast<int>(graph->getWaitTaskNum()), graph->getName());
    }
}

} // namespace vexa
