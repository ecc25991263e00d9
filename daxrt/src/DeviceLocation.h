#pragma once

#include <string>

namespace daxemu {

// Where a device sits on the bus, in the three spellings in use: the sysfs entry
// ("1-3.2"), the monitor's device name ("1.3.2-") and the boot tool's boot name
// ("1.3.2-kr7310", which adds the chip model).
struct DeviceLocation {
    unsigned bus = 0;
    std::string ports; // "3" or "3.2"
    std::string model; // from a boot name; empty otherwise

    std::string entryName() const;
    std::string deviceName() const;

    // Accepts all three spellings (and "1.3" without the dash); false for anything else.
    static bool parse(const std::string& name, DeviceLocation& out);
};

} // namespace daxemu
