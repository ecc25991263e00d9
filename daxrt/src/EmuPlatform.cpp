/*
 * Carries out the platform-level calls of the emulated runtime: global options, filtered log lines
 * on standard error, and the bus operations that boot or reset emulated devices. Each bus
 * operation first asks a fault file whether an injected failure or stall is armed for it. Only
 * then does it read the device entries of the SysfsTree at SysfsTree::defaultRoot(), change them
 * under a RootLock and write them back through reenumerate. The platform fault file is cached in
 * the singleton and rebuilt when the default root changes.
 */
#include "daxrt/src/EmuPlatform.h"

#include "daxrt/daxrt.h"
#include "daxrt/src/DeviceLocation.h"
#include "daxrt/src/FileOps.h"
#include "daxrt/src/Firmware.h"
#include "daxrt/src/RootLock.h"
#include "daxrt/src/SysfsTree.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace daxemu {

int applyFault(const FaultAction& action)
{
    // A stall without a positive duration returns DAX_TIMEOUT at once; any other rule kind returns
    // its stored code, so a fail rule's code becomes the call's result.
    if (action.kind == FaultRule::Kind::Stall) {
        if (action.ms <= 0)
            return DAX_TIMEOUT;
        // Waits in slices so that a test can end the stall once it has seen what
        // happens meanwhile, instead of waiting it out.
        const std::string released = stallReleaseGeneration(action.root);
        // Example: ms=250 gives about twelve 20 ms sleeps and a last one of about 10 ms, unless
        // the release generation changes first.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(action.ms);
        for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
            // Each sleep is capped at 20 ms so a release is noticed within about that long; the
            // last slice is cut to the time left.
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now,
                                                                                     std::chrono::milliseconds(20)));
            // Any change of the file's content from the value read before the stall counts as a
            // release, its creation included; the call still returns DAX_TIMEOUT.
            if (stallReleaseGeneration(action.root) != released)
                break;
        }
        return DAX_TIMEOUT;
    }
    return action.code;
}

std::string stallReleasePath(const std::string& root)
{
    return root + "/.daxemu/stall-release";
}

std::string stallReleaseGeneration(const std::string& root)
{
    std::string text;
    // With no root or no readable release file the generation is empty, so creating the file ends
    // a stall already in progress.
    if (root.empty() || !readFile(stallReleasePath(root), text))
        return std::string();
    return text;
}

EmuPlatform& EmuPlatform::instance()
{
    // A function-local static, built once on first use; C++11 makes that first construction
    // thread-safe.
    static EmuPlatform platform;
    return platform;
}

int EmuPlatform::setOption(int option, const void* data, unsigned int length)
{
    // Every supported option carries exactly one int, and the length is checked before the option
    // number, so an unknown option with a wrong length gets DAX_INVALID_PARAMETERS rather than
    // DAX_UNSUPPORTED_OPTION.
    if (data == nullptr || length != sizeof(int))
        return DAX_INVALID_PARAMETERS;
    int value;
    // memcpy reads the int even when data is not aligned for one.
    std::memcpy(&value, data, sizeof(int));
    switch (option) {
    case DAX_RW_GLOBAL_LOG_LEVEL:
        // Negative values are refused for each option; zero is accepted.
        if (value < 0)
            return DAX_INVALID_PARAMETERS;
        m_logLevel = value;
        return DAX_OK;
    case DAX_RW_GLOBAL_COMMON_TIMEOUT:
        if (value < 0)
            return DAX_INVALID_PARAMETERS;
        m_commonTimeoutSec = value;
        return DAX_OK;
    case DAX_RW_GLOBAL_ALLOC_GRAPH_TIMEOUT:
        if (value < 0)
            return DAX_INVALID_PARAMETERS;
        m_allocTimeoutSec = value;
        return DAX_OK;
    default:
        return DAX_UNSUPPORTED_OPTION;
    }
}

void EmuPlatform::log(int severity, const char* format, ...)
{
    // Lines below the current level are dropped; the default level 4 is above every LogSeverity
    // value, so nothing is printed until the option lowers it.
    if (severity < m_logLevel.load())
        return;
    // severity & 3 keeps the index inside these four names even for an out-of-range severity.
    static const char* names[] = {"D", "I", "W", "E"};
    char body[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(body, sizeof(body), format, args);
    va_end(args);
    char line[600];
    // n is the length the full line would have had and can exceed the buffer, so the write is
    // clamped to the 599 characters stored; a truncated line then loses its newline.
    const int n = std::snprintf(line, sizeof(line), "daxrt: %s: %s\n", names[severity & 3], body);
    if (n > 0) {
        // One write per line, as the service's own lines.
        ssize_t ignored = ::write(2, line, std::min(static_cast<size_t>(n), sizeof(line) - 1));
        (void)ignored;
    }
}

int EmuPlatform::checkPlatformFault(const char* call)
{
    // The root is looked up on every call, so a change of the default root between calls is picked
    // up.
    const std::string root = SysfsTree::defaultRoot();
    FaultAction action;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // One FaultFile is kept per root so its cached stat and rules survive between calls; a new
        // root gets a fresh one.
        if (!m_faults || m_faultRoot != root) {
            m_faultRoot = root;
            m_faults.reset(new FaultFile(root, AT_FDCWD, root + "/.daxemu/faults"));
        }
        // The mutex covers only taking the rule; the log line and any stall run after it is
        // released, so other platform calls are not held up for the stall's length.
        if (!m_faults->take(call, action))
            return DAX_OK;
    }
    log(LOG_SEV_INFO, "injected fault on %s", call);
    return applyFault(action);
}

