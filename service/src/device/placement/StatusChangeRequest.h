#pragma once

#include "service/src/core/LoadGraphParams.h"

namespace vexa {

enum StatusChangeRequestType : int {
    LOAD_GRAPH = 0,
    UNLOAD_GRAPH = 1,
    ADD_WORKER = 2,
    REMOVE_WORKER = 3,
};

// What a device scheduler is asked to do. Built on the caller's thread, then owned
// by the scheduler's request list under its request mutex.
struct StatusChangeRequest {
    // target is the VexaGraph of a graph request and the WorkThread of a worker
    // request; it is not owned.
    StatusChangeRequest(StatusChangeRequestType requestType, void* requestTarget,
                        LoadGraphParams requestParams = LoadGraphParams());

    LoadGraphParams getParams() const { return params; }

    StatusChangeRequestType type;
    void* target;
    LoadGraphParams params;
};

} // namespace vexa
