#pragma once

#include <memory>
#include <string>

namespace vexa {

class StatusChangeOperation;
class VexaGraph;

// A graph of an unplugged worker that the bypass scheduler is to reload on its
// device tag's new worker. Belongs to the scheduler thread.
struct RelocationEntry {
    VexaGraph* graph = nullptr;
    std::string deviceTag;
    int runtimePriority = 0;
    // The reload planned for it; empty while none is planned.
    std::shared_ptr<StatusChangeOperation> operation;
};

} // namespace vexa
