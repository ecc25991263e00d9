#pragma once

#include "utils/DeviceDesc.h"
#include "utils/platform/linux/UniqueFd.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vexa {

// One USB device entry ("1-3.2") of a sysfs-format tree. Its directory is held
// open: while it is, no later entry can reuse its inode, so a device replaced at
// the same port between two scans is always told apart from the one before.
struct UsbSysfsDevice {
    std::string entry;
    DeviceDesc desc{std::string(), 0, 0, 0}; // ids as the device gives them
    bool classKnown = false;                 // interface 0's subclass was readable
    dev_t dev = 0;
    ino_t ino = 0;
    UniqueFd dir;

    bool sameDevice(const UsbSysfsDevice& other) const
    {
        return dev == other.dev && ino == other.ino && desc.vid == other.desc.vid &&
               desc.pid == other.desc.pid;
    }
};

// Lists the USB devices of a sysfs-format tree: entries "<bus>-<port>[.<port>...]"
// holding idVendor and idProduct (hex), busnum and devpath, with interface 0 at
// "<entry>/<entry>:1.0/bInterfaceSubClass". Stateless apart from the root; any
// thread may scan.
class UsbSysfsScanner {
public:
    using Match = std::function<bool(uint32_t vid, uint32_t pid)>;

    explicit UsbSysfsScanner(std::string root);

    const std::string& root() const { return m_root; }

    // The matching devices present now, ordered by bus and port path. An entry
    // that vanishes or cannot be read whole is left out; a missing root gives none.
    std::vector<UsbSysfsDevice> scan(const Match& match) const;

    // Bus and ports of a device entry name ("1-3.2" gives {1, 3, 2}); false for
    // anything else (root hubs "usb1", interfaces "1-3:1.0", hidden files).
    static bool parseEntryName(const std::string& entry, std::vector<unsigned>& key);

private:
    bool readDevice(int rootFd, const std::string& entry, UsbSysfsDevice& out) const;

    std::string m_root;
};

} // namespace vexa
