#pragma once

#include "service/src/device/placement/DeviceSchedulerLazy.h"

#include <unordered_set>

namespace vexa {

// Places every graph it is given on every one of its workers: a load goes to all
// committed workers, an unload to all of them, and a worker that joins receives every
// graph the scheduler holds. Everything here belongs to the scheduler thread.
class DeviceSchedulerSGAD : public DeviceSchedulerLazy {
public:
    DeviceSchedulerSGAD(std::string name, GraphManagerPort& graphManager,
                        const ServiceConfigParser& config = ServiceConfigParser::getInstance());
    ~DeviceSchedulerSGAD() override;

    // A graph that ended its pass on no device leaves the set, so no worker that joins
    // later is asked to load a graph the graph manager is about to delete.
    bool releaseGraphMapping(VexaGraph* graph) override;

protected:
    bool mapResource() override;

private:
    void planLoad(VexaGraph* graph, WorkThread* worker);

    std::unordered_set<VexaGraph*> m_sgadGraphs;
};

} // namespace vexa
