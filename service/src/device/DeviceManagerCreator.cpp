/*
 * Owns every device manager: one per device subclass, plus one per group tag for vm users. It
 * routes graph loads and unloads, worker events, resets, status queries and group or ungroup
 * requests to the right manager. At construction it chooses a real or fake device monitor and
 * lists the devices present. It holds back each subclass's configured reserve and opens the rest
 * in one manager per subclass, waiting on a single deadline. Only then does it register for plug
 * events and start watching. m_mutex guards the manager maps, the device-name map and the reserve
 * sets, and stop() (also run by the destructor) empties them and releases the managers on its
 * calling thread.
 */
#include "service/src/device/DeviceManagerCreator.h"

#include "protocol/vexa_message.pb.h"
#include "service/src/core/ClientLookup.h"
#include "service/src/core/ServiceConfigParser.h"
#include "service/src/core/VexaClient.h"
#include "service/src/core/VexaErrorCode.h"
#include "service/src/core/VexaGraph.h"
#include "service/src/core/VexaStatus.h"
#include "service/src/device/worker/VexaDeviceBase.h"
#include "service/src/device/worker/WorkThread.h"
#include "service/src/ports/DeviceGroupResponsePort.h"
#include "service/src/ports/GraphManagerPort.h"
#include "service/src/ports/ResultDispatcherPort.h"
#include "service/src/ports/StatusPartPort.h"
#include "service/src/ports/TaskManagerPort.h"
#include "utils/DeviceMonitorImpl.h"
#include "utils/ErrorReport.h"
#include "utils/Log.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace vexa {

namespace {
// Sizes of m_pool, which post() feeds with worker routings and status or info-package tasks.
constexpr uint64_t kPoolThreads = 3;
constexpr uint64_t kPoolQueueLimit = 20;
// Group, ungroup and reset requests waiting: resets of one device join one another, so
// only groups and ungroups stuck behind one that hangs in a device fill it.
constexpr uint64_t kRequestQueueLimit = 100;
// A reset of every device and a group or ungroup may each hang in a device; the
// resets of one device keep a thread.
constexpr uint64_t kRequestThreads = 3;
// Number of fake devices used when the config gives a zero vendor or product id and no monitor
// impl was passed in.
constexpr int kFallbackFakeDevices = 3;
} // namespace

// Uses the process-wide config; the monitor impl and seams are left to their declared defaults.
DeviceManagerCreator::DeviceManagerCreator(const DeviceManagerCreatorPorts& ports)
    : DeviceManagerCreator(ports, ServiceConfigParser::getInstance())
{
}

// Order matters: both pools exist before any manager is built, because managers post to them. The
// plug callback is registered only after the start-up managers are in the maps.
// launchDeviceMonitor comes last, so it can pick up devices that appeared after the listing.
DeviceManagerCreator::DeviceManagerCreator(const DeviceManagerCreatorPorts& ports,
                                           const ServiceConfigParser& config,
                                           std::unique_ptr<DeviceMonitorImpl> monitorImpl,
                                           DeviceManagerSeams seams)
    : m_config(config), m_ports(ports), m_seams(std::move(seams))
{
    // Set in this creator's own copy of the ports, so every manager built from managerPorts() gets
    // a pointer back to this creator.
    m_ports.workers.deviceManagerCreator = this;
    CR_ASSERT(m_ports.graphManager != nullptr && m_ports.groupResponses != nullptr &&
                  m_ports.clientManager != nullptr && m_ports.infoPrinter != nullptr &&
                  m_ports.workers.resultDispatcher != nullptr && m_ports.workers.taskManager != nullptr,
              "device manager creator without ports");
    // A given impl is kept even when fake devices are configured; initDeviceMonitor swaps in a
    // fake impl only when none was given.
    const bool implGiven = monitorImpl != nullptr;
    m_monitor = implGiven ? std::make_unique<DeviceMonitor>(std::move(monitorImpl))
                          : std::make_unique<DeviceMonitor>();
    m_pool = std::make_unique<ThreadPool>("ThreadPool", kPoolThreads, kPoolQueueLimit);
    m_requestPool = std::make_unique<ThreadPool>("DevRequests", kRequestThreads, kRequestQueueLimit);
    initDeviceMonitor(implGiven);
    // Names seen at start, kept so launchDeviceMonitor can tell which present devices still need a
    // plug-in.
    const std::set<std::string> listed = createDeviceManager();
    m_callbackId = m_monitor->registerCallback(
        [this](DeviceDesc device, DeviceMonitor::PlugType type) { handlePlugEvent(device, type); });
    // stop() can run twice (explicitly, then from the destructor), and this flag keeps the
    // callback from being removed a second time.
    m_callbackRegistered = true;
    launchDeviceMonitor(listed);
}

