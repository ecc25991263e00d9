/*
 * Drives an accelerator through the dax library: it opens the device, keeps allocated graphs with
 * their input and output queues in a cache, and runs each inference as a queue write followed by a
 * result read. A master object owns the device handle and the cache; clones made by clone() share
 * the handle, forward allocation, deallocation and reset to the master, and look up graph objects
 * in the master's cache under its lock. loadTensorImpl writes one element tagged with the task id
 * and queues the inference; getResultImpl reads the next element back and checks that tag, so
 * results must be read in the order their inputs were loaded. Library failures go through
 * handleDaxError or handleQueueFailure, which may reset the hardware once and mark the device
 * broken. Thermal and inference-time figures are refreshed on the result path at configured
 * intervals.
 */
#include "service/src/device/worker/VexaZivizadODevice.h"

#include "protocol/vexa_message.pb.h"
#include "service/src/core/ServiceConfigParser.h"
#include "service/src/core/TaskBufferSet.h"
#include "service/src/core/VexaErrorCode.h"
#include "service/src/core/VexaGraph.h"
#include "service/src/core/VexaTask.h"
#include "service/src/device/worker/DeviceCallWatch.h"
#include "utils/Log.h"
#include "utils/ShareMemory.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace vexa {

namespace {

// Passed by address to daxGraphSetOption, so it must be an object with storage rather than a
// literal.
constexpr int kGraphPipelineDepth = 2;
// Turns the configured millisecond intervals into steady-clock nanoseconds, e.g. a 500 ms interval
// becomes 500,000,000 ns.
constexpr int64_t kNsPerMs = 1000000;

// Saturates instead of wrapping: a 5 GiB size becomes UINT32_MAX, not the 1 GiB a plain cast would
// leave.
uint32_t clampToU32(uint64_t value)
{
    return static_cast<uint32_t>(std::min<uint64_t>(value, UINT32_MAX));
}

} // namespace

// Both update timestamps start at construction, so the first thermal and time-taken refresh waits
// a full interval. The async DMA flag is kept as an int because its address and size go to
// daxDeviceSetOption.
VexaZivizadODevice::VexaZivizadODevice(const std::string& name, const ServiceConfigParser& config, const Clock& clock)
    : VexaDeviceBase(name, config, clock),
      m_isMaster(true),
      m_logTag("dev:" + name),
      m_watchName(DeviceCallWatch::internName(name)),
      m_logSwitch(config.getDebugProcessDevice()),
      m_systemTensor(config.getTensorContainer() == "system"),
      m_enableAsyncDma(config.getEnableAsyncDma() ? 1 : 0),
      m_lastThermalUpdate(clock.steadyNs()),
      m_thermalInterval(config.getUpdateThermalInterval()),
      m_lastTimeTakenUpdate(clock.steadyNs()),
      m_timeTakenInterval(config.getUpdateTimetakenInterval()),
      m_commonTimeout(config.getCommonTimeout()),
      m_allocGraphTimeout(config.getAllocGraphTimeout())
{
    if (m_systemTensor)
        LOG_INFO("[dev:%s] Use system tensor container", name);
}

// A clone copies the master's device handle but never owns it: the destructor and closeDeviceImpl
// return early for clones. Its timestamps start fresh from its own construction.
VexaZivizadODevice::VexaZivizadODevice(VexaZivizadODevice& master)
    : VexaDeviceBase(master),
      m_isMaster(false),
      m_fifoElementNum(master.m_fifoElementNum.load()),
      m_logTag(master.m_logTag),
      m_watchName(master.m_watchName),
      m_logSwitch(master.m_logSwitch),
      m_systemTensor(master.m_systemTensor),
      m_enableAsyncDma(master.m_enableAsyncDma),
      m_deviceHandle(master.m_deviceHandle),
      m_maxCachedGraphs(master.m_maxCachedGraphs.load()),
      m_lastThermalUpdate(m_clock.steadyNs()),
      m_thermalInterval(master.m_thermalInterval),
      m_lastTimeTakenUpdate(m_clock.steadyNs()),
      m_timeTakenInterval(master.m_timeTakenInterval),
      m_commonTimeout(master.m_commonTimeout),
      m_allocGraphTimeout(master.m_allocGraphTimeout)
{
}

VexaZivizadODevice::~VexaZivizadODevice()
{
    // A clone never touches the library's objects: they are its master's.
    if (!m_isMaster)
        return;
    // The cache is swapped out under the lock and destroyed after it is released.
    // destroyGraphObjects can reach resetHardware, which takes m_cacheMutex again.
    GraphCache cache;
    {
        std::lock_guard<std::mutex> lock(m_cacheMutex);
        cache.swap(m_graphCache);
    }
    for (auto& item : cache)
        destroyGraphObjects(item.second.objects);
    // Graph and queue objects are destroyed before the device is closed and destroyed.
    closeDeviceImpl();
}

// Never throws; large blocks come zeroed from the system without being touched.
VexaZivizadODevice::ZeroedBytes VexaZivizadODevice::allocZeroed(size_t size)
{
    // Asking for at least one byte means a null result can only be an allocation failure, never
    // the allowed null of calloc(0).
    return ZeroedBytes(static_cast<uint8_t*>(std::calloc(size > 0 ? size : 1, 1)));
}

VexaZivizadODevice& VexaZivizadODevice::master()
{
    // Clones are only made by clone(), so a clone's master is an accelerator too.
    return m_isMaster ? *this : *static_cast<VexaZivizadODevice*>(m_master);
}

// Every library call runs inside a DeviceCallWatch scope, even with logging off. The message is
// formatted only when the level would be printed. Per-inference calls log at FREQ, setup calls at
// PROC.
template <typename Call, typename... Args>
int VexaZivizadODevice::traceCall(bool perInference, Call call, const char* fmt, Args... values) const
{
    const int level = perInference ? FREQ : PROC;
    const char* levelName = perInference ? "FREQ" : "PROC";
    const DeviceCallWatch::Scope watched(m_watchName, fmt);
    if (!Log::getInstance().isPrinted(m_logSwitch, level))
        return call();
    const std::string what = formatMessage(fmt, values...);
    VEXA_LOG(m_logSwitch, level, levelName, m_logTag.c_str(), "to call %s", what);
    const int rc = call();
    VEXA_LOG(m_logSwitch, level, levelName, m_logTag.c_str(), "called %s, rc=%d", what, rc);
    return rc;
}

std::unique_ptr<VexaDeviceBase> VexaZivizadODevice::clone()
{
    return std::unique_ptr<VexaDeviceBase>(new VexaZivizadODevice(*this));
}

bool VexaZivizadODevice::needHardwareReset(int result) const
{
    // Out of device memory leaves the device sound. The client-buffer codes and the
    // invalid-graph code are the daemon's own (the library never returns them): one
    // client's bad buffer or graph must not stop a worker that serves everyone.
    if (result == VEXA_ERROR_OUT_OF_MEMORY)
        return false;
    // Relies on the daemon's codes from VEXA_ERROR_INVALID_GRAPH to
    // VEXA_ERROR_INVALID_INPUT_BUFFER forming one contiguous range. Any code inside that range
    // means no reset; any code outside it, except out of memory, means reset.
    return result < VEXA_ERROR_INVALID_GRAPH || result > VEXA_ERROR_INVALID_INPUT_BUFFER;
}

