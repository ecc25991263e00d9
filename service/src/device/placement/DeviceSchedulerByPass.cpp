/*
 * Places graphs on workers chosen by the client's device tag, with each tag bound to one worker.
 * Each pass of mapResource turns the pending unloads, then the unplugged workers, then the pending
 * loads into operations. Unloads can return a worker to the idle pool and unbind its tag, so
 * relocations and loads later in the same pass can take it. Graphs of an unplugged worker wait as
 * relocation entries, with their tag and priority, until a load on a new worker succeeds.
 * m_plannedWorkers remembers this pass's load targets so releaseGraphMapping can hand them back to
 * the idle pool.
 */
#include "service/src/device/placement/DeviceSchedulerByPass.h"

#include "service/src/core/VexaGraph.h"
#include "service/src/device/placement/LoadGraphOperation.h"
#include "service/src/device/placement/PlugoutWorkerOperation.h"
#include "service/src/device/placement/StatusChangeOperation.h"
#include "service/src/device/placement/UnloadGraphOperation.h"
#include "service/src/device/worker/WorkThread.h"
#include "utils/Log.h"

#include <cstdint>
#include <cstdlib>
#include <utility>

namespace vexa {

namespace {

// Keys read from a request's parameters; an update request is known by the presence of
// kUpdateRuntimePriority, whatever its value.
const char* const kDeviceTag = "DeviceTag";
const char* const kUpdateRuntimePriority = "UpdateRuntimePriority";
const char* const kRuntimePriority = "RuntimePriority";

// Decimal text; what is not a number reads as 0, as the graph manager never sends one.
int parsePriority(const std::string& text) { return static_cast<int>(std::strtol(text.c_str(), nullptr, 10)); }

} // namespace

DeviceSchedulerByPass::DeviceSchedulerByPass(std::string name, GraphManagerPort& graphManager,
                                             const ServiceConfigParser& config)
    : DeviceSchedulerLazy(std::move(name), graphManager, config)
{
}

// Called here and not only in a base class, so the thread stops before this class's members, which
// a pass reads, are destroyed.
DeviceSchedulerByPass::~DeviceSchedulerByPass() { stopThread(); }

bool DeviceSchedulerByPass::mapResource()
{
    // Unloads go first so the workers they empty are idle and unbound before relocations and new
    // loads look for one. Relocations go before new loads, so a graph of an unplugged worker gets
    // the next idle worker ahead of a fresh request.
    handleUnloadGraph();
    handleRemoveWorker();
    handleLoadGraph();
    // Always true, so every pass is committed and cleaned up.
    return true;
}

WorkThread* DeviceSchedulerByPass::workerForTag(const std::string& tag)
{
    auto bound = m_deviceTagWorkers.find(tag);
    if (bound != m_deviceTagWorkers.end())
        return bound->second;
    // No graph is passed, so workers that once had no memory for a graph are not passed over here.
    WorkThread* worker = takeIdleWorker();
    if (worker == nullptr)
        return nullptr;
    // The binding lasts until the worker's last graph is unloaded or the worker is unplugged.
    worker->setDeviceTag(tag);
    m_deviceTagWorkers[tag] = worker;
    return worker;
}

void DeviceSchedulerByPass::handleLoadGraph()
{
    // Cleared every pass, so it holds only the workers this pass planned loads on.
    m_plannedWorkers.clear();
    for (const auto& entry : m_pendingLoads) {
        VexaGraph* graph = entry.first;
        const LoadGraphParams& params = entry.second;
        auto tagParam = params.find(kDeviceTag);
        // A missing or empty tag skips the request; the graph is not placed.
        if (tagParam == params.end() || tagParam->second.empty()) {
            LOG_WARN("Warn: must specify deviceTag when load graph");
            continue;
        }
        const std::string& tag = tagParam->second;
        auto priorityParam = params.find(kRuntimePriority);

        // A priority update sets the priority on the worker directly and never loads. It needs
        // RuntimePriority, a bound tag and the graph already on that worker; any other case is
        // only logged.
        if (params.count(kUpdateRuntimePriority) != 0) {
            auto bound = m_deviceTagWorkers.find(tag);
            if (priorityParam == params.end()) {
                LOG_ERROR("Error: must specify runtimePriority when updating runtimePriority");
            } else if (bound == m_deviceTagWorkers.end()) {
                LOG_ERROR("Error: cannot find device with deviceTag(%s)", tag);
            } else if (bound->second->getLoadedGraphs().count(graph) == 0) {
                LOG_ERROR("Error: graph(%s) has not been loaded on device with deviceTag(%s) yet", graph->getName(),
                          tag);
            } else {
                WorkThread* worker = bound->second;
                const int priority = parsePriority(priorityParam->second);
                LOG_PROC_TAG(m_debugOn, m_name.c_str(), "Update runtimePriority of worker(%s): %d -> %d",
                             worker->getName(), worker->getRuntimePriority(graph), priority);
                worker->setRuntimePriority(graph, priority);
            }
            continue;
        }

        const bool bound = m_deviceTagWorkers.count(tag) != 0;
        // A graph already on its tag's worker is left as it is, so a repeated load does nothing.
        if (bound && m_deviceTagWorkers[tag]->getLoadedGraphs().count(graph) != 0)
            continue;
        WorkThread* worker = workerForTag(tag);
        if (worker == nullptr) {
            LOG_INFO("No device available");
            continue;
        }
        // Without RuntimePriority the load uses 0; strtol reads the leading digits, so "12x" gives
        // 12.
        const int priority = priorityParam != params.end() ? parsePriority(priorityParam->second) : 0;
        LOG_PROC_TAG(m_debugOn, m_name.c_str(), "NEW LoadGraphOperation(graph=%s deviceTag=%s worker=%lu)",
                     graph->getName(), tag, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(worker)));
        if (auto operation = LoadGraphOperation::create(graph, worker, priority))
            m_operations.push_back(operation);
        // Recorded even when create gives no operation, so releaseGraphMapping still frees this
        // worker.
        m_plannedWorkers[graph].push_back(worker);
    }
}

