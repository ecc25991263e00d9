#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace vexa {

struct GraphItem;
class WorkThread;

// One device (work thread) as the graph mapper places graphs on it. Every device has
// two items: the one holding the committed mapping and its work copy (shadow), on
// which a placement pass builds the new layout. Created, changed and deleted only by
// its GraphMapper, under the mapper's mutex.
struct DeviceItem {
    DeviceItem(uint32_t itemId, std::string name, WorkThread* workerPtr, uint32_t memoryMb);

    size_t graphCount() const { return graphIDs.size(); }
    // The graph in slot 0 or 1; null when the slot is empty.
    GraphItem* slot(uint32_t index) const;
    // Swaps the graphs of slots 0 and 1 when both are taken.
    void swapSlots();
    // "DeviceItem(<id/2>) - worker=... util=<u> [graphID=[..] ..]", for the dumps.
    std::string dump() const;

    uint32_t id;
    std::string workerName;
    WorkThread* worker;
    // Slot number to graph; at most slots 0 and 1 are used.
    std::map<uint32_t, GraphItem*> graphIDs;
    float util = 0.0f;
    uint32_t mem = 0;
    int16_t devStatus = 0;
    bool isFull = false;
    bool isMatched = false;
    DeviceItem* shadow = nullptr;
    uint32_t devMem;
};

// Device item status values.
enum DeviceItemStatus : int16_t {
    DEVICE_ITEM_FREE = 0,
    DEVICE_ITEM_RUN = 2,
};

} // namespace vexa
