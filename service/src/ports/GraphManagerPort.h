#pragma once

namespace vexa {

class VexaGraph;

// The graph manager as the device schedulers reach it. The graph manager implements
// it; tests put their own in its place. Both calls post and return at once, so a
// scheduler never waits for the graph manager.
class GraphManagerPort {
public:
    virtual ~GraphManagerPort() = default;

    // One answer for every load request: 0 when a device holds the graph.
    virtual void enqueueNotifyLoadGraphDone(VexaGraph* graph, int status) = 0;
    // One answer for every unload request, whatever the devices answered.
    virtual void enqueueNotifyUnloadGraphDone(VexaGraph* graph) = 0;
};

} // namespace vexa
