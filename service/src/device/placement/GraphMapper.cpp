/*
 * Decides which graphs each worker device should hold, from each graph's device requirement and
 * memory. Callers register devices and graphs, feed measurements through updateGraph, and call
 * mapGraph, which either keeps the last result or recomputes it. doMapGraph checks capacity;
 * mapGraphCore then fills a work copy of every device in phases: whole devices, fractions paired
 * two to a device, forced sharing, and spreading onto idle devices. mapGraphPost moves the copies
 * onto the real devices so that each keeps as much as possible of what it held. When graphs do not
 * fit, filterGraphs switches some out and mapping repeats; most entry points lock m_mutex, while
 * the helpers they call take no lock of their own.
 */
#include "service/src/device/placement/GraphMapper.h"

#include "utils/Log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <unistd.h>
#include <vector>

namespace vexa {

namespace {

// Process-wide, shared by every mapper; a device item and its work copy take two
// consecutive values.
std::atomic<uint32_t> g_deviceItemSeq{0};
// Graph item ids, one per addGraph; removeDevice and removeGraph reset the matching counter to 0
// once this mapper's set is empty.
std::atomic<uint32_t> g_graphItemSeq{0};

// The memory limit when no device is registered; addGraph and updateGraph compare against it.
constexpr uint32_t kDefaultDeviceMemoryMb = 512;

bool isRun(const GraphItem& item) { return item.status == GRAPH_ITEM_RUN; }

bool holdsRunGraph(const DeviceItem& device)
{
    for (const auto& slot : device.graphIDs) {
        if (isRun(*slot.second))
            return true;
    }
    return false;
}

// Turns any pointer into the const void* that %p in the log lines expects.
const void* ptr(const void* p) { return p; }

} // namespace

GraphMapper::GraphMapper(const ServiceConfigParser& config)
    : m_debugOn(config.getDebugProcessGraphMapper())
{
}

GraphMapper::~GraphMapper() = default;

void GraphMapper::setMaxGraphPerDevice(int value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Zero and negative values are ignored, so this setter never sets the divisor used in
    // addGraph, updateGraph and reservedCopyCount to zero.
    if (value > 0)
        m_maxGraphPerDevice = value;
}

void GraphMapper::setMaxTaskNumberSwitchOut(int value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (value > 0)
        m_maxTaskNumberSwitchOut = value;
}

void GraphMapper::setMaxCycleSwitchOut(int value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Zero is accepted: checkPendingGraphCycle then forces a new mapping at every pass while any
    // graph is pending.
    if (value >= 0)
        m_maxCycleSwitchOut = value;
}

int GraphMapper::getMaxGraphPerDevice() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_maxGraphPerDevice;
}

uint32_t GraphMapper::deviceMemory() const
{
    // Only the first device's memory is read; 512 MB when there is no device.
    return m_deviceSet.empty() ? kDefaultDeviceMemoryMb : m_deviceSet.begin()->second->devMem;
}

size_t GraphMapper::runGraphCount() const
{
    size_t n = 0;
    for (const auto& entry : m_graphSet) {
        if (isRun(*entry.second))
            ++n;
    }
    return n;
}

bool GraphMapper::roomForAll() const
{
    // Worked number: 3 devices with at most 2 graphs each leave room for 6 graphs, busy or idle.
    return m_graphSet.size() <= m_deviceSet.size() * static_cast<size_t>(m_maxGraphPerDevice);
}

bool GraphMapper::isHeld(const GraphItem* item) const
{
    for (const auto& entry : m_deviceSet) {
        const DeviceItem& device = *entry.second;
        if (device.devStatus == DEVICE_ITEM_FREE)
            continue;
        for (const auto& slot : device.graphIDs) {
            if (slot.second == item)
                return true;
        }
    }
    return false;
}

// A device counts as idle when none of its graphs has work, and a FREE device always does. The
// result is true when some graph is on no device and either every graph fits or that graph has
// work while an idle device exists. hasWork decides what counts as work.
template <typename HasWork>
bool GraphMapper::waitIsServable(HasWork hasWork) const
{
    if (m_deviceSet.empty())
        return false;
    const bool all = roomForAll();
    bool idleDevice = false;
    for (const auto& entry : m_deviceSet) {
        const DeviceItem& device = *entry.second;
        bool busy = false;
        if (device.devStatus != DEVICE_ITEM_FREE) {
            for (const auto& slot : device.graphIDs)
                busy = busy || hasWork(*slot.second);
        }
        idleDevice = idleDevice || !busy;
    }
    for (const auto& entry : m_graphSet) {
        const GraphItem& item = *entry.second;
        if (!isHeld(&item) && (all || (idleDevice && hasWork(item))))
            return true;
    }
    return false;
}

bool GraphMapper::servesWaitingWork(const std::set<VexaGraph*>& withWork) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Work is taken from the caller's set, not from the items' hasWork flags.
    return waitIsServable([&](const GraphItem& item) { return withWork.count(item.graph) != 0; });
}

bool GraphMapper::setGraphWork(VexaGraph* graph, bool hasWork)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_graphSet.find(graph);
    if (found == m_graphSet.end())
        return false;
    found->second->hasWork = hasWork;
    return true;
}

uint32_t GraphMapper::freeCopyCount() const
{
    uint32_t n = 0;
    for (const auto& entry : m_shadowDeviceSet) {
        if (entry.second->devStatus == DEVICE_ITEM_FREE)
            ++n;
    }
    return n;
}

// Devices to keep for run graphs other than except that have no device yet, at the per-device
// limit each. Worked number: 3 such graphs with a limit of 2 reserve (3 + 1) / 2 = 2 devices.
uint32_t GraphMapper::reservedCopyCount(const std::vector<GraphItem*>& run, const GraphItem* except) const
{
    uint32_t unplaced = 0;
    for (const GraphItem* g : run) {
        if (g != except && g->dedicatedDevNum == 0 && g->sharedDevNum == 0)
            ++unplaced;
    }
    const uint32_t perDevice = static_cast<uint32_t>(m_maxGraphPerDevice);
    return (unplaced + perDevice - 1) / perDevice;
}

