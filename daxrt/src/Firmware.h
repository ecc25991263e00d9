#pragma once

#include <string>

namespace daxemu {

// A firmware image of the emulator: the line "DAXFW 1 <chip model>" and any payload.
std::string makeFirmware(const std::string& model, size_t payloadBytes = 256);

// DAX_OK when the file can be read and is an image for `model`; DAX_FILE_ERROR when it
// cannot be read, DAX_INVALID_DATA when it is no image or one for another model.
int checkFirmware(const std::string& path, const std::string& model);

} // namespace daxemu