void DeviceSchedulerByPass::handleRemoveWorker()
{
    for (WorkThread* worker : m_removedWorkers) {
        // Read before the binding is erased, as the relocation entries need it.
        const std::string tag = worker->getDeviceTag();
        if (auto operation = PlugoutWorkerOperation::create(worker))
            m_operations.push_back(operation);
        m_deviceTagWorkers.erase(tag);
        LOG_PROC_TAG(m_debugOn, m_name.c_str(), "NEW PlugoutWorkerOperation(worker=%s)", worker->getName());
        for (VexaGraph* graph : worker->getLoadedGraphs())
            m_relocations.push_back(RelocationEntry{graph, tag, worker->getRuntimePriority(graph), nullptr});
    }
    // Entries with a load in flight wait for cleanupOperations; the others are retried every pass
    // until an idle worker appears.
    for (auto entry = m_relocations.begin(); entry != m_relocations.end();) {
        if (entry->operation) {
            ++entry;
            continue;
        }
        auto bound = m_deviceTagWorkers.find(entry->deviceTag);
        // Already back on its tag's worker: nothing left to relocate.
        if (bound != m_deviceTagWorkers.end() && bound->second->getLoadedGraphs().count(entry->graph) != 0) {
            entry = m_relocations.erase(entry);
            continue;
        }
        // May bind the tag to an idle worker; when none is idle the entry stays for a later pass.
        WorkThread* worker = workerForTag(entry->deviceTag);
        if (worker == nullptr) {
            ++entry;
            continue;
        }
        LOG_PROC_TAG(m_debugOn, m_name.c_str(), "NEW LoadGraphOperation(graph=%s deviceTag=%s worker=%s)",
                     entry->graph->getName(), entry->deviceTag, worker->getName());
        // Keeping the operation in the entry marks it in flight; if create gives none, the entry
        // is tried again next pass.
        entry->operation = LoadGraphOperation::create(entry->graph, worker, entry->runtimePriority);
        if (entry->operation)
            m_operations.push_back(entry->operation);
        ++entry;
    }
}