bool GraphMapper::addDevice(WorkThread* worker, int memoryMb, const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (worker == nullptr) {
        LOG_ERROR("Error in addDevice(%s): worker = nullptr", name);
        return false;
    }
    auto found = m_deviceSet.find(worker);
    if (found != m_deviceSet.end()) {
        LOG_ERROR("Error in addDevice(%s): found item(%s) with same devicePtr(%p)", name,
                  found->second->workerName, ptr(worker));
        // A duplicate is logged but reported as success, and the existing items stay.
        return true;
    }
    // The device takes id and its work copy id + 1, so the shared counter advances by 2.
    const uint32_t id = g_deviceItemSeq.fetch_add(2);
    const uint32_t memory = static_cast<uint32_t>(memoryMb);
    auto item = std::make_unique<DeviceItem>(id, name, worker, memory);
    auto copy = std::make_unique<DeviceItem>(id + 1, name, worker, memory);
    // mapRunGraphBalance resets the work copy through shadow before mapGraphCore fills it.
    item->shadow = copy.get();
    m_deviceSet.emplace(worker, std::move(item));
    m_shadowDeviceSet.emplace(worker, std::move(copy));
    // Makes the next mapGraph recompute instead of keeping the last result.
    m_deviceChanged = true;
    LOG_PROC(m_debugOn, "[GraphMapper] addDevice() success: worker=%p name=%s", ptr(worker), name);
    return true;
}

bool GraphMapper::removeDevice(WorkThread* worker)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (worker == nullptr) {
        LOG_ERROR("Error in removeDevice(): worker = nullptr");
        return false;
    }
    auto found = m_deviceSet.find(worker);
    if (found == m_deviceSet.end()) {
        LOG_ERROR("Error in removeDevice(): cannot find item with devicePtr(%p)", ptr(worker));
        return false;
    }
    // Both the device and its work copy go; m_mapResult keeps naming the worker until the next
    // recompute.
    m_shadowDeviceSet.erase(worker);
    m_deviceSet.erase(found);
    m_deviceChanged = true;
    if (m_deviceSet.empty())
        g_deviceItemSeq = 0;
    LOG_PROC(m_debugOn, "[GraphMapper] removeDevice() success: worker=%p", ptr(worker));
    return true;
}

bool GraphMapper::addGraph(VexaGraph* graph, uint32_t memoryMb, int taskNum, const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (graph == nullptr) {
        LOG_ERROR("Error in addGraph(%s): graph = nullptr", name);
        return false;
    }
    auto found = m_graphSet.find(graph);
    if (found != m_graphSet.end()) {
        LOG_ERROR("Error in addGraph(%s): found item(%s) with same graphPtr(%p)", name,
                  found->second->graphName, ptr(graph));
        return true;
    }
    auto item = std::make_unique<GraphItem>(g_graphItemSeq.fetch_add(1), name, graph);
    item->status = GRAPH_ITEM_CREATED;
    item->slaveGroup = true;
    // Room for what the device allocates beyond the graph file itself.
    item->memReq = static_cast<uint32_t>(static_cast<double>(memoryMb) * 1.25);
    // Worked number: 400 MB is booked as 500 MB and fits the 512 MB default; 420 MB is booked as
    // 525 MB and is refused.
    const uint32_t deviceMem = deviceMemory();
    if (item->memReq > deviceMem) {
        LOG_ERROR("Error in addGraph(%s): graph memory require(%d MB) is larger than device memory(%d MB)",
                  name, item->memReq, deviceMem);
        return false;
    }
    // Before any measurement, a graph claims one slot's share of a device: 0.5 with two graphs per
    // device.
    item->devReq = 1.0f / static_cast<float>(m_maxGraphPerDevice);
    item->status = GRAPH_ITEM_RUN;
    item->taskNum = taskNum;
    // Its load is asked for.
    item->hasWork = true;
    // A new graph falls in the last group filterGraphs switches out; updateGraph clears the mark.
    item->isNewGraph = true;
    m_graphSet.emplace(graph, std::move(item));
    m_graphChanged = true;
    LOG_PROC(m_debugOn, "[GraphMapper] AddGraph() success: graph=%p name=%s", ptr(graph), name);
    return true;
}

bool GraphMapper::removeGraph(VexaGraph* graph)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (graph == nullptr) {
        LOG_ERROR("Error in removeGraph(): graph = nullptr");
        return false;
    }
    auto found = m_graphSet.find(graph);
    if (found == m_graphSet.end()) {
        LOG_ERROR("Error in removeGraph(): cannot find item with graphPtr(%p)", ptr(graph));
        return false;
    }
    GraphItem* item = found->second.get();
    for (auto& entry : m_deviceSet) {
        DeviceItem& device = *entry.second;
        if (device.devStatus == DEVICE_ITEM_FREE || device.graphIDs.empty())
            continue;
        for (auto slot = device.graphIDs.begin(); slot != device.graphIDs.end(); ++slot) {
            if (slot->second != item)
                continue;
            // The graph was alone, so the device becomes FREE and empty.
            if (device.graphIDs.size() == 1) {
                device.graphIDs.clear();
                device.util = 0.0f;
                device.mem = 0;
                device.devStatus = DEVICE_ITEM_FREE;
                device.isFull = false;
                device.isMatched = false;
            } else {
                // Slots are 0 and 1; removing slot 0 moves the partner down, so slot 0 stays
                // filled.
                if (slot->first == 0)
                    device.graphIDs[0] = device.graphIDs[1];
                device.graphIDs.erase(1);
            }
            break;
        }
    }
    // The work copies are rebuilt before every read; only keep them free of the
    // pointer that is about to dangle.
    for (auto& entry : m_shadowDeviceSet) {
        DeviceItem& copy = *entry.second;
        for (auto slot = copy.graphIDs.begin(); slot != copy.graphIDs.end();) {
            if (slot->second == item)
                slot = copy.graphIDs.erase(slot);
            else
                ++slot;
        }
    }
    // Recomputes util and memory of the changed devices with the scaled requirements left by the
    // last pass.
    updateDeviceUsage(m_deviceSet);

    m_pendingGraphSet.erase(graph);
    m_heldAtStart.erase(item);
    m_graphSet.erase(found);
    m_graphChanged = true;
    if (m_graphSet.empty())
        g_graphItemSeq = 0;
    LOG_PROC(m_debugOn, "[GraphMapper] removeGraph() success: graph=%p", ptr(graph));
    return true;
}