DeviceManagerCreator::~DeviceManagerCreator()
{
    stop();
}

void DeviceManagerCreator::stop()
{
    // The monitor and the request pool stop before the maps are emptied, so group, ungroup and
    // reset requests have no new runs starting.
    m_monitor->stop();
    // Requests still queued run against the managers they found.
    m_requestPool->stop();
    if (m_callbackRegistered)
        m_monitor->removeCallback(m_callbackId);
    m_callbackRegistered = false;
    // Routings already queued reach their managers first.
    m_pool->waitIdle();
    // The maps are swapped out under m_mutex, so every later look-up finds nothing, and the
    // managers die outside the lock.
    std::map<int, std::shared_ptr<DeviceManager>> managers;
    std::map<std::string, std::shared_ptr<DeviceManager>> groups;
    std::map<std::string, std::shared_ptr<DeviceManager>> byDevice;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        managers.swap(m_managers);
        groups.swap(m_groupManagers);
        byDevice.swap(m_deviceManagers);
        m_reservedDevices.clear();
        m_unpluggedReserved.clear();
    }
    // These entries hold the same managers as the other two maps; left in place, use_count below
    // would never fall to 1 and the wait would spin forever.
    byDevice.clear();
    std::vector<std::shared_ptr<DeviceManager>> gone;
    for (auto& entry : managers)
        gone.push_back(std::move(entry.second));
    for (auto& entry : groups)
        gone.push_back(std::move(entry.second));
    // A manager joins its schedulers' and workers' threads as it goes, and they post to
    // the graph manager's and this creator's pools: it must go on this thread, without
    // m_mutex, never on a pool thread that happened to hold the last reference. A caller
    // that still holds one a moment drops it soon; no new one can be had now.
    for (std::shared_ptr<DeviceManager>& manager : gone) {
        // Waits until this is the only reference, so the manager's destructor runs here and not on
        // whichever thread let go last.
        while (manager.use_count() > 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        manager.reset();
    }
}

// Managers get the worker ports (with the back pointer), the graph manager and the info printer;
// the client manager and group responses stay with this creator.
DeviceManagerPorts DeviceManagerCreator::managerPorts() const
{
    return DeviceManagerPorts{m_ports.workers, m_ports.graphManager, m_ports.infoPrinter};
}

// Three outcomes. If fake devices are enabled, the configured count is used. If the vendor and
// product ids are both nonzero, the real platform is used with a filter on that pair. Otherwise it
// falls back to kFallbackFakeDevices fake devices, with both ids zero.
void DeviceManagerCreator::initDeviceMonitor(bool implGiven)
{
    int fakeCount = 0;
    if (VexaDeviceBase::isFakeDeviceEnabled(m_config, &fakeCount)) {
        if (!implGiven)
            m_monitor->useFakeImpl(fakeCount);
        return;
    }
    VexaDeviceBase::initPlatform(m_config);
    m_vid = static_cast<uint32_t>(m_config.getDeviceVid());
    m_pid = static_cast<uint32_t>(m_config.getDevicePid());
    // Both ids must be set: for example, a nonzero vendor id with a product id of 0 still falls
    // through to fake devices.
    if (m_vid != 0 && m_pid != 0) {
        m_monitor->addDeviceFilter(m_vid, m_pid);
        return;
    }
    LOG_WARN("Warn: no tessara device avaliable, due to invalid vendorID/productID in config file, "
             "use fake device instead.");
    // Both are zeroed even if one was set, so every later getDeviceList(m_vid, m_pid) call passes
    // 0, 0.
    m_vid = 0;
    m_pid = 0;
    if (!implGiven)
        m_monitor->useFakeImpl(kFallbackFakeDevices);
}

