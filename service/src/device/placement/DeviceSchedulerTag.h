#pragma once

#include "service/src/device/placement/DeviceSchedulerLazy.h"

#include <map>
#include <string>
#include <vector>

namespace vexa {

// Places graphs that carry a graph tag: each configured tag may occupy a headcount of
// workers, and a graph of a tag is loaded at once on as many idle workers as the
// tag's remaining headcount allows. Workers freed by unloads or lost to plug-outs give
// their headcount back; leftover headcount is later filled with further copies of the
// tag's first graph as idle workers appear. A top-up that failed keeps its headcount
// until work of a graph of the tag on no worker is announced.
//
// Everything here belongs to the scheduler thread, but setGraphTagMap, which runs
// once on the creating thread before the first request.
class DeviceSchedulerTag : public DeviceSchedulerLazy {
public:
    DeviceSchedulerTag(std::string name, GraphManagerPort& graphManager,
                       const ServiceConfigParser& config = ServiceConfigParser::getInstance());
    ~DeviceSchedulerTag() override;

    void setGraphTagMap(const TagMap& tagMap) override;
    bool releaseGraphMapping(VexaGraph* graph) override;

protected:
    bool mapResource() override;

private:
    void handleUnloadGraph();
    void handleRemoveWorker();
    // The headcount of a tag whose first graph has announced work and no worker, back
    // to what the workers holding graphs of the tag leave.
    void reclaimHeadcount();
    void handleLoadGraph();
    void handlePendingGraph();
    void planLoad(VexaGraph* graph, const std::string& tag, WorkThread* worker);
    // The tag's headcount entry; end (and an ERROR line) for a tag not configured.
    TagMap::iterator findHeadcount(const std::string& tag);

    // Headcount still free per tag, and as configured.
    TagMap m_graphTagMap;
    TagMap m_configuredTagMap;
    // The first graph placed for each tag: what top-ups load.
    std::map<std::string, VexaGraph*> m_tagGraphs;
    std::map<VexaGraph*, std::vector<WorkThread*>> m_plannedWorkers;
};

} // namespace vexa