bool GraphMapper::updateGraph(VexaGraph* graph, float devReqIn, uint32_t memoryMb, int taskNum, bool busy)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (graph == nullptr) {
        LOG_ERROR("Error in updateGraph(): graph = nullptr");
        return false;
    }
    auto found = m_graphSet.find(graph);
    if (found == m_graphSet.end()) {
        LOG_ERROR("Error in updateGraph(): cannot find item with graphPtr(%p)", ptr(graph));
        return false;
    }
    GraphItem& item = *found->second;
    const uint32_t deviceMem = deviceMemory();
    if (memoryMb > deviceMem) {
        LOG_ERROR("Error in updateGraph(): graph memory require(%d MB) is larger than device memory(%d MB)",
                  memoryMb, deviceMem);
        return false;
    }
    // An infinite measurement would poison the compress ratio of every graph.
    if (!std::isfinite(devReqIn) || devReqIn < 0.0f) {
        LOG_ERROR("Error in updateGraph: devReq = %f", devReqIn);
        devReqIn = 0.0f;
    }

    const float old = item.devReq;
    // A fresh measurement weighs more while tasks wait.
    const float smoothed = taskNum == 0 ? devReqIn * 9.0f / 10.0f + old / 10.0f
                                        : (devReqIn + devReqIn) / 3.0f + old / 3.0f;
    // Worked number: old 0.3 and a measurement of 0.6 give 0.57 with no tasks, and 0.5 with tasks
    // waiting.
    item.devReq = smoothed;
    LOG_PROC(m_debugOn, "[%s]", item.dump());

    // diff is how far the smoothed value lags the measurement. It counts only when it reaches half
    // a slot's share (0.25 with two graphs per device) and 10% of the smoothed value. Failing
    // that, a task count change of more than 5 counts. Worked number: old 0.1 and a measurement of
    // 0.9 with tasks give 0.633, a diff of 0.267 and 42%, so a new mapping follows.
    const float diff = std::fabs(smoothed - devReqIn);
    const float rel = diff / smoothed;
    bool significant = smoothed < 0.0f || std::isnan(smoothed) ||
                       (static_cast<double>(diff) >= 0.5 / m_maxGraphPerDevice &&
                        static_cast<double>(rel) >= 0.1);
    if (!significant)
        significant = std::abs(taskNum - item.taskNum) > 5;
    if (significant) {
        LOG_PROC(m_debugOn, "m_graphChanged=true m_devReq=%f devReq=%f taskNum=%lu relativeChangePercent=%f",
                 smoothed, devReqIn, taskNum, rel);
        m_graphChanged = true;
    }

    item.memReq = memoryMb;
    item.taskNum = taskNum;
    // Tasks alone set hasWork here, replacing whatever setGraphWork stored.
    item.hasWork = taskNum > 0;
    item.isNewGraph = false;
    // A graph with almost no requirement, no tasks and not busy is switched out; any other becomes
    // RUN, even one filterGraphs had switched out.
    item.status = static_cast<double>(smoothed) < 0.001 && taskNum == 0 && !busy ? GRAPH_ITEM_SWITCHED_OUT
                                                                                  : GRAPH_ITEM_RUN;
    return true;
}

// Sets mem and util of each device from its one or two graphs. r is devReq over devReqScaled,
// which mapGraphCore leaves at devReq / ratio, so r is the compress ratio: a whole device is worth
// r of unscaled requirement. Worked number: with ratio 1, a graph needing 2.3 on 2 dedicated
// devices paired with one needing 0.4 gives util 2.3 - 2 + 0.4 = 0.7.
void GraphMapper::updateDeviceUsage(DeviceSet& devices)
{
    for (auto& entry : devices) {
        DeviceItem& device = *entry.second;
        if (device.devStatus == DEVICE_ITEM_FREE) {
            // FREE devices lose their slots here; mapGraphPost relies on this for devices it
            // leaves unmatched.
            device.graphIDs.clear();
            continue;
        }
        const GraphItem* g0 = device.slot(0);
        if (g0 == nullptr)
            continue;
        // The compress ratio of the pass that scaled the graph.
        const float r = g0->devReq / g0->devReqScaled;
        device.mem = g0->memReq;
        if (device.graphCount() == 1) {
            const uint32_t d = g0->dedicatedDevNum;
            if (d == 1)
                device.util = g0->sharedDevNum == 0 ? g0->devReq : r;
            else if (d == 0)
                device.util = r;
            else
                device.util = g0->sharedDevNum == 0 ? g0->devReq / static_cast<float>(d) : r;
        } else if (device.graphCount() == 2) {
            const GraphItem* g1 = device.slot(1);
            device.mem += g1->memReq;
            const float d0 = static_cast<float>(g0->dedicatedDevNum);
            const float d1 = static_cast<float>(g1->dedicatedDevNum);
            if (g0->dedicatedDevNum == 0 && g1->dedicatedDevNum == 0) {
                device.util = g0->devReq + g1->devReq;
            } else if (g0->dedicatedDevNum != 0 && g1->dedicatedDevNum != 0) {
                device.util = g0->devReq - d0 * r + g1->devReq - d1 * r;
            } else {
                const float n = g0->devReq >= 1.0f ? d0 : d1;
                device.util = g0->devReq + g1->devReq - n * r;
            }
        }
    }
}

void GraphMapper::checkPendingGraphCycle(bool& forced)
{
    // Each call ages every pending graph by one pass, and a graph reaching m_maxCycleSwitchOut
    // forces a new mapping even if nothing changed.
    for (auto& entry : m_pendingGraphSet) {
        GraphItem& item = *entry.second;
        ++item.outCycleNum;
        if (item.outCycleNum >= m_maxCycleSwitchOut) {
            LOG_PROC(m_debugOn, "Graph reaches max pending cycle number: %s", item.dump());
            forced = true;
        }
    }
}

