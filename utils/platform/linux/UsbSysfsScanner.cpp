/*
 * Reads the USB device entries of a sysfs-format tree into UsbSysfsDevice records. scan lists the
 * root once and keeps the names parseEntryName accepts. It opens each kept entry through
 * readDevice, which reads the ids, bus and port path plus the optional interface-0 subclass
 * through readAttribute and parseNumber. scan then filters by the caller's match and sorts by the
 * numeric bus-and-port key. Each returned device keeps its directory descriptor open, which
 * UsbDeviceListing relies on to tell a replaced device from the one before.
 */
#include "utils/platform/linux/UsbSysfsScanner.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace vexa {

namespace {

// Attribute files are a few bytes; anything longer is not one.
constexpr size_t kMaxAttributeSize = 64;

// Reads a small regular file below dirFd, blanks around it removed. O_NONBLOCK
// and the type check keep a FIFO planted in the tree from hanging the scan.
bool readAttribute(int dirFd, const std::string& path, std::string& text)
{
    UniqueFd fd(::openat(dirFd, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid())
        return false;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    // One byte beyond the limit lets an over-long file be detected: the loop stops once 65 bytes
    // are in, and the check below rejects that.
    char buf[kMaxAttributeSize + 1];
    size_t got = 0;
    while (got < sizeof(buf)) {
        const ssize_t n = ::read(fd.get(), buf + got, sizeof(buf) - got);
        // A read interrupted by a signal is retried rather than failing the attribute.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (got > kMaxAttributeSize)
        return false;
    size_t begin = 0;
    // Trims both ends so a kernel value such as "1a86\n" becomes "1a86"; an all-blank file gives
    // an empty text, which parseNumber refuses.
    while (begin < got && std::isspace(static_cast<unsigned char>(buf[begin])))
        ++begin;
    size_t end = got;
    while (end > begin && std::isspace(static_cast<unsigned char>(buf[end - 1])))
        --end;
    text.assign(buf + begin, end - begin);
    return true;
}

bool parseNumber(const std::string& text, int base, uint32_t& value)
{
    // Capping at 8 digits rules out overflow: "ffffffff" in hex and 99999999 in decimal both fit
    // in uint32_t. The loop below therefore needs no range check.
    if (text.empty() || text.size() > 8)
        return false;
    uint32_t v = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        v = v * static_cast<uint32_t>(base) + static_cast<uint32_t>(digit);
    }
    value = v;
    return true;
}

bool readNumber(int dirFd, const std::string& path, int base, uint32_t& value)
{
    std::string text;
    return readAttribute(dirFd, path, text) && parseNumber(text, base, value);
}

// Decimal port numbers joined by dots: "3" or "3.2".
bool isPortPath(const std::string& text)
{
    // Rejects "3." and ".3" here, and "3..2" via the previous-character test below; the
    // 32-character cap bounds the later split.
    if (text.empty() || text.size() > 32 || text.front() == '.' || text.back() == '.')
        return false;
    char previous = '\0';
    for (char c : text) {
        if (c == '.' ? previous == '.' : !std::isdigit(static_cast<unsigned char>(c)))
            return false;
        previous = c;
    }
    return true;
}

} // namespace

UsbSysfsScanner::UsbSysfsScanner(std::string root) : m_root(std::move(root)) {}

bool UsbSysfsScanner::parseEntryName(const std::string& entry, std::vector<unsigned>& key)
{
    const size_t dash = entry.find('-');
    // The bus part must be 1 to 3 characters. "usb1" has no dash and is refused here. "1-3:1.0"
    // passes this check but fails isPortPath because of the colon.
    if (dash == 0 || dash == std::string::npos || dash > 3)
        return false;
    const std::string bus = entry.substr(0, dash);
    const std::string ports = entry.substr(dash + 1);
    if (!isPortPath(ports))
        return false;
    key.clear();
    uint32_t value = 0;
    if (!parseNumber(bus, 10, value))
        return false;
    key.push_back(value);
    size_t begin = 0;
    // Uses <= so the last segment after the final dot is read. Trace for "3.2": begin 0 finds the
    // dot at 1 and reads "3". Begin 2 finds none, so it reads "2". Begin 4 is greater than 3 and
    // ends the loop, giving the key {1, 3, 2}.
    while (begin <= ports.size()) {
        size_t end = ports.find('.', begin);
        if (end == std::string::npos)
            end = ports.size();
        if (!parseNumber(ports.substr(begin, end - begin), 10, value))
            return false;
        key.push_back(value);
        begin = end + 1;
    }
    return true;
}

bool UsbSysfsScanner::readDevice(int rootFd, const std::string& entry, UsbSysfsDevice& out) const
{
    // Following the entry is wanted: on the real tree every entry is a symlink.
    UniqueFd dir(::openat(rootFd, entry.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid())
        return false;
    struct stat st;
    // Identity comes from the opened directory itself, so dev and ino describe the same object
    // that out.dir keeps open.
    if (::fstat(dir.get(), &st) != 0)
        return false;
    uint32_t vid = 0;
    uint32_t pid = 0;
    uint32_t bus = 0;
    std::string ports;
    if (!readNumber(dir.get(), "idVendor", 16, vid) || !readNumber(dir.get(), "idProduct", 16, pid) ||
        !readNumber(dir.get(), "busnum", 10, bus) || !readAttribute(dir.get(), "devpath", ports) ||
        !isPortPath(ports))
        return false;
    uint32_t subclass = 0;
    // The subclass path is relative to the entry's own directory, e.g.
    // "1-3.2/1-3.2:1.0/bInterfaceSubClass". An unreadable value, or one above 0xFF, leaves
    // classKnown false and the class recorded as 0.
    out.classKnown = readNumber(dir.get(), entry + ":1.0/bInterfaceSubClass", 16, subclass) &&
                     subclass <= 0xFF;
    out.entry = entry;
    // The name joins busnum and devpath: bus 1 with devpath "3.2" gives "1.3.2-".
    out.desc = DeviceDesc(std::to_string(bus) + "." + ports + "-", vid, pid,
                          out.classKnown ? static_cast<int>(subclass) : 0);
    out.dev = st.st_dev;
    out.ino = st.st_ino;
    out.dir = std::move(dir);
    return true;
}

std::vector<UsbSysfsDevice> UsbSysfsScanner::scan(const Match& match) const
{
    std::vector<std::pair<std::vector<unsigned>, UsbSysfsDevice>> found;
    UniqueFd rootFd(::open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd.valid())
        return {};
    // fdopendir takes ownership of the descriptor it is given and closedir closes it, so a
    // duplicate is listed and rootFd stays open for the openat calls below.
    const int listFd = ::dup(rootFd.get());
    if (listFd < 0)
        return {};
    DIR* listing = ::fdopendir(listFd);
    if (listing == nullptr) {
        ::close(listFd);
        return {};
    }
    std::vector<std::string> names;
    // All names are collected and the listing is closed before any entry is opened.
    while (struct dirent* e = ::readdir(listing))
        names.emplace_back(e->d_name);
    ::closedir(listing);

    for (const std::string& name : names) {
        std::vector<unsigned> key;
        if (!parseEntryName(name, key))
            continue;
        UsbSysfsDevice device;
        if (readDevice(rootFd.get(), name, device) && match(device.desc.vid, device.desc.pid))
            found.emplace_back(std::move(key), std::move(device));
    }
    // Compares the numeric key vectors lexicographically, so "1-9" sorts before "1-10", which
    // plain string order would reverse.
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<UsbSysfsDevice> devices;
    devices.reserve(found.size());
    for (auto& f : found)
        devices.push_back(std::move(f.second));
    return devices;
}

} // namespace vexa