void VexaZivizadODevice::setFifoElementNum(int elements)
{
    // There is no range check. The value is read only when a queue is created, so it affects only
    // graphs allocated afterwards.
    m_fifoElementNum = elements;
}

void VexaZivizadODevice::setMaxCachedGraphNum(int graphs)
{
    // Zero or negative requests are ignored and the previous limit stays.
    if (graphs > 0)
        m_maxCachedGraphs = graphs;
}

int VexaZivizadODevice::getMemoryUsed()
{
    uint32_t bytes = 0;
    // Converts bytes to MiB, e.g. 3,221,225,472 bytes gives 3072. A failed read gives 0, and
    // readDeviceOption may already have reset the device.
    return getCurrentMemoryUsed(bytes) == VEXA_OK ? static_cast<int>(bytes >> 20) : 0;
}

std::vector<VexaGraph*> VexaZivizadODevice::getLoadedGraphs()
{
    // A snapshot taken under the cache lock. Inactive graphs that are still cached are listed too.
    std::lock_guard<std::mutex> lock(m_cacheMutex);
    std::vector<VexaGraph*> graphs;
    for (const auto& item : m_graphCache)
        graphs.push_back(item.first);
    return graphs;
}

std::vector<std::string> VexaZivizadODevice::getLoadedGraphNames()
{
    std::lock_guard<std::mutex> lock(m_cacheMutex);
    std::vector<std::string> names;
    for (const auto& item : m_graphCache)
        names.push_back(item.first->getName());
    return names;
}

int VexaZivizadODevice::getGraphInfo(const void* data, size_t dataSize, short type, size_t& size)
{
    // The table is indexed by type directly, so its rows follow the order of the INFO_* values.
    static const struct {
        int kind;
        const char* name;
    } kinds[] = {
        {DAX_NINTPUT_SIZE, "DAX_NINTPUT_SIZE"},     {DAX_NOUTPUT_SIZE, "DAX_NOUTPUT_SIZE"},
        {DAX_TIMETAKEN_SIZE, "DAX_TIMETAKEN_SIZE"}, {DAX_DEBUG_INFO_SIZE, "DAX_DEBUG_INFO_SIZE"},
        {DAX_THERMAL_SIZE, "DAX_THERMAL_SIZE"},
    };
    // An unknown type fails before the library is called, and the log shows an empty option name.
    if (type < INFO_INPUT_SIZE || type > INFO_THERMAL_SIZE) {
        LOG_ERROR("Error: daxGraphGetInfoSize(%s) failed, retCode=%d", "", VEXA_ERROR_NOT_AVAILABLE);
        return VEXA_ERROR_NOT_AVAILABLE;
    }
    const auto& kind = kinds[type];
    // The library takes a 32-bit size; a longer blob would be read short.
    int rc = dataSize > UINT32_MAX ? static_cast<int>(VEXA_ERROR_INVALID_GRAPH) : VEXA_OK;
    int value = 0;
    int count = 0;
    if (rc == VEXA_OK)
        rc = daxGraphGetInfoSize(data, static_cast<uint32_t>(dataSize), kind.kind, &value, &count);
    // A negative size from the library is treated as an invalid graph, so the size_t conversion
    // below cannot produce a huge value. This static method never resets a device.
    if (rc == VEXA_OK && value < 0)
        rc = VEXA_ERROR_INVALID_GRAPH;
    if (rc != VEXA_OK) {
        LOG_ERROR("Error: daxGraphGetInfoSize(%s) failed, retCode=%d", kind.name, rc);
        return rc;
    }
    size = static_cast<size_t>(value);
    return VEXA_OK;
}

int VexaZivizadODevice::openDevice(const char* name)
{
    // Open, id, memory size and async DMA are done in that order. A failure after the open leaves
    // the handle set, so the destructor's closeDeviceImpl still closes it.
    int rc = traceCall(
        false, [&] { return daxDeviceOpenBooted(&m_deviceHandle, name); }, "daxDeviceOpenBooted(%s)", name);
    if (rc != VEXA_OK) {
        LOG_ERROR("Error: daxDeviceOpenBooted() failed, device=%s rc=%d", name, rc);
        return rc;
    }
    // A copy of the handle, used only as a %p argument in the trace.
    void* handle = m_deviceHandle;

    uint32_t id = 0;
    rc = traceCall(
        false, [&] { return daxDeviceGetId(m_deviceHandle, &id); }, "daxDeviceGetId(%p)", handle);
    if (rc != VEXA_OK) {
        LOG_ERROR("Error: daxDeviceGetId(%p) failed, device=%s rc=%d", handle, name, rc);
        handleDaxError(rc, "daxDeviceGetId");
        return rc;
    }
    m_deviceId = id;

    uint32_t memoryBytes = 0;
    unsigned int length = sizeof(memoryBytes);
    // readDeviceOption already logs the failure and decides on a reset.
    rc = readDeviceOption(false, DAX_RO_DEVICE_MEMORY_SIZE, "DAX_RO_DEVICE_MEMORY_SIZE", &memoryBytes, length);
    if (rc != VEXA_OK)
        return rc;

    rc = traceCall(
        false,
        [&] {
            return daxDeviceSetOption(m_deviceHandle, DAX_RW_ENABLE_ASYNC_DMA, &m_enableAsyncDma,
                                      sizeof(m_enableAsyncDma));
        },
        "daxDeviceSetOption(%p, DAX_RW_ENABLE_ASYNC_DMA, %d)", handle, m_enableAsyncDma);
    if (rc != VEXA_OK) {
        LOG_ERROR("Error: daxDeviceSetOption(DAX_RW_ENABLE_ASYNC_DMA) failed, device=%s rc=%d", name, rc);
        handleDaxError(rc, "daxDeviceSetOption");
        return rc;
    }

    // The size is stored in MiB, and only once every step has succeeded; eviction compares against
    // it.
    m_memorySize = static_cast<int>(memoryBytes >> 20);
    m_opened = true;
    LOG_PROC_TAG(m_logSwitch, m_logTag.c_str(), "Zivizado device %s opened success", name);
    return VEXA_OK;
}

int VexaZivizadODevice::closeDeviceImpl()
{
    // The physical device is its master's to close.
    if (!m_isMaster || m_deviceHandle == nullptr) {
        m_opened = false;
        return VEXA_OK;
    }
    void* handle = m_deviceHandle;
    // The destroy step runs even if the close failed. Only the destroy's code is returned, so a
    // failed close is just logged.
    int rc = traceCall(
        false, [&] { return daxDeviceClose(m_deviceHandle); }, "daxDeviceClose(%p)", handle);
    if (rc != VEXA_OK)
        LOG_ERROR("Error: daxDeviceClose() failed, device=%s rc=%d", m_name, rc);
    rc = traceCall(
        false, [&] { return daxDeviceDestroy(&m_deviceHandle); }, "daxDeviceDestroy(%p)", handle);
    if (rc != VEXA_OK)
        LOG_ERROR("Error: daxDeviceDestroy() failed, device=%s rc=%d", m_name, rc);
    m_deviceHandle = nullptr;
    m_opened = false;
    return rc;
}

void VexaZivizadODevice::unplugDeviceImpl()
{
    if (m_deviceHandle == nullptr)
        return;
    void* handle = m_deviceHandle;
    // This only tells the library the device has gone; no flag here changes.
    traceCall(
        false, [&] { return daxDeviceUnplugged(m_deviceHandle); }, "daxDeviceUnplugged(%p)", handle);
}

