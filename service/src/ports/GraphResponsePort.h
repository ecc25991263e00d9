#pragma once

#include <cstdint>

namespace vexa {

class VexaGraph;
class VexaMsgReqBase;

// The result dispatcher as the graph manager reaches it to answer create-graph,
// destroy-graph and buffer-size requests. The result dispatcher implements it; tests
// put their own in its place. Each call takes over the request, posts and returns at
// once.
class GraphResponsePort {
public:
    virtual ~GraphResponsePort() = default;

    // graph null when none is answered; a graph's id and sizes are read during the call.
    virtual void enqueueSendCreateGraphResponse(VexaGraph* graph, int status, int socket,
                                                VexaMsgReqBase* request) = 0;
    virtual void enqueueSendDestroyGraphResponse(int status, int socket,
                                                 VexaMsgReqBase* request) = 0;
    virtual void enqueueSendQueryBufferSizeResponse(uint64_t outputSize, uint64_t auxSize,
                                                    int status, int socket,
                                                    VexaMsgReqBase* request) = 0;
};

} // namespace vexa
