#pragma once

namespace vexa {

class WorkThread;

// The device manager creator as the status-change operations reach it. The creator
// implements it; tests put their own in its place.
class DeviceManagerCreatorPort {
public:
    virtual ~DeviceManagerCreatorPort() = default;

    // Every graph of the unplugged worker is unloaded; its manager may delete it.
    virtual void enqueueRemoveWorkerDone(WorkThread* worker) = 0;
};

} // namespace vexa
