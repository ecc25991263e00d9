#pragma once

#include "service/src/device/worker/JoinedResets.h"
#include "service/src/ports/WorkerPorts.h"
#include "utils/ThreadPool.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vexa {

class DeviceSchedulerBase;
class ServiceConfigParser;
class SlaveWorker;
class VexaDeviceBase;
class VexaGraph;
class VexaMsgReqBase;
class VexaTask;

// One opened device: owns the master device and one slave worker per loaded graph,
// each running on a clone of the master. Loads and unloads go through the sync pool
// one at a time; immediate answers, direct unloads from the master and resets run
// on the general pool.
//
// Locking: m_mutex guards the entries, the three labels, m_stopped and the reset
// waiters; it is held for bookkeeping only, never while waiting for a slave worker,
// posting to one or resetting the device. Lock order: m_mutex, then a device's graph
// mutex. m_infersInFlight counts infer calls between their look-up and their post: a
// worker is not deleted under them. The readings kept for status answers are atomics,
// written on the general pool.
class WorkThread {
public:
    // Makes the master device from its name; the daemon's factory is
    // VexaDeviceBase::createDevice, tests hand in their own.
    using DeviceFactory = std::function<std::unique_ptr<VexaDeviceBase>(const std::string&)>;

    // Opens the device at once; a failed open leaves an inactive work thread. The
    // graph limit per device is the device scheduler's to keep; a worker takes it
    // only so that every worker is built alike.
    WorkThread(const std::string& deviceName, int subclass, int maxGraphNumPerDevice,
               int maxCachedGraphNum, const WorkerPorts& ports,
               const ServiceConfigParser& config, DeviceFactory factory = DeviceFactory());
    // The daemon's configuration.
    WorkThread(const std::string& deviceName, int subclass, int maxGraphNumPerDevice,
               int maxCachedGraphNum, const WorkerPorts& ports);
    // Lets loads and unloads in progress finish, takes every slave worker that still
    // holds a graph out of the task scheduler and waits for that, then removes them and
    // closes the device.
    ~WorkThread();
    WorkThread(const WorkThread&) = delete;
    WorkThread& operator=(const WorkThread&) = delete;

    std::future<int> loadGraph(VexaGraph* graph, int runtimePriority);
    std::future<int> unloadGraph(VexaGraph* graph, bool keepCached);
    // Hands the task to its graph's slave worker, or back to the task manager.
    void infer(VexaTask* task);
    void notifyDescheduleWorkerDone(VexaGraph* graph);
    // Resets the device on the general pool and sends the reset response, which
    // takes over the request. The caller does not wait. A request that comes while a
    // reset is queued or running joins it and gets its result, or is answered busy
    // when JoinedResets::kLimit wait already.
    void reset(int socket, VexaMsgReqBase* request);
    // Reads the memory used and, when thermal is set, the temperature on the general
    // pool, where a read that hangs or fails holds up this device alone. A refresh
    // still queued or running is not asked for again.
    void refreshReadings(bool thermal);
    // As last read by refreshReadings or after a load or unload, in MB.
    int getMemoryUsed() const { return m_memoryUsed.load(); }

    std::string getName() const { return m_name; }
    std::string getDeviceName() const { return m_deviceName; }
    VexaDeviceBase* getDevice() const { return m_device.get(); }
    int getSubclass() const { return m_subclass; }
    bool isActive() const;
    // Active, with a master that is not broken and no slave worker latched on an error.
    bool isHealthy() const;
    int64_t getCapacity() const { return m_capacity; }
    const WorkerPorts& getPorts() const { return m_ports; }

    DeviceSchedulerBase* getDeviceScheduler() const { return m_deviceScheduler.load(); }
    void setDeviceScheduler(DeviceSchedulerBase* scheduler) { m_deviceScheduler = scheduler; }

    std::string getDeviceTag() const;
    void setDeviceTag(std::string tag);
    std::string getGraphTag() const;
    void setGraphTag(std::string tag);
    std::string getStreamId() const;
    void setStreamId(std::string id);

    std::set<VexaGraph*> getLoadedGraphs() const;
    // The graph tag and stream id of the first loaded graph, copied while its entry
    // keeps the graph alive; empty without a graph.
    std::pair<std::string, std::string> getFirstGraphLabels() const;
    size_t getLoadedGraphCount() const;
    // -1 when the graph has no slave worker here.
    int getRuntimePriority(VexaGraph* graph) const;
    void setRuntimePriority(VexaGraph* graph, int priority);
    std::vector<std::shared_ptr<VexaDeviceBase>> getSlaveDevices() const;
    std::vector<std::string> getSlaveStates() const;
    float getFps() const;

private:
    struct Entry {
        std::shared_ptr<VexaDeviceBase> device;
        std::unique_ptr<SlaveWorker> worker;
        int runtimePriority = 0;
    };

    void openDevice(const ServiceConfigParser& config, const DeviceFactory& factory);
    std::future<int> answerNow(int result);
    // A broken master refuses every graph: its manager is told to replace this worker.
    void reportIfBroken();
    bool hasWorker(VexaGraph* graph, const SlaveWorker* worker) const;
    // Takes the graph's entry out when its worker is still the given one.
    Entry takeEntry(VexaGraph* graph, const SlaveWorker* worker);
    // Returns once no infer call still posts to a worker taken out before.
    void waitInfersPosted() const;
    void readMemoryUsed();
    // Answers the requests the reset answers, leaving none.
    void answerResetWaiters(int status);
    // Posts without waiting for room: the caller may hold a lock that serves everyone.
    // False when the pool is stopped or full.
    bool postNow(ThreadPool::Task task);

    const std::string m_name;
    bool m_stopped = false;
    const std::string m_deviceName;
    std::string m_deviceTag;
    std::string m_graphTag;
    std::string m_streamId;
    std::unique_ptr<VexaDeviceBase> m_device;
    const int m_subclass;
    int64_t m_capacity = 1;
    std::atomic<DeviceSchedulerBase*> m_deviceScheduler{nullptr};
    const int m_maxCachedGraphNum;
    const WorkerPorts m_ports;
    const ServiceConfigParser& m_config;
    mutable std::mutex m_mutex;
    // One entry per graph, ordered by pointer like every graph set of the schedulers.
    std::map<VexaGraph*, Entry> m_entries;
    int m_workerSeq = 0;
    std::atomic<int> m_infersInFlight{0};
    // Set by the first report of a broken device.
    std::atomic<bool> m_brokenReported{false};
    std::atomic<int> m_memoryUsed{0};
    std::atomic<bool> m_refreshQueued{false};
    // The requests the reset queued or running answers; empty when none is.
    JoinedResets m_resetWaiters;
    std::unique_ptr<ThreadPool> m_pool;
    std::unique_ptr<ThreadPool> m_syncPool;
};

} // namespace vexa
