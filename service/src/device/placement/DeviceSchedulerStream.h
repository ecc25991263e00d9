#pragma once

#include "service/src/device/placement/DeviceSchedulerLazy.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace vexa {

// Places stream graphs: each gets one idle worker of its own. A graph whose worker is
// unplugged waits as an orphan until a worker is idle and is then reloaded there; so
// does one whose reload failed, once work of it is announced.
// Everything here belongs to the scheduler thread.
class DeviceSchedulerStream : public DeviceSchedulerLazy {
public:
    DeviceSchedulerStream(std::string name, GraphManagerPort& graphManager,
                          const ServiceConfigParser& config = ServiceConfigParser::getInstance());
    ~DeviceSchedulerStream() override;

    // How many workers the device manager gives this scheduler; placement does not read it.
    void setStreamDeviceNumber(uint64_t number) override;
    uint64_t getStreamDeviceNumber() const { return m_streamDeviceNumber.load(); }
    bool releaseGraphMapping(VexaGraph* graph) override;

protected:
    bool mapResource() override;

private:
    void handleUnloadGraph();
    // Placed graphs on no worker whose work is announced become orphans again.
    void adoptWaitingGraphs();
    void handleRemoveWorker();
    void handleLoadGraph();
    void planLoad(VexaGraph* graph, WorkThread* worker);

    std::atomic<uint64_t> m_streamDeviceNumber{0};
    std::set<VexaGraph*> m_orphanGraphs;
    // Every graph placed here and not unloaded.
    std::set<VexaGraph*> m_placedGraphs;
    std::map<VexaGraph*, std::vector<WorkThread*>> m_plannedWorkers;
};

} // namespace vexa