void VexaZivizadODevice::handleDaxError(int result, const char* call)
{
    if (!needHardwareReset(result))
        return;
    // Walks up the chain of masters that are of this class. If any of them judges the code not
    // worth a reset, nothing is done; otherwise the topmost one resets.
    VexaZivizadODevice* top = this;
    while (top->m_master != nullptr) {
        auto* up = dynamic_cast<VexaZivizadODevice*>(top->m_master);
        if (up == nullptr)
            break;
        if (!up->needHardwareReset(result))
            return;
        top = up;
    }
    top->resetHardware(std::string(call) + " failed, rc=" + std::to_string(result));
}

int VexaZivizadODevice::handleQueueFailure(int result, const char* call)
{
    // Codes that call for a reset take the usual path and keep their own code.
    if (needHardwareReset(result)) {
        handleDaxError(result, call);
        return result;
    }
    // An element left in a queue would be taken for the next task's own, and each
    // task after it would get its predecessor's result: only a reset empties the
    // queues, even after a failure that leaves the device itself sound.
    resetHardware(std::string(call) + " failed, rc=" + std::to_string(result));
    // A code that would normally leave the device alone, such as out of memory, still resets here.
    // The caller then gets VEXA_ERROR_DEVICE_BROKEN instead of the library's code.
    return VEXA_ERROR_DEVICE_BROKEN;
}

int VexaZivizadODevice::hardwareResetDeviceCore()
{
    return resetHardware("a reset request");
}

int VexaZivizadODevice::resetHardware(const std::string& why)
{
    // A clone's plugged flag is always clear: the reset is its master's.
    if (!m_isMaster)
        return master().resetHardware(why);
    // One-shot: the first caller sets the flag and every later call returns OK. The flag is set
    // even when the device is not plugged, so no later call resets either.
    if (m_hardwareResetDone.exchange(true) || !m_plugged)
        return VEXA_OK;
    // Broken before the reset: the device may leave the bus during the call, and its
    // plug-out is then seen as that of a failed device.
    m_broken = true;
    void* handle = m_deviceHandle;
    const int rc = traceCall(
        false, [&] { return daxDeviceHWReset(m_deviceHandle); }, "daxDeviceHWReset(%p)", handle);
    // Both lines are logged whatever the reset call returned.
    LOG_INFO("hardware reset device(%s) finished, deviceId=%u rc=%d", m_name, getId(), rc);
    LOG_ERROR("Error: device(%s) is broken: reset after %s", m_name, why);
    // An allocation that finishes after this sees the broken flag under the same
    // mutex and drops its graph, so no graph is left counted on this device.
    std::lock_guard<std::mutex> lock(m_cacheMutex);
    // The device is removed from every cached graph's lists, but the entries stay in the cache.
    // The destructor still destroys their library objects.
    for (const auto& item : m_graphCache) {
        item.first->removeCachedDevice(m_name);
        item.first->removeActiveDevice(m_name);
    }
    return rc;
}

int VexaZivizadODevice::readDeviceOption(bool perInference, int option, const char* optionName, void* data,
                                         unsigned int& length)
{
    // length goes in as the buffer capacity and comes back as what the library wrote; the trace
    // shows the capacity.
    void* handle = m_deviceHandle;
    const int rc = traceCall(
        perInference, [&] { return daxDeviceGetOption(m_deviceHandle, option, data, &length); },
        "daxDeviceGetOption(%p, %s, %u)", handle, optionName, length);
    if (rc != VEXA_OK) {
        LOG_ERROR("Error: daxDeviceGetOption(%s) failed, device=%s rc=%d", optionName, m_name, rc);
        handleDaxError(rc, "daxDeviceGetOption");
    }
    return rc;
}

int VexaZivizadODevice::readGraphOption(bool perInference, daxGraphHandle_t graph, int option, const char* optionName,
                                        void* data, unsigned int& length)
{
    // The same contract as readDeviceOption, for a graph handle.
    const int rc = traceCall(
        perInference, [&] { return daxGraphGetOption(graph, option, data, &length); }, "daxGraphGetOption(%p, %s, %u)",
        static_cast<void*>(graph), optionName, length);
    if (rc != VEXA_OK) {
        LOG_ERROR("Error: daxGraphGetOption(%s) failed, device=%s rc=%d", optionName, m_name, rc);
        handleDaxError(rc, "daxGraphGetOption");
    }
    return rc;
}

int VexaZivizadODevice::getCurrentMemoryUsed(uint32_t& bytes)
{
    unsigned int length = sizeof(bytes);
    return readDeviceOption(false, DAX_RO_DEVICE_CURRENT_MEMORY_USED, "DAX_RO_DEVICE_CURRENT_MEMORY_USED", &bytes,
                            length);
}

int VexaZivizadODevice::allocateGraphImpl(VexaGraph* graph)
{
    // Clones keep no graphs of their own; all allocation happens on the master.
    if (!m_isMaster)
        return master().allocateGraphImpl(graph);
    // A reset device holds nothing usable, not even a cached graph.
    if (m_broken)
        return VEXA_ERROR_DEVICE_BROKEN;
    {
        // A cache hit only marks the graph active again and refreshes its last-used time, so it is
        // not evicted while in use.
        std::lock_guard<std::mutex> lock(m_cacheMutex);
        const auto it = m_graphCache.find(graph);
        if (it != m_graphCache.end()) {
            it->second.active = true;
            it->second.lastUsed = m_clock.steadyNs();
            graph->addActiveDevice(m_name);
            return VEXA_OK;
        }
    }

    const int requirementMb = graph->getMemoryRequirement();
    // Asks for 25% headroom over the last measured requirement, e.g. 80 MiB becomes 100. A graph
    // never measured asks for 0, so only a full memory or the graph-count limit can force an
    // eviction.
    deallocOldestInactiveGraphIfFull(requirementMb > 0 ? static_cast<unsigned>(requirementMb * 1.25) : 0u);

    GraphObjects objects;
    // Runs without the cache lock: library calls can be slow, and a failure may reset the device,
    // which takes that lock.
    const int rc = allocateGraph(graph, objects);
    if (rc != VEXA_OK)
        return rc;

    size_t cached = 0;
    {
        std::lock_guard<std::mutex> lock(m_cacheMutex);
        // The broken flag is read under the same mutex that resetHardware holds while clearing
        // graph lists.
        if (!m_broken) {
            graph->addCachedDevice(m_name);
            graph->addActiveDevice(m_name);
            m_graphCache[graph] = CacheEntry{objects, true, m_clock.steadyNs()};
            cached = m_graphCache.size();
        }
    }
    // After a successful insert the cache has at least one entry, so 0 here can only mean the
    // device was broken.
    if (cached == 0) {
        // The device was reset while the graph was being set up: it cannot be used.
        destroyGraphObjects(objects);
        return VEXA_ERROR_DEVICE_BROKEN;
    }
    LOG_PROC_TAG(m_logSwitch, m_logTag.c_str(), "allocate new graph(%s) done, numCachedGraphs=%lu", graph->getName(),
                 cached);
    return VEXA_OK;
}

