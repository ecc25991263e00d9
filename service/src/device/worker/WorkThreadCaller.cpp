/*
 * Implements the work thread port by passing each call, with its arguments unchanged, straight to
 * the work thread it names, adding no checks, locking or state.
 */
#include "service/src/device/worker/WorkThreadCaller.h"

#include "service/src/device/worker/WorkThread.h"

namespace vexa {

void WorkThreadCaller::infer(WorkThread* worker, VexaTask* task)
{
    worker->infer(task);
}

int WorkThreadCaller::getRuntimePriority(WorkThread* worker, VexaGraph* graph)
{
    return worker->getRuntimePriority(graph);
}

void WorkThreadCaller::notifyDescheduleWorkerDone(WorkThread* worker, VexaGraph* graph)
{
    worker->notifyDescheduleWorkerDone(graph);
}

std::string WorkThreadCaller::getName(WorkThread* worker)
{
    return worker->getName();
}

} // namespace vexa
