#pragma once

#include "daxrt/src/DeviceConfig.h"

#include <cstdint>
#include <string>
#include <vector>

namespace daxemu {

// One emulated device as the tree shows it.
struct DeviceEntry {
    std::string entry; // "1-3"
    uint32_t vid = kVendorId;
    uint32_t pid = kUnbootedProductId;
    DeviceConfig config;

    bool booted() const { return vid == kVendorId && pid == kBootedProductId; }
};

// The sysfs-format folder that holds the emulated devices (see daxrt/README.md).
// Entries appear and disappear only by rename, so a reader (the USB monitor of any
// process) sees a device whole or not at all. The mutating calls expect the caller to
// hold the RootLock of the same root. Stateless apart from the root path.
class SysfsTree {
public:
    explicit SysfsTree(std::string root);

    // VEXA_USB_SYSFS_ROOT, else /sys/bus/usb/devices.
    static std::string defaultRoot();

    const std::string& root() const { return m_root; }

    // Emulated devices only: entries with a .emu folder, in name order.
    std::vector<DeviceEntry> list() const;
    bool read(const std::string& entry, DeviceEntry& out) const;

    // DAX_OK, DAX_INVALID_PARAMETERS when the entry exists already, DAX_ERROR on I/O failure.
    int create(const DeviceEntry& device) const;
    // The device leaves the bus. DAX_DEVICE_NOT_FOUND when there is no such emulated entry.
    int remove(const std::string& entry) const;
    // The device leaves the bus and comes back as `device` at the same port, keeping its
    // private files (faults), so monitors see a plug-out and a plug-in.
    int reenumerate(const DeviceEntry& device) const;
    // Writes <entry>/.emu/config.
    int writeConfig(const DeviceEntry& device) const;

private:
    // Builds a complete entry in a private staging folder; returns its path or "".
    std::string stage(const DeviceEntry& device, const std::string& copyPrivateFrom) const;
    // Renames the entry out of the root into a hidden folder and deletes it there.
    bool unlinkEntry(const std::string& entry) const;
    std::string hiddenName(const char* prefix) const;

    std::string m_root;
};

} // namespace daxemu
