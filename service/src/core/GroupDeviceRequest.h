#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace vexa {

// A client's request to set reserved devices of one class apart as a group of its
// own, with the scheduling settings of that group. Filled by the message dispatcher
// from the group request; travels by value.
struct GroupDeviceRequest {
    std::string groupTag;
    uint32_t deviceCount = 0;
    int subclass = 0;
    std::map<std::string, uint32_t> graphTagMap;
    uint32_t streamDeviceNumber = 0;
    uint32_t bypassDeviceNumber = 0;
    uint32_t sgadDeviceNumber = 0;
    bool useSgadByDefault = false;
    int deviceScheduleInterval = 0;
    int maxGraphPerDevice = 0;
    int maxCycleSwitchOut = 0;
    int maxTaskNumberSwitchOut = 0;
};

} // namespace vexa
