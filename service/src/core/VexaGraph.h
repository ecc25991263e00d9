#pragma once

#include "service/src/core/Clock.h"
#include "service/src/core/FpsCounter.h"
#include "service/src/core/ServiceConfigParser.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vexa {

class ClientLookup;

// One registered graph: its bytes and digest, placement attributes, the clients
// with rights on it and their device tags, the devices holding it, and the live
// measurements the device schedulers size it by. Created and deleted only by the
// graph manager; everyone else holds a plain pointer.
//
// Locking: m_mutex guards the rights and tag maps, the device sets, the device owner,
// the pending state, the SGAD flag and the waiting-task count; m_inferTimeMutex
// guards the inference-time window; each FpsCounter has its own. Order: m_mutex
// before a counter's mutex; m_mutex and m_inferTimeMutex are never held together.
// Attributes set by the graph manager before it publishes the graph are read
// without a lock.
class VexaGraph {
public:
    static constexpr size_t kInferTimeWindow = 200;

    // Reads the whole file; the data stays empty when it cannot be read.
    VexaGraph(uint64_t graphId, uint64_t clientId, const std::string& graphPath,
              const std::string& graphName,
              const ServiceConfigParser& config = ServiceConfigParser::getInstance(),
              const Clock& clock = Clock::system());
    // Takes ownership of a malloc'd buffer of received graph bytes.
    VexaGraph(uint64_t graphId, uint64_t clientId, void* data, uint64_t dataSize,
              const std::string& graphName,
              const ServiceConfigParser& config = ServiceConfigParser::getInstance(),
              const Clock& clock = Clock::system());
    // Takes ownership of bytes already read and hashed (from graphPath, which may be
    // empty), so they are neither read nor hashed again.
    VexaGraph(uint64_t graphId, uint64_t clientId, void* data, uint64_t dataSize,
              const std::string& hash, const std::string& graphPath, const std::string& graphName,
              const ServiceConfigParser& config, const Clock& clock);
    ~VexaGraph();
    VexaGraph(const VexaGraph&) = delete;
    VexaGraph& operator=(const VexaGraph&) = delete;

    uint64_t getGraphId() const { return m_graphId; }
    std::string getHash() const { return m_hash; }
    std::string getName() const { return m_name; }
    // The file the bytes were read from; empty when they came with the request.
    std::string getGraphPath() const { return m_graphPath; }

    std::string getGroupTag() const { return m_groupTag; }
    void setGroupTag(const std::string& tag) { m_groupTag = tag; }
    std::string getGraphTag() const { return m_graphTag; }
    void setGraphTag(const std::string& tag) { m_graphTag = tag; }
    std::string getStreamId() const { return m_streamId; }
    void setStreamId(const std::string& id) { m_streamId = id; }
    int getSubclass() const { return m_subclass; }
    void setSubclass(int subclass) { m_subclass = subclass; }

    // The device manager the graph's load went to, as an opaque owner: a manager made
    // later for the same tag is another one, and one that is gone matches no new one.
    void setDeviceOwner(std::weak_ptr<const void> owner);
    bool isDeviceOwner(const std::shared_ptr<const void>& manager) const;
    // Set once its device manager is gone, never cleared: a task of the graph waits
    // for no device then.
    void markNoDevice() { m_noDevice = true; }
    bool hasNoDevice() const { return m_noDevice.load(); }

    bool isSGAD() const;
    void setSGAD(bool sgad);

    void* getData() const { return m_data.get(); }
    uint64_t getDataSize() const { return m_dataSize; }

    uint64_t getInputSize() const { return m_inputSize; }
    void setInputSize(uint64_t size) { m_inputSize = size; }
    uint64_t getOutputSize() const { return m_outputSize; }
    void setOutputSize(uint64_t size) { m_outputSize = size; }
    uint64_t getTimeTakenSize() const { return m_timeTakenSize; }
    void setTimeTakenSize(uint64_t size) { m_timeTakenSize = size; }
    uint64_t getDebugInfoSize() const { return m_debugInfoSize; }
    void setDebugInfoSize(uint64_t size) { m_debugInfoSize = size; }
    uint64_t getThermalSize() const { return m_thermalSize; }
    void setThermalSize(uint64_t size) { m_thermalSize = size; }

    // In MB; devices replace the size-based estimate with what an allocation took.
    int getMemoryRequirement() const { return m_memoryRequirement.load(); }
    void setMemoryRequirement(int megabytes) { m_memoryRequirement = megabytes; }

