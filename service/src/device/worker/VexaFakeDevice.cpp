/*
 * Simulates an accelerator for testing without hardware. Each device call becomes flag bookkeeping
 * plus a sleep drawn from the configured latency model. Inputs go into a bounded
 * first-in-first-out queue guarded by m_queueMutex: loadTensorImpl waits for room and
 * getResultImpl waits for an entry, each up to m_waitTimeoutSec, and each side wakes the other
 * through m_notFull and m_notEmpty. A clone copies its master's settings and flags but has its own
 * queue. Temperatures come from rand().
 */
#include "service/src/device/worker/VexaFakeDevice.h"

#include "service/src/core/ServiceConfigParser.h"
#include "service/src/core/VexaErrorCode.h"
#include "service/src/core/VexaGraph.h"
#include "service/src/core/VexaTask.h"
#include "utils/Log.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

namespace vexa {

namespace {

size_t queueCapacity(const ServiceConfigParser& config)
{
    const int configured = config.getFakeQueueCapacity();
    // A configured capacity of zero or below falls back to the default.
    return static_cast<size_t>(configured > 0 ? configured : VexaFakeDevice::kDefaultQueueCapacity);
}

// Whole seconds: a configured time-out below one second means no wait at all.
int waitTimeoutSec(const ServiceConfigParser& config)
{
    const int configuredMs = config.getFakeWaitTimeout();
    // For example, 2500 ms gives 2 s, and 999 ms gives 0, so the wait ends at once unless the
    // condition already holds. A value of zero or below takes the default.
    return configuredMs > 0 ? configuredMs / 1000 : VexaFakeDevice::kDefaultWaitTimeoutSec;
}

} // namespace

VexaFakeDevice::VexaFakeDevice(const std::string& name, const ServiceConfigParser& config,
                               const Clock& clock)
    : VexaDeviceBase(name, config, clock),
      m_logTag(name),
      m_logSwitch(config.getDebugProcessDevice()),
      m_latency(config.getFakeAllocGraphLatency(), config.getFakeLoadTensorLatency(),
                config.getFakeGetResultLatency(), config.getFakeLatencyDistributionStddev()),
      m_queueCapacity(queueCapacity(config)),
      m_waitTimeoutSec(waitTimeoutSec(config))
{
    // Drives the thermal readings.
    std::srand(static_cast<unsigned>(std::time(nullptr)));
}

// The latency model is copied under the master's queue lock through getLatency. The opened and
// allocated flags are copied as they stand now.
VexaFakeDevice::VexaFakeDevice(VexaFakeDevice& master)
    : VexaDeviceBase(master),
      m_logTag(master.m_logTag),
      m_deviceOpened(master.m_deviceOpened),
      m_graphAllocated(master.m_graphAllocated),
      m_logSwitch(master.m_logSwitch),
      m_latency(master.getLatency()),
      m_queueCapacity(master.m_queueCapacity),
      m_waitTimeoutSec(master.m_waitTimeoutSec)
{
}

VexaFakeDevice::~VexaFakeDevice()
{
    // The graph is released only if it is still allocated and current, and the device is closed
    // only if open. A clone uses its own copies of these flags.
    VexaGraph* graph = getGraph();
    if (m_graphAllocated && graph != nullptr)
        deallocateGraphImpl(graph, false);
    if (m_deviceOpened)
        closeDeviceImpl();
}

std::unique_ptr<VexaDeviceBase> VexaFakeDevice::clone()
{
    return std::unique_ptr<VexaDeviceBase>(new VexaFakeDevice(*this));
}

int VexaFakeDevice::openDevice(const char*)
{
    LOG_PROC_TAG(m_logSwitch, m_logTag.c_str(), "to call openDevice()");
    // Setting the base m_opened makes a later open() on this object return DEVICE_ALREADY_OPENED.
    m_opened = true;
    m_deviceOpened = true;
    LOG_PROC_TAG(m_logSwitch, m_logTag.c_str(), "called openDevice()");
    return VEXA_OK;
}

int VexaFakeDevice::closeDeviceImpl()
{
    LOG_PROC_TAG(m_logSwitch, m_logTag.c_str(), "to call closeDevice()");
    m_opened = false;
    m_deviceOpened = false;
    LOG_PROC_TAG(m_logSwitch, m_logTag.c_str(), "called closeDevice()");
    return VEXA_OK;
}

int VexaFakeDevice::allocateGraphImpl(VexaGraph* graph)
{
    LOG_PROC_TAG(m_logSwitch, m_logTag.c_str(), "to call allocateGraph()");
    const int64_t start = m_clock.steadyNs();
    m_graphAllocated = true;
    // Each graph is given the same fixed memory requirement, and this device's name is added to
    // the graph's cached and active sets.
    graph->setMemoryRequirement(kMemoryRequirementMb);
    graph->addCachedDevice(m_name);
    graph->addActiveDevice(m_name);
    long long latencyMs = 0;
    {
        // m_latency is sampled only under m_queueMutex, but the sleep runs after the lock is
        // released, so queue calls can proceed during the simulated allocation.
        std::lock_guard<std::mutex> lock(m_queueMutex);
        latencyMs = m_latency.sampleMs(FakeDeviceLatency::ALLOCATE);
    }
    if (latencyMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(latencyMs));
    LOG_PROC_TAG(m_logSwitch, m_logTag.c_str(), "called allocateGraph(), spendTime=%.2fms",
                 elapsedMs(start));
    return VEXA_OK;
}

int VexaFakeDevice::deallocateGraphImpl(VexaGraph* graph, bool)
{
    LOG_PROC_TAG(m_logSwitch, m_logTag.c_str(), "to call deallocateGraph()");
    m_graphAllocated = false;
    LOG_PROC_TAG(m_logSwitch, m_logTag.c_str(), "called deallocateGraph()");
    graph->removeCachedDevice(m_name);
    graph->removeActiveDevice(m_name);
    return VEXA_OK;
}

int VexaFakeDevice::loadTensorImpl(VexaTask* task)
{
    std::unique_lock<std::mutex> lock(m_queueMutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(m_waitTimeoutSec);
    // On timeout the input is not queued and the caller gets the failure code.
    if (!m_notFull.wait_until(lock, deadline, [this] { return m_queue.size() < m_queueCapacity; }))
        return -1;

    LOG_PROC_TAG(m_logSwitch, m_logTag.c_str(), "to call loadTensor(), taskId=%lu", task->getId());
    const int64_t start = m_clock.steadyNs();
    // The latency sleep runs while the queue lock is held, so loads and result reads on this
    // object take turns, each paying its own delay.
    sleepLatencyLocked(FakeDeviceLatency::LOAD_TENSOR);
    m_queue.push_back(task);
    m_notEmpty.notify_one();
    LOG_PROC_TAG(m_logSwitch, m_logTag.c_str(), "called loadTensor(), taskId=%lu, spendTime=%.2fms",
                 task->getId(), elapsedMs(start));
    return VEXA_OK;
}

int VexaFakeDevice::getResultImpl(VexaTask* task)
{
    std::unique_lock<std::mutex> lock(m_queueMutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(m_waitTimeoutSec);
    // If the queue stays empty until the deadline, no entry is removed and the failure code is
    // returned.
    if (!m_notEmpty.wait_until(lock, deadline, [this] { return !m_queue.empty(); }))
        return -8;

    LOG_PROC_TAG(m_logSwitch, m_logTag.c_str(), "to call getResult(), taskId=%lu", task->getId());
    const int64_t start = m_clock.steadyNs();
    sleepLatencyLocked(FakeDeviceLatency::GET_RESULT);
    // The oldest input answers, whichever task asks: the queue is in order.
    m_queue.pop_front();
    // One slot is now free, so one waiting loadTensorImpl is woken.
    m_notFull.notify_one();
    const double spentMs = elapsedMs(start);
    LOG_PROC_TAG(m_logSwitch, m_logTag.c_str(), "called getResult(), taskId=%lu, spendTime=%.2fms",
                 task->getId(), spentMs);
    if (VexaGraph* graph = getGraph())
        graph->addInferTime(static_cast<float>(spentMs));
    return VEXA_OK;
}

void VexaFakeDevice::unplugDeviceImpl() {}

int VexaFakeDevice::updateThermal()
{
    const float temperature = temperatureFromRandom(std::rand());
    m_temperature = temperature;
    // A reading of 85 or more counts as throttling.
    m_throttling = m_temperature.load() >= 85.0f ? 1 : 0;
    return VEXA_OK;
}

int VexaFakeDevice::getGraphInfo(short type, size_t& size)
{
    // The sizes are fixed, whatever the graph. Any other type returns NOT_AVAILABLE.
    switch (type) {
    case INFO_INPUT_SIZE:
        size = 36000;
        return VEXA_OK;
    case INFO_OUTPUT_SIZE:
        size = 4000;
        return VEXA_OK;
    case INFO_TIME_TAKEN_SIZE:
        size = 300;
        return VEXA_OK;
    case INFO_DEBUG_INFO_SIZE:
        size = 120;
        return VEXA_OK;
    case INFO_THERMAL_SIZE:
        size = 104;
        return VEXA_OK;
    default:
        return VEXA_ERROR_NOT_AVAILABLE;
    }
}

float VexaFakeDevice::temperatureFromRandom(int value)
{
    // rand() is never negative; the modulo keeps any other int in range too.
    const int r = ((value % 5000) + 5000) % 5000;
    // Readings run from 45.00 to 94.99. For example, 12345 leaves 2345 and gives 68.45, and -1
    // leaves 4999 and gives 94.99.
    return static_cast<float>(r + 4500) / 100.0f;
}

size_t VexaFakeDevice::getQueuedTaskCount() const
{
    std::lock_guard<std::mutex> lock(m_queueMutex);
    return m_queue.size();
}

FakeDeviceLatency VexaFakeDevice::getLatency() const
{
    std::lock_guard<std::mutex> lock(m_queueMutex);
    return m_latency;
}

void VexaFakeDevice::sleepLatencyLocked(FakeDeviceLatency::Kind kind)
{
    // The caller holds m_queueMutex.
    const long long latencyMs = m_latency.sampleMs(kind);
    if (latencyMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(latencyMs));
}

double VexaFakeDevice::elapsedMs(int64_t startNs) const
{
    // Steady-clock nanoseconds are divided by 1e6 to give milliseconds.
    return static_cast<double>(m_clock.steadyNs() - startNs) / 1e6;
}

} // namespace vexa
