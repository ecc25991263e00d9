/*
 * Converts between a device's bus location and its name spellings. parse tells the spellings apart
 * by whether a dash comes before the first dot, reads the bus number, splits off the port path and
 * any model, then checks the ports. entryName and deviceName build the sysfs and device-name forms
 * back from the parsed fields.
 */
#include "daxrt/src/DeviceLocation.h"

#include <cctype>

namespace daxemu {

namespace {

// "3" or "3.2.1": dot-separated port numbers 1..255, no leading zeros or empty parts.
bool validPorts(const std::string& ports)
{
    if (ports.empty())
        return false;
    size_t start = 0;
    // The loop runs once more than there are dots: after the last part, start becomes size + 1 and
    // ends it. A trailing dot, as in "3.", leaves an empty last part and fails.
    while (start <= ports.size()) {
        size_t dot = ports.find('.', start);
        if (dot == std::string::npos)
            dot = ports.size();
        const std::string part = ports.substr(start, dot - start);
        if (part.empty() || part.size() > 3 || part[0] == '0')
            return false;
        for (char ch : part) {
            if (!std::isdigit(static_cast<unsigned char>(ch)))
                return false;
        }
        if (std::stoi(part) > 255)
            return false;
        start = dot + 1;
    }
    return true;
}

bool parseBus(const std::string& text, unsigned& bus)
{
    // A leading zero is refused, so bus 0 is invalid and each bus has one spelling. At most three
    // digits keeps stoi in range before the 255 check.
    if (text.empty() || text.size() > 3 || text[0] == '0')
        return false;
    for (char ch : text) {
        if (!std::isdigit(static_cast<unsigned char>(ch)))
            return false;
    }
    bus = static_cast<unsigned>(std::stoi(text));
    return bus <= 255;
}

} // namespace

std::string DeviceLocation::entryName() const
{
    return std::to_string(bus) + "-" + ports;
}

std::string DeviceLocation::deviceName() const
{
    return std::to_string(bus) + "." + ports + "-";
}

bool DeviceLocation::parse(const std::string& name, DeviceLocation& out)
{
    DeviceLocation loc;
    const size_t dash = name.find('-');
    const size_t dot = name.find('.');
    // Example: "1-3.2" has its dash at 1, before the dot at 3, so it is a sysfs entry. In
    // "1.3.2-kr7310" the first dot comes first.
    if (dash != std::string::npos && (dot == std::string::npos || dash < dot)) {
        // sysfs entry "1-3.2"
        if (!parseBus(name.substr(0, dash), loc.bus))
            return false;
        loc.ports = name.substr(dash + 1);
    } else {
        // "1.3.2-model", "1.3.2-" or "1.3.2"
        if (dot == std::string::npos || !parseBus(name.substr(0, dot), loc.bus))
            return false;
        const std::string rest = name.substr(dot + 1);
        const size_t d = rest.find('-');
        loc.ports = rest.substr(0, d);
        if (d != std::string::npos)
            loc.model = rest.substr(d + 1);
        for (char ch : loc.model) {
            if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_')
                return false;
        }
    }
    if (!validPorts(loc.ports))
        return false;
    out = loc;
    return true;
}

} // namespace daxemu