// Returns every listed name. Example: subclass 2 has 5 devices and a reserve of 2, so the first
// two names listed go to m_reservedDevices[2] and a manager opens the other 3. With a reserve of
// 6, an error is logged, the reserve is ignored and all 5 open. With a reserve of exactly 5, no
// manager is made, and later plug-ins of that class go through adoptDeviceClassLocked.
std::set<std::string> DeviceManagerCreator::createDeviceManager()
{
    std::map<int, std::vector<std::string>> byClass;
    std::set<std::string> listed;
    for (const DeviceDesc& device : m_monitor->getDeviceList(m_vid, m_pid)) {
        byClass[device.subclass].push_back(device.name);
        listed.insert(device.name);
    }

    // Every class's devices open side by side, and the start waits for all of them
    // together, up to one bound.
    struct Started {
        std::shared_ptr<DeviceManager> manager;
        int subclass;
        size_t devices;
    };
    std::vector<Started> started;
    for (const auto& entry : byClass) {
        const int subclass = entry.first;
        const std::vector<std::string>& names = entry.second;
        // A negative configured reserve counts as 0.
        size_t reserved = static_cast<size_t>(std::max<int64_t>(0, m_config.getVmDeviceReserved(subclass)));
        if (names.size() < reserved) {
            LOG_ERROR("Error: Not enough devices for vm users: subclass(%d).\nRecheck "
                      "vexa_service.config. Or will ignore vm device setting",
                      subclass);
            reserved = 0;
        } else if (reserved > 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_reservedDevices[subclass].insert(names.begin(), names.begin() + reserved);
        }
        if (reserved == names.size())
            continue;

        std::shared_ptr<DeviceManager> manager;
        // If construction throws, the class is skipped. Its reserved names stay reserved, and the
        // rest sit in no map, so a later plug-in of one of them reaches adoptDeviceClassLocked.
        try {
            manager = std::make_shared<DeviceManager>("DeviceManager" + std::to_string(subclass), "",
                                                      managerPorts(), m_config, m_seams);
        } catch (const std::exception& e) {
            LOG_ERROR("Error: Failed to create deviceManager for subclass(%d)", subclass);
            continue;
        }
        const std::vector<std::string> free(names.begin() + reserved, names.end());
        // Starts opening the devices without waiting; the wait happens after the loop, in
        // awaitDeviceList.
        manager->openDeviceList(subclass, free);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Plug events and worker routings find a device's manager through this name map.
            for (const std::string& name : free)
                m_deviceManagers[name] = manager;
            m_managers[subclass] = manager;
        }
        // The logged count is every listed device of the class, the reserved ones included.
        started.push_back({manager, subclass, names.size()});
    }
    // One deadline for every class. With a 10 s bound and three classes, all three share the same
    // 10 s rather than getting 30 s between them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(m_config.getDeviceOpenTimeoutSec());
    for (const Started& s : started) {
        s.manager->awaitDeviceList(deadline);
        LOG_INFO("New device manager(%s) created with subclass(%d), deviceCount(%lu)", s.manager->getName(),
                 s.subclass, s.devices);
    }
    return listed;
}

// A launch failure is only logged; construction carries on with the devices already opened.
void DeviceManagerCreator::launchDeviceMonitor(const std::set<std::string>& listed)
{
    if (!m_monitor->launch())
        LOG_ERROR("Can not launch DeviceMonitor.");
    // A device that came up while the listed ones were being opened is already
    // present when watching starts, so no plug event would ever bring it in.
    for (const DeviceDesc& device : m_monitor->getDeviceList(m_vid, m_pid)) {
        // Listed names were already either reserved or opened by createDeviceManager.
        if (listed.count(device.name) == 0)
            handlePlugEvent(device, DeviceMonitor::PLUG_IN);
    }
}

// Runs entirely under m_mutex, including adoption and the hand-off to the manager. A reserved
// device only moves between the present and unplugged reserve sets, with no manager involved. Any
// other device goes to its own manager, else its class manager, else (on plug-in only) to a newly
// adopted class.
void DeviceManagerCreator::handlePlugEvent(const DeviceDesc& device, DeviceMonitor::PlugType type)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const bool plugIn = type == DeviceMonitor::PLUG_IN;
    // On plug-in the device moves from the unplugged reserve into the reserve; on plug-out it
    // moves the other way.
    auto& from = plugIn ? m_unpluggedReserved : m_reservedDevices;
    auto& to = plugIn ? m_reservedDevices : m_unpluggedReserved;
    auto reserve = from.find(device.subclass);
    if (reserve != from.end() && reserve->second.erase(device.name) != 0) {
        // Empty sets are erased, so getReserveClasses lists only classes that still hold a name.
        if (reserve->second.empty())
            from.erase(reserve);
        to[device.subclass].insert(device.name);
        return;
    }
    std::shared_ptr<DeviceManager> manager;
    auto owner = m_deviceManagers.find(device.name);
    if (owner != m_deviceManagers.end()) {
        manager = owner->second;
    } else {
        auto classManager = m_managers.find(device.subclass);
        if (classManager != m_managers.end())
            manager = classManager->second;
        else if (plugIn)
            manager = adoptDeviceClassLocked(device);
        else
            LOG_DEBUG("No device manager for device(%s) of subclass(%d); event dropped", device.name,
                      device.subclass);
        if (!manager)
            return;
    }
    if (plugIn)
        manager->plugInDevice(device.subclass, device.name);
    else
        manager->plugOutDevice(device.subclass, device.name);
}

