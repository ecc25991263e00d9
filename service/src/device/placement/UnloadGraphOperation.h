#pragma once

#include "service/src/core/ServiceConfigParser.h"
#include "service/src/device/placement/StatusChangeOperation.h"

#include <future>
#include <memory>

namespace vexa {

class VexaGraph;
class WorkThread;

// Unloads one graph from one work thread, optionally keeping it cached on the
// device; the outcome is the work thread's code.
class UnloadGraphOperation : public StatusChangeOperation {
public:
    // Empty (and logged) for a null graph or work thread.
    static std::shared_ptr<StatusChangeOperation> create(
        VexaGraph* graph, WorkThread* workThread, bool keepCached,
        const ServiceConfigParser& config = ServiceConfigParser::getInstance());

    void wait() override;
    bool match(VexaGraph* graph, StatusChangeRequestType type) const override;

protected:
    UnloadGraphOperation(VexaGraph* graph, WorkThread* workThread, bool keepCached,
                         const ServiceConfigParser& config);
    void operation() override;

private:
    const bool m_keepCached;
    VexaGraph* const m_graph;
    WorkThread* const m_workThread;
    std::future<int> m_future;
};

} // namespace vexa
