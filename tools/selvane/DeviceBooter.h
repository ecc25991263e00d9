#pragma once

#include "utils/DeviceMonitor.h"
#include "utils/FirmwareConfig.h"
#include "utils/Semaphore.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexa {

// The boot tool's engine: which firmware image each unbooted device gets, loading
// it, the record of booted devices, and the two ways devices are found (a scan
// thread that lists them every interval, or plug-in events of the monitor).
//
// Thread-safety: m_bootMutex serialises boots and the reading of the map file; it is
// taken before m_bootedDevicesMutex (the record) and before m_bootEventMutex (last
// boot time), never both of the latter at once. m_arrivalMutex guards the arrival
// workers and is a leaf lock. Configuration is written by the main thread before
// any worker starts; the counters and flags are atomic.
class DeviceBooter {
public:
    using BootedDevices = std::map<std::string, FirmwareConfig>;

    struct Timing {
        std::chrono::milliseconds scanInterval{1000};
        // Between firmware load attempts of a busy device in hot-plug mode.
        std::chrono::milliseconds retryPause{500};
        // A reload that takes longer ends the process (exit code 0).
        std::chrono::milliseconds reloadTimeout{5000};
        // Longest sleep of one round of the start-up wait.
        std::chrono::milliseconds startupRound{1000};
        // Between the start-up wait's lines of progress.
        std::chrono::milliseconds progressInterval{10000};
    };

    struct Settings {
        uint32_t unbootVid = 0;
        uint32_t unbootPid = 0;
        uint32_t bootedVid = 0;
        uint32_t bootedPid = 0;
        bool hotplug = false;
        std::vector<FirmwareConfig> firmwareConfigs;
    };

    // Invoked by the monitor on its notification thread, with its mutex held: only
    // hands the device to an arrival worker.
    class PlugCallback {
    public:
        explicit PlugCallback(DeviceBooter& booter) : m_booter(&booter) {}
        void operator()(DeviceDesc desc, DeviceMonitor::PlugType type) const;

    private:
        DeviceBooter* m_booter;
    };

    explicit DeviceBooter(DeviceMonitor& monitor);
    DeviceBooter(DeviceMonitor& monitor, Timing timing);
    // Stops the work (stopWork).
    ~DeviceBooter();
    DeviceBooter(const DeviceBooter&) = delete;
    DeviceBooter& operator=(const DeviceBooter&) = delete;

    void configure(Settings settings);

    // Checks the firmware counts against the total, gives the "default" entry the
    // devices the others leave and returns how many devices to boot, or below 0.
    int checkDeviceNums(int total, bool& hasDefault);

    // "<monitor name>-<chip model>", or "" when the product id has no chip model
    // (such a device is not handled).
    static std::string bootName(const std::string& monitorName, uint32_t pid);

    bool bootDevice(const std::string& name);
    bool rebootDevice(const std::string& name);
    void bootOrRebootDevice(const std::string& name);
    bool isDeviceBooted(const std::string& name);
    bool loadFirmware(const std::string& name, const std::string& path);
    void checkWorkingDevices();

    // Scan mode: the scan thread, and its end (it finishes the round it is in).
    void startScan();
    void stopScanThread();
    // Hot-plug mode: the plug callback, registered before the monitor is launched.
    void registerPlugCallback();
    void removePlugCallback();
    // Hot-plug mode: the unbooted devices present now are handled like arrivals, as
    // the monitor reports only devices that arrive after its launch.
    void bootPresentDevices();
    // Reloads, one after the other on the calling thread, every present unbooted
    // device that the record names.
    void rebootRecordedDevices();
    // Ends the scan thread, removes the plug callback and waits for the arrival workers.
    void stopWork();

    // The start-up wait: until the requested devices are booted and back on the bus,
    // or no boot has happened for timeoutMs, or stopRequested (asked once a round)
    // says so. Says how far it is at its first round, whenever the count of booted
    // devices changes, and at least every progressInterval. False when fewer or more devices were booted than requested (logged
    // unless stopped).
    bool waitForStartup(int timeoutMs, int total, bool hasDefault,
                        const std::function<bool()>& stopRequested = nullptr);

    void markBootTime();
    void setStartupDone() { m_startupDone = true; }
    int requestedDeviceNum() const { return m_requestedDeviceNum; }
    void setRequestedDeviceNum(int n) { m_requestedDeviceNum = n; }
    int startupBootedNum() const { return m_startupBootedNum; }
    void setStartupBootedNum(int n) { m_startupBootedNum = n; }
    bool isHotplug() const { return m_settings.hotplug; }

    // Runs f on the record holding the boot mutex, then the record's mutex: no boot
    // runs meanwhile.
    template <typename F>
    auto withBootRecord(F f)
    {
        std::lock_guard<std::mutex> boot(m_bootMutex);
        std::lock_guard<std::mutex> record(m_bootedDevicesMutex);
        return f(m_bootedDevices);
    }

    BootedDevices bootedDevices();
    std::vector<FirmwareConfig> firmwareConfigs();

private:
    void scanLoop(uint32_t vid, uint32_t pid);
    // Called from the plug callback: starts or re-arms the worker of that device.
    void onArrival(const std::string& bootName, const std::string& monitorName);
    void arrivalWorker(std::string bootName, std::string monitorName);
    bool isPresentUnbooted(const std::string& monitorName);
    size_t countBootedPresent();

    DeviceMonitor& m_monitor;
    const Timing m_timing;
    Settings m_settings;

    std::mutex m_bootMutex;
    std::mutex m_bootedDevicesMutex;
    BootedDevices m_bootedDevices;

    std::mutex m_bootEventMutex;
    std::condition_variable m_bootEvent;
    std::chrono::steady_clock::time_point m_lastBootTime;

    std::atomic<int> m_requestedDeviceNum{0};
    std::atomic<int> m_startupBootedNum{0};
    std::atomic<bool> m_startupDone{false};
    std::atomic<bool> m_stopScan{false};
    Semaphore m_scanWake;
    std::thread m_scanThread;

    bool m_callbackRegistered = false;
    uint64_t m_callbackId = 0;

    // One worker per device being handled; an arrival while it runs makes it go
    // round once more instead of starting a second one.
    std::mutex m_arrivalMutex;
    std::map<std::string, bool> m_arrivalsRunning; // boot name -> run again
    std::vector<std::future<void>> m_arrivalWorkers;
    bool m_arrivalsStopped = false;
};

} // namespace vexa