// Caller holds m_mutex and has found no manager for the class. Both present and unplugged reserve
// names count toward the reserve. Example with a reserve of 2: the first two plug-ins are kept
// back and return null, so handlePlugEvent stops. The third creates a manager with an empty list,
// and the log reports held + 1 = 3.
std::shared_ptr<DeviceManager> DeviceManagerCreator::adoptDeviceClassLocked(const DeviceDesc& device)
{
    // As at start-up: the class's reserve is filled first, then a manager takes the rest.
    const int subclass = device.subclass;
    const size_t reserved = static_cast<size_t>(std::max<int64_t>(0, m_config.getVmDeviceReserved(subclass)));
    size_t held = 0;
    for (const auto* reserve : {&m_reservedDevices, &m_unpluggedReserved}) {
        auto names = reserve->find(subclass);
        held += names != reserve->end() ? names->second.size() : 0;
    }
    if (held < reserved) {
        m_reservedDevices[subclass].insert(device.name);
        LOG_INFO("Device(%s) of subclass(%d) is kept for vm users", device.name, subclass);
        return nullptr;
    }
    std::shared_ptr<DeviceManager> manager;
    try {
        manager = std::make_shared<DeviceManager>("DeviceManager" + std::to_string(subclass), "", managerPorts(),
                                                  m_config, m_seams);
        // The device itself is opened on the manager's plug thread, not here.
        manager->setDeviceList(subclass, {});
    } catch (const std::exception& e) {
        LOG_ERROR("Error: Failed to create deviceManager for subclass(%d)", subclass);
        return nullptr;
    }
    m_managers[subclass] = manager;
    LOG_INFO("New device manager(%s) created with subclass(%d), deviceCount(%lu)", manager->getName(), subclass,
             held + 1);
    return manager;
}

// Returns a copy, so callers can walk the class managers without holding m_mutex.
std::map<int, std::shared_ptr<DeviceManager>> DeviceManagerCreator::classManagers()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_managers;
}

// Returns false when the request pool is full or throws; the caller then answers busy.
bool DeviceManagerCreator::postRequest(ThreadPool::Task task)
{
    try {
        if (m_requestPool->tryPush(std::move(task)))
            return true;
        LOG_ERROR("Error: too many device requests waiting; request refused");
    } catch (const std::exception& e) {
        LOG_ERROR("Error: DeviceManagerCreator dropped a request: %s", e.what());
    }
    return false;
}

// Group and ungroup requests run one at a time. If a runner is active and fewer than
// kRequestQueueLimit wait, the request is queued for that runner. If no runner is active, this
// call becomes the runner. If the queue is full, run is cleared and refused: with 100 waiting, the
// 101st gets busy. refuse is called before this returns, so the callers' by-reference captures are
// still alive.
void DeviceManagerCreator::postGroupRequest(ThreadPool::Task run, const std::function<void()>& refuse)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_groupRunning && m_groupRequests.size() < kRequestQueueLimit) {
            m_groupRequests.push_back(std::move(run));
            return;
        }
        if (!m_groupRunning)
            m_groupRunning = true;
        else
            run = nullptr;
    }
    if (run && postRequest([this, run]() { runGroupRequests(run); }))
        return;
    if (run) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The flag is cleared only if this call claimed the runner and posting it failed.
        m_groupRunning = false;
    }
    LOG_ERROR("Error: too many group requests waiting; request refused");
    refuse();
}

// The flag is cleared under the same lock as the empty check, so a request queued at the same
// moment is either picked up here or sees no runner and starts its own.
void DeviceManagerCreator::runGroupRequests(ThreadPool::Task first)
{
    // One after the other: a tag found free stays free until its group is entered, and
    // the devices an ungroup gives back are closed before a group takes them.
    ThreadPool::Task next = std::move(first);
    while (next) {
        next();
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_groupRequests.empty()) {
            m_groupRunning = false;
            return;
        }
        next = std::move(m_groupRequests.front());
        m_groupRequests.pop_front();
    }
}

void DeviceManagerCreator::enqueueGroupDevice(uint64_t clientId, GroupDeviceRequest groupRequest,
                                              int socket, VexaMsgReqBase* request)
{
    auto run = [this, clientId, groupRequest = std::move(groupRequest), socket, request]() {
        m_ports.groupResponses->enqueueSendGroupDeviceResponse(groupDevice(clientId, groupRequest), socket,
                                                               request);
    };
    // Called only from within postGroupRequest, so the socket and request references are still
    // valid.
    postGroupRequest(std::move(run), [&]() {
        m_ports.groupResponses->enqueueSendGroupDeviceResponse(VEXA_ERROR_SERVICE_BUSY, socket, request);
    });
}

