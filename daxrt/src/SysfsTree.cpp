/*
 * Reads and changes the emulated USB tree on disk. Every change builds a complete entry in a
 * hidden folder under <root>/.daxemu through stage() and hiddenName(), then moves it into the root
 * with a single rename. Removal first renames the entry out to a hidden name and only then deletes
 * it, so the visible name is never half-built or half-deleted. read() accepts only entries whose
 * name round-trips through DeviceLocation and that carry a parsable .emu/config and hex idVendor
 * and idProduct files; list() applies read() to every name not starting with a dot, in sorted
 * order.
 */
#include "daxrt/src/SysfsTree.h"

#include "daxrt/daxrt.h"
#include "daxrt/src/DeviceLocation.h"
#include "daxrt/src/FileOps.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace daxemu {

namespace {

std::string hex4(uint32_t v)
{
    char buf[16];
    // Masks to 16 bits and prints four lower-case hex digits plus a newline, the sysfs form: 0xAB
    // gives "00ab\n".
    std::snprintf(buf, sizeof(buf), "%04x\n", v & 0xFFFFu);
    return buf;
}

bool readHex(const std::string& dir, const char* name, uint32_t& value)
{
    std::string text;
    if (!readFile(dir + "/" + name, text))
        return false;
    text = trim(text);
    char* end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, 16);
    // Rejects empty text, trailing non-hex characters and values above 0xFFFF; strtoul with base
    // 16 also accepts a leading 0x.
    if (text.empty() || *end != '\0' || v > 0xFFFFu)
        return false;
    value = static_cast<uint32_t>(v);
    return true;
}

} // namespace

SysfsTree::SysfsTree(std::string root) : m_root(std::move(root))
{
    // Strips trailing slashes so that root + "/" + name never doubles a slash; a lone "/" is kept.
    while (m_root.size() > 1 && m_root.back() == '/')
        m_root.pop_back();
}

std::string SysfsTree::defaultRoot()
{
    const char* v = std::getenv("VEXA_USB_SYSFS_ROOT");
    return (v != nullptr && *v != '\0') ? std::string(v) : std::string("/sys/bus/usb/devices");
}

bool SysfsTree::read(const std::string& entry, DeviceEntry& out) const
{
    DeviceLocation loc;
    // The round-trip check refuses names that DeviceLocation parses but would write differently,
    // so only canonical entry names count as devices.
    if (!DeviceLocation::parse(entry, loc) || loc.entryName() != entry)
        return false;
    const std::string dir = m_root + "/" + entry;
    DeviceEntry d;
    d.entry = entry;
    std::string config;
    if (!readFile(dir + "/.emu/config", config) || !DeviceConfig::parse(config, d.config))
        return false;
    if (!readHex(dir, "idVendor", d.vid) || !readHex(dir, "idProduct", d.pid))
        return false;
    // out is assigned only after every file has parsed, so a failed read leaves the caller's entry
    // untouched.
    out = d;
    return true;
}

std::vector<DeviceEntry> SysfsTree::list() const
{
    std::vector<DeviceEntry> result;
    DIR* dir = ::opendir(m_root.c_str());
    if (dir == nullptr)
        return result;
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(dir)) {
        // Skipping dot names hides ".", "..", and .daxemu with its lock, staging and gone folders.
        if (e->d_name[0] != '.')
            names.emplace_back(e->d_name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        DeviceEntry d;
        if (read(name, d))
            result.push_back(d);
    }
    return result;
}

std::string SysfsTree::hiddenName(const char* prefix) const
{
    // The pid plus a process-wide atomic counter keeps names distinct between threads and between
    // processes sharing the root.
    static std::atomic<unsigned> sequence{0};
    return m_root + "/.daxemu/" + prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(sequence++);
}

