#pragma once

#include "utils/GlobalMutex.h"

#include <string>

namespace vexa {

class DeviceBooter;

// The boot tool's side of the handshake with the daemon, and the device map file
// through which a restarted boot tool knows which firmware each device got.
// The daemon learns from alive that a boot tool runs and from ready that its
// start-up is done; it holds start_exit while it wants an auxiliary boot tool to run.
// Thread-safety: the main thread owns the object and takes every mutex; the
// map-file operations lock the booter's record themselves.
class BootDaemonHelper {
public:
    static constexpr const char* kAliveMutexName = "/var/tmp/vexa_selvane_alive.mutex";
    static constexpr const char* kReadyMutexName = "/var/tmp/vexa_selvane_ready.mutex";
    static constexpr const char* kStartExitMutexName = "/var/tmp/vexa_selvane_start_exit.mutex";
    static constexpr const char* kDeviceMapFileName = "vexa_selvane_device.map";

    // Opens the three mutexes, locks alive (waiting while another boot tool holds
    // it), makes sure the device map file exists and applies the access attributes.
    BootDaemonHelper();
    // Releases the mutexes it holds.
    ~BootDaemonHelper();
    BootDaemonHelper(const BootDaemonHelper&) = delete;
    BootDaemonHelper& operator=(const BootDaemonHelper&) = delete;

    // Held until the process ends.
    bool lockReady();
    // Blocks while the daemon holds start_exit.
    bool lockStartExit();
    // Takes start_exit without waiting: true once the daemon has let it go (it
    // stopped, or ended), and from then on.
    bool tryLockStartExit();
    void daemonStop();

    // The temporary directory's vexa_selvane_device.map.
    static std::string getDeviceMapPath();

    // Access attributes of the mutexes and the map file, from security_settings.user_group.
    void prepareAccess();

    // One line per device whose boot has finished, "<boot name>|<firmware entry>|<firmware
    // path>", in name order; a boot in progress is not waited for. The file is replaced
    // whole, so a crash never leaves half a record.
    bool saveDeviceMap(const std::string& path, DeviceBooter& booter);
    // Reads a map file into the booter's record; false when it is missing or unusable.
    bool recoverDeviceMap(const std::string& path, DeviceBooter& booter);

private:
    void ensureDeviceMapFile();

    GlobalMutex m_alive;
    GlobalMutex m_ready;
    GlobalMutex m_startExit;
    bool m_aliveHeld = false;
    bool m_readyHeld = false;
    bool m_startExitHeld = false;
};

} // namespace vexa
