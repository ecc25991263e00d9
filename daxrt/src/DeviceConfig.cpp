/*
 * Converts a device's settings to and from the key=value text of its config file. parse reads the
 * text line by line, trims each key and value, and hands each known key to set, which validates
 * the value and stores it. format writes all eight keys back in the same key=value form that parse
 * reads. The two number parsers are shared helpers that trim their input and reject partial or
 * out-of-range numbers.
 */
#include "daxrt/src/DeviceConfig.h"

#include "daxrt/src/FileOps.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace daxemu {

// Base 0 lets strtoull take "0x1F" as 31 and "010" as octal 8. A leading '-' is refused up front
// because strtoull would otherwise wrap "-1" to a huge value. Trailing text, an empty string or
// anything above 0xFFFFFFFF also fails, and value is written only on success.
bool parseUint32(const std::string& text, uint32_t& value)
{
    const std::string t = trim(text);
    if (t.empty() || t[0] == '-')
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(t.c_str(), &end, 0);
    if (errno != 0 || end == t.c_str() || *end != '\0' || v > 0xFFFFFFFFull)
        return false;
    value = static_cast<uint32_t>(v);
    return true;
}

bool parseInt(const std::string& text, int& value)
{
    const std::string t = trim(text);
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(t.c_str(), &end, 0);
    if (t.empty() || errno != 0 || end == t.c_str() || *end != '\0' || v < INT_MIN || v > INT_MAX)
        return false;
    value = static_cast<int>(v);
    return true;
}

std::string DeviceConfig::format() const
{
    std::ostringstream out;
    out << "id=" << id << "\n"
        << "model=" << model << "\n"
        << "subclass=" << subclass << "\n"
        << "memory_mb=" << memoryMb << "\n"
        << "latency_us=" << latencyUs << "\n"
        << "temperature=" << temperature << "\n"
        << "firmware=" << firmware << "\n"
        << "boots=" << boots << "\n";
    return out.str();
}

bool DeviceConfig::set(const std::string& key, const std::string& value)
{
    if (key == "id")
        return parseUint32(value, id);
    if (key == "model") {
        if (value.empty() || value.find_first_of("\n-./ ") != std::string::npos)
            return false;
        model = value;
        return true;
    }
    if (key == "subclass") {
        // Read as unsigned so "-1" fails, then capped at 255 before it is stored in the int field.
        uint32_t v = 0;
        if (!parseUint32(value, v) || v > 255)
            return false;
        subclass = static_cast<int>(v);
        return true;
    }
    if (key == "memory_mb") {
        uint32_t v = 0;
        // The size is reported as uint32 bytes.
        if (!parseUint32(value, v) || v == 0 || v > 4095)
            return false;
        memoryMb = v;
        return true;
    }
    if (key == "latency_us")
        return parseUint32(value, latencyUs);
    if (key == "temperature") {
        char* end = nullptr;
        const float v = std::strtof(value.c_str(), &end);
        // Without the empty check, "" would pass, because strtof then leaves end on the
        // terminating zero. "inf" and "nan" parse but are refused as not finite.
        if (value.empty() || *end != '\0' || !std::isfinite(v))
            return false;
        temperature = v;
        return true;
    }
    if (key == "firmware") {
        if (value.find('\n') != std::string::npos)
            return false;
        firmware = value;
        return true;
    }
    if (key == "boots")
        return parseUint32(value, boots);
    return false;
}

bool DeviceConfig::parse(const std::string& text, DeviceConfig& out)
{
    // Fills a fresh copy, so out keeps its old contents whenever any line fails. Each line splits
    // at its first '=', so a firmware value may itself contain '='. Lines without '=' are skipped,
    // and a repeated key keeps its last value.
    DeviceConfig c;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = trim(line.substr(0, eq));
        const std::string value = trim(line.substr(eq + 1));
        if (key == "id" || key == "model" || key == "subclass" || key == "memory_mb" || key == "latency_us" ||
            key == "temperature" || key == "firmware" || key == "boots") {
            if (!c.set(key, value))
                return false;
        }
    }
    out = c;
    return true;
}

} // namespace daxemu
