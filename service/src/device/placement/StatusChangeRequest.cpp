/*
 * Builds a request; the parameters are taken by value and moved in, so no second copy is made.
 */
#include "service/src/device/placement/StatusChangeRequest.h"

#include <utility>

namespace vexa {

StatusChangeRequest::StatusChangeRequest(StatusChangeRequestType requestType, void* requestTarget,
                                         LoadGraphParams requestParams)
    : type(requestType), target(requestTarget), params(std::move(requestParams))
{
}

} // namespace vexa
