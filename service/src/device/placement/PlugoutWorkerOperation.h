#pragma once

#include "service/src/core/ServiceConfigParser.h"
#include "service/src/device/placement/StatusChangeOperation.h"

#include <future>
#include <map>
#include <memory>

namespace vexa {

class VexaGraph;
class WorkThread;

// Empties the work thread of an unplugged device, then tells the device manager
// creator (through the work thread's ports) that the work thread can be deleted;
// that notice goes out also when the work thread held no graph. Reports no code.
class PlugoutWorkerOperation : public StatusChangeOperation {
public:
    // Empty (and logged) for a null work thread.
    static std::shared_ptr<StatusChangeOperation> create(
        WorkThread* workThread, const ServiceConfigParser& config = ServiceConfigParser::getInstance());

    void wait() override;

protected:
    PlugoutWorkerOperation(WorkThread* workThread, const ServiceConfigParser& config);
    void operation() override;

private:
    WorkThread* const m_workThread;
    std::map<VexaGraph*, std::future<int>> m_futures;
};

} // namespace vexa
