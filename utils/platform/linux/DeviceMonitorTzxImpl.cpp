/*
 * Watches the USB device tree and tells the attached DeviceMonitor when devices that pass the
 * vid/pid filters arrive or leave. launch() opens a netlink uevent socket on sysfs, or an inotify
 * watch on any other tree, takes a first listing, and starts a notification thread; that thread
 * wakes on those events, on eventfd requests or on a pending device's retry, and rescans. A second
 * thread, started by addDeviceFilter only for the configured unboot vid/pid, calls requestRescan
 * every ten seconds, or sooner when noteArrival posts its semaphore. stop() ends both threads, and
 * the destructor calls it.
 */
#include "utils/DeviceMonitorTzxImpl.h"

#include "utils/DeviceMonitor.h"
#include "utils/Helpers.h"
#include "utils/Log.h"
#include "utils/SelvaneConfigParser.h"
#include "utils/platform/linux/UniqueFd.h"
#include "utils/platform/linux/UsbDeviceListing.h"
#include "utils/platform/linux/UsbSysfsScanner.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace vexa {

namespace {

const char kSysfsRoot[] = "/sys/bus/usb/devices";
constexpr uint32_t kSysfsMagic = 0x62656572;
constexpr int kHubPollIntervalMs = 10000;
constexpr int64_t kArrivalBurstMs = 2000;
// While a new device waits for its class, the tree is looked at this often.
constexpr int kPendingRetryMs = 100;

// A non-empty VEXA_USB_SYSFS_ROOT replaces the default tree; an empty value counts as unset.
std::string usbRoot()
{
    const char* v = std::getenv("VEXA_USB_SYSFS_ROOT");
    return v != nullptr && *v != '\0' ? std::string(v) : std::string(kSysfsRoot);
}

// inotify does not work on sysfs: the kernel's device events stand in for it there.
bool isKernelTree(const std::string& root)
{
    // The default path skips statfs; any other root counts as sysfs only when its filesystem type
    // equals kSysfsMagic.
    if (root == kSysfsRoot)
        return true;
    struct statfs fs;
    return ::statfs(root.c_str(), &fs) == 0 && static_cast<uint32_t>(fs.f_type) == kSysfsMagic;
}

std::string errorText(int error)
{
    return std::system_category().message(error);
}

// True when a kernel uevent concerns a USB device or interface. Anything not
// sent by the kernel itself is ignored, so no local process can stir the monitor.
bool isUsbEvent(const char* data, size_t size, const sockaddr_nl& from)
{
    // The uevent payload is a run of NUL-separated fields, and strnlen keeps each field inside the
    // received bytes. For "add@/devices/x\0ACTION=add\0SUBSYSTEM=usb\0", the third field matches.
    // The exact 13-byte length rejects a longer field that only starts with that text.
    if (from.nl_pid != 0)
        return false;
    size_t pos = 0;
    while (pos < size) {
        const char* field = data + pos;
        const size_t len = ::strnlen(field, size - pos);
        if (len == 13 && std::memcmp(field, "SUBSYSTEM=usb", 13) == 0)
            return true;
        pos += len + 1;
    }
    return false;
}

} // namespace

struct DeviceMonitorTzxImpl::Platform {
    explicit Platform(std::string root) : scanner(std::move(root)) {}

    UsbSysfsScanner scanner;
    UniqueFd wake;   // eventfd: stop and rescan requests; lives with the object
    UniqueFd events; // inotify or netlink, while launched
    // Set on each launch; it decides whether the thread reads netlink datagrams or inotify records
    // from events.
    bool kernelEvents = false;
    UsbDeviceListing listing; // the notification thread's while it runs
};

DeviceMonitorTzxImpl::DeviceMonitorTzxImpl()
    : m_root(usbRoot()),
      m_unbootVid(static_cast<uint32_t>(SelvaneConfigParser::getInstance().getUnbootDeviceVid())),
      m_unbootPid(static_cast<uint32_t>(SelvaneConfigParser::getInstance().getUnbootDevicePid())),
      m_platform(std::make_unique<Platform>(m_root))
{
    // Created once per object and reused across launches; if it fails, launch() always returns
    // false.
    m_platform->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!m_platform->wake.valid())
        LOG_ERROR("Error: failed to create the device monitor's wake-up event: %s", errorText(errno));
}

DeviceMonitorTzxImpl::~DeviceMonitorTzxImpl()
{
    stop();
}

