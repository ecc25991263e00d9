#pragma once

#include <memory>

namespace vexa {

class VexaStatusExtend;

// A component that fills its members of a status record on its own pool and then
// reports through StatusPartPort::enqueueQueryStatusDone. Returns at once.
class StatusQueryPart {
public:
    virtual ~StatusQueryPart() = default;
    virtual void enqueueQueryStatus(const std::shared_ptr<VexaStatusExtend>& status) = 0;
};

} // namespace vexa