    uint64_t getTraceId() const { return m_traceId; }
    void setTraceId(uint64_t traceId) { m_traceId = traceId; }

    // Rights and device tags.
    void addClient(uint64_t clientId, const std::string& graphName);
    bool removeClient(uint64_t clientId);
    bool hasClient(uint64_t clientId) const;
    // Made or joined by the client, with or without a device tag: it may use the graph.
    bool isHeldBy(uint64_t clientId) const;
    bool hasClients() const;
    std::vector<std::string> getClientNames(ClientLookup& clients) const;
    bool addClientDeviceTag(uint64_t clientId, const std::string& deviceTag);
    void removeClientDeviceTag(uint64_t clientId, const std::string& deviceTag);
    bool hasClientDeviceTags(uint64_t clientId) const;
    bool hasDeviceTagClients() const;
    bool isDeviceTagFree(const std::string& deviceTag) const;
    std::set<std::string> getDeviceTags() const;
    std::set<std::string> getClientDeviceTags(uint64_t clientId) const;

    // Devices, counters and measurements.
    void addCachedDevice(const std::string& name);
    void removeCachedDevice(const std::string& name);
    int getCachedDeviceNum() const;
    void addActiveDevice(const std::string& name);
    void removeActiveDevice(const std::string& name);
    int getActiveDeviceNum() const;

    void increaseInferTimes() { ++m_inferTimes; }
    uint64_t getInferTimes() const { return m_inferTimes.load(); }

    void updateFpsIn();
    // A task left the waiting queue; only one that goes to a worker is a frame out.
    void updateFpsOut(bool frameOut = true);
    uint32_t getWaitTaskNum() const;
    // Tasks of the graph that exist and have not finished: waiting, on a device or
    // being read back. The device schedulers leave a device to a graph while it has any.
    void increaseOpenTaskNum() { ++m_openTaskNum; }
    void decreaseOpenTaskNum() { --m_openTaskNum; }
    uint32_t getOpenTaskNum() const { return m_openTaskNum.load(); }
    float getFpsIn() { return m_fpsIn.getFps(); }
    float getFpsOut() { return m_fpsOut.getFps(); }

    void addInferTime(float ms);
    float getAvgInferTime() const;

    void setPending(bool pending);
    bool isPending() const;
    int getOutCycleNum() const;
    bool getPendingStartTime(int64_t& startNs) const;

    // How many devices the graph should have now, from its inference time, rates and
    // backlog.
    float getDevReqNum();

private:
    struct FreeDeleter {
        void operator()(void* p) const;
    };

    void init(uint64_t clientId, int64_t fpsWindowMs);

    const bool m_logSwitch;
    const std::string m_logTag = "VexaGraph";
    const Clock& m_clock;
    mutable std::mutex m_mutex;

    const uint64_t m_graphId;
    std::string m_hash;
    const std::string m_graphPath;
    const std::string m_name;
    std::string m_groupTag;
    std::string m_graphTag;
    std::string m_streamId;
    std::unique_ptr<void, FreeDeleter> m_data;
    uint64_t m_dataSize = 0;
    int m_subclass = 0;
    std::atomic<int> m_memoryRequirement{0};
    uint64_t m_traceId = 0;
    bool m_pending = false;
    int m_outCycleNum = 0;
    int64_t m_pendingStartNs = 0;
    bool m_sgad = false;
    uint64_t m_inputSize = 0;
    uint64_t m_outputSize = 0;
    uint64_t m_timeTakenSize = 0;
    uint64_t m_debugInfoSize = 0;
    uint64_t m_thermalSize = 0;
    FpsCounter m_fpsIn;
    FpsCounter m_fpsOut;
    uint32_t m_waitTaskNum = 0;
    std::atomic<uint32_t> m_openTaskNum{0};
    std::atomic<uint64_t> m_inferTimes{0};
    std::map<uint64_t, std::string> m_clients;
    mutable std::mutex m_inferTimeMutex;
    std::deque<float> m_inferTimeMs; // oldest first
    std::set<std::string> m_activeDevices;
    std::set<std::string> m_cachedDevices;
    std::map<uint64_t, std::set<std::string>> m_clientDeviceTags;
    std::weak_ptr<const void> m_deviceOwner;
    std::atomic<bool> m_noDevice{false};
};

} // namespace vexa
