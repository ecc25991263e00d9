/*
 * Wraps every concrete accelerator in the same checks and bookkeeping. The public calls refuse a
 * broken, unopened or graph-less device, record each graph load, unload and inference as a CSV
 * trace object, and then call the concrete implementation. The current graph and the graph before
 * it are kept under m_graphMutex, so status readers get a consistent view while m_mutex serialises
 * the calls that change the device. Each clone reports the span of its inferences to its master
 * through a shared busy count, and that count drives the master's utilisation window. The static
 * helpers read the configuration to choose between the simulated device and the library-backed
 * one.
 */
#include "service/src/device/worker/VexaDeviceBase.h"

#include "daxrt/daxrt.h"
#include "service/src/core/ServiceConfigParser.h"
#include "service/src/core/VexaErrorCode.h"
#include "service/src/core/VexaGraph.h"
#include "service/src/core/VexaTask.h"
#include "service/src/device/worker/DeviceCallWatch.h"
#include "service/src/device/worker/VexaFakeDevice.h"
#include "service/src/device/worker/VexaZivizadODevice.h"
#include "utils/CsvTracer.h"
#include "utils/Log.h"

namespace vexa {

namespace {

// Ids of devices made by name, until an accelerator learns its own at open.
std::atomic<uint32_t> g_nextDeviceId{0};

// "<what>_<graph id>_device_<device id>"
std::string graphTraceName(const char* what, const VexaGraph* graph, uint32_t deviceId)
{
    // For example, a graph with id 7 on device 2 gives "load_graph_7_device_2".
    return std::string(what) + "_" + std::to_string(graph->getGraphId()) + "_device_" +
           std::to_string(deviceId);
}

int64_t utilizationWindowMs(const ServiceConfigParser& config)
{
    // A value of zero or below falls back to 5000 ms.
    const int configured = config.getUtilizeBuffer();
    return configured > 0 ? configured : VexaDeviceBase::kDefaultUtilizationWindowMs;
}

} // namespace

// Each device made by name takes the next id from the process-wide counter, so the first gets 0
// and the second gets 1. A clone takes its master's id instead.
VexaDeviceBase::VexaDeviceBase(const std::string& name, const ServiceConfigParser& config,
                               const Clock& clock)
    : m_clock(clock),
      m_deviceId(g_nextDeviceId.fetch_add(1)),
      m_name(name),
      m_master(nullptr),
      m_plugged(true),
      m_fps("VexaDevice", name, "Fps", clock),
      m_utilization(name, utilizationWindowMs(config), clock)
{
    m_fps.setWindow(config.getFpsBuffer());
}

// The clone copies its master's opened flag, id and memory size as they stand at this moment;
// later changes on the master do not reach it. It starts unplugged and reuses the master's
// frame-counter window.
VexaDeviceBase::VexaDeviceBase(VexaDeviceBase& master)
    : m_clock(master.m_clock),
      m_opened(master.m_opened.load()),
      m_deviceId(master.m_deviceId.load()),
      m_name(master.m_name),
      m_master(&master),
      m_memorySize(master.m_memorySize.load()),
      m_plugged(false),
      m_fps("VexaDevice", master.m_name, "Fps", master.m_clock),
      // A clone's busy time is counted on its master; its own window stays unused.
      m_utilization(master.m_name, kDefaultUtilizationWindowMs, master.m_clock)
{
    m_fps.setWindow(master.m_fps.getWindow());
}

VexaDeviceBase::~VexaDeviceBase() = default;

bool VexaDeviceBase::needHardwareReset(int) const { return false; }

void VexaDeviceBase::setFifoElementNum(int) {}

void VexaDeviceBase::setMaxCachedGraphNum(int) {}

int VexaDeviceBase::updateThermal() { return 0; }

int VexaDeviceBase::getMemoryUsed() { return 0; }

std::vector<VexaGraph*> VexaDeviceBase::getLoadedGraphs()
{
    std::lock_guard<std::mutex> lock(m_graphMutex);
    // The base class tracks only one graph, so the list holds zero or one entries.
    if (m_graph == nullptr)
        return {};
    return {m_graph};
}

std::vector<std::string> VexaDeviceBase::getLoadedGraphNames()
{
    std::lock_guard<std::mutex> lock(m_graphMutex);
    if (m_graph == nullptr)
        return {};
    return {m_graph->getName()};
}

int VexaDeviceBase::hardwareResetDeviceCore() { return 0; }

int VexaDeviceBase::open()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A second open is refused. This wrapper does not set m_opened itself; it returns openDevice's
    // result unchanged.
    if (m_opened)
        return VEXA_ERROR_DEVICE_ALREADY_OPENED;
    return openDevice(m_name.c_str());
}

