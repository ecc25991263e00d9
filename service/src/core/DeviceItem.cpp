/*
 * Holds one device as the graph mapper places graphs on it. The constructor sets the id, worker
 * and memory size. slot and swapSlots read and reorder the map from slot number to graph, and dump
 * renders the whole item on one line for logs.
 */
#include "service/src/core/DeviceItem.h"

#include "service/src/core/GraphItem.h"

#include <iomanip>
#include <sstream>
#include <utility>

namespace vexa {

DeviceItem::DeviceItem(uint32_t itemId, std::string name, WorkThread* workerPtr, uint32_t memoryMb)
    : id(itemId), workerName(std::move(name)), worker(workerPtr), devMem(memoryMb)
{
}

GraphItem* DeviceItem::slot(uint32_t index) const
{
    auto it = graphIDs.find(index);
    return it != graphIDs.end() ? it->second : nullptr;
}

void DeviceItem::swapSlots()
{
    auto first = graphIDs.find(0);
    auto second = graphIDs.find(1);
    if (first != graphIDs.end() && second != graphIDs.end())
        std::swap(first->second, second->second);
}

std::string DeviceItem::dump() const
{
    std::ostringstream s;
    s << std::left << std::fixed << std::setprecision(2);
    // The printed number is id / 2 in integer division, so ids 6 and 7 both print as 3.
    s << "DeviceItem(" << std::setw(2) << id / 2 << ") - "
      << "worker=" << static_cast<const void*>(worker) << " "
      << "workerName=" << workerName << " "
      << "mem=" << std::setw(3) << mem << " "
      << "devStatus=" << std::setw(1) << devStatus << " "
      << "graphNum=" << std::setw(1) << graphIDs.size() << " "
      << "util=" << util << " ";
    if (!graphIDs.empty()) {
        s << "graphID=";
        // std::map iterates in key order, so slot 0's graph always prints before slot 1's.
        for (const auto& entry : graphIDs)
            s << "[" << std::setw(2) << entry.second->id << "] ";
    }
    return s.str();
}

} // namespace vexa