int EmuPlatform::init(int resetDevices)
{
    const int rc = checkPlatformFault("daxPlatformInit");
    if (rc != DAX_OK)
        return rc;
    // A nonzero resetDevices also resets every booted device, and resetAll checks its own fault
    // after init's.
    return resetDevices != 0 ? resetAll() : DAX_OK;
}

int EmuPlatform::loadFirmware(const char* deviceName, const char* firmwarePath)
{
    DeviceLocation loc;
    // A name that does not parse is an invalid parameter, not a missing device.
    if (deviceName == nullptr || firmwarePath == nullptr || !DeviceLocation::parse(deviceName, loc))
        return DAX_INVALID_PARAMETERS;
    const SysfsTree tree(SysfsTree::defaultRoot());
    const std::string entry = loc.entryName();
    {
        // Fault counts take the root lock themselves: look before taking it here.
        FaultFile faults(tree.root(), AT_FDCWD, tree.root() + "/" + entry + "/.emu/faults");
        FaultAction action;
        // The device's own fault file is checked under this API's call name before the lock below
        // is taken, since take() takes the root lock when a rule matches.
        if (faults.take("daxDeviceLoadFirmwareWithPath", action)) {
            log(LOG_SEV_INFO, "injected fault on firmware load of %s", deviceName);
            return applyFault(action);
        }
    }
    RootLock lock(tree.root());
    DeviceEntry device;
    // A failed lock, an unreadable entry and an already booted device all give
    // DAX_DEVICE_NOT_FOUND.
    if (!lock.locked() || !tree.read(entry, device) || device.booted())
        return DAX_DEVICE_NOT_FOUND;
    // A model given in the device name must equal the entry's model; an empty one matches any.
    if (!loc.model.empty() && loc.model != device.config.model)
        return DAX_INVALID_PARAMETERS;
    const int rc = checkFirmware(firmwarePath, device.config.model);
    if (rc != DAX_OK) {
        log(LOG_SEV_ERROR, "firmware %s refused for %s, rc=%d", firmwarePath, deviceName, rc);
        return rc;
    }
    // Booting is recorded by switching to the booted product id and storing the path; boots counts
    // each successful load.
    device.pid = kBootedProductId;
    device.config.firmware = firmwarePath;
    device.config.boots++;
    log(LOG_SEV_INFO, "device %s booted with %s", deviceName, firmwarePath);
    return tree.reenumerate(device);
}

namespace {

// The entry is taken by value, so the caller's listed copy is left unchanged.
int resetEntry(const SysfsTree& tree, DeviceEntry device)
{
    device.pid = kUnbootedProductId;
    device.config.firmware.clear();
    return tree.reenumerate(device);
}

} // namespace

int EmuPlatform::resetAll()
{
    // rc also holds the running result; it is DAX_OK when the reset loop starts.
    int rc = checkPlatformFault("daxDeviceResetAll");
    if (rc != DAX_OK)
        return rc;
    const SysfsTree tree(SysfsTree::defaultRoot());
    bool anyBooted = false;
    // This first pass, without the lock, only decides whether anything needs resetting.
    for (const DeviceEntry& d : tree.list())
        anyBooted = anyBooted || d.booted();
    // A tree without booted devices (the real /sys included) needs no lock.
    if (!anyBooted)
        return DAX_OK;
    RootLock lock(tree.root());
    // Without the lock nothing is reset.
    if (!lock.locked())
        return DAX_ERROR;
    // The entries are listed again while the lock is held, and only those booted at that point are
    // reset.
    for (const DeviceEntry& d : tree.list()) {
        if (!d.booted())
            continue;
        const int one = resetEntry(tree, d);
        // Every booted device is reset even after a failure; the first failing code is the one
        // returned.
        if (rc == DAX_OK)
            rc = one;
    }
    return rc;
}

int EmuPlatform::resetById(uint32_t id)
{
    const int rc = checkPlatformFault("daxDeviceHWResetbyDeviceID");
    if (rc != DAX_OK)
        return rc;
    const SysfsTree tree(SysfsTree::defaultRoot());
    // Here the lock is taken before listing; failing to get it matters only once an entry with the
    // id is found.
    RootLock lock(tree.root());
    for (const DeviceEntry& d : tree.list()) {
        if (d.config.id != id)
            continue;
        if (!lock.locked())
            return DAX_ERROR;
        // Only the first entry with the id is considered; an unbooted one needs no reset and
        // succeeds.
        return d.booted() ? resetEntry(tree, d) : DAX_OK;
    }
    return DAX_DEVICE_NOT_FOUND;
}

} // namespace daxemu
