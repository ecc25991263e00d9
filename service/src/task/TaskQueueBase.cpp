/*
 * Builds one line of a queue snapshot: indent spaces, then the position zero-padded to two digits,
 * the task's ids, client name and its two time stamps as text, ending in a newline.
 */
#include "service/src/task/TaskQueueBase.h"

#include "service/src/core/VexaTask.h"
#include "utils/Log.h"

namespace vexa {

std::string TaskQueueBase::taskLine(const VexaTask* task, size_t index, size_t indent)
{
    return std::string(indent, ' ') +
           formatMessage("[%02d] TaskId=%lu Client=%s ClientId=%lu TimeToVexaHal=%s "
                         "TimeToTaskQueue=%s\n",
                         index, task->getId(), task->getClientName(), task->getClientId(),
                         task->getCreateTimeText(), task->getQueueTimeText());
}

} // namespace vexa
