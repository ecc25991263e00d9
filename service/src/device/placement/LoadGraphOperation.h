#pragma once

#include "service/src/core/ServiceConfigParser.h"
#include "service/src/device/placement/StatusChangeOperation.h"

#include <future>
#include <memory>

namespace vexa {

class VexaGraph;
class WorkThread;

// Loads one graph on one work thread; the outcome is the work thread's code.
class LoadGraphOperation : public StatusChangeOperation {
public:
    // Empty (and logged) for a null graph or work thread.
    static std::shared_ptr<StatusChangeOperation> create(
        VexaGraph* graph, WorkThread* workThread, int runtimePriority,
        const ServiceConfigParser& config = ServiceConfigParser::getInstance());

    void wait() override;
    bool match(VexaGraph* graph, StatusChangeRequestType type) const override;
    VexaGraph* getLoadGraph() const override { return m_graph; }
    WorkThread* getLoadTarget() const override { return m_workThread; }

protected:
    LoadGraphOperation(VexaGraph* graph, WorkThread* workThread, int runtimePriority,
                       const ServiceConfigParser& config);
    void operation() override;

private:
    VexaGraph* const m_graph;
    WorkThread* const m_workThread;
    const int m_runtimePriority;
    std::future<int> m_future;
};

} // namespace vexa