bool GraphMapper::mapGraph()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    bool forced = false;
    checkPendingGraphCycle(forced);
    // Work waits on no device while a device is there for it.
    if (!forced && !m_graphChanged && !m_deviceChanged &&
        waitIsServable([](const GraphItem& item) { return item.hasWork; })) {
        LOG_PROC(m_debugOn, "Work waits for a device: a new mapping is forced");
        forced = true;
    }
    // Nothing changed, so the last result stands and m_mapResult is untouched.
    if (!forced && !m_graphChanged && !m_deviceChanged) {
        LOG_PROC(m_debugOn, "Not need map graph due to no changed");
        return true;
    }
    LOG_PROC(m_debugOn, "Graph mapping - Device Number: %lu, Graph Number: %lu", m_deviceSet.size(),
             m_graphSet.size());
    if (m_deviceSet.empty()) {
        LOG_PROC(m_debugOn, "Not need map graph due to no device!");
        m_mapResult.clear();
        return true;
    }
    // Every device gets an empty set, so callers see that each device should hold nothing.
    if (m_graphSet.empty()) {
        m_mapResult.clear();
        for (const auto& entry : m_deviceSet)
            m_mapResult[entry.first];
        return true;
    }

    const auto start = std::chrono::steady_clock::now();
    // With room for every graph none is left out, busy or not.
    const bool all = roomForAll();
    // Graphs held before this pass are recorded for filterGraphs, which switches out idle graphs
    // on no device before idle graphs that are held.
    m_heldAtStart.clear();
    for (auto& entry : m_graphSet) {
        GraphItem& item = *entry.second;
        if (isHeld(&item))
            m_heldAtStart.insert(&item);
        // A switched-out graph comes back to be placed if it has tasks or work, or if every graph
        // fits.
        if (item.status == GRAPH_ITEM_SWITCHED_OUT && (item.taskNum != 0 || item.hasWork || all))
            item.status = GRAPH_ITEM_RUN;
    }

    // A positive result is the number of graphs too many. filterGraphs gets the running total
    // because it clears every switch-out and picks afresh. Worked number: 2 too many, then 1 left
    // over by forced sharing, switches out 3 in the second round.
    int r = doMapGraph();
    int total = r;
    bool ok = true;
    while (r > 0) {
        if (!filterGraphs(total)) {
            ok = false;
            break;
        }
        r = doMapGraph();
        total += r;
    }
    // On failure the previous result stands and the change flags stay set, so the next call
    // retries; graphs that had been pending are marked switched out again.
    if (!ok || r < 0) {
        LOG_ERROR("Failed to map graph!!!");
        for (auto& entry : m_graphSet) {
            if (entry.second->outCycleNum > 0)
                entry.second->status = GRAPH_ITEM_SWITCHED_OUT;
        }
        return false;
    }

    // Graphs left switched out become pending and keep aging, while placed ones restart their
    // count.
    m_pendingGraphSet.clear();
    for (auto& entry : m_graphSet) {
        GraphItem& item = *entry.second;
        if (item.status == GRAPH_ITEM_SWITCHED_OUT)
            m_pendingGraphSet.emplace(entry.first, &item);
        else
            item.outCycleNum = 0;
    }
    m_mapResult.clear();
    // Every device appears in the result, a FREE one with an empty set.
    for (const auto& entry : m_deviceSet) {
        std::set<VexaGraph*>& graphs = m_mapResult[entry.first];
        for (const auto& slot : entry.second->graphIDs)
            graphs.insert(slot.second->graph);
    }
    m_graphChanged = false;
    m_deviceChanged = false;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    LOG_PROC(m_debugOn, "Graph mapping is done, cost %.2f ms", static_cast<double>(ns) / 1e6);
    return true;
}

int GraphMapper::doMapGraph()
{
    const uint32_t devNum = static_cast<uint32_t>(m_deviceSet.size());
    const uint32_t capacity = devNum * static_cast<uint32_t>(m_maxGraphPerDevice);
    const uint32_t runNum = static_cast<uint32_t>(runGraphCount());
    // Returns how many run graphs exceed capacity, for filterGraphs to switch out.
    if (runNum > capacity) {
        LOG_PROC(m_debugOn, "doMapGraph - too much graphs, graphNum=(%u, max=%u)", runNum, capacity);
        return static_cast<int>(runNum - capacity);
    }
    // A device keeps its previous graphs only while one of them still runs.
    for (auto& entry : m_deviceSet) {
        DeviceItem& device = *entry.second;
        if (holdsRunGraph(device)) {
            device.devStatus = DEVICE_ITEM_RUN;
        } else {
            device.devStatus = DEVICE_ITEM_FREE;
            device.graphIDs.clear();
        }
    }
    LOG_PROC(m_debugOn, "mapRunGraphBalance: deviceNum = %u, runGraphNum = %d", devNum, runNum);
    return mapRunGraphBalance(devNum);
}

int GraphMapper::mapRunGraphBalance(uint32_t devNum)
{
    // Matching flags and every work copy are reset, so mapGraphCore starts from empty copies while
    // the real devices keep what they hold for mapGraphPost to match.
    for (auto& entry : m_deviceSet) {
        DeviceItem& device = *entry.second;
        device.isFull = false;
        device.isMatched = false;
        DeviceItem& copy = *device.shadow;
        copy.graphIDs.clear();
        copy.util = 0.0f;
        copy.mem = 0;
        copy.devStatus = DEVICE_ITEM_FREE;
        copy.isFull = false;
        copy.isMatched = false;
    }
    // A non-zero result skips mapGraphPost, so the real devices get no new slots in this round.
    const int r = mapGraphCore(devNum);
    if (r != 0) {
        LOG_PROC(m_debugOn, "mapRunGraphBalance - failed to mapGraphCore");
        return r;
    }
    mapGraphPost();
    m_graphChanged = false;
    return 0;
}

