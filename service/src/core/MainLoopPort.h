#pragma once

namespace vexa {

// The daemon's main-loop wake-up, carried by the message dispatcher; the client
// manager posts it when its last client is gone. Tests put their own in its place.
class MainLoopPort {
public:
    virtual ~MainLoopPort() = default;

    virtual void notifyEvent() = 0;
};

} // namespace vexa
