/*
 * Chooses a firmware image for each unbooted device, loads it through daxrt and keeps the record
 * of booted devices. Devices reach bootOrRebootDevice either from scanLoop, which lists them every
 * scanInterval on its own thread, or from PlugCallback through onArrival to one std::async
 * arrivalWorker per device. A new name is booted with the first firmware entry that still has a
 * count left, and a recorded name is reloaded under a timeout. configure and then checkDeviceNums
 * prepare and reorder the entries that bootDevice consumes. Each boot updates the record and the
 * last boot time that waitForStartup polls, and stopWork ends every thread and worker before the
 * object goes away.
 */
#include "tools/selvane/DeviceBooter.h"

#include "daxrt/daxrt.h"
#include "utils/Helpers.h"
#include "utils/Log.h"

#include <algorithm>
#include <climits>
#include <unistd.h>

namespace vexa {

namespace {

// Chip model of each unbooted product id the boot tool knows.
const std::map<uint32_t, std::string>& chipModelByPid()
{
    // Only product ids in this table are handled; any other gives an empty model and the device is
    // ignored.
    static const std::map<uint32_t, std::string> models = {{0x7C42, "kr7310"}};
    return models;
}

std::string chipModel(uint32_t pid)
{
    const auto it = chipModelByPid().find(pid);
    return it == chipModelByPid().end() ? std::string() : it->second;
}

} // namespace

void DeviceBooter::PlugCallback::operator()(DeviceDesc desc, DeviceMonitor::PlugType type) const
{
    // Removals are ignored: the record keeps the device, so when it arrives again it is reloaded
    // rather than booted anew.
    if (type == DeviceMonitor::PLUG_OUT)
        return;
    const std::string name = bootName(desc.name, desc.pid);
    if (name.empty())
        return;
    m_booter->onArrival(name, desc.name);
}

DeviceBooter::DeviceBooter(DeviceMonitor& monitor) : DeviceBooter(monitor, Timing()) {}

DeviceBooter::DeviceBooter(DeviceMonitor& monitor, Timing timing)
    : m_monitor(monitor), m_timing(timing), m_lastBootTime(std::chrono::steady_clock::now())
{
}

DeviceBooter::~DeviceBooter()
{
    stopWork();
}

void DeviceBooter::configure(Settings settings)
{
    m_settings = std::move(settings);
}

std::string DeviceBooter::bootName(const std::string& monitorName, uint32_t pid)
{
    const std::string model = chipModel(pid);
    if (model.empty())
        return std::string();
    std::string name = monitorName;
    // Example: "dev0" and "dev0-" both become "dev0-kr7310"; an empty monitor name gives
    // "-kr7310".
    if (name.empty() || name.back() != '-')
        name += '-';
    return name + model;
}

int DeviceBooter::checkDeviceNums(int total, bool& hasDefault)
{
    hasDefault = false;
    // A total of 0 sets no upper limit, as the checks below show.
    if (total < 0) {
        LOG_ERROR("Error: Total device number is %d.", total);
        return -1;
    }
    std::vector<FirmwareConfig>& configs = m_settings.firmwareConfigs;
    // Wide, so that counts near the int limit cannot wrap into a plausible sum.
    int64_t sum = 0;
    for (const FirmwareConfig& fw : configs) {
        LOG_INFO("[Firmware Config] deviceName=%s deviceNum=%d firmwarePath=%s", fw.deviceName, fw.deviceNum,
                 fw.firmwarePath);
        if (fw.deviceName == "default" && fw.deviceNum == 0)
            hasDefault = true;
        sum += fw.deviceNum;
    }
    // Example: total 4 with counts 2 and 3 gives sum 5 and is rejected; total 0 skips the check.
    if (total != 0 && total < sum) {
        LOG_ERROR("Error: Requested %d devices for all firmwares but total device numser is %d.", sum, total);
        return -1;
    }
    if (hasDefault) {
        // Named entries go first (in reverse order), the catch-all entries last.
        std::vector<FirmwareConfig> named;
        std::vector<FirmwareConfig> defaults;
        for (FirmwareConfig& fw : configs) {
            if (fw.deviceName != "default") {
                named.insert(named.begin(), fw);
                continue;
            }
            if (total != 0) {
                // Example: total 6, named counts 2 and 1 (sum 3): the default gets 3 and sum
                // becomes 6. With total 0 it gets INT_MAX and sum stays at the named count.
                fw.deviceNum = static_cast<int>(total - sum);
                sum = total;
            } else {
                fw.deviceNum = INT_MAX;
            }
            defaults.push_back(fw);
        }
        named.insert(named.end(), defaults.begin(), defaults.end());
        configs.swap(named);
    }
    // Catches a sum outside the int range, as negative counts can produce.
    if (sum < 0 || sum > INT_MAX) {
        LOG_ERROR("Error: Requested device number is %d, should be larger than 0.", sum);
        return -1;
    }
    return static_cast<int>(sum);
}

bool DeviceBooter::bootDevice(const std::string& name)
{
    // Serialises boots, so two workers cannot both take the last count of one entry.
    std::lock_guard<std::mutex> boot(m_bootMutex);
    // After the reordering the named entries come first, so a catch-all entry is used only once
    // they are used up.
    auto fw = std::find_if(m_settings.firmwareConfigs.begin(), m_settings.firmwareConfigs.end(),
                           [](const FirmwareConfig& c) { return c.deviceNum > 0; });
    // With no count left, nothing is loaded and true is returned; the device stays unbooted.
    if (fw == m_settings.firmwareConfigs.end())
        return true;
    LOG_INFO("Start boot device %s", name);
    if (!loadFirmware(name, fw->firmwarePath)) {
        LOG_ERROR("Error: Device %s boot failed, firmware=%s", name, fw->firmwarePath);
        return false;
    }
    LOG_INFO("Device %s boot success, firmware=%s", name, fw->firmwarePath);
    {
        std::lock_guard<std::mutex> record(m_bootedDevicesMutex);
        m_bootedDevices.emplace(name, *fw);
    }
    // The count drops only after a successful load; a failed load leaves its slot for another
    // device.
    --fw->deviceNum;
    // Resets waitForStartup's idle time and wakes it.
    markBootTime();
    return true;
}

void DeviceBooter::markBootTime()
{
    std::lock_guard<std::mutex> event(m_bootEventMutex);
    m_lastBootTime = std::chrono::steady_clock::now();
    m_bootEvent.notify_one();
}

bool DeviceBooter::rebootDevice(const std::string& name)
{
    std::string path;
    {
        // Only the path is copied under the lock, which is released before the long load.
        std::lock_guard<std::mutex> record(m_bootedDevicesMutex);
        const auto it = m_bootedDevices.find(name);
        if (it == m_bootedDevices.end()) {
            LOG_ERROR("Error: Can not find Device %s in booted device list.", name);
            return false;
        }
        path = it->second.firmwarePath;
    }
    // A load that hangs is not waited for: the process ends, and a daemon that
    // watches it starts it again with --recover.
    std::promise<bool> done;
    std::future<bool> result = done.get_future();
    // done is captured by reference: the function either joins the thread or ends the process
    // before done goes out of scope.
    std::thread loader([this, name, path, &done] { done.set_value(loadFirmware(name, path)); });
    if (result.wait_for(m_timing.reloadTimeout) != std::future_status::ready) {
        LOG_ERROR("Error: Device %s reload FW failed. Because timeout!!!", name);
        ::_exit(0);
    }
    loader.join();
    if (result.get()) {
        LOG_INFO("Device %s reload success.", name);
        return true;
    }
    LOG_ERROR("Error: Device %s reload failed.", name);
    return false;
}

void DeviceBooter::bootOrRebootDevice(const std::string& name)
{
    if (isDeviceBooted(name))
        rebootDevice(name);
    else
        bootDevice(name);
}

bool DeviceBooter::isDeviceBooted(const std::string& name)
{
    std::lock_guard<std::mutex> record(m_bootedDevicesMutex);
    return m_bootedDevices.count(name) != 0;
}

bool DeviceBooter::loadFirmware(const std::string& name, const std::string& path)
{
    for (int attempt = 1; attempt <= 3; ++attempt) {
        const int rc = daxDeviceLoadFirmwareWithPath(name.c_str(), path.c_str());
        if (rc == 0)
            return true;
        // Return codes -1 and -2 are retried, and only in hot-plug mode; any other failure ends at
        // once.
        if ((rc != -1 && rc != -2) || !m_settings.hotplug)
            return false;
        std::this_thread::sleep_for(m_timing.retryPause);
    }
    return false;
}

size_t DeviceBooter::countBootedPresent()
{
    // Devices listed under the booted ids, i.e. the ones back on the bus after their boot.
    return m_monitor.getDeviceList(m_settings.bootedVid, m_settings.bootedPid).size();
}

void DeviceBooter::checkWorkingDevices()
{
    // Nothing is reported before start-up is done.
    if (!m_startupDone)
        return;
    const int requested = m_requestedDeviceNum;
    size_t booted;
    {
        std::lock_guard<std::mutex> record(m_bootedDevicesMutex);
        booted = m_bootedDevices.size();
    }
    // A negative request is treated as 0.
    if (booted < static_cast<size_t>(std::max(requested, 0)))
        LOG_ERROR("Error: Still only (%d) devices working but requested (%d) devices to be used.", booted,
                  requested);
    // Only with no limit requested: more booted devices on the bus than were counted at start-up
    // means some were booted after the wait ended.
    if (requested == 0 && countBootedPresent() > static_cast<size_t>(std::max(m_startupBootedNum.load(), 0)))
        LOG_ERROR("Some device may not work. Please set 'startup_wait_timeout' larger in configure file.");
}

void DeviceBooter::startScan()
{
    // A second call while the thread exists does nothing.
    if (m_scanThread.joinable())
        return;
    // Cleared before starting, so an earlier stop does not end the new loop at once.
    m_stopScan = false;
    const uint32_t vid = m_settings.unbootVid;
    const uint32_t pid = m_settings.unbootPid;
    m_scanThread = std::thread([this, vid, pid] { scanLoop(vid, pid); });
}

void DeviceBooter::stopScanThread()
{
    // The flag is set before the post, so the woken loop sees it.
    m_stopScan = true;
    m_scanWake.post();
    // After the join the thread object is no longer joinable, so startScan can start a new one.
    if (m_scanThread.joinable())
        m_scanThread.join();
}

void DeviceBooter::scanLoop(uint32_t vid, uint32_t pid)
{
    setThreadName("SelvaneScan");
    const std::string model = chipModel(pid);
    while (!m_stopScan) {
        // Woken early only by the stop.
        if (m_scanWake.timedWait(static_cast<int>(m_timing.scanInterval.count())) || m_stopScan)
            return;
        // With an unknown product id the loop only checks the working devices.
        if (!model.empty()) {
            for (const DeviceDesc& device : m_monitor.getDeviceList(vid, pid))
                bootOrRebootDevice(bootName(device.name, pid));
        }
        checkWorkingDevices();
    }
}

void DeviceBooter::registerPlugCallback()
{
    if (m_callbackRegistered)
        return;
    // The id is kept for removePlugCallback.
    m_callbackId = m_monitor.registerCallback(PlugCallback(*this));
    m_callbackRegistered = true;
}

void DeviceBooter::removePlugCallback()
{
    if (!m_callbackRegistered)
        return;
    m_monitor.removeCallback(m_callbackId);
    m_callbackRegistered = false;
}

void DeviceBooter::onArrival(const std::string& bootName, const std::string& monitorName)
{
    std::lock_guard<std::mutex> guard(m_arrivalMutex);
    // After stopWork has set this, arrivals are dropped.
    if (m_arrivalsStopped)
        return;
    const auto running = m_arrivalsRunning.find(bootName);
    if (running != m_arrivalsRunning.end()) {
        // The running worker will go round once more instead of a second worker starting.
        running->second = true;
        return;
    }
    // Finished workers are reaped here, so the list stays as long as the work in flight.
    m_arrivalWorkers.erase(std::remove_if(m_arrivalWorkers.begin(), m_arrivalWorkers.end(),
                                          [](const std::future<void>& f) {
                                              return f.wait_for(std::chrono::seconds(0)) ==
                                                     std::future_status::ready;
                                          }),
                           m_arrivalWorkers.end());
    // false: the worker runs once unless another arrival re-arms it.
    m_arrivalsRunning.emplace(bootName, false);
    m_arrivalWorkers.push_back(
        std::async(std::launch::async, &DeviceBooter::arrivalWorker, this, bootName, monitorName));
}

void DeviceBooter::arrivalWorker(std::string bootName, std::string monitorName)
{
    for (;;) {
        // The device may have been booted since it was reported (two reports of one
        // arrival): loading again would only fail.
        if (isPresentUnbooted(monitorName))
            bootOrRebootDevice(bootName);
        std::lock_guard<std::mutex> guard(m_arrivalMutex);
        auto it = m_arrivalsRunning.find(bootName);
        // Decided under the arrival mutex: an arrival either sets the flag before this check or
        // finds no entry afterwards and starts a new worker, so none is lost.
        if (!it->second || m_arrivalsStopped) {
            m_arrivalsRunning.erase(it);
            break;
        }
        it->second = false;
    }
    // Here rather than in the callback, which runs under the monitor's mutex.
    checkWorkingDevices();
}

bool DeviceBooter::isPresentUnbooted(const std::string& monitorName)
{
    for (const DeviceDesc& device : m_monitor.getDeviceList(m_settings.unbootVid, m_settings.unbootPid)) {
        if (device.name == monitorName)
            return true;
    }
    return false;
}

void DeviceBooter::bootPresentDevices()
{
    const uint32_t pid = m_settings.unbootPid;
    for (const DeviceDesc& device : m_monitor.getDeviceList(m_settings.unbootVid, pid)) {
        const std::string name = bootName(device.name, pid);
        if (!name.empty())
            onArrival(name, device.name);
    }
}

void DeviceBooter::rebootRecordedDevices()
{
    const uint32_t pid = m_settings.unbootPid;
    // An unknown model would make every name empty.
    if (chipModel(pid).empty())
        return;
    for (const DeviceDesc& device : m_monitor.getDeviceList(m_settings.unbootVid, pid)) {
        const std::string name = bootName(device.name, pid);
        // Only devices already in the record, such as recovered ones, are reloaded; the rest are
        // left alone.
        if (isDeviceBooted(name))
            rebootDevice(name);
    }
}

void DeviceBooter::stopWork()
{
    // The sources of arrivals are stopped first; the workers are taken under the lock but waited
    // for outside it, since each needs m_arrivalMutex to finish.
    stopScanThread();
    removePlugCallback();
    std::vector<std::future<void>> workers;
    {
        std::lock_guard<std::mutex> guard(m_arrivalMutex);
        m_arrivalsStopped = true;
        workers.swap(m_arrivalWorkers);
    }
    for (std::future<void>& worker : workers)
        worker.wait();
}

bool DeviceBooter::waitForStartup(int timeoutMs, int total, bool hasDefault,
                                  const std::function<bool()>& stopRequested)
{
    int booted = 0;
    bool stopped = false;
    // A default time point and the -1 below make the first round always log progress.
    std::chrono::steady_clock::time_point lastProgress;
    int shownBooted = -1;
    for (;;) {
        int64_t idleMs;
        {
            std::unique_lock<std::mutex> event(m_bootEventMutex);
            // Wakes on a boot or after one round; the state is read afresh either way.
            m_bootEvent.wait_for(event, m_timing.startupRound);
            idleMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                          m_lastBootTime)
                         .count();
        }
        {
            std::lock_guard<std::mutex> record(m_bootedDevicesMutex);
            booted = static_cast<int>(m_bootedDevices.size());
        }
        const int present = static_cast<int>(countBootedPresent());
        // Stored for checkWorkingDevices.
        m_startupBootedNum = present;
        if (booted >= m_requestedDeviceNum) {
            // With no total and a catch-all entry there is no fixed target: the request follows
            // the booted count and the wait ends on idle time.
            if (hasDefault && total == 0)
                m_requestedDeviceNum = booted;
            else if (present == booted)
                break;
        }
        // Idle time counts from the last boot, so each boot extends the wait.
        if (idleMs >= timeoutMs)
            break;
        if (stopRequested && stopRequested()) {
            stopped = true;
            break;
        }
        // Whoever waits for this tool (the daemon, its operator) learns why it waits.
        const auto now = std::chrono::steady_clock::now();
        if (booted != shownBooted || now - lastProgress >= m_timing.progressInterval) {
            // Rounds up: timeoutMs 30000 and idleMs 12500 give (17500 + 999) / 1000 = 18 seconds.
            const int64_t leftSeconds = (timeoutMs - idleMs + 999) / 1000;
            LOG_INFO("Info: Selvane has booted %d of %d wanted devices and waits up to %d more seconds for "
                     "the rest.",
                     booted, m_requestedDeviceNum.load(), leftSeconds);
            lastProgress = now;
            shownBooted = booted;
        }
    }
    // Only an exact match counts as success.
    if (booted == m_requestedDeviceNum)
        return true;
    if (!stopped)
        LOG_ERROR("Error: Requested (%d) devices but only found (%d) devices within %d seconds timeout.",
                  m_requestedDeviceNum.load(), booted, timeoutMs / 1000);
    return false;
}

DeviceBooter::BootedDevices DeviceBooter::bootedDevices()
{
    std::lock_guard<std::mutex> record(m_bootedDevicesMutex);
    return m_bootedDevices;
}

std::vector<FirmwareConfig> DeviceBooter::firmwareConfigs()
{
    // Taken because bootDevice changes the counts under this mutex.
    std::lock_guard<std::mutex> boot(m_bootMutex);
    return m_settings.firmwareConfigs;
}

} // namespace vexa
