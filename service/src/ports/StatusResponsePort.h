#pragma once

#include "service/src/core/StatusQueryPart.h"

namespace vexa {

class VexaMsgReqBase;

// The result dispatcher as the status printer reaches it: the service part of a status
// query, and the response once every part has filled the record. The response adopts
// the request.
class StatusResponsePort : public StatusQueryPart {
public:
    virtual void enqueueSendQueryStatusResponse(const std::shared_ptr<VexaStatusExtend>& status,
                                                int socket, VexaMsgReqBase* request) = 0;
};

} // namespace vexa
