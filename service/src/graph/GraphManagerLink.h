#pragma once

#include "service/src/core/ComponentLink.h"
#include "service/src/graph/GraphManager.h"
#include "service/src/ports/ClientDestroyPort.h"
#include "service/src/ports/GraphManagerPort.h"

namespace vexa {

// The graph manager as the components built before it, or destroyed after it, reach
// it: the device side with its load and unload notices, the client manager with a
// client's departure. Refused notices are dropped: nothing is left to answer then.
class GraphManagerLink : public GraphManagerPort, public ClientDestroyPort {
public:
    void attach(GraphManager* target) { m_link.attach(target); }
    void detach() { m_link.detach(); }

    void enqueueNotifyLoadGraphDone(VexaGraph* graph, int status) override
    {
        m_link.call([&](GraphManager& g) { g.enqueueNotifyLoadGraphDone(graph, status); }, [] {});
    }
    void enqueueNotifyUnloadGraphDone(VexaGraph* graph) override
    {
        m_link.call([&](GraphManager& g) { g.enqueueNotifyUnloadGraphDone(graph); }, [] {});
    }
    void enqueueNotifyClientInDestroy(uint64_t clientId) override
    {
        m_link.call([&](GraphManager& g) { g.enqueueNotifyClientInDestroy(clientId); }, [] {});
    }

private:
    ComponentLink<GraphManager> m_link;
};

} // namespace vexa