// Runs on the request pool, one at a time with other group requests, so a tag found free here
// cannot be taken by another group before this one is entered below.
int DeviceManagerCreator::groupDevice(uint64_t clientId, const GroupDeviceRequest& groupRequest)
{
    // Only looked at: a client that leaves meanwhile is deleted while the devices open.
    if (m_ports.clientManager->getClient(clientId) == nullptr)
        return VEXA_ERROR_INVALID_CLIENT_ID;

    const std::string& tag = groupRequest.groupTag;
    // Graphs without a group tag go to the class's manager, so such a group would
    // only keep its devices from everyone.
    if (tag.empty()) {
        LOG_ERROR("Error: cannot create vm deviceManager without groupTag");
        return VEXA_ERROR_GROUP_NOT_FOUND;
    }
    std::shared_ptr<DeviceManager> manager;
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_groupManagers.count(tag) != 0) {
            LOG_ERROR("Error: already have deviceManger with groupTag(%s)", tag);
            // A repeated tag is answered as success, and no second group is made.
            return VEXA_OK;
        }
        auto reserve = m_reservedDevices.find(groupRequest.subclass);
        // Only reserved devices that are present count; unplugged reserved ones cannot be grouped.
        if (groupRequest.deviceCount == 0 || reserve == m_reservedDevices.end() ||
            reserve->second.size() < groupRequest.deviceCount) {
            LOG_ERROR("Error: not enough device to create vm deviceManager");
            return VEXA_ERROR_NOT_ENOUGH_DEVICE;
        }
        std::set<std::string>& reserved = reserve->second;
        try {
            // The manager is built before any name leaves the reserve, so a failed construction
            // leaves the reserve untouched.
            manager = std::make_shared<DeviceManager>(
                "DeviceManager" + tag + std::to_string(groupRequest.subclass), tag, managerPorts(),
                m_config, m_seams);
        } catch (const std::exception& e) {
            LOG_ERROR("Error: Failed to create deviceManager for vm user: subclass(%d), groupTag(%s)",
                      groupRequest.subclass, tag);
            return VEXA_ERROR_ALLOC_FAILED;
        }
        // The std::set gives names in sorted order. From a reserve of {a, b, c} with a count of 2,
        // the group takes a and b, and c stays reserved.
        for (auto it = reserved.begin(); names.size() < groupRequest.deviceCount; it = reserved.erase(it))
            names.push_back(*it);
        if (reserved.empty())
            m_reservedDevices.erase(reserve);
        // Plug events of the devices go to the group from now on.
        for (const std::string& name : names)
            m_deviceManagers[name] = manager;
    }
    // The devices open without m_mutex, and the answer waits for them only up to the
    // open bound.
    manager->setDeviceList(groupRequest.subclass, names, groupRequest);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_groupManagers[tag] = manager;
    m_ports.clientManager->addClientGroupTag(clientId, tag);
    return VEXA_OK;
}

void DeviceManagerCreator::enqueueUngroupDevice(uint64_t clientId, const std::string& groupTag,
                                                int socket, VexaMsgReqBase* request)
{
    auto run = [this, clientId, groupTag, socket, request]() {
        m_ports.groupResponses->enqueueSendUngroupDeviceResponse(ungroupDevice(clientId, groupTag), socket,
                                                                 request);
    };
    postGroupRequest(std::move(run), [&]() {
        m_ports.groupResponses->enqueueSendUngroupDeviceResponse(VEXA_ERROR_SERVICE_BUSY, socket, request);
    });
}

