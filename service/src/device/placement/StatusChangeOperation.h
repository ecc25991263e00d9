#pragma once

#include "service/src/device/placement/StatusChangeRequest.h"

namespace vexa {

class ServiceConfigParser;
class VexaGraph;
class WorkThread;

// One step a device scheduler's pass runs on one work thread. The scheduler starts
// every operation of a pass with execute, which only posts work to the work thread,
// then collects them with wait, which blocks its own thread, and reads the outcome.
// Created, executed, waited and read on the scheduler's thread only; executed and
// waited at most once.
class StatusChangeOperation {
public:
    virtual ~StatusChangeOperation();

    virtual void execute();
    virtual void wait();
    // 0 until wait has stored the work thread's answer.
    virtual int getRetCode() const;
    // Whether this is the operation that answers a request of that type for that graph.
    virtual bool match(VexaGraph* graph, StatusChangeRequestType type) const;
    // The graph and the work thread of a load; null for the other operations.
    virtual VexaGraph* getLoadGraph() const { return nullptr; }
    virtual WorkThread* getLoadTarget() const { return nullptr; }

protected:
    explicit StatusChangeOperation(const ServiceConfigParser& config);

    virtual void operation() = 0;
    virtual void preOperation();
    virtual void postOperation();

    int m_retCode = 0;
    const bool m_logSwitch;
};

} // namespace vexa
