/*
 * Drives the emulator by editing its on-disk tree directly. Each changing call parses the device
 * name, takes a RootLock on the root, then rewrites a device entry through SysfsTree or a fault
 * file through an atomic whole-file write. faultPath maps an empty name to the platform's fault
 * file and a known device to a file inside its entry. The listing calls read without the lock. The
 * graph helpers build a one-input, one-output GraphSpec and recompute, from a graph file's digest,
 * the bytes a queue should return.
 */
#include "daxrt/EmuControl.h"

#include "daxrt/daxrt.h"
#include "daxrt/src/DeviceLocation.h"
#include "daxrt/src/EmuPlatform.h"
#include "daxrt/src/FileOps.h"
#include "daxrt/src/RootLock.h"

#include <cstdlib>
#include <unistd.h>

namespace daxemu {

namespace {

// Hashes the entry name with a 32-bit multiply-xor over its bytes, then clears the top bit and
// turns 0 into 1. The id therefore always lies in 1..0x7FFFFFFF and is never 0, the value with
// which DeviceSpec asks for a derived id.
uint32_t idFromEntry(const std::string& entry)
{
    uint32_t h = 2166136261u;
    for (unsigned char ch : entry)
        h = (h ^ ch) * 16777619u;
    h &= 0x7FFFFFFFu;
    return h != 0 ? h : 1;
}

// The fault file of a device, or of the platform for an empty name; "" when the device is missing.
std::string faultPath(const std::string& root, const std::string& name)
{
    if (name.empty())
        return root + "/.daxemu/faults";
    DeviceLocation loc;
    if (!DeviceLocation::parse(name, loc))
        return std::string();
    DeviceEntry device;
    // The device must already have an entry; an unparsable name and a missing entry both give an
    // empty path, which callers report as DAX_DEVICE_NOT_FOUND.
    if (!SysfsTree(root).read(loc.entryName(), device))
        return std::string();
    return root + "/" + loc.entryName() + "/.emu/faults";
}

} // namespace

std::string defaultRoot()
{
    return SysfsTree::defaultRoot();
}

std::string deviceNameOf(const std::string& entry)
{
    DeviceLocation loc;
    return DeviceLocation::parse(entry, loc) ? loc.deviceName() : std::string();
}

// The whole entry is built in memory, and the tree is touched only after every value has passed
// DeviceConfig::set, so a bad model, firmware or number leaves nothing behind.
int createDevice(const std::string& root, const DeviceSpec& spec)
{
    DeviceLocation loc;
    if (!DeviceLocation::parse(spec.name, loc))
        return DAX_INVALID_PARAMETERS;
    DeviceEntry device;
    device.entry = loc.entryName();
    device.pid = spec.booted ? kBootedProductId : kUnbootedProductId;
    DeviceConfig& c = device.config;
    // An explicit id wins; 0 falls back to the hash of the entry, so the same port gets the same
    // id each time it is created.
    c.id = spec.id != 0 ? spec.id : idFromEntry(device.entry);
    if (!c.set("model", spec.model) || !c.set("subclass", std::to_string(spec.subclass)) ||
        !c.set("memory_mb", std::to_string(spec.memoryMb)) || !c.set("firmware", spec.firmware))
        return DAX_INVALID_PARAMETERS;
    c.latencyUs = spec.latencyUs;
    c.temperature = spec.temperature;
    c.boots = spec.booted ? 1 : 0;
    // The root is made before the lock is taken; failing to make it or to lock gives DAX_ERROR,
    // while create's own code is passed through.
    if (!makeDirs(root))
        return DAX_ERROR;
    RootLock lock(root);
    if (!lock.locked())
        return DAX_ERROR;
    return SysfsTree(root).create(device);
}

int removeDevice(const std::string& root, const std::string& name)
{
    DeviceLocation loc;
    if (!DeviceLocation::parse(name, loc))
        return DAX_INVALID_PARAMETERS;
    RootLock lock(root);
    // Unlike createDevice, a lock that cannot be taken is reported as DAX_DEVICE_NOT_FOUND.
    if (!lock.locked())
        return DAX_DEVICE_NOT_FOUND;
    return SysfsTree(root).remove(loc.entryName());
}

int setDeviceValue(const std::string& root, const std::string& name, const std::string& key,
                   const std::string& value)
{
    DeviceLocation loc;
    if (!DeviceLocation::parse(name, loc) || (key != "temperature" && key != "latency_us" && key != "memory_mb"))
        return DAX_INVALID_PARAMETERS;
    RootLock lock(root);
    const SysfsTree tree(root);
    DeviceEntry device;
    // The config is read and rewritten while the lock is held; a lock failure looks the same as a
    // missing device.
    if (!lock.locked() || !tree.read(loc.entryName(), device))
        return DAX_DEVICE_NOT_FOUND;
    if (!device.config.set(key, value))
        return DAX_INVALID_PARAMETERS;
    return tree.writeConfig(device);
}

std::vector<DeviceEntry> listDevices(const std::string& root)
{
    return SysfsTree(root).list();
}

int addFault(const std::string& root, const std::string& name, const FaultRule& rule)
{
    std::string check;
    FaultRule parsed;
    // The rule is formatted and parsed back before anything is written, so only a rule that
    // survives the round trip is stored, and the reparsed copy is the one appended.
    if (!FaultRule::parse(rule.format(), parsed, &check))
        return DAX_INVALID_PARAMETERS;
    if (!makeDirs(root))
        return DAX_ERROR;
    RootLock lock(root);
    const std::string path = faultPath(root, name);
    if (!lock.locked() || path.empty())
        return DAX_DEVICE_NOT_FOUND;
    std::string text;
    std::vector<FaultRule> rules;
    // A missing file leaves the list empty; an existing file that does not parse is dropped, so
    // the new file holds this rule alone.
    if (readFile(path, text) && !parseFaults(text, rules))
        rules.clear();
    rules.push_back(parsed);
    return writeFileAtomic(path, formatFaults(rules)) ? DAX_OK : DAX_ERROR;
}

int addFault(const std::string& root, const std::string& name, const std::string& ruleText)
{
    FaultRule rule;
    if (!FaultRule::parse(ruleText, rule))
        return DAX_INVALID_PARAMETERS;
    return addFault(root, name, rule);
}

// unlink's result is not checked, so a device with no fault file still gives DAX_OK; only a
// missing device fails.
int clearFaults(const std::string& root, const std::string& name)
{
    RootLock lock(root);
    const std::string path = faultPath(root, name);
    if (path.empty())
        return DAX_DEVICE_NOT_FOUND;
    ::unlink(path.c_str());
    return DAX_OK;
}

int releaseStalls(const std::string& root)
{
    RootLock lock(root);
    if (!lock.locked())
        return DAX_ERROR;
    const std::string now = stallReleaseGeneration(root);
    // strtoul reads an empty or non-numeric generation as 0, so the first release writes "1", and
    // "7" becomes "8".
    const unsigned long next = std::strtoul(now.c_str(), nullptr, 10) + 1;
    return writeFileAtomic(stallReleasePath(root), std::to_string(next)) ? DAX_OK : DAX_ERROR;
}

std::vector<FaultRule> listFaults(const std::string& root, const std::string& name)
{
    std::vector<FaultRule> rules;
    std::string text;
    const std::string path = faultPath(root, name);
    if (!path.empty() && readFile(path, text))
        parseFaults(text, rules);
    return rules;
}

// Each tensor is one row of bytes: simpleGraph(1024, 4000) gives the input {1, 1, 1024, 1, 1024}
// and the output {1, 1, 4000, 1, 4000}.
GraphSpec simpleGraph(uint32_t inputBytes, uint32_t outputBytes, uint32_t latencyUs)
{
    GraphSpec spec;
    spec.inputs.push_back(daxTensorDescriptor_t{1, 1, inputBytes, 1, inputBytes});
    spec.outputs.push_back(daxTensorDescriptor_t{1, 1, outputBytes, 1, outputBytes});
    spec.latencyUs = latencyUs;
    spec.body.assign(64, 0x5A);
    return spec;
}

std::vector<uint8_t> expectedOutput(const void* graph, size_t graphSize, const void* input, size_t inputSize,
                                    size_t outputSize)
{
    GraphInfo info;
    // An unparsable graph gives an empty vector; otherwise the result has exactly outputSize
    // bytes, computed from the digest and the input.
    if (parseGraph(graph, graphSize, info) != DAX_OK)
        return std::vector<uint8_t>();
    std::vector<uint8_t> out(outputSize);
    computeOutput(info.digest, input, inputSize, out.data(), out.size());
    return out;
}

bool writeBytes(const std::string& path, const void* data, size_t size)
{
    return writeFileAtomic(path, std::string(static_cast<const char*>(data), size));
}

} // namespace daxemu