void VexaZivizadODevice::deallocOldestInactiveGraphIfFull(unsigned requirementMb)
{
    uint32_t usedBytes = 0;
    if (getCurrentMemoryUsed(usedBytes) != VEXA_OK)
        return;

    GraphObjects victim;
    VexaGraph* victimGraph = nullptr;
    size_t cached = 0;
    {
        std::lock_guard<std::mutex> lock(m_cacheMutex);
        // Full when used memory plus the request reaches total memory, or when the graph count is
        // at its limit. For example, 430 MiB used plus 100 requested against 512 MiB is full.
        const bool full = (usedBytes >> 20) + requirementMb >= static_cast<unsigned>(m_memorySize.load()) ||
            m_graphCache.size() >= static_cast<size_t>(m_maxCachedGraphs.load());
        if (!full)
            return;
        auto oldest = m_graphCache.end();
        // At most one graph is evicted per call: the least recently used inactive one. If every
        // graph is active, nothing is freed.
        for (auto it = m_graphCache.begin(); it != m_graphCache.end(); ++it) {
            if (!it->second.active && (oldest == m_graphCache.end() || it->second.lastUsed < oldest->second.lastUsed))
                oldest = it;
        }
        if (oldest == m_graphCache.end())
            return;
        victimGraph = oldest->first;
        victim = eraseEntryLocked(oldest);
        cached = m_graphCache.size();
    }
    // Destroyed outside the lock for the same reason as in the destructor.
    destroyGraphObjects(victim);
    LOG_PROC_TAG(m_logSwitch, m_logTag.c_str(), "dealloc oldest cached graph(%s) done, numCachedGraphs=%lu",
                 victimGraph->getName(), cached);
}

int VexaZivizadODevice::readTensorDescriptors(daxGraphHandle_t graph, bool inputs, daxTensorDescriptor_t& first)
{
    const char* countName = inputs ? "DAX_RO_GRAPH_INPUT_COUNT" : "DAX_RO_GRAPH_OUTPUT_COUNT";
    const char* listName = inputs ? "DAX_RO_GRAPH_INPUT_TENSOR_DESCRIPTORS" : "DAX_RO_GRAPH_OUTPUT_TENSOR_DESCRIPTORS";
    const int countOption = inputs ? DAX_RO_GRAPH_INPUT_COUNT : DAX_RO_GRAPH_OUTPUT_COUNT;
    const int listOption = inputs ? DAX_RO_GRAPH_INPUT_TENSOR_DESCRIPTORS : DAX_RO_GRAPH_OUTPUT_TENSOR_DESCRIPTORS;

    int count = 0;
    unsigned int length = sizeof(count);
    int rc = traceCall(
        false, [&] { return daxGraphGetOption(graph, countOption, &count, &length); }, "daxGraphGetOption(%p, %s)",
        static_cast<void*>(graph), countName);
    // Exactly one tensor is required each way; only the first descriptor is read into first.
    if (rc != VEXA_OK || count != 1) {
        LOG_ERROR("Error: daxGraphGetOption(%s) failed, device=%s rc=%d %s=%d", countName, m_name, rc,
                  inputs ? "inputCount" : "outputCount", count);
        if (rc != VEXA_OK) {
            handleDaxError(rc, "daxGraphGetOption");
            return rc;
        }
        // An inference moves one element through one queue each way, while the sizes
        // a client is given cover every tensor: a graph with none, or several, would run
        // on part of its input. The client's fault, not the device's: no reset.
        return VEXA_ERROR_INVALID_GRAPH;
    }

    length = sizeof(first);
    return readGraphOption(false, graph, listOption, listName, &first, length);
}

int VexaZivizadODevice::allocateGraph(VexaGraph* graph, GraphObjects& objects)
{
    // Every failure undoes what exists, so nothing of a failed graph stays on the device.
    auto fail = [&](int rc) {
        destroyGraphObjects(objects);
        return rc;
    };
    // The text is a format that takes the device name and then the code.
    auto libraryFailure = [&](int rc, const char* call, const char* text) {
        LOG_ERROR(text, m_name, rc);
        handleDaxError(rc, call);
        return fail(rc);
    };

    // Checked before any library object exists, so there is nothing to undo.
    if (graph->getDataSize() > UINT32_MAX) {
        LOG_ERROR("Error: graph(%s) of %d bytes is too large, device=%s", graph->getName(), graph->getDataSize(),
                  m_name);
        return VEXA_ERROR_INVALID_GRAPH;
    }
    const uint32_t graphSize = static_cast<uint32_t>(graph->getDataSize());
    void* deviceHandle = m_deviceHandle;

    int rc = traceCall(
        false, [&] { return daxGraphCreate("firstGraph", &objects.graph); }, "daxGraphCreate(firstGraph)");
    if (rc != VEXA_OK)
        return libraryFailure(rc, "daxGraphCreate", "Error: daxGraphCreate() failed, device=%s rc=%d");

    rc = traceCall(
        false,
        [&] {
            return daxGraphSetOption(objects.graph, DAX_RW_GRAPH_PIPELINE_DEPTH, &kGraphPipelineDepth,
                                     sizeof(kGraphPipelineDepth));
        },
        "daxGraphSetOption(%p, %d, %d)", static_cast<void*>(objects.graph),
        static_cast<int>(DAX_RW_GRAPH_PIPELINE_DEPTH), kGraphPipelineDepth);
    if (rc != VEXA_OK)
        return libraryFailure(rc, "daxGraphSetOption", "Error: daxGraphSetOption() failed, device=%s rc=%d");

    // Memory is read before and after the allocation to measure what the graph takes.
    uint32_t usedBefore = 0;
    rc = getCurrentMemoryUsed(usedBefore);
    if (rc != VEXA_OK)
        return fail(rc);

    rc = traceCall(
        false, [&] { return daxGraphAllocate(m_deviceHandle, objects.graph, graph->getData(), graphSize); },
        "daxGraphAllocate(%p, %p, %u)", deviceHandle, static_cast<void*>(objects.graph), graphSize);
    if (rc != VEXA_OK) {
        LOG_ERROR("Error: daxGraphAllocate() failed, device=%s rc=%d", m_name, rc);
        // A timeout adds a warning with configuration hints before the usual reset decision.
        if (rc == DAX_TIMEOUT)
            logAllocTimeoutHint(graph);
        handleDaxError(rc, "daxGraphAllocate");
        return fail(rc);
    }

    uint32_t usedAfter = 0;
    rc = getCurrentMemoryUsed(usedAfter);
    if (rc != VEXA_OK)
        return fail(rc);
    // The requirement is updated only if usage grew, e.g. 200 MiB before and 296 after gives 96
    // MiB. Otherwise the old figure stays.
    if (usedAfter > usedBefore)
        graph->setMemoryRequirement(static_cast<int>((usedAfter - usedBefore) >> 20));

    daxTensorDescriptor_t input{};
    daxTensorDescriptor_t output{};
    rc = readTensorDescriptors(objects.graph, true, input);
    if (rc == VEXA_OK)
        rc = readTensorDescriptors(objects.graph, false, output);
    if (rc != VEXA_OK)
        return fail(rc);

    // The input queue is host write-only and the output queue host read-only.
    rc = createQueue(true, input, objects.input);
    if (rc == VEXA_OK)
        rc = createQueue(false, output, objects.output);
    if (rc != VEXA_OK)
        return fail(rc);

    // The element sizes are kept for the buffer-size checks and for draining unread results.
    objects.inputElementSize = input.totalSize;
    objects.outputElementSize = output.totalSize;
    return VEXA_OK;
}

