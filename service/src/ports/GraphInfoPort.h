#pragma once

#include <cstddef>

namespace vexa {

class ServiceConfigParser;

// How the graph manager learns what a graph's bytes declare (GraphInfoType) before it
// registers the graph: as the devices of the configuration read them. The daemon's
// implementation asks the device side; tests may put their own in its place.
class GraphInfoPort {
public:
    virtual ~GraphInfoPort() = default;

    // 0 with the size, or the device side's error for bytes it cannot read.
    virtual int getGraphInfo(const void* data, size_t dataSize, short type, size_t& size,
                             const ServiceConfigParser& config) = 0;
};

} // namespace vexa