// label and value only name, in the log, how the graph was found; the unload is never shallow.
void DeviceSchedulerByPass::unloadFrom(VexaGraph* graph, WorkThread* worker, const char* label,
                                       const std::string& value)
{
    LOG_PROC_TAG(m_debugOn, m_name.c_str(), "NEW UnloadGraphOperation(graph=%s %s=%s worker=%s)", graph->getName(),
                 label, value, worker->getName());
    if (auto operation = UnloadGraphOperation::create(graph, worker, false))
        m_operations.push_back(operation);
}

// A null tag drops every relocation of the graph, otherwise only those of that tag. Entries with a
// load in flight are dropped too, so cleanupOperations never sees them.
void DeviceSchedulerByPass::dropRelocations(VexaGraph* graph, const std::string* tag)
{
    for (auto entry = m_relocations.begin(); entry != m_relocations.end();) {
        if (entry->graph == graph && (tag == nullptr || entry->deviceTag == *tag))
            entry = m_relocations.erase(entry);
        else
            ++entry;
    }
}

void DeviceSchedulerByPass::handleUnloadGraph()
{
    for (const auto& entry : m_pendingUnloads) {
        VexaGraph* graph = entry.first;
        auto tagParam = entry.second.find(kDeviceTag);
        // With a tag only that tag's worker unloads the graph; without one every worker that held
        // it at the start of the pass does.
        if (tagParam != entry.second.end()) {
            const std::string& tag = tagParam->second;
            // A graph given up while it waits for a new worker is not reloaded.
            dropRelocations(graph, &tag);
            auto bound = m_deviceTagWorkers.find(tag);
            if (bound == m_deviceTagWorkers.end())
                continue;
            WorkThread* worker = bound->second;
            // A copy taken before planning, so its size still counts the graph being unloaded.
            const std::set<VexaGraph*> held = worker->getLoadedGraphs();
            if (held.count(graph) == 0)
                continue;
            unloadFrom(graph, worker, "deviceTag", tag);
            // Size 1 means this was the worker's only graph. The worker becomes idle and unbound
            // now, before the unload commits. Example: a worker holding {g} for tag "A" unloads g,
            // and a load tagged "B" in the same pass may take it.
            if (held.size() == 1) {
                m_deviceTagWorkers.erase(bound);
                m_idleWorkers.insert(worker);
            }
            continue;
        }
        dropRelocations(graph, nullptr);
        auto holders = m_graphWorkers.find(graph);
        // A graph held by no worker at the start of the pass is logged as an error, even one that
        // was only waiting for relocation.
        if (holders == m_graphWorkers.end()) {
            LOG_ERROR("Error: cannot find loaded graph %s", graph->getName());
            continue;
        }
        for (WorkThread* worker : holders->second) {
            unloadFrom(graph, worker, "streamId", graph->getStreamId());
            if (worker->getLoadedGraphs().size() == 1) {
                // Unbinds by the worker's own tag, as the request came without one.
                m_deviceTagWorkers.erase(worker->getDeviceTag());
                m_idleWorkers.insert(worker);
            }
        }
        m_graphWorkers.erase(holders);
    }
}

void DeviceSchedulerByPass::cleanupOperations()
{
    for (auto entry = m_relocations.begin(); entry != m_relocations.end();) {
        if (!entry->operation) {
            ++entry;
            continue;
        }
        // Return codes of 0 and above count as success and end the relocation. A negative one
        // clears the operation so handleRemoveWorker plans the load again. Entries that never got
        // an operation are left alone.
        if (entry->operation->getRetCode() >= 0) {
            entry = m_relocations.erase(entry);
        } else {
            entry->operation.reset();
            ++entry;
        }
    }
}

// True whether or not this pass planned the graph. The planned workers go back to the idle pool,
// but their tags stay bound in m_deviceTagWorkers.
bool DeviceSchedulerByPass::releaseGraphMapping(VexaGraph* graph)
{
    auto planned = m_plannedWorkers.find(graph);
    if (planned == m_plannedWorkers.end())
        return true;
    for (WorkThread* worker : planned->second)
        m_idleWorkers.insert(worker);
    m_plannedWorkers.erase(planned);
    return true;
}

} // namespace vexa
