#pragma once

#include <string>

namespace vexa {

// The device manager creator as the task side asks whether a graph can still reach a
// device: a task of a graph whose group is gone would wait for ever. The creator
// implements it; tests put their own in its place.
class GraphDevicesPort {
public:
    virtual ~GraphDevicesPort() = default;

    // Whether a device manager serves graphs of the group tag (or, without one, of the
    // device class).
    virtual bool hasDeviceManagerFor(const std::string& groupTag, int subclass) = 0;
};

} // namespace vexa
