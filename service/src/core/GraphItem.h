#pragma once

#include <cstdint>
#include <string>

namespace vexa {

class VexaGraph;

// One graph as the graph mapper places it: its smoothed device requirement, memory
// requirement, backlog and the share of devices the current placement gives it.
// Created, changed and deleted only by its GraphMapper, under the mapper's mutex.
struct GraphItem {
    GraphItem(uint32_t itemId, std::string name, VexaGraph* graphPtr);

    // "GraphItem(<id>) - graph=... isNewGraph=<0|1>  ", for the mapper's dumps.
    std::string dump() const;

    uint32_t id;
    std::string graphName;
    VexaGraph* graph;
    float devReq = 0.0f;
    uint32_t memReq = 0;
    bool isNewGraph = false;
    int taskNum = 0;
    int16_t status = 1;
    uint32_t dedicatedDevNum = 0;
    uint32_t sharedDevNum = 0;
    // The requirement scaled by the last pass's compress ratio; during a pass, the
    // part not placed yet.
    float devReqScaled = 0.0f;
    int outCycleNum = 0;
    // Tasks wait or run, or the graph's load is asked for. A graph without work gives
    // its device up first and takes no device that another graph would lose.
    bool hasWork = false;
    // Every graph may be switched out; kept as a field for the dumps.
    bool slaveGroup = true;
    bool isMasterGraph = false;
};

// Graph item status values.
enum GraphItemStatus : int16_t {
    GRAPH_ITEM_CREATED = 1,
    GRAPH_ITEM_RUN = 2,
    GRAPH_ITEM_SWITCHED_OUT = 3,
};

} // namespace vexa
