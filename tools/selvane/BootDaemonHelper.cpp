/*
 * Handles the boot tool's side of three named global mutexes shared with the daemon, and the
 * device map file in the temporary directory. The constructor takes alive, creates the map file if
 * needed and applies access attributes to the mutexes and the file. The held flags record which
 * mutexes this object actually locked, so the destructor unlocks only those, in reverse order of
 * taking. saveDeviceMap writes the booter's finished boots as bar-separated lines and swaps them
 * in by staging a file and renaming it; recoverDeviceMap parses such a file back into the booter's
 * record under its boot lock.
 */
#include "tools/selvane/BootDaemonHelper.h"

#include "tools/selvane/DeviceBooter.h"
#include "utils/FileHelper.h"
#include "utils/Log.h"
#include "utils/SelvaneConfigParser.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vexa {

namespace {

// The map file lives in the shared temporary directory, where anybody may have put
// a symlink or a file of their own under its name: it is used only when it is a
// regular file of this user, reached without following a link.
int openOwnRegularFile(const std::string& path, int flags)
{
    // O_NONBLOCK keeps the open of a FIFO under that name from blocking, and fstat below then
    // rejects it; with O_CREAT the mode 0660 matters only when the file is created here.
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0660);
    if (fd < 0)
        return -1;
    struct stat st;
    // The checks run on the opened descriptor, not the path, so the file checked is the file used.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        // Set after close so that callers logging strerror(errno) get a reason rather than
        // whatever close left.
        errno = EPERM;
        return -1;
    }
    return fd;
}

bool isMapField(const std::string& field)
{
    // A bar or a line end inside a field would shift or split the line when read back, and an
    // empty field would end splitMapLine early.
    return !field.empty() && field.find_first_of("|\r\n") == std::string::npos;
}

// Fields of one map line up to the first empty one.
std::vector<std::string> splitMapLine(const std::string& line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        // Example: "a|b|c" gives a, b, c; "a||c" gives only a; "a|b|" gives a, b, because the last
        // substring is empty.
        const size_t bar = line.find('|', start);
        std::string field = line.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        if (field.empty())
            break;
        fields.push_back(std::move(field));
        if (bar == std::string::npos)
            break;
        start = bar + 1;
    }
    return fields;
}

} // namespace

BootDaemonHelper::BootDaemonHelper()
    : m_alive(kAliveMutexName), m_ready(kReadyMutexName), m_startExit(kStartExitMutexName)
{
    // Only a successful lock is recorded, so the destructor never unlocks a mutex it did not get.
    m_aliveHeld = m_alive.lock();
    ensureDeviceMapFile();
    prepareAccess();
}

BootDaemonHelper::~BootDaemonHelper()
{
    if (m_startExitHeld)
        m_startExit.unlock();
    if (m_readyHeld)
        m_ready.unlock();
    if (m_aliveHeld)
        m_alive.unlock();
}

bool BootDaemonHelper::lockReady()
{
    const bool locked = m_ready.lock();
    // The OR keeps the flag set if a later call fails after an earlier one succeeded, so the
    // destructor still releases it.
    m_readyHeld = m_readyHeld || locked;
    return locked;
}

bool BootDaemonHelper::lockStartExit()
{
    const bool locked = m_startExit.lock();
    m_startExitHeld = m_startExitHeld || locked;
    return locked;
}

bool BootDaemonHelper::tryLockStartExit()
{
    // Once held, it returns true without touching the mutex again.
    if (m_startExitHeld)
        return true;
    m_startExitHeld = m_startExit.tryLock();
    return m_startExitHeld;
}

void BootDaemonHelper::daemonStop()
{
    LOG_INFO("Info: Selvane stops normally.");
}

std::string BootDaemonHelper::getDeviceMapPath()
{
    return tempDir() + "/" + kDeviceMapFileName;
}

void BootDaemonHelper::ensureDeviceMapFile()
{
    const std::string path = getDeviceMapPath();
    // No O_TRUNC: an existing map keeps its content; only a missing file is created, empty.
    const int fd = openOwnRegularFile(path, O_WRONLY | O_APPEND | O_CREAT);
    if (fd < 0) {
        LOG_ERROR("Error: cannot open device map file %s: %s", path, std::strerror(errno));
        return;
    }
    ::close(fd);
}

