#pragma once

#include "service/src/ports/GraphInfoPort.h"

namespace vexa {

// The daemon's reading of a graph's information: the devices' own
// (VexaDeviceBase::getGraphInfo). No state of its own.
class GraphInfoReader : public GraphInfoPort {
public:
    int getGraphInfo(const void* data, size_t dataSize, short type, size_t& size,
                     const ServiceConfigParser& config) override;
};

} // namespace vexa