int VexaZivizadODevice::createQueue(bool input, const daxTensorDescriptor_t& tensor, daxFifoHandle_t& fifo)
{
    const char* name = input ? "fifoIn" : "fifoOut";
    const int access = input ? DAX_FIFO_HOST_WO : DAX_FIFO_HOST_RO;
    const char* accessName = input ? "DAX_FIFO_HOST_WO" : "DAX_FIFO_HOST_RO";
    int rc = traceCall(
        false, [&] { return daxFifoCreate(name, access, &fifo); }, "daxFifoCreate(%s, %s)", name, accessName);
    if (rc != VEXA_OK) {
        LOG_ERROR("Error: daxFifoInit(%s) failed, device=%s rc=%d", accessName, m_name, rc);
        handleDaxError(rc, "daxFifoCreate");
        return rc;
    }
    // The element count is read once, when the queue is created.
    const int elements = m_fifoElementNum.load();
    rc = traceCall(
        false, [&] { return daxFifoAllocate(fifo, m_deviceHandle, &tensor, elements); },
        "daxFifoAllocate(%p, %p, %u, %d)", static_cast<void*>(fifo), static_cast<void*>(m_deviceHandle),
        tensor.totalSize, elements);
    if (rc != VEXA_OK) {
        LOG_ERROR("Error: daxFifoCreate() failed, device=%s rc=%d", m_name, rc);
        handleDaxError(rc, "daxFifoAllocate");
    }
    return rc;
}

void VexaZivizadODevice::destroyGraphObjects(GraphObjects& objects)
{
    // Queues are destroyed before the graph. Each handle is cleared even when its destroy failed,
    // so a second call does not repeat it; a failure may still reset the device.
    for (daxFifoHandle_t* fifo : {&objects.input, &objects.output}) {
        if (*fifo == nullptr)
            continue;
        void* handle = *fifo;
        const int rc = traceCall(
            false, [&] { return daxFifoDestroy(fifo); }, "daxFifoDestroy(%p)", handle);
        if (rc != VEXA_OK) {
            LOG_ERROR("Error: daxFifoDelete() failed, device=%s rc=%d", m_name, rc);
            handleDaxError(rc, "daxFifoDestroy");
        }
        *fifo = nullptr;
    }
    if (objects.graph != nullptr) {
        void* handle = objects.graph;
        const int rc = traceCall(
            false, [&] { return daxGraphDestroy(&objects.graph); }, "daxGraphDestroy(%p)", handle);
        if (rc != VEXA_OK) {
            LOG_ERROR("Error: daxGraphDeallocate() failed, device=%s rc=%d", m_name, rc);
            handleDaxError(rc, "daxGraphDestroy");
        }
        objects.graph = nullptr;
    }
}

void VexaZivizadODevice::logAllocTimeoutHint(const VexaGraph* graph) const
{
    std::string hint =
        "\n     ** Suggestion: This error is probably caused by the graph allocation requires more time than the set "
        "timeout (" +
        std::to_string(m_allocGraphTimeout) + " ms)\n                    due to the large graph size " +
        std::to_string(graph->getDataSize() >> 20) +
        " MB.\n            You can try to increase the timeout with following steps:\n"
        "            (1) increasing the \"alloc_graph_timeout\" value in $VEXA_INSTALL_DIR/vexa_service.config; \n"
        "            (2) kill vexad: [Linux] kill -9 $(pidof vexad); [Windows] kill with Windows Task Manager;\n"
        "            (3) restart your application again.\n";
    // The common-timeout hint is added only when that timeout is under 1000 ms.
    if (m_commonTimeout < 1000) {
        hint += "      ** OR caused by a small value (e.g. < 1000ms) configured to common_timeout (current is " +
            std::to_string(m_commonTimeout) +
            " ms) in $VEXA_INSTALL_DIR/vexa_service.config\n"
            "            You can try to increase the timeout with following steps:\n"
            "            (1) increasing the \"common_timeout\" value in $VEXA_INSTALL_DIR/vexa_service.config; \n"
            "            (2) kill vexad: [Linux] kill -9 $(pidof vexad); [Windows] kill with Windows Task "
            "Manager;\n"
            "            (3) restart your application again.\n";
    }
    hint += "      ** OR caused by the graph used doesn't match to firmware running on ZivizadO.\n"
            "            In this case, you need to check your network to see whether it's supported by ZivizadO.\n";
    LOG_WARN("%s", hint);
}

int VexaZivizadODevice::deallocateGraphImpl(VexaGraph* graph, bool keepCached)
{
    // Set on the object that was called, clone or master, before forwarding. That worker then
    // takes no time samples from its next few results.
    m_resultsToSkip = kResultsToSkip;
    if (!m_isMaster)
        return master().deallocateGraphImpl(graph, keepCached);

    GraphObjects objects;
    size_t cached = 0;
    {
        std::lock_guard<std::mutex> lock(m_cacheMutex);
        const auto it = m_graphCache.find(graph);
        if (it == m_graphCache.end())
            return VEXA_ERROR_NOT_AVAILABLE;
        // Keeping it cached only marks it inactive, which makes it a candidate for eviction.
        if (keepCached) {
            it->second.active = false;
            graph->removeActiveDevice(m_name);
            return VEXA_OK;
        }
        objects = eraseEntryLocked(it);
        cached = m_graphCache.size();
    }
    destroyGraphObjects(objects);
    LOG_PROC_TAG(m_logSwitch, m_logTag.c_str(), "dealloc graph(%s) done, numCachedGraphs=%lu", graph->getName(),
                 cached);
    return VEXA_OK;
}

VexaZivizadODevice::GraphObjects VexaZivizadODevice::eraseEntryLocked(GraphCache::iterator it)
{
    it->first->removeCachedDevice(m_name);
    it->first->removeActiveDevice(m_name);
    const GraphObjects objects = it->second.objects;
    m_graphCache.erase(it);
    return objects;
}

bool VexaZivizadODevice::findCacheEntry(const VexaGraph* graph, GraphObjects& objects)
{
    // Looks in the master's cache under the master's lock. The handles are copied out and used
    // after the lock is gone.
    VexaZivizadODevice& owner = master();
    std::lock_guard<std::mutex> lock(owner.m_cacheMutex);
    const auto it = owner.m_graphCache.find(const_cast<VexaGraph*>(graph));
    if (it == owner.m_graphCache.end())
        return false;
    objects = it->second.objects;
    return true;
}

// ---- The per-inference path ----

bool VexaZivizadODevice::verifyBuffer(const TaskBuffer& buffer) const
{
    // Only a zero size is rejected here; comparisons with the graph's sizes come later.
    if (buffer.size != 0)
        return true;
    LOG_ERROR("Error: invalid buffer size %lu", buffer.size);
    return false;
}

bool VexaZivizadODevice::mapBuffer(TaskBuffer& buffer) const
{
    // A buffer that already has data, whether mapped earlier or supplied directly, is used as it
    // is.
    if (buffer.data != nullptr)
        return true;
    // Only shared-memory buffers can be mapped here; any other type without data fails.
    if (buffer.bufferType != VexaBufferMsg::SHARE_MEMORY_BUFFER)
        return false;
    // The shared-memory layer refuses a block shorter than the size claimed, so the
    // view always holds buffer.size bytes.
    auto mapping = std::make_unique<ShareMemory>();
    void* data = mapping->open(buffer.name.c_str(), buffer.size, buffer.peer, buffer.access);
    if (data == nullptr) {
        LOG_ERROR("Error: share memory buffer('%s') mapping failed", buffer.name);
        buffer.mapping.reset();
        return false;
    }
    buffer.data = data;
    // The mapping is kept in the buffer, so the view lives as long as the buffer does.
    buffer.mapping = std::move(mapping);
    return true;
}