int VexaDeviceBase::loadGraph(VexaGraph* graph)
{
    // m_broken is read before m_mutex is taken, so a broken device fails at once even while
    // another call holds the lock.
    if (m_broken)
        return VEXA_ERROR_DEVICE_BROKEN;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_opened)
        return VEXA_ERROR_DEVICE_NOT_OPENED;
    // Bad input is rejected before the current graph is touched, so a failed call leaves the
    // device as it was.
    if (graph == nullptr || graph->getData() == nullptr || graph->getDataSize() == 0)
        return VEXA_ERROR_INVALID_GRAPH;
    {
        std::lock_guard<std::mutex> graphLock(m_graphMutex);
        // The same bytes are the same graph, whichever object brings them.
        if (m_graph != nullptr && m_graph->getHash() == graph->getHash())
            return VEXA_OK;
        // clearGraphLocked only moves the current graph into the history. The device-side release
        // is left to allocateGraphImpl or to an earlier unloadGraph.
        clearGraphLocked();
    }

    // m_graphMutex is released while the graph is allocated, so status readers are not held up by
    // a slow allocation. m_mutex stays held, so no other load or unload can interleave.
    const uint64_t traceId = createCsvObject(graphTraceName("load_graph", graph, getId()).c_str());
    const int rc = allocateGraphImpl(graph);
    finishCsvObject(traceId);

    std::lock_guard<std::mutex> graphLock(m_graphMutex);
    // After a failure no graph is current, and the implementation's code is passed back unchanged.
    if (rc != VEXA_OK) {
        clearGraphLocked();
        return rc;
    }
    // The new graph becomes current with a fresh load time and an inference count of 0.
    m_graph = graph;
    m_graphName = graph->getName();
    m_loadTime = m_clock.systemTicks();
    m_inferCount = 0;
    return VEXA_OK;
}

int VexaDeviceBase::unloadGraph(VexaGraph* graph, bool keepCached)
{
    // A null graph returns before the NOT_AVAILABLE-to-OK mapping below, so the caller still sees
    // NOT_AVAILABLE.
    if (graph == nullptr)
        return VEXA_ERROR_NOT_AVAILABLE;
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint64_t traceId = createCsvObject(graphTraceName("unload_graph", graph, getId()).c_str());
    // Deallocation is attempted even when graph is not the current one. The history moves only
    // when it is.
    const int rc = deallocateGraphImpl(graph, keepCached);
    finishCsvObject(traceId);
    {
        std::lock_guard<std::mutex> graphLock(m_graphMutex);
        if (graph == m_graph)
            clearGraphLocked();
    }
    // Nothing to release is not a fault of the device: a graph evicted by a later
    // load, or never allocated here, leaves it as it was.
    if (rc == VEXA_ERROR_NOT_AVAILABLE)
        return VEXA_OK;
    // Any other failure latches m_broken. After that, loadGraph, loadTensor and getResult return
    // DEVICE_BROKEN, and getUtilization and getFps report 0.
    if (rc != VEXA_OK) {
        LOG_ERROR("Error: device(%s) is broken: deallocateGraph(%s) failed, rc=%d", m_name, graph->getName(), rc);
        m_broken = true;
    }
    return rc;
}

int VexaDeviceBase::loadTensor(VexaTask* task)
{
    if (m_broken)
        return VEXA_ERROR_DEVICE_BROKEN;
    if (getGraph() == nullptr)
        return VEXA_ERROR_NO_GRAPH_LOADED;

    // The trace object opened here stays open until getResult closes it, or until the failure
    // branch below does.
    const std::string traceName = "task_" + std::to_string(task->getId()) + "_inference";
    task->setTraceId(createCsvObject(traceName.c_str()));
    // Only a clone has a master. The busy interval begins before the input is queued, so the time
    // spent waiting for the device counts as busy. A master's own loadTensor counts nothing.
    if (m_master != nullptr)
        m_master->beginBusyUnit();
    const int rc = loadTensorImpl(task);
    if (rc != VEXA_OK) {
        // No result will be read for this input: its record ends here.
        finishCsvObject(task->getTraceId());
        if (m_master != nullptr)
            m_master->endBusyUnit();
    }
    return rc;
}

