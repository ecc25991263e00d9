/*
 * Creates and checks emulator firmware images: a text header line of tag, version and chip model,
 * then payload bytes. checkFirmware opens the file without blocking, requires a regular file,
 * reads only its first block and judges the image by that header alone.
 */
#include "daxrt/src/Firmware.h"

#include "daxrt/daxrt.h"
#include "daxrt/src/FileOps.h"

#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace daxemu {

namespace {
constexpr const char* kTag = "DAXFW";
constexpr size_t kMaxHeaderLine = 256;
} // namespace

std::string makeFirmware(const std::string& model, size_t payloadBytes)
{
    std::string image = std::string(kTag) + " 1 " + model + "\n";
    for (size_t i = 0; i < payloadBytes; ++i)
        image.push_back(static_cast<char>((i * 131 + 7) & 0xFF));
    return image;
}

int checkFirmware(const std::string& path, const std::string& model)
{
    if (path.empty())
        return DAX_FILE_ERROR;
    // Only the header line is needed; a non-blocking open keeps a FIFO from hanging us.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return DAX_FILE_ERROR;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return DAX_FILE_ERROR;
    }
    char buf[kMaxHeaderLine];
    // One read of at most kMaxHeaderLine bytes; a file with no newline within them, an empty one
    // included, is DAX_INVALID_DATA.
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    ::close(fd);
    if (n < 0)
        return DAX_FILE_ERROR;
    const std::string head(buf, static_cast<size_t>(n));
    const size_t eol = head.find('\n');
    if (eol == std::string::npos)
        return DAX_INVALID_DATA;
    std::istringstream line(head.substr(0, eol));
    std::string tag, version, imageModel, extra;
    line >> tag >> version >> imageModel;
    // The header must be exactly three words; a fourth word rejects it.
    if (tag != kTag || version != "1" || imageModel.empty() || (line >> extra))
        return DAX_INVALID_DATA;
    return imageModel == model ? DAX_OK : DAX_INVALID_DATA;
}

} // namespace daxemu
