#pragma once

#include <cstdint>

namespace vexa {

class VexaGraph;

// The graph manager as the task manager reaches it. The graph manager implements
// it; tests put their own in its place.
class GraphManagerTaskPort {
public:
    virtual ~GraphManagerTaskPort() = default;

    // The registered graph, else null. It is not deleted while tasks of it exist.
    virtual VexaGraph* getGraph(uint64_t graphId) = 0;
    // No task of the graph is left and the task scheduler has dropped it; posts and
    // returns at once.
    virtual void enqueueNotifyAllTasksDone(VexaGraph* graph) = 0;
};

} // namespace vexa
