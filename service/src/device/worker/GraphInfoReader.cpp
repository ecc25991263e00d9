/*
 * Forwards every argument unchanged to VexaDeviceBase's static getGraphInfo and returns its code,
 * adding no checks of its own.
 */
#include "service/src/device/worker/GraphInfoReader.h"

#include "service/src/device/worker/VexaDeviceBase.h"

namespace vexa {

int GraphInfoReader::getGraphInfo(const void* data, size_t dataSize, short type, size_t& size,
                                  const ServiceConfigParser& config)
{
    return VexaDeviceBase::getGraphInfo(data, dataSize, type, size, config);
}

} // namespace vexa