bool VexaZivizadODevice::bufferIntact(const TaskBuffer& buffer, const char* role, uint64_t taskId) const
{
    // A buffer that was never mapped here counts as intact.
    if (!buffer.mapping || !buffer.mapping->broken())
        return true;
    LOG_ERROR("Error: %s buffer('%s') was truncated by its client while mapped, its data is lost: device=%s taskId=%lu",
              role, buffer.name, m_name, taskId);
    return false;
}

int VexaZivizadODevice::truncatedBufferCode(VexaTask* task) const
{
    // Checked in the order input, output, aux; the first truncated one decides the code.
    TaskBufferSet& buffers = *task->getBuffers();
    const uint64_t taskId = task->getId();
    if (!bufferIntact(*buffers.getInputBuffer(), "input", taskId))
        return VEXA_ERROR_INVALID_INPUT_BUFFER;
    if (!bufferIntact(*buffers.getOutputBuffer(), "output", taskId))
        return VEXA_ERROR_INVALID_OUTPUT_BUFFER;
    if (!bufferIntact(*buffers.getAuxBuffer(), "aux", taskId))
        return VEXA_ERROR_INVALID_AUX_BUFFER;
    return VEXA_OK;
}

int VexaZivizadODevice::loadTensorImpl(VexaTask* task)
{
    TaskBufferSet* buffers = task->getBuffers();
    if (buffers == nullptr || !verifyBuffer(*buffers->getInputBuffer()))
        return VEXA_ERROR_INVALID_INPUT_BUFFER;
    // An ION input is accepted only with the system tensor container.
    if (buffers->getInputBuffer()->bufferType == VexaBufferMsg::ION_BUFFER && !m_systemTensor)
        return VEXA_ERROR_UNSUPPORTED_BUFFER;
    return loadTensorRaw(task);
}

int VexaZivizadODevice::checkResultBuffers(VexaTask* task, const GraphObjects& objects)
{
    TaskBufferSet* buffers = task->getBuffers();
    if (buffers == nullptr || !verifyBuffer(*buffers->getOutputBuffer()))
        return VEXA_ERROR_INVALID_OUTPUT_BUFFER;
    TaskBuffer& output = *buffers->getOutputBuffer();
    TaskBuffer& aux = *buffers->getAuxBuffer();
    if (aux.used && !verifyBuffer(aux))
        return VEXA_ERROR_INVALID_AUX_BUFFER;
    const bool readable = m_systemTensor || output.bufferType != VexaBufferMsg::ION_BUFFER ||
        (aux.used && aux.bufferType != VexaBufferMsg::ION_BUFFER);
    if (!readable)
        return VEXA_ERROR_UNSUPPORTED_BUFFER;
    // The library writes a whole element into the output.
    if (output.size < objects.outputElementSize) {
        LOG_ERROR("Error: output buffer size %lu below the graph's output size %u, device=%s taskId=%lu", output.size,
                  objects.outputElementSize, m_name, task->getId());
        return VEXA_ERROR_INVALID_OUTPUT_BUFFER;
    }
    if (!mapBuffer(output)) {
        LOG_ERROR("Error: map outputBuffer failed, device=%s taskId=%lu", m_name, task->getId());
        return VEXA_ERROR_MAP_OUTPUT_BUFFER;
    }
    if (aux.used && !mapBuffer(aux)) {
        LOG_ERROR("Error: map aux buffer failed, device=%s", m_name);
        return VEXA_ERROR_MAP_AUX_BUFFER;
    }
    return VEXA_OK;
}

int VexaZivizadODevice::loadTensorRaw(VexaTask* task)
{
    GraphObjects objects;
    // A graph missing from the master's cache is refused before anything is queued.
    if (!findCacheEntry(task->getGraph(), objects))
        return VEXA_ERROR_NOT_AVAILABLE;

    daxTensorDescriptor_t descriptor{};
    unsigned int length = sizeof(descriptor);
    const void* graphHandle = objects.graph;
    // The input descriptor is read again for each inference, and its size is what gets written.
    int rc = traceCall(
        true,
        [&] { return daxGraphGetOption(objects.graph, DAX_RO_GRAPH_INPUT_TENSOR_DESCRIPTORS, &descriptor, &length); },
        "daxGraphGetOption(%p, DAX_RO_GRAPH_INPUT_TENSOR_DESCRIPTORS)", graphHandle);
    if (rc != VEXA_OK) {
        LOG_ERROR("Error: daxFifoGetOption() failed, device=%s rc=%d", m_name, rc);
        handleDaxError(rc, "daxFifoGetOption");
        return rc;
    }
    if (length != sizeof(descriptor)) {
        LOG_ERROR("Error: daxFifoGetOption() failed, error=UNMATCH_TENSOR_DISCRIPTOR_LENGTH");
        handleDaxError(VEXA_OK, "daxFifoGetOption");
        return VEXA_ERROR_INVALID_DATA_LENGTH;
    }

    TaskBuffer& input = *task->getBuffers()->getInputBuffer();
    // The library reads a whole tensor from the input.
    if (input.size < descriptor.totalSize) {
        LOG_ERROR("Error: input buffer size %lu below the graph's input size %u, device=%s taskId=%lu", input.size,
                  descriptor.totalSize, m_name, task->getId());
        return VEXA_ERROR_INVALID_INPUT_BUFFER;
    }
    // A result that could not be delivered must not be queued: its element would
    // be left in the output queue for the next task to take.
    rc = checkResultBuffers(task, objects);
    if (rc != VEXA_OK)
        return rc;
    // A task given back after a block of it was cut short fails before the device sees it.
    rc = truncatedBufferCode(task);
    if (rc != VEXA_OK)
        return rc;

    LOG_DEBUG("[TrackFd] map: clientId=%lu graphId=%lu taskId=%lu inFd=%d", task->getClientId(),
              task->getGraph()->getGraphId(), task->getId(), input.fd);
    if (!mapBuffer(input)) {
        LOG_ERROR("Error: map inputTensor failed, device=%s taskId=%lu", m_name, task->getId());
        return VEXA_ERROR_MAP_INPUT_BUFFER;
    }

    // The task id goes into the queue with the element; the result read compares it.
    const uint64_t taskId = task->getId();
    length = descriptor.totalSize;
    rc = traceCall(
        true, [&] { return daxFifoWriteElem(objects.input, input.data, &length, taskId); },
        "daxFifoWriteElem(%p, %u, %lu)", static_cast<void*>(objects.input), descriptor.totalSize, taskId);
    if (rc != VEXA_OK) {
        LOG_ERROR("Error: daxFifoWriteElem() failed, device=%s taskId=%lu rc=%d", m_name, taskId, rc);
        handleDaxError(rc, "daxFifoWriteElem");
        return rc;
    }
    // An input cut short while the library read it went in as zeros. The inference
    // still runs so that both queues stay in step; the result read fails the task.

    rc = traceCall(
        true, [&] { return daxGraphQueueInference(objects.graph, &objects.input, 1, &objects.output, 1); },
        "daxGraphQueueInference(%p)", graphHandle);
    // Once the input element is queued, any failure here resets the device, because only a reset
    // empties the queues.
    if (rc != VEXA_OK) {
        LOG_ERROR("Error: daxGraphQueueInference() failed, device=%s rc=%d", m_name, rc);
        // The input is already in its queue.
        return handleQueueFailure(rc, "daxGraphQueueInference");
    }
    return VEXA_OK;
}

