#pragma once

namespace vexa {

class WorkThread;

// The device manager creator as the status-change operations and the workers reach it. The creator
// implements it; tests put their own in its place.
class DeviceManagerCreatorPort {
public:
    virtual ~DeviceManagerCreatorPort() = default;

    // Every graph of the unplugged worker is unloaded; its manager may delete it.
    virtual void enqueueRemoveWorkerDone(WorkThread* worker) = 0;
    // The worker's device failed: it is to leave its scheduler, as an unplugged one
    // does, and its device is to be taken up again. Any number of reports per worker.
    virtual void enqueueWorkerFailed(WorkThread* worker) = 0;
};

} // namespace vexa
