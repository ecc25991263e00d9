#pragma once

#include "service/src/device/worker/FakeDeviceLatency.h"
#include "service/src/device/worker/VexaDeviceBase.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace vexa {

class ServiceConfigParser;

// A device in software: it runs no graph, it waits for random latencies and keeps a
// bounded queue of the tasks whose input was loaded. Master and clones each simulate
// on their own; a clone starts from its master's random state.
//
// Locking: m_queueMutex guards the queue and the latency draws; an input load and a
// result read hold it for their whole call, latency included. The base's locks are
// never taken under it, except the graph mutex through getGraph().
class VexaFakeDevice : public VexaDeviceBase {
public:
    static constexpr int kDefaultQueueCapacity = 10;
    static constexpr int kDefaultWaitTimeoutSec = 10;
    static constexpr int kMemoryRequirementMb = 10;

    VexaFakeDevice(const std::string& name, const ServiceConfigParser& config,
                   const Clock& clock = Clock::system());
    ~VexaFakeDevice() override;

    std::unique_ptr<VexaDeviceBase> clone() override;
    int updateThermal() override;

    // The fixed graph information sizes of simulated devices.
    static int getGraphInfo(short type, size_t& size);
    // Degrees for one value of the C library's generator: 45.00 to 94.99.
    static float temperatureFromRandom(int value);

    size_t getQueueCapacity() const { return m_queueCapacity; }
    int getWaitTimeoutSec() const { return m_waitTimeoutSec; }
    size_t getQueuedTaskCount() const;
    // A copy of the latency state: it draws what this device would draw next.
    FakeDeviceLatency getLatency() const;

protected:
    int openDevice(const char* name) override;
    int closeDeviceImpl() override;
    int allocateGraphImpl(VexaGraph* graph) override;
    int deallocateGraphImpl(VexaGraph* graph, bool keepCached) override;
    int loadTensorImpl(VexaTask* task) override;
    int getResultImpl(VexaTask* task) override;
    void unplugDeviceImpl() override;

private:
    explicit VexaFakeDevice(VexaFakeDevice& master);

    void sleepLatencyLocked(FakeDeviceLatency::Kind kind);
    double elapsedMs(int64_t startNs) const;

    const std::string m_logTag;
    bool m_deviceOpened = false;
    bool m_graphAllocated = false;
    const bool m_logSwitch;
    mutable std::mutex m_queueMutex;
    FakeDeviceLatency m_latency;
    std::deque<VexaTask*> m_queue;
    const size_t m_queueCapacity;
    const int m_waitTimeoutSec;
    std::condition_variable m_notFull;
    std::condition_variable m_notEmpty;
};

} // namespace vexa