// The first FREE copy in set order; mapGraphCore marks copies RUN as it fills them, so nullptr
// means every copy is used.
DeviceItem* GraphMapper::firstFreeCopy()
{
    for (auto& entry : m_shadowDeviceSet) {
        if (entry.second->devStatus == DEVICE_ITEM_FREE)
            return entry.second.get();
    }
    return nullptr;
}

int GraphMapper::mapGraphCore(uint32_t devNum)
{
    const uint32_t maxPerDevice = static_cast<uint32_t>(m_maxGraphPerDevice);
    const uint32_t runNum = static_cast<uint32_t>(runGraphCount());
    if (runNum > devNum * maxPerDevice) {
        LOG_PROC(m_debugOn, "mapGraphCore - too much RUN graph, devNum = %u, graphNum = %u", devNum, runNum);
        return static_cast<int>(runNum - devNum * maxPerDevice);
    }
    // run holds the RUN graphs, and sum their total requirement in device units.
    std::vector<GraphItem*> run;
    float sum = 0.0f;
    for (auto& entry : m_graphSet) {
        if (isRun(*entry.second)) {
            run.push_back(entry.second.get());
            sum += entry.second->devReq;
        }
    }

    // Above 1 the requirements are compressed into the devices there are; between
    // 0.5 and 1 they are stretched over idle devices.
    float ratio = sum / static_cast<float>(devNum);
    // Worked number: 4 devices and a total of 6 give ratio 1.5, so 0.9 is scaled to 0.6. A total
    // of 1.2 gives 0.3 and stretches 0.6 to 2 devices, unless there are more run graphs than
    // devices; then ratio 1 keeps the requirements as measured.
    if (ratio < 0.5f && runNum > devNum)
        ratio = 1.0f;
    // Requirements that all decayed to nothing cannot be scaled by their sum.
    if (!(ratio > 0.0f) || !std::isfinite(ratio))
        ratio = 1.0f;
    LOG_PROC(m_debugOn, "mapGraphCore: compress ratio = %.2f", ratio);

    // devUsed counts the work copies filled in this pass and is checked against devNum in every
    // phase.
    uint32_t devUsed = 0;
    const bool all = roomForAll();

    // Integer part: whole devices.
    uint32_t phaseDevices = 0;
    uint32_t phaseGraphs = 0;
    for (GraphItem* g : run) {
        g->dedicatedDevNum = 0;
        g->sharedDevNum = 0;
    }
    // Worked number: scaled 2.15 takes 2 whole devices, and its remainder 0.15 (0.075 per device)
    // is below 0.1 and dropped; scaled 2.5 keeps 0.5 for the fraction part.
    for (GraphItem* g : run) {
        g->devReqScaled = g->devReq / ratio;
        if (g->devReqScaled < 1.0f)
            continue;
        uint32_t k = static_cast<uint32_t>(g->devReqScaled);
        g->devReqScaled -= static_cast<float>(k);
        const float share = g->devReqScaled / static_cast<float>(k);
        if (static_cast<double>(share) < 0.1)
            g->devReqScaled = 0.0f;
        // Without work a graph takes no further device that another graph would lose.
        if (!all && !g->hasWork && k > 1) {
            k = 1;
            g->devReqScaled = 0.0f;
        }
        for (uint32_t i = 0; i < k; ++i) {
            // The free copy is looked up before the devUsed check, so running out of copies ends
            // the whole mapping with -1 instead of ending this loop.
            DeviceItem* copy = firstFreeCopy();
            if (copy == nullptr) {
                LOG_PROC(m_debugOn,
                         "mapGraphCore - cannot get free device when map RUN device, devNum = %u, devUsed = %u",
                         devNum, devUsed);
                return -1;
            }
            if (devUsed >= devNum)
                break;
            // With room for every graph, a further device only while each graph still
            // without one keeps one.
            if (all && i > 0 && freeCopyCount() - 1 < reservedCopyCount(run, g))
                break;
            // Worked number for the check above: 4 free copies while 5 other graphs wait, at two
            // per device, reserve 3; 4 - 1 = 3 is not below 3, so this device is taken.
            ++devUsed;
            copy->graphIDs[0] = g;
            copy->devStatus = DEVICE_ITEM_RUN;
            copy->util = 1.0f;
            copy->isFull = true;
            ++g->dedicatedDevNum;
            ++phaseDevices;
        }
        ++phaseGraphs;
    }
    LOG_PROC(m_debugOn, "mapGraphCore: integer part - process deviceNum = %u, graphNum = %u, devUsed = %u",
             phaseDevices, phaseGraphs, devUsed);

    // Fraction part: the remainders, one or two to a device.
    const uint32_t deviceMem = deviceMemory();
    phaseDevices = 0;
    phaseGraphs = 0;
    while (true) {
        // Each round fills one free copy. g1 is the graph with no device and the smallest positive
        // fraction; failing that, it is the placed graph with the largest leftover per dedicated
        // device.
        DeviceItem* copy = firstFreeCopy();
        if (copy == nullptr)
            break;
        GraphItem* g1 = nullptr;
        for (GraphItem* g : run) {
            if (g->devReqScaled > 0.0f && g->dedicatedDevNum == 0 && g->devReqScaled < 1.0f &&
                (g1 == nullptr || g->devReqScaled < g1->devReqScaled))
                g1 = g;
        }
        if (g1 == nullptr) {
            float best = 0.0f;
            for (GraphItem* g : run) {
                if (g->devReqScaled > 0.0f && g->dedicatedDevNum > 0) {
                    const float perDevice = g->devReqScaled / static_cast<float>(g->dedicatedDevNum);
                    if (g1 == nullptr || perDevice > best) {
                        g1 = g;
                        best = perDevice;
                    }
                }
            }
        }
        if (g1 == nullptr)
            break;
        if (devUsed >= devNum)
            break;
        ++devUsed;

        // The partner that fills the device closest to whole; unplaced graphs first.
        const float limit = std::fabs(1.0f - g1->devReqScaled);
        GraphItem* g2 = nullptr;
        // The partner must fit in memory beside g1 and bring the device nearer to 1 than g1 alone;
        // the first pass looks only at graphs with no device yet. Worked number: g1 at 0.3 (limit
        // 0.7) with candidates 0.5 and 0.65 picks 0.65, at distance 0.05.
        for (int pass = 0; pass < 2 && g2 == nullptr; ++pass) {
            float bestDistance = 0.0f;
            for (GraphItem* g : run) {
                if (g == g1 || g->devReqScaled == 0.0f || g->memReq + g1->memReq > deviceMem)
                    continue;
                if (pass == 0 && g->dedicatedDevNum + g->sharedDevNum != 0)
                    continue;
                const float distance = std::fabs(g1->devReqScaled + g->devReqScaled - 1.0f);
                if (distance < limit && (g2 == nullptr || distance < bestDistance)) {
                    g2 = g;
                    bestDistance = distance;
                }
            }
        }

        copy->graphIDs[0] = g1;
        // A pair forms only with two graphs per device, and only while g2 has fewer dedicated
        // devices than its unscaled requirement; otherwise g1 sits alone, and the device counts as
        // dedicated to it.
        if (maxPerDevice == 2 && g2 != nullptr &&
            static_cast<double>(g2->dedicatedDevNum) < static_cast<double>(g2->devReq)) {
            copy->graphIDs[1] = g2;
            copy->util = g1->devReqScaled + g2->devReqScaled;
            copy->isFull = true;
            g1->sharedDevNum = 1;
            g2->sharedDevNum = 1;
            g1->devReqScaled = 0.0f;
            g2->devReqScaled = 0.0f;
            phaseGraphs += 2;
        } else {
            copy->util = g1->devReqScaled;
            copy->isFull = false;
            g1->devReqScaled = 0.0f;
            ++g1->dedicatedDevNum;
            phaseGraphs += 1;
        }
        copy->devStatus = DEVICE_ITEM_RUN;
        ++phaseDevices;
    }
    LOG_PROC(m_debugOn, "mapGraphCore: fraction part - process deviceNum = %u, graphNum = %u, devUsed = %u",
             phaseDevices, phaseGraphs, devUsed);

    // Forced sharing: fractions left without a device join a device placed alone.
    uint32_t forcedNum = 0;
    // Largest leftover fraction first. Its target is the least-used copy holding one unshared
    // graph that is not full and has memory to spare. With no target, or with one graph per
    // device, the number of graphs still without a device is returned for filterGraphs.
    while (true) {
        GraphItem* g = nullptr;
        for (GraphItem* candidate : run) {
            if (candidate->devReqScaled > 0.0f && candidate->dedicatedDevNum == 0 &&
                (g == nullptr || candidate->devReqScaled > g->devReqScaled))
                g = candidate;
        }
        if (g == nullptr)
            break;
        DeviceItem* target = nullptr;
        for (auto& entry : m_shadowDeviceSet) {
            DeviceItem& copy = *entry.second;
            if (copy.devStatus != DEVICE_ITEM_RUN || copy.graphCount() != 1 || copy.isFull)
                continue;
            if (copy.slot(0) == nullptr || copy.slot(0)->sharedDevNum == 1)
                continue;
            if (copy.mem + g->memReq >= copy.devMem || !(copy.util < 100.0f))
                continue;
            if (target == nullptr || copy.util < target->util)
                target = &copy;
        }
        if (target == nullptr || maxPerDevice == 1) {
            uint32_t left = 0;
            for (GraphItem* candidate : run) {
                if (candidate->devReqScaled > 0.0f && candidate->dedicatedDevNum == 0)
                    ++left;
            }
            LOG_PROC(m_debugOn,
                     "mapGraphCore - failed to force assign the left fraction-only graph to a proper device, numGraphLeft = %u",
                     left);
            return static_cast<int>(left);
        }
        target->graphIDs[1] = g;
        target->isFull = true;
        g->sharedDevNum = 1;
        g->devReqScaled = 0.0f;
        GraphItem* first = target->slot(0);
        // The device now counts as shared for its first graph, so it leaves that graph's dedicated
        // count.
        if (first->dedicatedDevNum > 0)
            --first->dedicatedDevNum;
        first->sharedDevNum = 1;
        ++forcedNum;
    }
    LOG_PROC(m_debugOn, "mapGraphCore: force assign - process deviceNum = %u, graphNum = %u, devUsed = %u",
             forcedNum, forcedNum, devUsed);

    // Spreading: idle devices take a graph of the busiest device.
    uint32_t filled = 0;
    // While a copy is FREE, the busiest copy holding a pair gives its second graph to it; with no
    // pair left, the busiest single graph is copied onto it as a further device. util is not
    // recomputed inside this loop.
    while (true) {
        DeviceItem* free = firstFreeCopy();
        if (free == nullptr)
            break;
        DeviceItem* source = nullptr;
        for (size_t count = 2; count >= 1 && source == nullptr; --count) {
            for (auto& entry : m_shadowDeviceSet) {
                DeviceItem& copy = *entry.second;
                if (copy.devStatus != DEVICE_ITEM_RUN || copy.graphCount() != count || !(copy.util > 0.0f))
                    continue;
                // A graph alone on its device spreads only with work, unless every
                // graph has its place.
                if (count == 1 && !all && !copy.slot(0)->hasWork)
                    continue;
                if (source == nullptr || copy.util > source->util)
                    source = &copy;
            }
        }
        if (source == nullptr)
            break;
        if (devUsed >= devNum)
            break;
        ++devUsed;
        // Both graphs of the pair end up alone on a device: each gains a dedicated device and
        // loses its shared mark.
        if (source->graphCount() == 2) {
            GraphItem* moved = source->slot(1);
            GraphItem* kept = source->slot(0);
            free->graphIDs[0] = moved;
            source->graphIDs.erase(1);
            free->devStatus = DEVICE_ITEM_RUN;
            ++kept->dedicatedDevNum;
            kept->sharedDevNum = 0;
            ++moved->dedicatedDevNum;
            moved->sharedDevNum = 0;
        } else {
            GraphItem* g = source->slot(0);
            free->graphIDs[0] = g;
            free->devStatus = DEVICE_ITEM_RUN;
            ++g->dedicatedDevNum;
        }
        ++filled;
    }
    LOG_PROC(m_debugOn, "mapGraphCore: device lowdown - process deviceNum = %u, graphNum = %u, devUsed = %u",
             filled, 0, devUsed);

    // devReqScaled goes back to devReq / ratio, which updateDeviceUsage divides into devReq to
    // recover the ratio.
    for (GraphItem* g : run)
        g->devReqScaled = g->devReq / ratio;
    updateDeviceUsage(m_shadowDeviceSet);
    return 0;
}

