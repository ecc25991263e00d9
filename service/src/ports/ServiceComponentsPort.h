#pragma once

#include "service/src/core/CreateGraphParam.h"
#include "service/src/core/GroupDeviceRequest.h"
#include "utils/PeerCredentials.h"

#include <cstdint>
#include <memory>
#include <string>

namespace vexa {

class TaskBufferSet;
class VexaMsgReqBase;

// The daemon's components as the message dispatcher reaches them: the targets of the
// request handlers, the main-loop question and the steps of the ordered stop. The
// daemon's implementation builds and owns the managers; tests put their own in its
// place. Every enqueue takes over the request (and a create-graph request's graph
// bytes), posts and returns at once, never waiting for room: a request that finds its
// component's queue full is answered at once with the busy status instead. An
// unregister, a destroy-graph and a cancel give back what the bounds protect and are
// never refused so: each holds its inFlight token until its job is done, and the
// caller bounds how many tokens a connection holds.
class ServiceComponentsPort {
public:
    virtual ~ServiceComponentsPort() = default;

    // Client manager.
    // peer: who is at the other end of the connection, kept with the client.
    virtual void enqueueRegisterClient(const std::string& clientName, uint32_t apiMajorVersion,
                                       uint32_t apiMinorVersion, int socket, VexaMsgReqBase* request,
                                       const PeerCredentials& peer) = 0;
    virtual void enqueueUnregisterClient(uint64_t clientId, int socket, VexaMsgReqBase* request,
                                         std::shared_ptr<void> inFlight) = 0;
    // The connection is to go: its clients' removal starts, and it is closed.
    virtual void closeClient(int socket) = 0;
    // Closes the connection unless a client is registered on it, after the register
    // requests already handed over.
    virtual void closeUnregisteredConnection(int socket) = 0;
    // The connection was deleted (after whoever closed it): clients still registered on
    // it leave. Never waits.
    virtual void connectionDeleted(int socket) = 0;
    // Whether the client was registered on that connection.
    virtual bool isClientOfSocket(uint64_t clientId, int socket) = 0;
    virtual bool hasClients() = 0;
    virtual void removeAllClients() = 0;

    // Graph manager.
    virtual void enqueueCreateGraph(uint64_t clientId, CreateGraphParam param, int socket,
                                    VexaMsgReqBase* request) = 0;
    virtual void enqueueDestroyGraph(uint64_t clientId, uint64_t graphId,
                                     const std::string& deviceTag, int socket,
                                     VexaMsgReqBase* request, std::shared_ptr<void> inFlight) = 0;
    virtual void enqueueQueryBufferSize(uint64_t clientId, uint64_t graphId, int socket,
                                        VexaMsgReqBase* request) = 0;
    // Returns once no graph is registered any more.
    virtual void removeAllGraphs() = 0;

    // Task manager.
    virtual void enqueueCreateTask(uint64_t clientId, uint64_t graphId,
                                   std::unique_ptr<TaskBufferSet> buffers, int socket,
                                   VexaMsgReqBase* request) = 0;
    virtual void enqueueCancelTask(uint64_t clientId, uint64_t taskId, int socket,
                                   VexaMsgReqBase* request, std::shared_ptr<void> inFlight) = 0;

    // Device manager creator.
    virtual void enqueueResetDevice(uint64_t clientId, uint32_t deviceId, bool resetAllDevices,
                                    int socket, VexaMsgReqBase* request) = 0;
    virtual void enqueueGroupDevice(uint64_t clientId, GroupDeviceRequest groupRequest, int socket,
                                    VexaMsgReqBase* request) = 0;
    virtual void enqueueUngroupDevice(uint64_t clientId, const std::string& groupTag, int socket,
                                      VexaMsgReqBase* request) = 0;

    // Status printer.
    virtual void enqueueQueryStatus(uint64_t clientId, uint64_t queryType, int socket,
                                    VexaMsgReqBase* request) = 0;
    // Lets the periodic status output begin.
    virtual void startInfoPrinter() = 0;
    virtual void stopInfoPrinter() = 0;

    // Result dispatcher.
    // Answers the request with status alone on its connection, for no client, at once.
    virtual void refuseRequest(int status, int socket, VexaMsgReqBase* request) = 0;
    virtual void stopResultDispatcher() = 0;
};

} // namespace vexa
