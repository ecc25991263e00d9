#pragma once

#include "service/src/task/TaskSchedulerFCFS.h"

namespace vexa {

// Serves the clients of a graph round robin: the one difference from first come,
// first served is the kind of queue it makes. State and locking as its base.
class TaskSchedulerPolling : public TaskSchedulerFCFS {
public:
    using TaskSchedulerFCFS::TaskSchedulerFCFS;
    // The queued jobs run while this part still makes polling queues.
    ~TaskSchedulerPolling() override { stopPools(); }

    std::unique_ptr<TaskQueueBase> createTaskQueue(vexa::DroppedTaskSink& sink) override;
};

} // namespace vexa