int VexaDeviceBase::getResult(VexaTask* task)
{
    if (m_broken)
        return VEXA_ERROR_DEVICE_BROKEN;
    if (getGraph() == nullptr)
        return VEXA_ERROR_NO_GRAPH_LOADED;

    // The trace ends whatever the read returned.
    const int rc = getResultImpl(task);
    finishCsvObject(task->getTraceId());

    // A failed read still ends the inference: it counts as a frame.
    VexaGraph* graph = nullptr;
    {
        std::lock_guard<std::mutex> graphLock(m_graphMutex);
        // The frame counter and the inference count change together under m_graphMutex. The graph
        // is captured here so that increaseInferTimes is called outside the lock.
        m_fps.update();
        ++m_inferCount;
        graph = m_graph;
    }
    if (graph != nullptr)
        graph->increaseInferTimes();

    // This balances the beginBusyUnit made by the successful loadTensor for the same task.
    if (m_master != nullptr)
        m_master->endBusyUnit();
    return rc;
}

int VexaDeviceBase::hardwareReset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // An unopened device reports DEVICE_NOT_FOUND. The base hardwareResetDeviceCore does nothing
    // and returns 0.
    if (!m_opened)
        return VEXA_ERROR_DEVICE_NOT_FOUND;
    return hardwareResetDeviceCore();
}

void VexaDeviceBase::unplug()
{
    // The flag is cleared first, then the concrete implementation is called.
    m_plugged = false;
    unplugDeviceImpl();
}

// The caller holds m_graphMutex. Without a current graph this returns early, so an empty state
// never overwrites the history.
void VexaDeviceBase::clearGraphLocked()
{
    if (m_graph == nullptr)
        return;
    m_graph = nullptr;
    m_fps.clear();
    m_utilization.clear();
    // The outgoing graph's name, load time and count become the "last" history, and the unload is
    // stamped now.
    m_lastGraphName = m_graphName;
    m_lastLoadTime = m_loadTime;
    m_lastInferCount = m_inferCount;
    m_unloadTime = m_clock.systemTicks();
}

void VexaDeviceBase::beginBusyUnit()
{
    std::lock_guard<std::mutex> graphLock(m_graphMutex);
    // The window starts only on the 0-to-1 step and stops only on the 1-to-0 step. For example,
    // two clones with tasks in flight raise the count to 2, and the master stays busy until both
    // results are read.
    if (m_busyCount == 0)
        m_utilization.start();
    ++m_busyCount;
}

void VexaDeviceBase::endBusyUnit()
{
    std::lock_guard<std::mutex> graphLock(m_graphMutex);
    // Never below zero: an unmatched end must not hide the next busy interval.
    if (m_busyCount == 0)
        return;
    if (--m_busyCount == 0)
        m_utilization.stop();
}

VexaGraph* VexaDeviceBase::getGraph() const
{
    std::lock_guard<std::mutex> lock(m_graphMutex);
    return m_graph;
}

std::string VexaDeviceBase::getGraphName() const
{
    std::lock_guard<std::mutex> lock(m_graphMutex);
    // m_graphName keeps the old name after an unload, so the pointer decides whether a name is
    // returned.
    return m_graph != nullptr ? m_graphName : std::string();
}

bool VexaDeviceBase::getGraphLoadTime(int64_t& ticks) const
{
    std::lock_guard<std::mutex> lock(m_graphMutex);
    if (m_graph == nullptr)
        return false;
    ticks = m_loadTime;
    return true;
}

int VexaDeviceBase::getInferCount() const
{
    std::lock_guard<std::mutex> lock(m_graphMutex);
    return m_graph != nullptr ? m_inferCount : 0;
}

std::string VexaDeviceBase::getLastGraphName() const
{
    std::lock_guard<std::mutex> lock(m_graphMutex);
    return m_lastGraphName;
}

bool VexaDeviceBase::getLastGraphLoadTime(int64_t& ticks) const
{
    std::lock_guard<std::mutex> lock(m_graphMutex);
    // An empty last name means no graph has been cleared yet, so there is no history to report.
    if (m_lastGraphName.empty())
        return false;
    ticks = m_lastLoadTime;
    return true;
}

bool VexaDeviceBase::getLastGraphUnloadTime(int64_t& ticks) const
{
    std::lock_guard<std::mutex> lock(m_graphMutex);
    if (m_lastGraphName.empty())
        return false;
    ticks = m_unloadTime;
    return true;
}

