#pragma once

#include "service/src/core/Clock.h"
#include "service/src/core/FpsCounter.h"
#include "service/src/core/GraphInfoType.h"
#include "service/src/core/UtilizationWindow.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vexa {

class ServiceConfigParser;
class VexaGraph;
class VexaTask;

// One opened accelerator as the daemon sees it. The object made by name is the
// master, owned by its work thread; each graph on the accelerator runs through a
// clone of it, made by clone() and used by one slave worker. The wrappers check the
// state, keep the graph history and the counters, and call the implementation that
// the concrete device supplies.
//
// Locking: m_mutex serialises open, loadGraph, unloadGraph and hardwareReset on one
// object. m_graphMutex guards m_graph, the graph names, the load and unload times,
// the history and m_busyCount; it comes before the frame counter's and the
// utilisation window's own mutexes. A clone takes its master's m_graphMutex for the
// busy count. The flags read by the status and thermal threads are atomics.
class VexaDeviceBase {
public:
    static constexpr int kDefaultMemorySizeMb = 512;
    static constexpr int64_t kDefaultUtilizationWindowMs = 5000;

    virtual ~VexaDeviceBase();
    VexaDeviceBase(const VexaDeviceBase&) = delete;
    VexaDeviceBase& operator=(const VexaDeviceBase&) = delete;

    // A new device object of the same kind on the same physical device, with this
    // object as its master.
    virtual std::unique_ptr<VexaDeviceBase> clone() = 0;
    // Whether a failed call with this result should reset the hardware.
    virtual bool needHardwareReset(int result) const;
    virtual void setFifoElementNum(int elements);
    virtual void setMaxCachedGraphNum(int graphs);
    virtual int updateThermal();
    // In MB.
    virtual int getMemoryUsed();
    virtual std::vector<VexaGraph*> getLoadedGraphs();
    virtual std::vector<std::string> getLoadedGraphNames();

    int open();
    int loadGraph(VexaGraph* graph);
    int unloadGraph(VexaGraph* graph, bool keepCached);
    int loadTensor(VexaTask* task);
    int getResult(VexaTask* task);
    int hardwareReset();
    void unplug();

    uint32_t getId() const { return m_deviceId.load(); }
    std::string getName() const { return m_name; }
    // In MB.
    int getMemorySize() const { return m_memorySize.load(); }
    bool isOpened() const { return m_opened.load(); }
    bool isBroken() const { return m_broken.load(); }
    bool isPlugged() const { return m_plugged.load(); }
    // Null for a master.
    VexaDeviceBase* getMaster() const { return m_master; }

    VexaGraph* getGraph() const;
    std::string getGraphName() const;
    bool getGraphLoadTime(int64_t& ticks) const;
    int getInferCount() const;
    std::string getLastGraphName() const;
    bool getLastGraphLoadTime(int64_t& ticks) const;
    bool getLastGraphUnloadTime(int64_t& ticks) const;
    int getLastInferCount() const;
    float getUtilization();
    float getFps();
    float getTemperature() const { return m_temperature.load(); }
    int getThrottling() const { return m_throttling.load(); }

    // The configuration comes from the daemon's parser unless one is given.
    static std::unique_ptr<VexaDeviceBase> createDevice(const std::string& name);
    static std::unique_ptr<VexaDeviceBase> createDevice(const std::string& name,
                                                        const ServiceConfigParser& config);
    static int getGraphInfo(const void* data, size_t dataSize, short type, size_t& size);
    static int getGraphInfo(const void* data, size_t dataSize, short type, size_t& size,
                            const ServiceConfigParser& config);
    // Hands the library its global options and initialises it; nothing with simulated
    // devices. Returns the library's result.
    static int initPlatform();
    static int initPlatform(const ServiceConfigParser& config);
    // The library's reset of every device; 0 with simulated devices.
    static int resetAllDevices();
    static int resetAllDevices(const ServiceConfigParser& config);
    static bool isFakeDeviceEnabled(int* count = nullptr);
    static bool isFakeDeviceEnabled(const ServiceConfigParser& config, int* count = nullptr);

protected:
    // A device made by name: a master, plugged, not opened.
    VexaDeviceBase(const std::string& name, const ServiceConfigParser& config, const Clock& clock);
    // A clone of master.
    explicit VexaDeviceBase(VexaDeviceBase& master);

    virtual int openDevice(const char* name) = 0;
    virtual int closeDeviceImpl() = 0;
    virtual int allocateGraphImpl(VexaGraph* graph) = 0;
    virtual int deallocateGraphImpl(VexaGraph* graph, bool keepCached) = 0;
    virtual int loadTensorImpl(VexaTask* task) = 0;
    virtual int getResultImpl(VexaTask* task) = 0;
    virtual void unplugDeviceImpl() = 0;
    virtual int hardwareResetDeviceCore();

    const Clock& m_clock;
    std::atomic<bool> m_opened{false};
    std::atomic<uint32_t> m_deviceId{0};
    const std::string m_name;
    VexaDeviceBase* const m_master;
    std::atomic<int> m_memorySize{kDefaultMemorySizeMb};
    std::atomic<bool> m_broken{false};
    std::atomic<float> m_temperature{0.0f};
    std::atomic<int> m_throttling{0};
    std::atomic<bool> m_plugged{false};

private:
    void clearGraphLocked();
    void beginBusyUnit();
    void endBusyUnit();

    std::mutex m_mutex;
    mutable std::mutex m_graphMutex;
    VexaGraph* m_graph = nullptr;
    std::string m_graphName;
    std::string m_lastGraphName;
    FpsCounter m_fps;
    int m_busyCount = 0;
    UtilizationWindow m_utilization;
    int m_inferCount = 0;
    int m_lastInferCount = 0;
    int64_t m_loadTime = 0;
    int64_t m_lastLoadTime = 0;
    int64_t m_unloadTime = 0;
};

} // namespace vexa