// Refused while loads are running or a device is still opening. Otherwise the devices return to
// the present or unplugged reserve, the map entry goes, and the manager is released outside the
// lock, which closes the devices. The task manager is told last.
int DeviceManagerCreator::ungroupDevice(uint64_t clientId, const std::string& groupTag)
{
    // Only looked at: a client that leaves meanwhile is deleted while the devices close.
    if (m_ports.clientManager->getClient(clientId) == nullptr)
        return VEXA_ERROR_INVALID_CLIENT_ID;

    std::shared_ptr<DeviceManager> manager;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_groupManagers.find(groupTag);
        if (it == m_groupManagers.end()) {
            LOG_ERROR("Error: cannot find deviceManager with groupTag(%s)", groupTag);
            return VEXA_ERROR_GROUP_NOT_FOUND;
        }
        manager = it->second;
        // Loads reach a manager only while it is found here, counted under m_mutex: once
        // it is out of the map, none can begin.
        if (manager->isInUse()) {
            LOG_ERROR("Error: group device in use, cannot ungroup groupTag(%s), please wait for task finish",
                      groupTag);
            return VEXA_ERROR_GROUP_IN_USE;
        }
        // Its destruction would wait for the open, however long that hangs, and the
        // group requests behind this one with it.
        if (!manager->stopUnlessOpening()) {
            LOG_ERROR("Error: a device of groupTag(%s) is still opening, cannot ungroup, please try again later",
                      groupTag);
            return VEXA_ERROR_GROUP_IN_USE;
        }
        const int subclass = manager->getSubclass();
        for (const std::string& name : manager->getDeviceList()) {
            m_deviceManagers.erase(name);
            // A device that left the bus while grouped waits for its plug-in, as any
            // unplugged reserved device does.
            if (manager->isUnplugged(name))
                m_unpluggedReserved[subclass].insert(name);
            else
                m_reservedDevices[subclass].insert(name);
        }
        m_groupManagers.erase(it);
    }
    // Usually the last reference: the group's workers close their devices here, without
    // m_mutex.
    manager.reset();
    m_ports.clientManager->removeClientGroupTag(clientId, groupTag);
    // After the manager left the map: a task made before then is seen by this notice,
    // a later one by its own check.
    m_ports.workers.taskManager->enqueueNotifyGroupGone();
    return VEXA_OK;
}

// Requests for the same target share one run. The first waiter posts the task, later ones join,
// and past a limit they get an immediate busy answer. Example: three resets of device 4 arriving
// while the first is still queued produce one task, and resetDevice hands all three to the owner.
void DeviceManagerCreator::enqueueResetDevice(uint64_t clientId, int deviceId, bool resetAll,
                                              int socket, VexaMsgReqBase* request)
{
    ResultDispatcherPort& responses = *m_ports.workers.resultDispatcher;
    if (m_ports.clientManager->getClient(clientId) == nullptr) {
        LOG_ERROR("Error: invalid clientId(%lu)", clientId);
        responses.enqueueSendResetDeviceResponse(VEXA_ERROR_INVALID_CLIENT_ID, socket, request);
        return;
    }
    // Joins the reset of every device, or of this one, still queued or running.
    JoinedResets::Join join;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        join = (resetAll ? m_resetAllWaiters : m_resetWaiters[deviceId]).add(socket, request);
    }
    if (join == JoinedResets::Join::Full) {
        JoinedResets::answerBusy(socket, request, responses);
        return;
    }
    if (join == JoinedResets::Join::Joins)
        return;
    const bool posted = resetAll ? postRequest([this]() { resetAllDevices(); })
                                 : postRequest([this, deviceId]() { resetDevice(deviceId); });
    if (!posted)
        JoinedResets::answer(takeResetWaiters(resetAll, deviceId), VEXA_ERROR_SERVICE_BUSY, responses);
}

std::vector<JoinedResets::Waiter> DeviceManagerCreator::takeResetWaiters(bool resetAll, int deviceId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (resetAll)
        return m_resetAllWaiters.take();
    // operator[] may create the entry, and it is erased anyway, so the map keeps no entry per
    // device id that was ever reset.
    std::vector<JoinedResets::Waiter> waiters = m_resetWaiters[deviceId].take();
    m_resetWaiters.erase(deviceId);
    return waiters;
}

// Waiters are taken only after the reset finishes, so requests arriving during it join and get its
// result.
void DeviceManagerCreator::resetAllDevices()
{
    const int rc = VexaDeviceBase::resetAllDevices(m_config);
    JoinedResets::answer(takeResetWaiters(true, 0), rc, *m_ports.workers.resultDispatcher);
}

void DeviceManagerCreator::resetDevice(int deviceId)
{
    // Taken first, so a request arriving after this starts a new task rather than being lost.
    const std::vector<JoinedResets::Waiter> waiters = takeResetWaiters(false, deviceId);
    // A manager's look-up and its hand-over to the work thread never wait for a device.
    std::shared_ptr<DeviceManager> owner;
    // Class managers are searched on a copy without the lock; group managers are searched under
    // it.
    for (const auto& entry : classManagers()) {
        if (entry.second->hasDevice(deviceId)) {
            owner = entry.second;
            break;
        }
    }
    if (!owner) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& entry : m_groupManagers) {
            if (entry.second->hasDevice(deviceId)) {
                owner = entry.second;
                break;
            }
        }
    }
    if (owner) {
        // Each joins the reset the work thread runs, or the first of them starts it.
        for (const auto& waiter : waiters)
            owner->enqueueResetDevice(0, deviceId, waiter.first, waiter.second);
        return;
    }
    LOG_ERROR("Error: cannot find device manager with deviceId(%d)", deviceId);
    JoinedResets::answer(waiters, VEXA_ERROR_DEVICE_NOT_FOUND, *m_ports.workers.resultDispatcher);
}