void BootDaemonHelper::prepareAccess()
{
    FileAttribute& attribute = FileAttribute::instance();
    const std::string group = SelvaneConfigParser::getInstance().getUserGroup();
    // With no group configured no attribute is set here.
    if (!group.empty())
        attribute.set("", group, 0660);
    m_alive.applyAccessAttribute();
    m_ready.applyAccessAttribute();
    m_startExit.applyAccessAttribute();
    const std::string path = getDeviceMapPath();
    // The file is opened read-only only to get a descriptor to apply the attributes to; if it
    // cannot be opened, it is skipped.
    const int fd = openOwnRegularFile(path, O_RDONLY);
    if (fd >= 0) {
        attribute.apply(fd, path.c_str());
        ::close(fd);
    }
}

bool BootDaemonHelper::saveDeviceMap(const std::string& path, DeviceBooter& booter)
{
    // The boots that have finished, without waiting for one in progress: a load that
    // hangs would hold the ready mutex back, and the daemon with it. A boot that ends
    // after this is not saved in any case.
    std::string text;
    // bootedDevices returns a copy taken under the record's mutex; the map is ordered by name,
    // hence the line order.
    for (const auto& entry : booter.bootedDevices()) {
        const FirmwareConfig& fw = entry.second;
        // A device that fails the check is logged and left out; the other devices are still saved.
        if (!isMapField(entry.first) || !isMapField(fw.deviceName) || !isMapField(fw.firmwarePath)) {
            LOG_ERROR("Error: device %s cannot be recorded in the device map, firmware=%s", entry.first,
                      fw.firmwarePath);
            continue;
        }
        text += entry.first + "|" + fw.deviceName + "|" + fw.firmwarePath + "\n";
    }
    // Staged next to the target so that the rename replaces it within one directory; mkostemp
    // fills in the X characters and creates the file exclusively.
    std::string staged = path + ".XXXXXX";
    const int fd = ::mkostemp(&staged[0], O_CLOEXEC);
    if (fd < 0) {
        LOG_ERROR("Error: cannot write device map file %s: %s", path, std::strerror(errno));
        return false;
    }
    // A short write counts as failure.
    const bool written = writeFully(fd, text.data(), text.size()) == text.size();
    // The attributes are applied to the staged file, so the file that replaces the map already has
    // them.
    if (written)
        FileAttribute::instance().apply(fd, path.c_str());
    ::close(fd);
    // On a failed write or rename the staged file is removed, and the old map stays as it was.
    if (!written || ::rename(staged.c_str(), path.c_str()) != 0) {
        LOG_ERROR("Error: cannot write device map file %s: %s", path, std::strerror(errno));
        ::unlink(staged.c_str());
        return false;
    }
    return true;
}

bool BootDaemonHelper::recoverDeviceMap(const std::string& path, DeviceBooter& booter)
{
    const int fd = openOwnRegularFile(path, O_RDONLY);
    if (fd < 0) {
        // A missing file is the normal no-map case and returns false without logging.
        if (errno != ENOENT)
            LOG_ERROR("Error: cannot read device map file %s: %s", path, std::strerror(errno));
        return false;
    }
    std::string text;
    const bool read = readOpenFile(fd, text);
    ::close(fd);
    if (!read) {
        LOG_ERROR("Error: cannot read device map file %s", path);
        return false;
    }
    try {
        // withBootRecord holds the boot mutex and the record mutex, so no boot adds to the record
        // while lines are inserted; the lambda's true becomes the result.
        return booter.withBootRecord([&](DeviceBooter::BootedDevices& record) {
            size_t start = 0;
            while (start < text.size()) {
                size_t end = text.find('\n', start);
                if (end == std::string::npos)
                    end = text.size();
                std::string line = text.substr(start, end - start);
                // Moves past the newline; a last line without one ends the loop because start then
                // exceeds the size.
                start = end + 1;
                // Accepts files written with CRLF line ends.
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                const std::vector<std::string> fields = splitMapLine(line);
                // A line without a firmware path could not reload its device.
                if (fields.size() < 3)
                    continue;
                FirmwareConfig fw;
                fw.deviceName = fields[1];
                // The file stores no count, so recovered entries carry 0.
                fw.deviceNum = 0;
                fw.firmwarePath = fields[2];
                // emplace keeps an entry already in the record, and the first of two lines with
                // the same name.
                record.emplace(fields[0], std::move(fw));
            }
            // The count is of the whole record, including entries that were there before.
            booter.setStartupBootedNum(static_cast<int>(record.size()));
            return true;
        });
    } catch (const std::exception& e) {
        LOG_ERROR("Error: cannot read device map file %s: %s", path, e.what());
        return false;
    }
}

} // namespace vexa