int VexaZivizadODevice::getResultImpl(VexaTask* task)
{
    TaskBufferSet* buffers = task->getBuffers();
    // Each refusal before the read still drains the task's element, keeping the output queue
    // aligned with the input queue.
    if (buffers == nullptr || !verifyBuffer(*buffers->getOutputBuffer()))
        return drainOutput(task, VEXA_ERROR_INVALID_OUTPUT_BUFFER);
    const TaskBuffer& output = *buffers->getOutputBuffer();
    const TaskBuffer& aux = *buffers->getAuxBuffer();
    if (aux.used && !verifyBuffer(aux))
        return drainOutput(task, VEXA_ERROR_INVALID_AUX_BUFFER);

    int rc = VEXA_ERROR_UNSUPPORTED_BUFFER;
    // The same readability rule as checkResultBuffers. An unreadable task has its element drained
    // and fails with VEXA_ERROR_UNSUPPORTED_BUFFER.
    if (m_systemTensor || output.bufferType != VexaBufferMsg::ION_BUFFER ||
        (aux.used && aux.bufferType != VexaBufferMsg::ION_BUFFER))
        rc = getResultRaw(task);
    else
        rc = drainOutput(task, rc);

    // Counted down once per result, whatever its outcome.
    if (m_resultsToSkip > 0)
        --m_resultsToSkip;
    return rc;
}

int VexaZivizadODevice::drainOutput(VexaTask* task, int failure)
{
    // The element of a task whose result cannot be delivered is still queued: read
    // it away, or the next task would take it for its own.
    GraphObjects objects;
    // Without a cached graph there is no queue to read, and the given failure is returned as it
    // is.
    if (!findCacheEntry(task->getGraph(), objects))
        return failure;
    // The scratch element is the graph's, whatever the client claimed its output to be.
    const uint32_t size = objects.outputElementSize;
    if (size == 0) {
        LOG_ERROR("Error: invalid outputBufferSize(%d): taskId=%lu", size, task->getId());
        return failure;
    }
    // The scratch block is freed when it goes out of scope.
    ZeroedBytes scratch = allocZeroed(size);
    if (!scratch) {
        LOG_ERROR("Error: [dev:%s] calloc(%u) faled.", m_name, size);
        return failure;
    }
    unsigned int length = size;
    uint64_t attached = 0;
    const int rc = traceCall(
        true, [&] { return daxFifoReadElem(objects.output, scratch.get(), &length, &attached); },
        "daxFifoReadElem(%p, %u)", static_cast<void*>(objects.output), size);
    // A failed drain resets the device; the caller then gets handleQueueFailure's code instead of
    // the original failure.
    if (rc != VEXA_OK) {
        LOG_ERROR("Error: daxFifoReadElem() failed, device=%s taskId=%lu rc=%d", m_name, task->getId(), rc);
        return handleQueueFailure(rc, "daxFifoReadElem");
    }
    LOG_INFO("Getting result in the case of mapBuffer failed: taskIdOrigin=%lu taskIdAttach=%lu", task->getId(),
             attached);
    return failure;
}

int VexaZivizadODevice::getResultRaw(VexaTask* task)
{
    GraphObjects objects;
    if (!findCacheEntry(task->getGraph(), objects))
        return VEXA_ERROR_NOT_AVAILABLE;
    TaskBuffer& output = *task->getBuffers()->getOutputBuffer();
    TaskBuffer& aux = *task->getBuffers()->getAuxBuffer();
    const uint64_t taskId = task->getId();

    LOG_DEBUG("[TrackFd] map: clientId=%lu graphId=%lu taskId=%lu outFd=%d", task->getClientId(),
              task->getGraph()->getGraphId(), taskId, output.fd);
    // Buffers are checked before the read; any refusal drains the element instead.
    int rc = checkResultBuffers(task, objects);
    if (rc == VEXA_OK)
        rc = truncatedBufferCode(task);
    if (rc != VEXA_OK)
        return drainOutput(task, rc);

    // The whole output buffer is offered, clamped to 32 bits. The read sets length to the bytes
    // actually written.
    unsigned int length = clampToU32(output.size);
    uint64_t attached = 0;
    rc = traceCall(
        true, [&] { return daxFifoReadElem(objects.output, output.data, &length, &attached); },
        "daxFifoReadElem(%p, %lu)", static_cast<void*>(objects.output), output.size);
    if (rc != VEXA_OK) {
        LOG_ERROR("Error: daxFifoReadElem() failed, device=%s taskId=%lu rc=%d", m_name, taskId, rc);
        if (rc == DAX_TIMEOUT) {
            LOG_WARN("\n     ** Suggestion: This error is probably caused by the inference requires more time than "
                     "the set timeout (%d ms).\n"
                     "            You can try to increase the timeout with following steps:\n"
                     "            (1) increasing the \"common_timeout\" value in "
                     "$VEXA_INSTALL_DIR/vexa_service.config, and restart the service; \n"
                     "            (2) kill vexad: [Linux] kill -9 $(pidof vexad); [Windows] kill with Windows Task "
                     "Manager;\n"
                     "            (3) restart your application again.\n"
                     "     ** OR caused by the graph used doesn't match to firmware running on ZivizadO.\n"
                     "            In this case, you need to check your network to see whether it's supported by "
                     "ZivizadO.\n",
                     m_commonTimeout);
        }
        return handleQueueFailure(rc, "daxFifoReadElem");
    }
    // Only the bytes the read wrote are cleared.
    if (attached != taskId) {
        LOG_WARN("Warn: unmatched task sequence: device=%s taskIdOrigin=%lu taskIdAttach=%lu", m_name, taskId,
                 attached);
        // Another task's result: the queues are out of step, so every later task would
        // get its predecessor's too. This one runs again elsewhere; meanwhile its
        // client's block must not keep another client's output.
        std::memset(output.data, 0, length);
        resetHardware("an unmatched task sequence");
        return VEXA_ERROR_DEVICE_BROKEN;
    }
    // Checked after the read, since the client may cut the block short while the library writes
    // it.
    if (!bufferIntact(output, "output", taskId))
        return VEXA_ERROR_INVALID_OUTPUT_BUFFER;

    if (aux.used) {
        LOG_DEBUG("[TrackFd] map: clientId=%lu graphId=%lu taskId=%lu auxFd=%d", task->getClientId(),
                  task->getGraph()->getGraphId(), taskId, aux.fd);
        // Aux data is read only after the output element has been taken and matched.
        rc = getAuxBufferData(objects.graph, aux);
        LOG_FREQ_TAG(m_logSwitch, m_logTag.c_str(), "device=%s taskId=%lu outputBufferLen=%u auxBufferLen=%lu", m_name,
                     taskId, length, aux.size);
        if (rc != VEXA_OK)
            return rc;
        if (!bufferIntact(aux, "aux", taskId))
            return VEXA_ERROR_INVALID_AUX_BUFFER;
    } else {
        LOG_FREQ_TAG(m_logSwitch, m_logTag.c_str(), "device=%s taskId=%lu outputBufferLen=%u", m_name, taskId, length);
    }

    // A thermal or time-info failure fails the task even though its output was already delivered.
    rc = updateThermalIfDue();
    if (rc != VEXA_OK)
        return rc;
    return updateInferenceTimeInfo(objects.graph);
}

