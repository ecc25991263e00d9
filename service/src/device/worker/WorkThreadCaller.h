#pragma once

#include "service/src/ports/WorkThreadPort.h"

namespace vexa {

// The daemon's way to the work threads: every call goes straight to the work thread
// named. No state of its own.
class WorkThreadCaller : public WorkThreadPort {
public:
    void infer(WorkThread* worker, VexaTask* task) override;
    int getRuntimePriority(WorkThread* worker, VexaGraph* graph) override;
    void notifyDescheduleWorkerDone(WorkThread* worker, VexaGraph* graph) override;
    std::string getName(WorkThread* worker) override;
};

} // namespace vexa