std::shared_ptr<DeviceManager> DeviceManagerCreator::findDeviceManager(const std::string& groupTag,
                                                                       int subclass)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return findDeviceManagerLocked(groupTag, subclass);
}

// Also false after an ungroup and regroup under the same tag, since the new manager is not the one
// the graph recorded as owner.
bool DeviceManagerCreator::reachesDevice(VexaGraph* graph)
{
    if (graph->hasNoDevice())
        return false;
    std::shared_ptr<DeviceManager> manager = findDeviceManager(graph->getGroupTag(), graph->getSubclass());
    return manager && manager->getSubclass() == graph->getSubclass() && graph->isDeviceOwner(manager);
}

// A non-empty tag looks only at group managers and never falls back to the class manager.
std::shared_ptr<DeviceManager> DeviceManagerCreator::findDeviceManagerLocked(const std::string& groupTag,
                                                                             int subclass)
{
    if (!groupTag.empty()) {
        auto it = m_groupManagers.find(groupTag);
        return it != m_groupManagers.end() ? it->second : nullptr;
    }
    auto it = m_managers.find(subclass);
    return it != m_managers.end() ? it->second : nullptr;
}

// A name in either reserve set gives null, so events for a device just returned to the reserve
// never reach the class manager.
std::shared_ptr<DeviceManager> DeviceManagerCreator::findDeviceManagerOfDevice(
    const std::string& deviceName, int subclass)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto owner = m_deviceManagers.find(deviceName);
    if (owner != m_deviceManagers.end())
        return owner->second;
    // A reserved device is in one of the two reserve sets.
    for (const auto* reserve : {&m_reservedDevices, &m_unpluggedReserved}) {
        auto names = reserve->find(subclass);
        if (names != reserve->end() && names->second.count(deviceName) != 0)
            return nullptr;
    }
    auto it = m_managers.find(subclass);
    return it != m_managers.end() ? it->second : nullptr;
}

// A load is counted only when the subclass matches. On a mismatch the manager is still returned,
// and enqueueLoadGraph rejects it.
std::shared_ptr<DeviceManager> DeviceManagerCreator::findDeviceManagerForLoad(const std::string& groupTag,
                                                                              int subclass)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::shared_ptr<DeviceManager> manager = findDeviceManagerLocked(groupTag, subclass);
    if (manager && manager->getSubclass() == subclass)
        manager->beginLoad();
    return manager;
}

// On either failure, the graph manager is notified with VEXA_ERROR_NOT_AVAILABLE.
bool DeviceManagerCreator::enqueueLoadGraph(VexaGraph* graph, LoadGraphParams params)
{
    std::shared_ptr<DeviceManager> manager = findDeviceManagerForLoad(graph->getGroupTag(), graph->getSubclass());
    if (!manager) {
        LOG_ERROR("Error: cannot find device manager with subclass(%d)", graph->getSubclass());
        m_ports.graphManager->enqueueNotifyLoadGraphDone(graph, VEXA_ERROR_NOT_AVAILABLE);
        return false;
    }
    if (manager->getSubclass() != graph->getSubclass()) {
        LOG_ERROR("Error: subclass(%d) doesn't match with deviceManager(vm users)", graph->getSubclass());
        m_ports.graphManager->enqueueNotifyLoadGraphDone(graph, VEXA_ERROR_NOT_AVAILABLE);
        return false;
    }
    // Graphs are loaded once: a manager made later for the tag never holds this one.
    graph->setDeviceOwner(manager);
    manager->enqueueLoadGraph(graph, std::move(params));
    return true;
}

// The manager is looked up by tag and subclass at the time of the call, not by the owner recorded
// at load.
bool DeviceManagerCreator::enqueueUnloadGraph(VexaGraph* graph, LoadGraphParams params)
{
    std::shared_ptr<DeviceManager> manager = findDeviceManager(graph->getGroupTag(), graph->getSubclass());
    if (!manager) {
        LOG_ERROR("Error: cannot find device manager with subclass(%d)", graph->getSubclass());
        // No device can hold it; the graph manager deletes a graph only after this notice.
        m_ports.graphManager->enqueueNotifyUnloadGraphDone(graph);
        return false;
    }
    manager->enqueueUnloadGraph(graph, std::move(params));
    return true;
}

