#pragma once

#include "service/src/core/DeviceItem.h"
#include "service/src/core/GraphItem.h"
#include "service/src/core/ServiceConfigParser.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace vexa {

class VexaGraph;
class WorkThread;

// The squeeze scheduler's placement model: one device item per work thread, one
// graph item per graph it places, and the mapping from work thread to graph set that
// the last successful placement produced. It loads nothing itself.
//
// Items are kept in maps keyed by their work thread or graph, so every walk goes in
// the same pointer order as the scheduler's own worker and graph sets, and the first
// in that order wins every tie.
//
// Locking: every operation but getMapResult and printMapping holds m_mutex for its
// whole run; those two read without it and are called only on the scheduler thread
// between the others. The item id counters are process-wide atomics.
class GraphMapper {
public:
    using MapResult = std::map<WorkThread*, std::set<VexaGraph*>>;

    explicit GraphMapper(const ServiceConfigParser& config = ServiceConfigParser::getInstance());
    ~GraphMapper();
    GraphMapper(const GraphMapper&) = delete;
    GraphMapper& operator=(const GraphMapper&) = delete;

    // Parameters; values out of range leave the parameter as it is.
    void setMaxGraphPerDevice(int value);
    void setMaxTaskNumberSwitchOut(int value);
    void setMaxCycleSwitchOut(int value);
    int getMaxGraphPerDevice() const;

    bool addDevice(WorkThread* worker, int memoryMb, const std::string& name);
    bool removeDevice(WorkThread* worker);
    bool addGraph(VexaGraph* graph, uint32_t memoryMb, int taskNum, const std::string& name);
    bool removeGraph(VexaGraph* graph);
    // busy: tasks of the graph ran or arrived lately. Such a graph is not switched out
    // for a low requirement, which an empty queue at the moment of the pass gives it.
    bool updateGraph(VexaGraph* graph, float devReq, uint32_t memoryMb, int taskNum, bool busy = false);
    // Whether tasks of the graph wait or run (or its load is asked for); addGraph
    // assumes so, updateGraph by the waiting tasks, until this says otherwise.
    bool setGraphWork(VexaGraph* graph, bool hasWork);
    // Whether a mapping now would give a device to a graph that has none, with work
    // as given (the graphs in withWork have it, others not): every graph has room, or
    // the graph has work and a device holds nothing or only graphs without work.
    bool servesWaitingWork(const std::set<VexaGraph*>& withWork) const;

    // Computes a new placement when something changed; false when none was found
    // (the previous mapping stays in force).
    bool mapGraph();
    // The last mapping; the caller copies it before the next mapGraph.
    const MapResult& getMapResult() const { return m_mapResult; }
    // Every graph item, true when the last placement switched it out.
    std::unordered_map<VexaGraph*, bool> getSwitchedOutGraphs() const;
    // Both item sets to standard output, when the mapper's debug switch is on.
    void printMapping() const;

    // Read-only views for the scheduler's tests and status output; call on the
    // scheduler thread only.
    const GraphItem* findGraphItem(VexaGraph* graph) const;
    const DeviceItem* findDeviceItem(WorkThread* worker) const;
    bool isGraphChanged() const;
    bool isDeviceChanged() const;
    size_t getPendingGraphCount() const;
    uint32_t getStableDeviceCount() const;
    uint32_t getTotalDeviceCount() const;

private:
    using DeviceSet = std::map<WorkThread*, std::unique_ptr<DeviceItem>>;
    using GraphSet = std::map<VexaGraph*, std::unique_ptr<GraphItem>>;

    uint32_t deviceMemory() const;
    size_t runGraphCount() const;
    // Every graph fits into the slots of the devices.
    bool roomForAll() const;
    bool isHeld(const GraphItem* item) const;
    template <typename HasWork>
    bool waitIsServable(HasWork hasWork) const;
    // Devices still free in the work copies, and those the graphs without a device yet
    // (but the given one) need.
    uint32_t freeCopyCount() const;
    uint32_t reservedCopyCount(const std::vector<GraphItem*>& run, const GraphItem* except) const;
    void updateDeviceUsage(DeviceSet& devices);
    void checkPendingGraphCycle(bool& forced);

    int doMapGraph();
    int mapRunGraphBalance(uint32_t devNum);
    int mapGraphCore(uint32_t devNum);
    bool mapGraphPost();
    bool filterGraphs(int leftNum);
    static int score(DeviceItem& device, DeviceItem& copy);
    static void copyOnto(DeviceItem& device, DeviceItem& copy);
    DeviceItem* firstFreeCopy();
    std::string dumpSets(const std::vector<GraphItem*>& candidates) const;

    mutable std::mutex m_mutex;
    int m_maxGraphPerDevice = 1;
    GraphSet m_graphSet;
    // Graph items the last successful placement left switched out, by graph.
    std::map<VexaGraph*, GraphItem*> m_pendingGraphSet;
    MapResult m_mapResult;
    int m_maxCycleSwitchOut = 3;
    int m_maxTaskNumberSwitchOut = 20;
    bool m_graphChanged = false;
    bool m_deviceChanged = false;
    DeviceSet m_deviceSet;
    DeviceSet m_shadowDeviceSet;
    // The graphs that held a device when the current mapping began.
    std::set<const GraphItem*> m_heldAtStart;
    const bool m_debugOn;
    uint32_t m_totalDeviceCount = 0;
    uint32_t m_stableDeviceCount = 0;
};

} // namespace vexa