void DeviceMonitorTzxImpl::setMonitor(DeviceMonitor* monitor)
{
    m_monitor = monitor;
}

void DeviceMonitorTzxImpl::addDeviceFilter(uint32_t vid, uint32_t pid)
{
    m_filters.emplace(vid, pid);
    // A pid of 0 passes matchesFilter for any pid of that vid, but only the exact unboot pair
    // starts the hub poll thread, and only when it is not already running.
    if (vid == m_unbootVid && pid == m_unbootPid && !m_pollThread.joinable()) {
        m_stop = false;
        m_pollThread = std::thread(&DeviceMonitorTzxImpl::hubPollThread, this);
    }
}

bool DeviceMonitorTzxImpl::matchesFilter(uint32_t vid, uint32_t pid) const
{
    for (const auto& f : m_filters) {
        // The first entry with the same vid and a pid of 0 or equal pid accepts the device.
        if (f.first == vid && (f.second == 0 || f.second == pid))
            return true;
    }
    return false;
}

bool DeviceMonitorTzxImpl::launch()
{
    if (m_monitor == nullptr || m_filters.empty() || m_notifyThread.joinable() ||
        !m_platform->wake.valid())
        return false;

    Platform& p = *m_platform;
    p.kernelEvents = isKernelTree(m_root);
    if (p.kernelEvents) {
        p.events.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK,
                                NETLINK_KOBJECT_UEVENT));
        sockaddr_nl addr{};
        addr.nl_family = AF_NETLINK;
        addr.nl_groups = 1; // the kernel's own events
        if (!p.events.valid() ||
            ::bind(p.events.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            LOG_ERROR("Error: failed to receive device events for %s: %s", m_root, errorText(errno));
            p.events.reset();
            return false;
        }
    } else {
        p.events.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        const uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                              IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
        if (!p.events.valid() || ::inotify_add_watch(p.events.get(), m_root.c_str(), mask) < 0) {
            LOG_ERROR("Error: failed to watch %s for USB devices: %s", m_root, errorText(errno));
            p.events.reset();
            return false;
        }
    }
    // Drops wake-ups left from before this launch, such as the previous stop's write, because the
    // fresh listing below already reflects the tree.
    uint64_t stale = 0;
    while (::read(p.wake.get(), &stale, sizeof(stale)) > 0) {
    }

    // Watching starts before this listing, so a change right after it is seen.
    p.listing.reset(p.scanner.scan(
        [this](uint32_t vid, uint32_t pid) { return matchesFilter(vid, pid); }));
    m_quit = false;
    try {
        m_notifyThread = std::thread(&DeviceMonitorTzxImpl::notificationThread, this);
    } catch (const std::system_error& e) {
        LOG_ERROR("Error: failed to start the device monitor thread: %s", e.what());
        // Closing the watch and clearing the listing puts the object back in its unlaunched state,
        // so a later launch() can retry.
        p.events.reset();
        p.listing.clear();
        return false;
    }
    return true;
}

void DeviceMonitorTzxImpl::stop()
{
    if (m_notifyThread.joinable()) {
        // The flag must be set before the write: the thread checks it right after poll returns.
        m_quit = true;
        const uint64_t one = 1;
        if (::write(m_platform->wake.get(), &one, sizeof(one)) < 0)
            LOG_ERROR("Error: failed to wake the device monitor thread: %s", errorText(errno));
        m_notifyThread.join();
        m_platform->events.reset();
        m_platform->listing.clear();
    }
    // The hub poll thread is stopped even when the notification thread never ran, since
    // addDeviceFilter can start it on its own.
    m_stop = true;
    m_pollSemaphore.post();
    if (m_pollThread.joinable())
        m_pollThread.join();
}

std::vector<DeviceDesc> DeviceMonitorTzxImpl::getDeviceList(uint32_t vid, uint32_t pid)
{
    // Scans the tree directly, independent of the monitored listing. Each entry carries the
    // requested vid and pid, so with pid 0 the entries carry pid 0.
    const std::vector<UsbSysfsDevice> found = m_platform->scanner.scan(
        [vid, pid](uint32_t v, uint32_t p) { return v == vid && (pid == 0 || p == pid); });
    std::vector<DeviceDesc> devices;
    devices.reserve(found.size());
    for (const UsbSysfsDevice& d : found)
        devices.emplace_back(d.desc.name, vid, pid, d.desc.subclass);
    return devices;
}