int VexaZivizadODevice::readTimeTaken(daxGraphHandle_t graph, ZeroedBytes& array, uint32_t& length, int allocFailure)
{
    uint32_t size = 0;
    unsigned int sizeLength = sizeof(size);
    int rc = readGraphOption(true, graph, DAX_RO_GRAPH_TIME_TAKEN_ARRAY_SIZE, "DAX_RO_GRAPH_TIME_TAKEN_ARRAY_SIZE",
                             &size, sizeLength);
    if (rc != VEXA_OK)
        return rc;
    array = allocZeroed(size);
    if (!array) {
        LOG_ERROR("Error: [dev:%s] calloc(%u) faled.", m_name, size);
        return allocFailure;
    }
    unsigned int arrayLength = size;
    rc = readGraphOption(true, graph, DAX_RO_GRAPH_TIME_TAKEN, "DAX_RO_GRAPH_TIME_TAKEN", array.get(), arrayLength);
    length = arrayLength;
    return rc;
}

void VexaZivizadODevice::addTimeTakenSample(const uint8_t* array, uint32_t length, bool logSample)
{
    VexaGraph* graph = getGraph();
    // The last two values are the start and the end of the latest inference.
    if (graph == nullptr || length <= 2 * sizeof(float))
        return;
    const size_t count = length / sizeof(float);
    float start = 0.0f;
    float end = 0.0f;
    std::memcpy(&start, array + (count - 2) * sizeof(float), sizeof(float));
    std::memcpy(&end, array + (count - 1) * sizeof(float), sizeof(float));
    const float sample = end - start;
    graph->addInferTime(sample);
    // Taking a sample restarts the interval that updateInferenceTimeInfo waits for.
    m_lastTimeTakenUpdate = m_clock.steadyNs();
    if (logSample)
        LOG_DEBUG("[dev: %s] inferTime = %.2f ms", m_name, sample);
}

int VexaZivizadODevice::getAuxBufferData(daxGraphHandle_t graph, TaskBuffer& aux)
{
    if (!mapBuffer(aux)) {
        LOG_ERROR("Error: map aux buffer failed, device=%s", m_name);
        return VEXA_ERROR_MAP_AUX_BUFFER;
    }
    uint8_t* const begin = static_cast<uint8_t*>(aux.data);
    uint8_t* position = begin;
    uint64_t remaining = aux.size;
    // A part that cannot be read spoils the whole block visibly.
    auto spoil = [&] { std::memset(begin, 0xA5, aux.size); };
    auto append = [&](const void* data, uint64_t length) {
        const uint64_t n = std::min(remaining, length);
        std::memcpy(position, data, n);
        position += n;
        remaining -= n;
    };

    if (aux.descriptorKind & VexaBufferMsg::ATTR_TIME_TAKEN) {
        ZeroedBytes array;
        uint32_t length = 0;
        const int rc = readTimeTaken(graph, array, length, VEXA_ERROR_OUT_OF_MEMORY);
        if (rc != VEXA_OK) {
            // Only a failed read of the array itself spoils the block.
            if (array)
                spoil();
            return rc;
        }
        append(array.get(), length);
        // Results counted by m_resultsToSkip still fill the aux block but add no time sample.
        if (m_resultsToSkip == 0)
            addTimeTakenSample(array.get(), length, false);
    }

    if (aux.descriptorKind & VexaBufferMsg::ATTR_THERMAL) {
        uint8_t stats[DAX_THERMAL_STATS_SIZE] = {};
        unsigned int length = sizeof(stats);
        const int rc =
            readDeviceOption(true, DAX_RO_DEVICE_THERMAL_STATS, "DAX_RO_DEVICE_THERMAL_STATS", stats, length);
        if (rc != VEXA_OK) {
            spoil();
            return rc;
        }
        append(stats, length);
    }

    if (aux.descriptorKind & VexaBufferMsg::ATTR_DEBUG_INFO) {
        // Debug info is read straight into the unused tail of the block, its length clamped to 32
        // bits.
        unsigned int length = clampToU32(remaining);
        const int rc =
            readGraphOption(true, graph, DAX_RO_GRAPH_DEBUG_INFO, "DAX_RO_GRAPH_DEBUG_INFO", position, length);
        if (rc != VEXA_OK) {
            spoil();
            return rc;
        }
    }
    return VEXA_OK;
}

int VexaZivizadODevice::updateThermalIfDue()
{
    VexaZivizadODevice* device = this;
    for (;;) {
        if (device->m_broken)
            return VEXA_ERROR_DEVICE_BROKEN;
        if (device->m_thermalInterval < 1)
            return VEXA_OK;
        if (device->m_isMaster)
            break;
        device = &device->master();
    }
    // All clones of a device share the master's sampling rate.
    std::lock_guard<std::mutex> lock(device->m_thermalMutex);
    // The master's timestamp is set even when the update failed, so a failure is not retried until
    // the next interval. With a 2000 ms interval, the gap must reach 2,000,000,000 ns.
    const int64_t now = m_clock.steadyNs();
    if (now - device->m_lastThermalUpdate < static_cast<int64_t>(device->m_thermalInterval) * kNsPerMs)
        return VEXA_OK;
    const int rc = device->updateThermal();
    device->m_lastThermalUpdate = now;
    return rc;
}

int VexaZivizadODevice::updateThermal()
{
    if (m_broken)
        return VEXA_ERROR_DEVICE_BROKEN;
    float stats[DAX_THERMAL_STATS_SIZE / sizeof(float)] = {};
    unsigned int length = sizeof(stats);
    int rc = readDeviceOption(true, DAX_RO_DEVICE_THERMAL_STATS, "DAX_RO_DEVICE_THERMAL_STATS", stats, length);
    if (rc != VEXA_OK)
        return rc;
    m_temperature = stats[0];

    int level = 0;
    length = sizeof(level);
    rc = readDeviceOption(true, DAX_RO_DEVICE_THERMAL_THROTTLING_LEVEL, "DAX_RO_DEVICE_THERMAL_THROTTLING_LEVEL",
                          &level, length);
    if (rc != VEXA_OK)
        return rc;
    m_throttling = level;
    return VEXA_OK;
}

int VexaZivizadODevice::updateInferenceTimeInfo(daxGraphHandle_t graph)
{
    if (m_broken)
        return VEXA_ERROR_DEVICE_BROKEN;
    if (getGraph() == nullptr || m_resultsToSkip > 0)
        return VEXA_OK;
    if (m_clock.steadyNs() - m_lastTimeTakenUpdate < static_cast<int64_t>(m_timeTakenInterval) * kNsPerMs)
        return VEXA_OK;
    ZeroedBytes array;
    uint32_t length = 0;
    const int rc = readTimeTaken(graph, array, length, VEXA_ERROR_ALLOC_FAILED);
    if (rc != VEXA_OK)
        return rc;
    addTimeTakenSample(array.get(), length, true);
    return VEXA_OK;
}

} // namespace vexa
