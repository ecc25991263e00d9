/*
 * Turns each pass of the tag scheduler into unload, plug-out and load operations while spending a
 * per-tag headcount of workers. mapResource's order matters. Unloads and plug-outs give headcount
 * back first, and reclaimHeadcount restores headcount of a tag whose first graph is waiting on no
 * worker. Pending loads then place new graphs, and any headcount left is spent on further copies
 * of each tag's first graph recorded in m_tagGraphs. Only workers given to new graphs are recorded
 * in m_plannedWorkers, which releaseGraphMapping hands back together with their headcount.
 */
#include "service/src/device/placement/DeviceSchedulerTag.h"

#include "service/src/core/VexaGraph.h"
#include "service/src/device/placement/LoadGraphOperation.h"
#include "service/src/device/placement/PlugoutWorkerOperation.h"
#include "service/src/device/placement/UnloadGraphOperation.h"
#include "service/src/device/worker/WorkThread.h"
#include "utils/Log.h"

#include <algorithm>
#include <utility>

namespace vexa {

DeviceSchedulerTag::DeviceSchedulerTag(std::string name, GraphManagerPort& graphManager,
                                       const ServiceConfigParser& config)
    : DeviceSchedulerLazy(std::move(name), graphManager, config)
{
}

DeviceSchedulerTag::~DeviceSchedulerTag() { stopThread(); }

void DeviceSchedulerTag::setGraphTagMap(const TagMap& tagMap)
{
    // The address check leaves m_graphTagMap intact when it is passed itself; both maps start
    // equal, and afterwards only m_graphTagMap is spent.
    if (&tagMap != &m_graphTagMap)
        m_graphTagMap = tagMap;
    m_configuredTagMap = m_graphTagMap;
}

bool DeviceSchedulerTag::mapResource()
{
    handleUnloadGraph();
    handleRemoveWorker();
    reclaimHeadcount();
    handleLoadGraph();
    handlePendingGraph();
    return true;
}

TagMap::iterator DeviceSchedulerTag::findHeadcount(const std::string& tag)
{
    auto headcount = m_graphTagMap.find(tag);
    if (headcount == m_graphTagMap.end())
        LOG_ERROR("Error: invalid graph tag '%s'", tag);
    return headcount;
}

void DeviceSchedulerTag::handleUnloadGraph()
{
    for (const auto& entry : m_pendingUnloads) {
        VexaGraph* graph = entry.first;
        const std::string tag = graph->getGraphTag();
        auto headcount = findHeadcount(tag);
        if (headcount == m_graphTagMap.end())
            continue;
        auto holders = m_graphWorkers.find(graph);
        if (holders == m_graphWorkers.end()) {
            // Held nowhere here (its workers were unplugged): no top-up may load it
            // once its unload is answered.
            auto named = m_tagGraphs.find(tag);
            if (named != m_tagGraphs.end() && named->second == graph)
                m_tagGraphs.erase(named);
            continue;
        }
        for (WorkThread* worker : holders->second) {
            LOG_PROC_TAG(m_debugOn, m_name.c_str(), "NEW UnloadGraphOperation(graph=%s graphTag=%s worker=%s)",
                         graph->getName(), tag, worker->getName());
            if (auto operation = UnloadGraphOperation::create(graph, worker, false))
                m_operations.push_back(operation);
            m_idleWorkers.insert(worker);
            worker->setGraphTag("");
            // Each worker freed by the unload returns one unit of headcount to the tag.
            ++headcount->second;
        }
        // Drops the tag's first-graph entry whichever graph it names, so top-ups of this tag stop
        // until another graph of the tag is loaded.
        m_tagGraphs.erase(tag);
        m_graphWorkers.erase(holders);
    }
}

void DeviceSchedulerTag::handleRemoveWorker()
{
    for (WorkThread* worker : m_removedWorkers) {
        if (auto operation = PlugoutWorkerOperation::create(worker))
            m_operations.push_back(operation);
        LOG_PROC_TAG(m_debugOn, m_name.c_str(), "NEW PlugoutWorkerOperation(worker=%s)", worker->getName());
        // Each graph on the unplugged worker gives one unit back to its tag; graphs of
        // unconfigured tags are skipped without a log line.
        for (VexaGraph* graph : worker->getLoadedGraphs()) {
            auto headcount = m_graphTagMap.find(graph->getGraphTag());
            if (headcount != m_graphTagMap.end())
                ++headcount->second;
        }
    }
}

void DeviceSchedulerTag::reclaimHeadcount()
{
    for (const auto& named : m_tagGraphs) {
        // Only graphs of this scheduler are followed: an announced one may be gone.
        if (m_workWaiting.count(named.second) == 0 || m_graphWorkers.count(named.second) != 0)
            continue;
        uint64_t held = 0;
        for (const auto& holders : m_graphWorkers) {
            if (holders.first->getGraphTag() == named.first)
                held += holders.second.size();
        }
        auto configured = m_configuredTagMap.find(named.first);
        auto headcount = m_graphTagMap.find(named.first);
        if (configured == m_configuredTagMap.end() || headcount == m_graphTagMap.end() ||
            configured->second <= held)
            continue;
        // Worked number: configured 4, two workers holding graphs of the tag, and a remaining
        // headcount of 0 give 2; a remaining headcount of 3 would be kept as it is.
        headcount->second = std::max(headcount->second, configured->second - held);
    }
}

void DeviceSchedulerTag::planLoad(VexaGraph* graph, const std::string& tag, WorkThread* worker)
{
    LOG_PROC_TAG(m_debugOn, m_name.c_str(), "NEW LoadGraphOperation(graph=%s graphTag=%s worker=%s)",
                 graph->getName(), tag, worker->getName());
    if (auto operation = LoadGraphOperation::create(graph, worker, 0))
        m_operations.push_back(operation);
}

void DeviceSchedulerTag::handleLoadGraph()
{
    m_plannedWorkers.clear();
    for (const auto& entry : m_pendingLoads) {
        if (m_idleWorkers.empty())
            break;
        VexaGraph* graph = entry.first;
        const std::string tag = graph->getGraphTag();
        auto headcount = findHeadcount(tag);
        if (headcount == m_graphTagMap.end())
            continue;
        if (headcount->second == 0) {
            LOG_ERROR("Error: no headcount for graph tag '%s'", tag);
            continue;
        }
        // Worked number: 5 idle workers and a headcount of 3 load the graph on 3 workers, leaving
        // a headcount of 0 and 2 idle workers for the next pending load.
        const uint64_t n = std::min<uint64_t>(m_idleWorkers.size(), headcount->second);
        uint64_t taken = 0;
        for (; taken < n; ++taken) {
            WorkThread* worker = takeIdleWorker(graph);
            if (worker == nullptr)
                break;
            planLoad(graph, tag, worker);
            m_plannedWorkers[graph].push_back(worker);
            worker->setGraphTag(tag);
        }
        headcount->second -= taken;
        // emplace keeps an existing entry, so the first graph placed for a tag stays the one
        // top-ups load; the entry is made even when no worker was taken.
        m_tagGraphs.emplace(tag, graph);
    }
}

void DeviceSchedulerTag::handlePendingGraph()
{
    // Tags are visited in map order, so an earlier tag may take every idle worker; top-ups are not
    // recorded in m_plannedWorkers and do not set the worker's tag.
    for (auto& headcount : m_graphTagMap) {
        if (m_idleWorkers.empty())
            break;
        auto named = m_tagGraphs.find(headcount.first);
        if (headcount.second == 0 || named == m_tagGraphs.end())
            continue;
        const uint64_t n = std::min<uint64_t>(m_idleWorkers.size(), headcount.second);
        uint64_t taken = 0;
        for (; taken < n; ++taken) {
            WorkThread* worker = takeIdleWorker(named->second);
            if (worker == nullptr)
                break;
            planLoad(named->second, headcount.first, worker);
        }
        headcount.second -= taken;
    }
}

bool DeviceSchedulerTag::releaseGraphMapping(VexaGraph* graph)
{
    const std::string tag = graph->getGraphTag();
    // Planned workers return to idle, and each returns one unit of headcount to the graph's tag.
    auto planned = m_plannedWorkers.find(graph);
    if (planned != m_plannedWorkers.end()) {
        for (WorkThread* worker : planned->second)
            m_idleWorkers.insert(worker);
        auto headcount = m_graphTagMap.find(tag);
        if (headcount != m_graphTagMap.end())
            headcount->second += planned->second.size();
        m_plannedWorkers.erase(planned);
    }
    // Only this graph's own entry: another graph of the tag may still be placed.
    auto named = m_tagGraphs.find(tag);
    if (named != m_tagGraphs.end() && named->second == graph)
        m_tagGraphs.erase(named);
    return true;
}

} // namespace vexa
