#pragma once

namespace vexa {

class VexaMsgReqBase;
class VexaTask;

// The result dispatcher as the task manager reaches it to answer infer and cancel
// requests. The result dispatcher implements it; tests put their own in its place.
// Each call takes over the request and returns at once; it never waits for a client.
class TaskResponsePort {
public:
    virtual ~TaskResponsePort() = default;

    // task is null when the request was refused. With a task, the dispatcher calls
    // TaskManager::createTaskResponseDone(task) once this response no longer touches
    // the task, whether it was sent or not; the task manager keeps the task alive
    // until then.
    virtual void enqueueSendCreateTaskResponse(VexaTask* task, int status, int socket,
                                               VexaMsgReqBase* request) = 0;
    virtual void enqueueSendCancelTaskResponse(bool canceled, int status, int socket,
                                               VexaMsgReqBase* request) = 0;
};

} // namespace vexa