// With no matching manager, the graph is dropped without any notice.
void DeviceManagerCreator::enqueueWorkWaiting(VexaGraph* graph)
{
    if (std::shared_ptr<DeviceManager> manager = findDeviceManager(graph->getGroupTag(), graph->getSubclass()))
        manager->enqueueWorkWaiting(graph);
}

void DeviceManagerCreator::enqueueRemoveWorkerDone(WorkThread* worker)
{
    routeToManagerOfWorker(worker, "removed", [worker](DeviceManager& manager, const std::string&) {
        manager.enqueueRemoveWorkerDone(worker);
    });
}

void DeviceManagerCreator::enqueueWorkerFailed(WorkThread* worker)
{
    routeToManagerOfWorker(worker, "failed", [worker](DeviceManager& manager, const std::string& deviceName) {
        manager.enqueueWorkerFailed(worker, deviceName);
    });
}

// The look-up runs later, on m_pool, by device name, so it finds whichever manager owns the device
// when the routing runs.
void DeviceManagerCreator::routeToManagerOfWorker(
    WorkThread* worker, const char* what,
    std::function<void(DeviceManager&, const std::string&)> deliver)
{
    // Read now: the worker may be deleted by the time the routing runs.
    const std::string deviceName = worker->getDeviceName();
    const std::string workerName = worker->getName();
    const int subclass = worker->getSubclass();
    post([this, what, deliver = std::move(deliver), deviceName, workerName, subclass]() {
        std::shared_ptr<DeviceManager> manager = findDeviceManagerOfDevice(deviceName, subclass);
        if (!manager) {
            LOG_ERROR("Error: cannot find device manager for %s worker(%s)", what, workerName);
            return;
        }
        deliver(*manager, deviceName);
    });
}

// A task that throws on push is logged and dropped, and the caller is not told.
void DeviceManagerCreator::post(ThreadPool::Task task)
{
    try {
        m_pool->push(task, false);
    } catch (const std::exception& e) {
        LOG_ERROR("Error: DeviceManagerCreator dropped a task: %s", e.what());
    }
}

void DeviceManagerCreator::enqueueQueryStatus(const std::shared_ptr<VexaStatusExtend>& status)
{
    post([this, status]() {
        queryStatus(status);
        m_ports.infoPrinter->enqueueQueryStatusDone(status, "DeviceManagerCreator");
    });
}

void DeviceManagerCreator::enqueueUpdateInfoPackage(std::shared_ptr<InfoPackage> package)
{
    post([this, package]() {
        updateInfoPackage(package.get());
        m_ports.infoPrinter->enqueueUpdateInfoPackageDone(package, "DeviceManagerCreator");
    });
}

// presentDevices counts what the monitor lists at this moment, reserved devices included;
// groupedDevices counts the devices of every group.
void DeviceManagerCreator::queryStatus(const std::shared_ptr<VexaStatusExtend>& status)
{
    for (const auto& entry : classManagers())
        entry.second->queryStatus(status);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& entry : m_groupManagers) {
            status->groupedDevices += static_cast<int32_t>(entry.second->getDeviceList().size());
            entry.second->queryStatus(status);
        }
    }
    status->presentDevices += static_cast<int32_t>(m_monitor->getDeviceList(m_vid, m_pid).size());
}

void DeviceManagerCreator::updateInfoPackage(InfoPackage* package)
{
    package->mutable_device()->Clear();
    // Class managers are filled in first, without m_mutex, then group managers under it.
    for (const auto& entry : classManagers())
        entry.second->updateInfoPackage(package);
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& entry : m_groupManagers)
        entry.second->updateInfoPackage(package);
}

// Returns a copy, or an empty set when the class holds no reserved name.
std::set<std::string> DeviceManagerCreator::getReservedDevices(int subclass)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_reservedDevices.find(subclass);
    return it != m_reservedDevices.end() ? it->second : std::set<std::string>();
}

std::set<std::string> DeviceManagerCreator::getUnpluggedReservedDevices(int subclass)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_unpluggedReserved.find(subclass);
    return it != m_unpluggedReserved.end() ? it->second : std::set<std::string>();
}

// Includes a class as long as at least one name sits in either reserve set.
std::set<int> DeviceManagerCreator::getReserveClasses()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::set<int> classes;
    for (const auto* reserve : {&m_reservedDevices, &m_unpluggedReserved}) {
        for (const auto& entry : *reserve)
            classes.insert(entry.first);
    }
    return classes;
}

} // namespace vexa
