#pragma once

namespace vexa {

class VexaMsgReqBase;
class VexaTask;

// The result dispatcher as the device workers reach it. The result dispatcher
// implements it; tests put their own in its place. Every call returns at once; it may
// write the answer on the caller's thread, but never waits for a client.
class ResultDispatcherPort {
public:
    virtual ~ResultDispatcherPort() = default;

    // The task is finished with status; it belongs to the task manager from here on.
    virtual void enqueueSendTaskDoneResponse(VexaTask* task, int status) = 0;
    // Takes over the request.
    virtual void enqueueSendResetDeviceResponse(int status, int socket, VexaMsgReqBase* request) = 0;
};

} // namespace vexa