// Rates how well a copy keeps what a real device holds: 4 for the same graphs, 3 for the device's
// pair cut to its first graph, 2 for its single graph given a partner, 1 for the same first graph
// with another partner, and 0 when the first graph is not shared. A copy holding that graph in
// slot 1 has its slots swapped first, even when it is not chosen.
int GraphMapper::score(DeviceItem& device, DeviceItem& copy)
{
    if (device.devStatus == DEVICE_ITEM_FREE || copy.devStatus == DEVICE_ITEM_FREE)
        return 0;
    GraphItem* first = device.slot(0);
    if (first == nullptr)
        return 0;
    if (copy.slot(0) != first) {
        if (copy.slot(1) != first)
            return 0;
        copy.swapSlots();
    }
    if (device.graphCount() != copy.graphCount())
        return device.graphCount() == 2 ? 3 : 2;
    if (device.graphCount() == 1)
        return 4;
    return device.slot(1) == copy.slot(1) ? 4 : 1;
}

void GraphMapper::copyOnto(DeviceItem& device, DeviceItem& copy)
{
    // The device's first graph stays first.
    if (copy.graphCount() == 2 && copy.slot(1) == device.slot(0))
        copy.swapSlots();
    if (&device != &copy)
        device.graphIDs = copy.graphIDs;
    device.mem = copy.mem;
    device.util = copy.util;
    device.isMatched = true;
    copy.isMatched = true;
}

