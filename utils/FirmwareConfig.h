#pragma once

#include <string>

namespace vexa {

// One firmware entry of the boot tool's configuration.
struct FirmwareConfig {
    std::string deviceName; // "default" names the catch-all entry
    int deviceNum = 0;      // devices still to boot with this image (counted down)
    std::string firmwarePath;
};

} // namespace vexa
