#pragma once

// Control of the device emulator behind daxrt/daxrt.h, for tests, tools and people:
// emulated devices, injected faults, graph files and firmware images. It works on
// the sysfs-format tree alone (the files are the interface between processes), so it
// links without the library and keeps working beside a real one.

#include "daxrt/src/DeviceConfig.h"
#include "daxrt/src/FaultRule.h"
#include "daxrt/src/Firmware.h"
#include "daxrt/src/GraphFormat.h"
#include "daxrt/src/SysfsTree.h"

#include <cstdint>
#include <string>
#include <vector>

namespace daxemu {

struct DeviceSpec {
    std::string name; // "1.3-", "1.3.2-" or the entry "1-3"
    bool booted = false;
    int subclass = 0;
    uint32_t memoryMb = 512;
    uint32_t latencyUs = 0; // added to every inference, on top of the graph's own latency
    uint32_t id = 0;        // 0: derived from the port
    float temperature = 40.0f;
    std::string model = kDefaultModel;
    std::string firmware; // recorded as loaded when created booted
};

// The root the library uses: VEXA_USB_SYSFS_ROOT, else /sys/bus/usb/devices.
std::string defaultRoot();

// Every call returns DAX_OK or a daxStatus_t code (DAX_INVALID_PARAMETERS for a bad name
// or value, DAX_DEVICE_NOT_FOUND for a missing device).
int createDevice(const std::string& root, const DeviceSpec& spec);
// The device leaves the bus (a plug-out).
int removeDevice(const std::string& root, const std::string& name);
// Changes temperature, latency_us or memory_mb of a device (latency and memory take
// effect at the next open, the temperature at the next thermal reading).
int setDeviceValue(const std::string& root, const std::string& name, const std::string& key,
                   const std::string& value);
std::vector<DeviceEntry> listDevices(const std::string& root);
// The monitor's name of an entry: "1-3" gives "1.3-".
std::string deviceNameOf(const std::string& entry);

// Faults of a device's calls, or with an empty name of the calls bound to no device
// (daxPlatformInit, daxDeviceResetAll, daxDeviceHWResetbyDeviceID, daxGraphGetInfoSize,
// daxGlobalSetOption, daxGraphCreate, daxFifoCreate, and daxGraphSetOption before allocation).
int addFault(const std::string& root, const std::string& name, const FaultRule& rule);
int addFault(const std::string& root, const std::string& name, const std::string& ruleText);
int clearFaults(const std::string& root, const std::string& name);
// Ends every stall in progress on the bus now (the call returns DAX_TIMEOUT at once);
// stalls that fire later wait as their rule says.
int releaseStalls(const std::string& root);
std::vector<FaultRule> listFaults(const std::string& root, const std::string& name);

// A graph with one input and one output tensor of the given sizes (n=c=1, w=size, h=1).
GraphSpec simpleGraph(uint32_t inputBytes, uint32_t outputBytes, uint32_t latencyUs = 0);

// The output the emulator computes for this graph file and input.
std::vector<uint8_t> expectedOutput(const void* graph, size_t graphSize, const void* input, size_t inputSize,
                                    size_t outputSize);

bool writeBytes(const std::string& path, const void* data, size_t size);

} // namespace daxemu