bool GraphMapper::mapGraphPost()
{
    uint32_t matched = 0;
    // First pass: each device that still holds graphs takes the best-scoring unmatched copy, and a
    // score of 4 counts as a stable device.
    for (auto& entry : m_deviceSet) {
        DeviceItem& device = *entry.second;
        if (device.graphCount() == 0)
            continue;
        int best = 0;
        DeviceItem* choice = nullptr;
        for (auto& copyEntry : m_shadowDeviceSet) {
            DeviceItem& copy = *copyEntry.second;
            if (copy.graphCount() == 0 || copy.isMatched)
                continue;
            const int s = score(device, copy);
            if (s > best) {
                best = s;
                choice = &copy;
            }
        }
        if (best > 0) {
            copyOnto(device, *choice);
            device.devStatus = DEVICE_ITEM_RUN;
            ++matched;
            LOG_PROC(m_debugOn, "mapGraphPost: matched device Score = %d", best);
            if (best == 4)
                ++m_stableDeviceCount;
        }
    }
    LOG_PROC(m_debugOn, "mapGraphPost: matched deviceNum = %u", matched);

    // The stable rate accumulates over every pass, since each pass adds all devices to the total.
    // Worked number: 3 of 4 devices kept in each of two passes give 6/8 = 0.75.
    m_totalDeviceCount += static_cast<uint32_t>(m_deviceSet.size());
    const double rate = m_totalDeviceCount == 0
                            ? 0.0
                            : static_cast<double>(m_stableDeviceCount) / static_cast<double>(m_totalDeviceCount);
    LOG_PROC(m_debugOn, "mapGraphPost: device stable rate - %d/%d=%f", m_stableDeviceCount, m_totalDeviceCount,
             rate);

    uint32_t left = 0;
    // Second pass: each unmatched device takes the first unmatched non-empty copy; devices left
    // without one stay FREE, and updateDeviceUsage clears their slots.
    for (auto& entry : m_deviceSet) {
        DeviceItem& device = *entry.second;
        if (device.isMatched)
            continue;
        device.devStatus = DEVICE_ITEM_FREE;
        DeviceItem* choice = nullptr;
        for (auto& copyEntry : m_shadowDeviceSet) {
            DeviceItem& copy = *copyEntry.second;
            if (copy.graphCount() > 0 && !copy.isMatched) {
                choice = &copy;
                break;
            }
        }
        if (choice == nullptr)
            continue;
        // The more demanding graph of a pair goes first.
        if (choice->graphCount() == 2 && choice->slot(1)->devReq > choice->slot(0)->devReq)
            choice->swapSlots();
        copyOnto(device, *choice);
        device.devStatus = DEVICE_ITEM_RUN;
        ++left;
    }
    LOG_PROC(m_debugOn, "mapGraphPost: left deviceNum = %u", left);
    updateDeviceUsage(m_deviceSet);
    return true;
}

