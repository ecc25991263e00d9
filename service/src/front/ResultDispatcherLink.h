/*
 * Routes every answer, and the request to remove a client, from the client, graph, task and
 * device-group managers to the ResultDispatcher currently attached. It does this through a single
 * ComponentLink. Each override gives the link two lambdas: the first calls the dispatcher's method
 * of the same name with the same arguments, and the second is the path taken when the link does
 * not deliver. Calls that carry a VexaMsgReqBase pass drop(request) as that second lambda. The
 * task-done notice and client removal carry no request, so they pass an empty one.
 */
#pragma once

#include "protocol/src/vexa_protocol.h"
#include "service/src/core/ComponentLink.h"
#include "service/src/front/ResultDispatcher.h"
#include "service/src/ports/ClientResponsePort.h"
#include "service/src/ports/DeviceGroupResponsePort.h"
#include "service/src/ports/GraphResponsePort.h"
#include "service/src/ports/ResultDispatcherPort.h"
#include "service/src/ports/TaskResponsePort.h"

namespace vexa {

// The result dispatcher as every component built before it reaches it to answer. A
// refused answer (the daemon is stopping) frees its request.
class ResultDispatcherLink : public ResultDispatcherPort,
                             public ClientResponsePort,
                             public GraphResponsePort,
                             public TaskResponsePort,
                             public DeviceGroupResponsePort {
public:
    // Sets the dispatcher that later calls go to; detach clears it. Whether a call reaches the
    // dispatcher or takes its fallback is decided inside ComponentLink, per call.
    void attach(ResultDispatcher* target) { m_link.attach(target); }
    void detach() { m_link.detach(); }

    void enqueueSendTaskDoneResponse(VexaTask* task, int status) override
    {
        // No request object travels with a task-done notice, so there is nothing to free when it
        // is not delivered.
        m_link.call([&](ResultDispatcher& r) { r.enqueueSendTaskDoneResponse(task, status); },
                    [] {});
    }
    void enqueueSendResetDeviceResponse(int status, int socket, VexaMsgReqBase* request) override
    {
        // The lambdas capture the arguments by reference, so they rely on ComponentLink running
        // them before call returns.
        m_link.call([&](ResultDispatcher& r) { r.enqueueSendResetDeviceResponse(status, socket, request); },
                    [&] { drop(request); });
    }
    void enqueueSendRegisterResponse(uint64_t clientId, int socket, int status,
                                     VexaMsgReqBase* request) override
    {
        m_link.call([&](ResultDispatcher& r) { r.enqueueSendRegisterResponse(clientId, socket, status, request); },
                    [&] { drop(request); });
    }
    void enqueueSendUnregisterResponse(uint64_t clientId, int socket, int status,
                                       VexaMsgReqBase* request) override
    {
        m_link.call([&](ResultDispatcher& r) { r.enqueueSendUnregisterResponse(clientId, socket, status, request); },
                    [&] { drop(request); });
    }
    void enqueueRemoveClient(uint64_t clientId) override
    {
        // Only an id is passed, so an undelivered removal leaves nothing behind to release.
        m_link.call([&](ResultDispatcher& r) { r.enqueueRemoveClient(clientId); }, [] {});
    }
    void enqueueSendCreateGraphResponse(VexaGraph* graph, int status, int socket,
                                        VexaMsgReqBase* request) override
    {
        m_link.call([&](ResultDispatcher& r) { r.enqueueSendCreateGraphResponse(graph, status, socket, request); },
                    [&] { drop(request); });
    }
    void enqueueSendDestroyGraphResponse(int status, int socket, VexaMsgReqBase* request) override
    {
        m_link.call([&](ResultDispatcher& r) { r.enqueueSendDestroyGraphResponse(status, socket, request); },
                    [&] { drop(request); });
    }
    void enqueueSendQueryBufferSizeResponse(uint64_t outputSize, uint64_t auxSize, int status,
                                            int socket, VexaMsgReqBase* request) override
    {
        // The two sizes are passed through unchanged; this link adds nothing to the answer.
        m_link.call([&](ResultDispatcher& r) {
                        r.enqueueSendQueryBufferSizeResponse(outputSize, auxSize, status, socket, request);
                    },
                    [&] { drop(request); });
    }
    void enqueueSendCreateTaskResponse(VexaTask* task, int status, int socket,
                                       VexaMsgReqBase* request) override
    {
        m_link.call([&](ResultDispatcher& r) { r.enqueueSendCreateTaskResponse(task, status, socket, request); },
                    [&] { drop(request); });
    }
    void enqueueSendCancelTaskResponse(bool canceled, int status, int socket,
                                       VexaMsgReqBase* request) override
    {
        m_link.call([&](ResultDispatcher& r) { r.enqueueSendCancelTaskResponse(canceled, status, socket, request); },
                    [&] { drop(request); });
    }
    void enqueueSendGroupDeviceResponse(int status, int socket, VexaMsgReqBase* request) override
    {
        m_link.call([&](ResultDispatcher& r) { r.enqueueSendGroupDeviceResponse(status, socket, request); },
                    [&] { drop(request); });
    }
    void enqueueSendUngroupDeviceResponse(int status, int socket, VexaMsgReqBase* request) override
    {
        m_link.call([&](ResultDispatcher& r) { r.enqueueSendUngroupDeviceResponse(status, socket, request); },
                    [&] { drop(request); });
    }

private:
    // Takes ownership of an undelivered request. A null request is allowed and does nothing.
    static void drop(VexaMsgReqBase* request)
    {
        if (request == nullptr)
            return;
        // releaseGraphData is handed the request while it is still alive. Deleting first would
        // hand it a freed object.
        releaseGraphData(request);
        delete request;
    }

    // The one link that every method above goes through; attach and detach change it for all of
    // them at once.
    ComponentLink<ResultDispatcher> m_link;
};

} // namespace vexa
