#pragma once

#include <cstdint>
#include <string>

namespace vexa {

// One present device as a device monitor reports it.
struct DeviceDesc {
    DeviceDesc(std::string name_, uint32_t vid_, uint32_t pid_, int subclass_)
        : name(std::move(name_)), vid(vid_), pid(pid_), subclass(subclass_)
    {
    }

    bool operator==(const DeviceDesc& other) const
    {
        return name == other.name && vid == other.vid && pid == other.pid &&
               subclass == other.subclass;
    }
    bool operator!=(const DeviceDesc& other) const { return !(*this == other); }

    // Bus and port path for USB devices ("1.3-"), "Fake<index>" for simulated ones.
    std::string name;
    uint32_t vid;
    uint32_t pid;
    // Interface subclass of USB interface 0 (0 when unreadable): the device class
    // that scheduler_config entries name as "subclass".
    int subclass;
};

} // namespace vexa
