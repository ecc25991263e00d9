#pragma once

namespace vexa {

class VexaMsgReqBase;

// The result dispatcher as the device manager creator answers group and ungroup
// requests. The result dispatcher implements it; tests put their own in its place.
// Every call takes over the request and returns at once.
class DeviceGroupResponsePort {
public:
    virtual ~DeviceGroupResponsePort() = default;

    virtual void enqueueSendGroupDeviceResponse(int status, int socket, VexaMsgReqBase* request) = 0;
    virtual void enqueueSendUngroupDeviceResponse(int status, int socket, VexaMsgReqBase* request) = 0;
};

} // namespace vexa
