#pragma once

#include "utils/MemoryBudget.h"
#include "utils/PeerCredentials.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace vexa {

class VexaMsgReqBase;

// One create-graph request as the graph manager reads it. Travels by value (moved)
// from the request handler to the graph manager; the graph bytes received after the
// frame are owned here until a new graph takes them over, and freed with the record
// on every other path.
struct CreateGraphParam {
    struct FreeDeleter {
        void operator()(void* p) const { std::free(p); }
    };
    using GraphBytes = std::unique_ptr<void, FreeDeleter>;

    // Takes the graph bytes out of the request, which keeps everything else; a request
    // without a create-graph body gives an empty record.
    static CreateGraphParam fromRequest(VexaMsgReqBase& request);

    // Lets go of the bytes, then of their charge, so that nothing is ever held uncharged.
    void dropGraphData();

    std::string graphPath; // empty when the bytes came with the request
    std::string graphName;
    GraphBytes graphData;  // null without received bytes
    uint64_t graphDataSize = 0;
    // What the received bytes hold of their sender's memory budget at the socket, until
    // the record goes (shared by its copies); null without them or without a budget.
    std::shared_ptr<MemoryBudget::Charge> graphDataCharge;
    std::string groupTag;
    std::string graphTag;
    std::string streamId;
    std::string deviceTag;
    bool matchDeviceTag = false;
    int32_t runtimePriority = 0;
    bool updateRuntimePriority = false;
    bool sgad = false;
    int32_t subclass = 0;
    int32_t expectDevices = 0;
    // Who sent the request: its graph file, and graphs built from files, are used only
    // as far as it may read them. None for the daemon's own requests.
    std::optional<PeerCredentials> peer;
};

} // namespace vexa
