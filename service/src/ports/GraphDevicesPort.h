#pragma once

namespace vexa {

class VexaGraph;

// The device manager creator as the task side asks whether a graph can still reach a
// device (a task of a graph whose group is gone would wait for ever), and tells it
// that a task waits while no device runs the graph. The creator implements it; tests
// put their own in its place.
class GraphDevicesPort {
public:
    virtual ~GraphDevicesPort() = default;

    // Whether the device manager that loaded the graph still serves its group tag (or,
    // without one, its device class). Once false, false for good.
    virtual bool reachesDevice(VexaGraph* graph) = 0;
    // A hint, so that placement takes the graph up at once, not at its next interval:
    // posts and returns at once, and a graph no scheduler knows is ignored. Called
    // while the task is still the caller's, so the graph is alive.
    virtual void enqueueWorkWaiting(VexaGraph* graph) = 0;
};

} // namespace vexa
