/*
 * Supplies the one piece that makes the polling scheduler differ: each graph gets a polling queue
 * that reports its dropped tasks to the given sink.
 */
#include "service/src/task/TaskSchedulerPolling.h"

#include "service/src/task/TaskQueuePolling.h"

namespace vexa {

std::unique_ptr<TaskQueueBase> TaskSchedulerPolling::createTaskQueue(vexa::DroppedTaskSink& sink)
{
    return std::unique_ptr<TaskQueueBase>(new TaskQueuePolling(sink));
}

} // namespace vexa