bool DeviceMonitorTzxImpl::noteArrival(std::chrono::steady_clock::time_point now)
{
    bool post = false;
    {
        std::lock_guard<std::mutex> lock(m_arrivalMutex);
        if (!m_arrivalSeen) {
            m_arrivalSeen = true;
            m_lastArrival = now;
        }
        const int64_t ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - m_lastArrival).count();
        // Posts only for the first arrival or one more than kArrivalBurstMs after the previous.
        // Arrivals at 0, 500 and 3000 ms post at 0 and 3000. At 500 nothing is posted, and the
        // mark moves to 500, so steady arrivals keep suppressing.
        post = ms == 0 || ms > kArrivalBurstMs;
        m_lastArrival = now;
    }
    if (post)
        m_pollSemaphore.post();
    return post;
}

void DeviceMonitorTzxImpl::requestRescan()
{
    const uint64_t one = 1;
    // Without a running notification thread the count just waits for the next launch.
    if (::write(m_platform->wake.get(), &one, sizeof(one)) < 0 && errno != EAGAIN)
        LOG_ERROR("Error: failed to wake the device monitor thread: %s", errorText(errno));
}

void DeviceMonitorTzxImpl::rescan()
{
    Platform& p = *m_platform;
    const UsbDeviceListing::Changes changes = p.listing.update(
        p.scanner.scan([this](uint32_t vid, uint32_t pid) { return matchesFilter(vid, pid); }),
        std::chrono::steady_clock::now());
    // Removals are reported before arrivals from the same scan.
    for (const DeviceDesc& d : changes.removed)
        m_monitor->notifyPlugOut(d);
    for (const DeviceDesc& d : changes.arrived) {
        noteArrival(std::chrono::steady_clock::now());
        m_monitor->notifyPlugIn(d);
    }
}

void DeviceMonitorTzxImpl::notificationThread()
{
    setThreadName("UsbMonitor");
    Platform& p = *m_platform;
    pollfd fds[2] = {{p.wake.get(), POLLIN, 0}, {p.events.get(), POLLIN, 0}};
    alignas(8) char buffer[8192];
    // Checked before each wait too: a stop that lands while the thread is awake has its
    // wake-up taken by the drain below, and only the flag is left to tell of it.
    while (!m_quit) {
        // While the listing holds a device still waiting for its class, poll times out every
        // kPendingRetryMs; otherwise it waits without limit.
        const int timeout = p.listing.hasPending() ? kPendingRetryMs : -1;
        const int n = ::poll(fds, 2, timeout);
        if (m_quit)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            LOG_ERROR("Error: device monitor wait failed: %s", errorText(errno));
            break;
        }
        bool changed = n == 0; // a pending device's retry
        uint64_t count = 0;
        // Several requests collapse into one rescan, because the eventfd read returns their summed
        // count.
        while (::read(p.wake.get(), &count, sizeof(count)) > 0)
            changed = true;
        if (p.kernelEvents) {
            for (;;) {
                sockaddr_nl from{};
                iovec iov{buffer, sizeof(buffer)};
                msghdr msg{};
                msg.msg_name = &from;
                msg.msg_namelen = sizeof(from);
                msg.msg_iov = &iov;
                msg.msg_iovlen = 1;
                const ssize_t got = ::recvmsg(p.events.get(), &msg, 0);
                if (got < 0) {
                    // Events were dropped: only a rescan can tell what happened.
                    if (errno == ENOBUFS)
                        changed = true;
                    // ENOBUFS is retried so the remaining queued datagrams are still drained;
                    // EAGAIN ends the loop once the socket is empty.
                    if (errno == EINTR || errno == ENOBUFS)
                        continue;
                    break;
                }
                if (isUsbEvent(buffer, static_cast<size_t>(got), from))
                    changed = true;
            }
        } else {
            // Any inotify record counts; the records are not parsed.
            while (::read(p.events.get(), buffer, sizeof(buffer)) > 0)
                changed = true;
        }
        // One rescan covers every event gathered in this pass.
        if (changed)
            rescan();
    }
}

void DeviceMonitorTzxImpl::hubPollThread()
{
    setThreadName("UsbHubPoll");
    while (!m_stop) {
        // Returns after the interval or early when stop() or noteArrival posts the semaphore.
        m_pollSemaphore.timedWait(kHubPollIntervalMs);
        if (m_stop)
            break;
        // Linux enumerates on its own; a pass looks at the bus again in case an
        // event was lost.
        requestRescan();
    }
}

} // namespace vexa