int VexaDeviceBase::getLastInferCount() const
{
    std::lock_guard<std::mutex> lock(m_graphMutex);
    return m_lastGraphName.empty() ? 0 : m_lastInferCount;
}

float VexaDeviceBase::getUtilization()
{
    // A broken device reports 0 instead of its last window.
    if (m_broken)
        return 0.0f;
    return m_utilization.getUtilization();
}

float VexaDeviceBase::getFps()
{
    if (m_broken)
        return 0.0f;
    std::lock_guard<std::mutex> lock(m_graphMutex);
    return m_fps.getFps();
}

std::unique_ptr<VexaDeviceBase> VexaDeviceBase::createDevice(const std::string& name)
{
    return createDevice(name, ServiceConfigParser::getInstance());
}

std::unique_ptr<VexaDeviceBase> VexaDeviceBase::createDevice(const std::string& name,
                                                             const ServiceConfigParser& config)
{
    // The configuration alone chooses the kind of device. Both kinds share this base class's
    // wrappers.
    if (config.getEnableFakeDevice())
        return std::make_unique<VexaFakeDevice>(name, config);
    return std::make_unique<VexaZivizadODevice>(name, config);
}

int VexaDeviceBase::getGraphInfo(const void* data, size_t dataSize, short type, size_t& size)
{
    return getGraphInfo(data, dataSize, type, size, ServiceConfigParser::getInstance());
}

int VexaDeviceBase::getGraphInfo(const void* data, size_t dataSize, short type, size_t& size,
                                 const ServiceConfigParser& config)
{
    // The simulated device answers from its type alone, without looking at the data.
    if (config.getEnableFakeDevice())
        return VexaFakeDevice::getGraphInfo(type, size);
    return VexaZivizadODevice::getGraphInfo(data, dataSize, type, size);
}

int VexaDeviceBase::initPlatform() { return initPlatform(ServiceConfigParser::getInstance()); }

int VexaDeviceBase::initPlatform(const ServiceConfigParser& config)
{
    if (config.getEnableFakeDevice())
        return VEXA_OK;
    const bool logSwitch = config.getDebugProcessDevice();
    // The library's global options are set before daxPlatformInit.
    const struct {
        int option;
        int value;
    } options[] = {
        {DAX_RW_GLOBAL_LOG_LEVEL, config.getDaxrtLogLevel()},
        {DAX_RW_GLOBAL_COMMON_TIMEOUT, config.getCommonTimeout()},
        {DAX_RW_GLOBAL_ALLOC_GRAPH_TIMEOUT, config.getAllocGraphTimeout()},
    };
    // The library keeps its defaults for an option it refuses: nothing to undo.
    for (const auto& entry : options) {
        const int rc = daxGlobalSetOption(entry.option, &entry.value, sizeof entry.value);
        LOG_PROC(logSwitch, "called daxGlobalSetOption(%d, %d), rc=%d", entry.option, entry.value, rc);
    }
    LOG_PROC(logSwitch, "to call daxPlatformInit(0)");
    // The watch scope covers only the init call, and is tied to no device.
    const DeviceCallWatch::Scope watched(nullptr, "daxPlatformInit");
    const int rc = daxPlatformInit(0);
    LOG_PROC(logSwitch, "called daxPlatformInit(0), rc=%d", rc);
    return rc;
}

int VexaDeviceBase::resetAllDevices() { return resetAllDevices(ServiceConfigParser::getInstance()); }

int VexaDeviceBase::resetAllDevices(const ServiceConfigParser& config)
{
    if (config.getEnableFakeDevice())
        return VEXA_OK;
    const bool logSwitch = config.getDebugProcessDevice();
    LOG_PROC(logSwitch, "to call daxDeviceResetAll()");
    const DeviceCallWatch::Scope watched(nullptr, "daxDeviceResetAll");
    const int rc = daxDeviceResetAll();
    LOG_PROC(logSwitch, "called daxDeviceResetAll(), rc=%d", rc);
    return rc;
}

bool VexaDeviceBase::isFakeDeviceEnabled(int* count)
{
    return isFakeDeviceEnabled(ServiceConfigParser::getInstance(), count);
}

bool VexaDeviceBase::isFakeDeviceEnabled(const ServiceConfigParser& config, int* count)
{
    const bool enabled = config.getEnableFakeDevice();
    // count is written only when simulation is on and a pointer was given; otherwise it is left
    // untouched.
    if (enabled && count != nullptr)
        *count = config.getFakeDeviceNumber();
    return enabled;
}

} // namespace vexa
