#pragma once

#include "service/src/core/LoadGraphParams.h"

namespace vexa {

class VexaGraph;

// The device manager creator as the graph manager reaches it to place and remove
// graphs. The creator implements it; tests put their own in its place. Every load is
// answered by one GraphManager::enqueueNotifyLoadGraphDone for the graph, also when it
// is refused at once, and every unload by one enqueueNotifyUnloadGraphDone; the
// answer may be posted before the call returns, on the caller's thread.
class GraphLoadPort {
public:
    virtual ~GraphLoadPort() = default;

    // True when a device manager took the request.
    virtual bool enqueueLoadGraph(VexaGraph* graph, LoadGraphParams params) = 0;
    virtual bool enqueueUnloadGraph(VexaGraph* graph, LoadGraphParams params) = 0;
};

} // namespace vexa
