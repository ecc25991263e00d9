#pragma once

#include <cstdint>
#include <string>

namespace daxemu {

constexpr uint32_t kVendorId = 0x5A1D;
constexpr uint32_t kUnbootedProductId = 0x7C42;
constexpr uint32_t kBootedProductId = 0x9E06;
constexpr const char* kDefaultModel = "kr7310";

// What the emulator keeps about one physical device in <entry>/.emu/config ("key=value"
// lines). It travels with the device when a boot or a reset re-creates its entry.
struct DeviceConfig {
    uint32_t id = 0;
    std::string model = kDefaultModel;
    int subclass = 0;
    uint32_t memoryMb = 512;
    uint32_t latencyUs = 0;
    float temperature = 40.0f;
    std::string firmware; // image loaded by the last boot; empty while unbooted
    uint32_t boots = 0;

    std::string format() const;
    // Unknown keys are ignored; a known key with a bad value fails the parse.
    static bool parse(const std::string& text, DeviceConfig& out);
    // Sets one key from text, as parse would; false for an unknown key or a bad value.
    bool set(const std::string& key, const std::string& value);
};

bool parseUint32(const std::string& text, uint32_t& value);
bool parseInt(const std::string& text, int& value);

} // namespace daxemu
