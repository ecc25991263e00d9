/*
 * Builds the graph mapper's record of one graph and renders it on one line for logs. The
 * constructor sets only the id, name and graph pointer; every other field keeps the default from
 * its declaration.
 */
#include "service/src/core/GraphItem.h"

#include <iomanip>
#include <sstream>
#include <utility>

namespace vexa {

GraphItem::GraphItem(uint32_t itemId, std::string name, VexaGraph* graphPtr)
    : id(itemId), graphName(std::move(name)), graph(graphPtr)
{
}

std::string GraphItem::dump() const
{
    std::ostringstream s;
    s << std::left << std::fixed << std::setprecision(2);
    // Booleans print as 1 or 0, and floats with two decimals. setw pads left-aligned, so a taskNum
    // of 3 prints as "3 " followed by the separator.
    s << "GraphItem(" << std::setw(2) << id << ") - "
      << "graph=" << static_cast<const void*>(graph) << " "
      << "graphName=" << graphName << " "
      << "devReq=" << devReq << " "
      << "devReqScaled=" << devReqScaled << " "
      << "memReq=" << std::setw(3) << memReq << " "
      << "taskNum=" << std::setw(2) << taskNum << " "
      << "outCycleNum=" << std::setw(2) << outCycleNum << " "
      << "dedicatedDevNum=" << std::setw(1) << dedicatedDevNum << " "
      << "sharedDevNum=" << std::setw(1) << sharedDevNum << " "
      << "slaveGroup=" << std::setw(1) << (slaveGroup ? 1 : 0) << " "
      << "status=" << std::setw(1) << status << " "
      << "isMasterGraph=" << std::setw(1) << (isMasterGraph ? 1 : 0) << "  "
      << "isNewGraph=" << std::setw(1) << (isNewGraph ? 1 : 0) << "  ";
    return s.str();
}

} // namespace vexa