// Marks exactly leftNum graphs switched out, clearing every earlier switch-out first. Candidates
// are the slaveGroup graphs, or all graphs when those are too few; the result is false when even
// all are too few or leftNum is below 1. Graphs without work go first, then ordinary ones by
// ascending devReq, then starving ones (fewest pending passes, then fewest tasks), then new ones
// by task count.
bool GraphMapper::filterGraphs(int leftNum)
{
    if (leftNum < 1) {
        LOG_PROC(m_debugOn, "filerGraphs: outGraphNum=%d, Not need do it!", leftNum);
        return false;
    }
    std::vector<GraphItem*> candidates;
    for (auto& entry : m_graphSet) {
        if (entry.second->slaveGroup)
            candidates.push_back(entry.second.get());
    }
    if (candidates.size() < static_cast<size_t>(leftNum)) {
        candidates.clear();
        for (auto& entry : m_graphSet)
            candidates.push_back(entry.second.get());
    }
    if (candidates.size() < static_cast<size_t>(leftNum)) {
        LOG_ERROR("Error in filerGraphs(): leftNum=%u slaveGraphNum=%lu, too much switch out graphs!!!", leftNum,
                  candidates.size());
        LOG_ERROR("%s", dumpSets(candidates));
        return false;
    }
    LOG_PROC(m_debugOn, "Need to filter out graphs number = %d", leftNum);

    std::vector<GraphItem*> idle;
    std::vector<GraphItem*> fresh;
    std::vector<GraphItem*> starving;
    std::vector<GraphItem*> ordinary;
    // Starving means pending up to the cycle limit with tasks, or pending with more tasks than
    // m_maxTaskNumberSwitchOut.
    for (GraphItem* g : candidates) {
        if (!g->hasWork)
            idle.push_back(g);
        else if (g->isNewGraph)
            fresh.push_back(g);
        else if ((g->outCycleNum >= m_maxCycleSwitchOut && g->taskNum > 0) ||
                 (g->outCycleNum > 0 && g->taskNum > m_maxTaskNumberSwitchOut))
            starving.push_back(g);
        else
            ordinary.push_back(g);
    }
    std::stable_sort(fresh.begin(), fresh.end(), [](const GraphItem* a, const GraphItem* b) {
        return static_cast<uint32_t>(a->taskNum) < static_cast<uint32_t>(b->taskNum);
    });
    std::stable_sort(starving.begin(), starving.end(), [](const GraphItem* a, const GraphItem* b) {
        if (a->outCycleNum != b->outCycleNum)
            return a->outCycleNum < b->outCycleNum;
        return a->taskNum < b->taskNum;
    });
    std::stable_sort(ordinary.begin(), ordinary.end(),
                     [](const GraphItem* a, const GraphItem* b) { return a->devReq < b->devReq; });
    // Graphs without work go first, those on no device before those that hold one,
    // so that none is unloaded for a graph that would not use the device.
    std::stable_sort(idle.begin(), idle.end(), [this](const GraphItem* a, const GraphItem* b) {
        const bool heldA = m_heldAtStart.count(a) != 0;
        const bool heldB = m_heldAtStart.count(b) != 0;
        if (heldA != heldB)
            return heldB;
        return a->devReq < b->devReq;
    });
    ordinary.insert(ordinary.begin(), idle.begin(), idle.end());

    // Starving and new graphs are appended only while the list is short of wanted, so they are the
    // last to go. Worked number: wanted 2 with idle A on no device, idle B held, and ordinary C
    // switches out A and B.
    const size_t wanted = static_cast<size_t>(leftNum);
    size_t nextStarving = 0;
    while (ordinary.size() < wanted && nextStarving < starving.size())
        ordinary.push_back(starving[nextStarving++]);
    size_t nextFresh = 0;
    while (ordinary.size() < wanted && nextFresh < fresh.size())
        ordinary.push_back(fresh[nextFresh++]);

    for (auto& entry : m_graphSet) {
        if (entry.second->status == GRAPH_ITEM_SWITCHED_OUT)
            entry.second->status = GRAPH_ITEM_RUN;
    }
    // candidates holds at least wanted graphs, and every group is appended until wanted is
    // reached, so ordinary has wanted entries here.
    for (size_t i = 0; i < wanted; ++i)
        ordinary[i]->status = GRAPH_ITEM_SWITCHED_OUT;
    return true;
}

// Text dump of the devices, the graphs and the given candidates for the error log.
std::string GraphMapper::dumpSets(const std::vector<GraphItem*>& candidates) const
{
    const std::string dashes = "** " + std::string(31, '-') + "\n";
    const std::string end = "** ------------ END ------------\n";
    std::string text = "\n** Dump deviceSet:\n" + dashes;
    for (const auto& entry : m_deviceSet)
        text += "** " + entry.second->dump() + "\n";
    text += end + "** Dump graphSet:\n" + dashes;
    for (const auto& entry : m_graphSet)
        text += "** " + entry.second->dump() + "\n";
    text += end + "** Dump slaveGraphSet:\n" + dashes;
    for (const GraphItem* g : candidates)
        text += "** " + g->dump() + "\n";
    text += end;
    return text;
}

// Every registered graph, with whether it is switched out now.
std::unordered_map<VexaGraph*, bool> GraphMapper::getSwitchedOutGraphs() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::unordered_map<VexaGraph*, bool> result;
    for (const auto& entry : m_graphSet)
        result[entry.first] = entry.second->status == GRAPH_ITEM_SWITCHED_OUT;
    return result;
}

// Writes the current devices and graphs to standard output ordered by id, and nothing when debug
// output is off.
void GraphMapper::printMapping() const
{
    if (!m_debugOn)
        return;
    std::vector<const DeviceItem*> devices;
    for (const auto& entry : m_deviceSet)
        devices.push_back(entry.second.get());
    std::sort(devices.begin(), devices.end(),
              [](const DeviceItem* a, const DeviceItem* b) { return a->id < b->id; });
    std::vector<const GraphItem*> graphs;
    for (const auto& entry : m_graphSet)
        graphs.push_back(entry.second.get());
    std::sort(graphs.begin(), graphs.end(), [](const GraphItem* a, const GraphItem* b) { return a->id < b->id; });

    const std::string dashes(42, '-');
    std::string text = dashes + "\nm_deviceSet:\n";
    for (const DeviceItem* d : devices)
        text += d->dump() + "\n";
    text += "\nm_graphSet:\n";
    for (const GraphItem* g : graphs)
        text += g->dump() + "\n";
    text += dashes + "\n";
    writeWhole(STDOUT_FILENO, text);
}

// The pointer refers to the item owned here and dangles once removeGraph erases it.
const GraphItem* GraphMapper::findGraphItem(VexaGraph* graph) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_graphSet.find(graph);
    return found != m_graphSet.end() ? found->second.get() : nullptr;
}

// The pointer refers to the item owned here and dangles once removeDevice erases it.
const DeviceItem* GraphMapper::findDeviceItem(WorkThread* worker) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_deviceSet.find(worker);
    return found != m_deviceSet.end() ? found->second.get() : nullptr;
}

bool GraphMapper::isGraphChanged() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_graphChanged;
}

bool GraphMapper::isDeviceChanged() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_deviceChanged;
}

size_t GraphMapper::getPendingGraphCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pendingGraphSet.size();
}

uint32_t GraphMapper::getStableDeviceCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stableDeviceCount;
}

uint32_t GraphMapper::getTotalDeviceCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_totalDeviceCount;
}

} // namespace vexa
