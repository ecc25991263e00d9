#pragma once

#include <set>
#include <vector>

namespace vexa {

class VexaGraph;
class WorkThread;

// One work thread while the squeeze scheduler exchanges target graph sets between
// work threads so that each keeps as much of its device's graph cache as it can.
// Lives only inside one such exchange, on the scheduler thread.
struct WorkerState {
    WorkThread* worker = nullptr;
    // The set this work thread is to hold; exchanged whole between work threads.
    std::set<VexaGraph*> graphs;
    // Cached on the device, in the device's order.
    std::vector<VexaGraph*> cachedGraphs;
    // What the mapper gave this work thread, for the exchange table.
    std::set<VexaGraph*> mappedGraphs;
};

} // namespace vexa