std::string SysfsTree::stage(const DeviceEntry& device, const std::string& copyPrivateFrom) const
{
    DeviceLocation loc;
    if (!DeviceLocation::parse(device.entry, loc))
        return std::string();
    const std::string dir = hiddenName("stage");
    const std::string emu = dir + "/.emu";
    const std::string iface = dir + "/" + device.entry + ":1.0";
    char subclass[16];
    // The interface subclass is written as two hex digits and a newline, masked to 8 bits.
    std::snprintf(subclass, sizeof(subclass), "%02x\n", device.config.subclass & 0xFF);
    // The && chain stops at the first failing step; mkdir of dir fails if that name already
    // exists.
    bool ok = ::mkdir(dir.c_str(), 0755) == 0 && ::mkdir(emu.c_str(), 0755) == 0 &&
              ::mkdir(iface.c_str(), 0755) == 0 && writeFileAt(AT_FDCWD, dir + "/idVendor", hex4(device.vid)) &&
              writeFileAt(AT_FDCWD, dir + "/idProduct", hex4(device.pid)) &&
              writeFileAt(AT_FDCWD, dir + "/busnum", std::to_string(loc.bus) + "\n") &&
              writeFileAt(AT_FDCWD, dir + "/devpath", loc.ports + "\n") &&
              writeFileAt(AT_FDCWD, iface + "/bInterfaceSubClass", subclass) &&
              writeFileAt(AT_FDCWD, emu + "/config", device.config.format());
    if (ok && !copyPrivateFrom.empty()) {
        // Injected faults belong to the physical device and outlive its re-enumeration.
        std::string faults;
        // A missing faults file is not an error: ok stays true and the staged entry simply has no
        // faults file.
        if (readFile(copyPrivateFrom + "/.emu/faults", faults))
            ok = writeFileAt(AT_FDCWD, emu + "/faults", faults);
    }
    if (!ok) {
        // Deletes whatever part of the staging folder was built, so a failed stage leaves nothing
        // behind.
        removeTreeAt(AT_FDCWD, dir);
        return std::string();
    }
    return dir;
}

bool SysfsTree::unlinkEntry(const std::string& entry) const
{
    const std::string from = m_root + "/" + entry;
    const std::string to = hiddenName("gone");
    // The rename makes the entry vanish from the root in one step, and the deletion happens out of
    // sight. It fails when the entry does not exist.
    if (::rename(from.c_str(), to.c_str()) != 0)
        return false;
    removeTreeAt(AT_FDCWD, to);
    return true;
}

int SysfsTree::create(const DeviceEntry& device) const
{
    const std::string target = m_root + "/" + device.entry;
    struct stat st;
    // lstat rather than stat, so even a dangling symlink at the target name counts as an existing
    // entry.
    if (::lstat(target.c_str(), &st) == 0)
        return DAX_INVALID_PARAMETERS;
    const std::string staged = stage(device, std::string());
    if (staged.empty())
        return DAX_ERROR;
    // A failed move discards the staged copy and leaves the root unchanged.
    if (::rename(staged.c_str(), target.c_str()) != 0) {
        removeTreeAt(AT_FDCWD, staged);
        return DAX_ERROR;
    }
    return DAX_OK;
}

int SysfsTree::remove(const std::string& entry) const
{
    DeviceEntry d;
    // read() succeeds only for emulated entries, so real or malformed folders are never removed.
    if (!read(entry, d))
        return DAX_DEVICE_NOT_FOUND;
    return unlinkEntry(entry) ? DAX_OK : DAX_ERROR;
}

int SysfsTree::reenumerate(const DeviceEntry& device) const
{
    const std::string target = m_root + "/" + device.entry;
    // Staging comes first, copying the current entry's faults, so the old entry is still visible
    // if staging fails.
    const std::string staged = stage(device, target);
    if (staged.empty())
        return DAX_ERROR;
    // Between this unlink and the next rename the name is absent, which monitors see as a plug-out
    // followed by a plug-in.
    if (!unlinkEntry(device.entry)) {
        removeTreeAt(AT_FDCWD, staged);
        return DAX_DEVICE_NOT_FOUND;
    }
    // If this rename fails, the old entry is already gone, so the device stays off the bus.
    if (::rename(staged.c_str(), target.c_str()) != 0) {
        removeTreeAt(AT_FDCWD, staged);
        return DAX_ERROR;
    }
    return DAX_OK;
}

int SysfsTree::writeConfig(const DeviceEntry& device) const
{
    const std::string emu = m_root + "/" + device.entry + "/.emu";
    struct stat st;
    // Only an existing real .emu directory counts; a symlink or a missing entry gives
    // DAX_DEVICE_NOT_FOUND.
    if (::lstat(emu.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return DAX_DEVICE_NOT_FOUND;
    return writeFileAtomic(emu + "/config", device.config.format()) ? DAX_OK : DAX_ERROR;
}

} // namespace daxemu
