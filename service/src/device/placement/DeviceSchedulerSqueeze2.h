#pragma once

#include "service/src/device/placement/DeviceSchedulerActive.h"
#include "service/src/device/placement/GraphMapper.h"

#include <memory>
#include <set>

namespace vexa {

// The default placement policy: at every pass it feeds the pass's requests and
// fresh measurements of every graph to its graph mapper, lets the mapper compute a
// new mapping, exchanges target sets so work threads keep their cached graphs, and
// turns the difference between what each work thread holds and what it should hold
// into plug-out, unload and load operations. Graphs that do not fit are switched out
// (marked pending) until room is free; a graph whose load failed stays pending for
// another try.
//
// Everything here belongs to the scheduler thread, but the setters, which run once
// on the creating thread before the first request.
class DeviceSchedulerSqueeze2 : public DeviceSchedulerActive {
public:
    DeviceSchedulerSqueeze2(std::string name, GraphManagerPort& graphManager,
                            const ServiceConfigParser& config = ServiceConfigParser::getInstance());
    ~DeviceSchedulerSqueeze2() override;

    void setMaxGraphPerDevice(int value) override;
    void setMaxTaskNumberSwitchOut(int value) override;
    void setMaxCycleSwitchOut(int value) override;
    bool releaseGraphMapping(VexaGraph* graph) override;

protected:
    bool mapResource() override;
    void cleanupOperations() override;
    bool servesWaitingWork() override;

    // Tasks of the graph wait or run, or were announced waiting, or its load is asked for.
    bool hasWork(VexaGraph* graph) const;

    // Exchanges whole target sets between work threads, rarest cached graph first.
    void adjustMapResult(GraphMapper::MapResult& mapResult) const;
    // Moves each graph off the workers that had no memory for it.
    void avoidWorkersWithoutMemory(GraphMapper::MapResult& mapResult) const;

    const std::unique_ptr<GraphMapper> m_graphMapper;
    std::set<VexaGraph*> m_mappedGraphs;
    std::set<WorkThread*> m_mappedWorkers;
    // Workers this pass took out of the mapper for a plug-out; only these go back in
    // when the pass is not committed.
    std::set<WorkThread*> m_unmappedWorkers;
    const bool m_logDebugOn;
};

} // namespace vexa
