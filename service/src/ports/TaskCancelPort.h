#pragma once

#include <cstdint>

namespace vexa {

class VexaGraph;

// The task manager as the graph manager reaches it when a graph goes away. The task
// manager implements it; tests put their own in its place.
class TaskCancelPort {
public:
    virtual ~TaskCancelPort() = default;

    // Cancels the graph's tasks; posts and returns at once. Answered once by
    // GraphManager::enqueueNotifyAllTasksDone when none is left and the task scheduler
    // has dropped the graph.
    virtual void enqueueNotifyGraphInDestroy(VexaGraph* graph) = 0;
    // The client gave the graph up while others keep it: its tasks on that graph, and
    // only those, are cancelled; posts and returns at once, no answer.
    virtual void enqueueNotifyClientLeftGraph(uint64_t clientId, VexaGraph* graph) = 0;
};

} // namespace vexa
