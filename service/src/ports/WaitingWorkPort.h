#pragma once

namespace vexa {

class VexaGraph;

// The devices as the task scheduler tells them that a task of a graph waits while no
// device runs the graph, so that placement takes it up at once, not at its next
// interval. The device manager creator implements it; tests put their own in its
// place. A hint: it posts and returns at once, and a graph no scheduler knows is
// ignored. Called while the task is still the caller's, so the graph is alive.
class WaitingWorkPort {
public:
    virtual ~WaitingWorkPort() = default;

    virtual void enqueueWorkWaiting(VexaGraph* graph) = 0;
};

} // namespace vexa
