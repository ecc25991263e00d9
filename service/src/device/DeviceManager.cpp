/*
 * Owns the work threads of one device subclass or group and sends each graph load, unload and wait
 * to the scheduler slot that the graph's tag, stream id, device tags or SGAD flag selects. Devices
 * arrive as plug-in and plug-out events, each run on a detached thread; a per-device ticket count
 * runs one device's events in the order they were issued, and failed opens are tried again after
 * growing pauses. A new worker goes into the first slot from tag through SGAD that is still under
 * quota, or into the default SGAD or squeeze slot. Removal goes through the worker's scheduler,
 * which reports back on the manager's one-thread pool before the worker is deleted and its device
 * closed. One mutex guards the worker sets, plug orders and quotas, and one condition variable
 * wakes the plug threads, creations, destructor, start wait and thermal loop.
 */
#include "service/src/device/DeviceManager.h"

#include "daxrt/daxrt.h"
#include "protocol/vexa_message.pb.h"
#include "service/src/core/ServiceConfigParser.h"
#include "service/src/core/VexaErrorCode.h"
#include "service/src/core/VexaGraph.h"
#include "service/src/core/VexaStatus.h"
#include "service/src/device/placement/DeviceSchedulerBase.h"
#include "service/src/device/placement/DeviceSchedulerFactory.h"
#include "service/src/device/worker/DeviceCallWatch.h"
#include "service/src/device/worker/VexaDeviceBase.h"
#include "service/src/ports/GraphManagerPort.h"
#include "service/src/ports/InfoPrinterPort.h"
#include "service/src/ports/ResultDispatcherPort.h"
#include "utils/ErrorReport.h"
#include "utils/Helpers.h"
#include "utils/Log.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace vexa {

namespace {
// Queue bound of the one-thread pool that runs removal reports and failure notices away from the
// caller's thread.
constexpr uint64_t kPoolQueueLimit = 100;
// Opens tried in one plug-in round before that round counts as failed; the second try comes
// kCreateRetryDelay after the first unless a stop comes first.
constexpr int kCreateAttempts = 2;
constexpr std::chrono::milliseconds kCreateRetryDelay(1000);
// Pauses before a device that failed to open is tried again: the first, doubled at
// each further failed round up to the limit.
constexpr std::chrono::milliseconds kReopenPause(2000);
// Because the doubling stops after four shifts and is capped here, the pauses run 2000, 4000, 8000
// and 16000 ms, then 30000 ms instead of 32000.
constexpr std::chrono::milliseconds kReopenPauseLimit(30000);
// A failed device is given this long to leave and come back on its own (a reset makes
// it re-enumerate) before it is opened again.
constexpr std::chrono::milliseconds kReopenAfterFailure(2000);
// A worker that served this long before its device failed in use starts the pauses
// before the next opens afresh.
constexpr std::chrono::seconds kServedWhile(60);
// The thermal loop tells refreshReadings that a worker below this frame rate is idle.
constexpr float kIdleFps = 0.1f;
// Times from currentTicks and the slave load getters count 100 ns ticks: 10,000,000 per second and
// 10,000 per millisecond.
constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kTicksPerMs = 10000;
// queryStatus reports at most 32 workers and at most 8 graph records per worker; the rest are left
// out.
constexpr size_t kStatusDevices = 32;
constexpr size_t kStatusGraphsPerDevice = 8;
// What snapshot readers expect in the per-graph value column.
constexpr float kGraphValue = 90.5f;
} // namespace

// Reads its settings from the process-wide config parser and uses the default seams.
DeviceManager::DeviceManager(const std::string& name, const std::string& groupTag,
                             const DeviceManagerPorts& ports)
    : DeviceManager(name, groupTag, ports, ServiceConfigParser::getInstance())
{
}

// When set, the seams replace the scheduler factory and the device layer handed to each worker.
// The pool has one thread, so posted removal reports and failure notices run one at a time, in the
// order they were posted.
DeviceManager::DeviceManager(const std::string& name, const std::string& groupTag,
                             const DeviceManagerPorts& ports, const ServiceConfigParser& config,
                             DeviceManagerSeams seams)
    : m_name(name),
      m_ports(ports),
      m_config(config),
      m_seams(std::move(seams)),
      m_pool(std::make_unique<ThreadPool>(name, 1, kPoolQueueLimit)),
      m_groupTag(groupTag)
{
    // Only the graph manager and the result dispatcher are required here; the info printer is
    // checked for null before registration.
    CR_ASSERT(m_ports.graphManager != nullptr && m_ports.workers.resultDispatcher != nullptr,
              "device manager ", m_name, " without ports");
}

DeviceManager::~DeviceManager()
{
    LOG_PROC(m_debugOn, "to destruct device manager");
    {
        // Stopping first wakes every plug thread that waits for its turn or its pause, so each one
        // counts itself served and leaves. A zero count means no detached thread still uses this
        // object.
        std::unique_lock<std::mutex> lock(m_mutex);
        stopLocked();
        m_stateChanged.wait(lock, [this]() { return m_plugThreads == 0; });
    }
    // Unregistered only if openDeviceList managed to register.
    if (m_registered)
        m_ports.infoPrinter->unregisterListener(this);
    // The thermal loop ends once it sees m_stop, which was set above.
    if (m_thermalThread.joinable())
        m_thermalThread.join();

    LOG_PROC(m_debugOn, "destroy device scheduler");
    // The schedulers are destroyed before the workers they were given.
    for (SchedulerSlot& slot : m_slots)
        slot.scheduler.reset();

    LOG_PROC(m_debugOn, "destroy all work threads");
    std::set<WorkThread*> workers;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Unplaced workers are already in m_workers, so placed, unplaced and detached workers are
        // all collected here. The name map is cleared so that no later lookup finds a worker about
        // to be deleted.
        workers.swap(m_workers);
        // No scheduler is left to report them removed.
        workers.insert(m_detachedWorkers.begin(), m_detachedWorkers.end());
        m_detachedWorkers.clear();
        m_workersByName.clear();
        // A reset found one of them before; it reaches the worker before the worker goes.
        m_stateChanged.wait(lock, [this]() { return m_pinned.empty(); });
    }
    // Deleted outside the lock, because deleting a worker closes its device.
    for (WorkThread* worker : workers)
        delete worker;
    LOG_PROC(m_debugOn, "device manager destructed");
}

void DeviceManager::stopLocked()
{
    // Idempotent; the caller holds m_mutex.
    if (m_stop)
        return;
    m_stop = true;
    // A creation waiting for an old worker's removal gives up; the removal may
    // never come once the schedulers are gone.
    for (const std::string& name : m_creating)
        m_deviceSemaphores[name].post();
    // Wakes the plug threads, a creation between attempts, the thermal loop and awaitDeviceList,
    // since all of them test m_stop.
    m_stateChanged.notify_all();
}

// Returns false and leaves everything running while any device is inside its open. Otherwise it
// sets the stop exactly as the destructor begins.
bool DeviceManager::stopUnlessOpening()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_opening.empty())
        return false;
    stopLocked();
    return true;
}

// Takes a group's settings in place of the config file. loadConfig still clamps the graphs per
// device and sums the tag quotas from this map. Because emplace keeps an existing entry, a tag
// seen twice keeps its first count.
void DeviceManager::setGroupConfig(const GroupDeviceRequest& request)
{
    for (const auto& entry : request.graphTagMap)
        m_graphTagMap.emplace(entry.first, entry.second);
    m_slots[SLOT_STREAM].quota = request.streamDeviceNumber;
    m_slots[SLOT_BYPASS].quota = request.bypassDeviceNumber;
    m_slots[SLOT_SGAD].quota = request.sgadDeviceNumber;
    m_maxGraphPerDevice = request.maxGraphPerDevice;
    m_maxTaskNumberSwitchOut = request.maxTaskNumberSwitchOut;
    m_maxCycleSwitchOut = request.maxCycleSwitchOut;
    m_scheduleInterval = request.deviceScheduleInterval;
    m_useSgadByDefault = request.useSgadByDefault;
}

// The group settings must be in place before openDeviceList builds the schedulers from them.
void DeviceManager::setDeviceList(int subclass, const std::vector<std::string>& deviceNames,
                                  const GroupDeviceRequest& request)
{
    setGroupConfig(request);
    setDeviceList(subclass, deviceNames);
}

void DeviceManager::setDeviceList(int subclass, const std::vector<std::string>& deviceNames)
{
    // Blocks the caller for up to device_open_timeout_sec while the listed devices open.
    openDeviceList(subclass, deviceNames);
    awaitDeviceList(std::chrono::steady_clock::now() + m_openTimeout);
}

void DeviceManager::openDeviceList(int subclass, const std::vector<std::string>& deviceNames)
{
    // Set before loadConfig, which looks up the per-subclass settings by it.
    m_subclass = subclass;
    loadConfig();
    // Registers for the periodic callback only when FPS, utilization or snapshot output is
    // enabled.
    if ((m_printFps || m_printUtilization || m_snapshotOn) && m_ports.infoPrinter != nullptr)
        m_registered = m_ports.infoPrinter->registerListener(this);
    // The schedulers exist before any plug thread can create and place a worker.
    createDeviceScheduler();
    m_deviceList = deviceNames;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // While this is set, each created worker waits in m_unplaced instead of being placed, so
        // the placement order does not depend on which open finishes first.
        m_awaitingList = true;
        // Each as a plug-in, on a thread of its own: an open that hangs holds up no
        // other device, and one that fails is tried again later.
        for (const std::string& name : deviceNames) {
            startPlugThreadLocked(name, true);
            // Records the issued count just after this device's event. A first plug-in takes
            // ticket 0 and leaves issued at 1, so the device is settled once served reaches 1. If
            // the plug-in was merged into a pending one, the pending ticket decides instead.
            m_listedEvents[name] = m_plugOrder[name].issued;
        }
    }
    // Started only with a positive interval; the destructor joins it.
    if (m_thermalInterval > 0)
        m_thermalThread = std::thread([this]() { thermalLoop(); });
}

namespace {

// The device-library call the device's thread is in, as a stop names it.
std::string callInProgress(const std::string& deviceName)
{
    // Takes the first call that the watch lists for this device.
    for (const DeviceCallWatch::Call& call : DeviceCallWatch::inProgress()) {
        if (call.device == deviceName)
            return call.call;
    }
    return "its open";
}

} // namespace

void DeviceManager::awaitDeviceList(std::chrono::steady_clock::time_point deadline)
{
    std::vector<std::string> late;
    size_t opened = 0;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // A device is settled once its plug thread has served the listed event, whether the open
        // worked or failed.
        auto settled = [this](const std::string& name) { return m_plugOrder[name].served >= m_listedEvents[name]; };
        // Returns at the deadline even if some devices are still opening; a stop ends the wait
        // sooner.
        m_stateChanged.wait_until(lock, deadline, [&]() {
            return m_stop || std::all_of(m_deviceList.begin(), m_deviceList.end(), settled);
        });
        for (const std::string& name : m_deviceList) {
            if (!settled(name))
                late.push_back(name);
        }
        // Workers opened so far are placed now. Because m_awaitingList is cleared here, any worker
        // that opens later is placed as soon as it is created.
        placeStartedLocked();
        // Counts only workers created by the deadline; a late open is not included.
        opened = m_workers.size();
    }
    for (const std::string& name : late) {
        LOG_ERROR("Error: device(%s) still in %s at the open bound (device_open_timeout_sec); going on "
                  "without it until its open returns",
                  name, callInProgress(name));
    }
    LOG_INFO("DEVICE FOUND : %lu", m_deviceList.size());
    LOG_INFO("DEVICE OPENED : %lu", opened);
}

void DeviceManager::placeStartedLocked()
{
    m_awaitingList = false;
    std::vector<WorkThread*> started;
    started.swap(m_unplaced);
    // As if they had opened one after the other; one that is not listed comes last.
    auto rank = [this](WorkThread* worker) {
        // The rank is the position in the device list, or the list size for an unlisted device.
        // With the list {a, b}, started workers {b, x, a} are placed as a, b, x, since the stable
        // sort keeps unlisted ones in their order.
        return std::find(m_deviceList.begin(), m_deviceList.end(), worker->getDeviceName()) - m_deviceList.begin();
    };
    std::stable_sort(started.begin(), started.end(),
                     [&](WorkThread* a, WorkThread* b) { return rank(a) < rank(b); });
    for (WorkThread* worker : started)
        placeWorkerLocked(worker);
}

void DeviceManager::loadConfig()
{
    // A class manager (no group tag) reads the per-subclass settings from the file; a group
    // manager keeps what setGroupConfig gave it.
    if (m_groupTag.empty()) {
        TagMap tagMap;
        // A subclass without a graph tag map stops the start with an exception.
        if (!m_config.getGraphTagMap(m_subclass, tagMap))
            throw std::invalid_argument(
                "Please check \"graph_tag_map\" configuration in vexa_service.config");
        m_graphTagMap = tagMap;
        // A negative count in the file becomes zero, and createDeviceScheduler builds no scheduler
        // for a zero quota.
        m_slots[SLOT_STREAM].quota = std::max<int64_t>(0, m_config.getStreamDeviceNumber(m_subclass));
        m_slots[SLOT_BYPASS].quota = std::max<int64_t>(0, m_config.getBypassDeviceNumber(m_subclass));
        m_slots[SLOT_SGAD].quota = std::max<int64_t>(0, m_config.getSgadDeviceNumber(m_subclass));
        m_maxGraphPerDevice = m_config.getMaxGraphPerDevice(m_subclass);
        m_maxTaskNumberSwitchOut = m_config.getMaxTaskNumberSwitchOut(m_subclass);
        m_maxCycleSwitchOut = m_config.getMaxCycleSwitchOut(m_subclass);
        m_scheduleInterval = m_config.getDeviceScheduleInterval(m_subclass);
        m_useSgadByDefault = m_config.getUseSgadByDefault(m_subclass);
    }
    // Clamped to 1..2 whatever the source: 0 becomes 1 and 5 becomes 2.
    m_maxGraphPerDevice = std::min(std::max(m_maxGraphPerDevice, 1), 2);
    // The cache holds at least as many graphs as a device may run at once.
    m_maxCachedGraphNum = std::max<int64_t>(m_maxGraphPerDevice, m_config.getMaxCachedGraphNumber());
    // The tag slot's quota is the sum of the per-tag counts, so {a: 2, b: 1} asks for 3 workers.
    uint64_t tagQuota = 0;
    for (const auto& entry : m_graphTagMap)
        tagQuota += entry.second;
    m_slots[SLOT_TAG].quota = tagQuota;

    m_printFps = m_config.getPrintDeviceFps();
    m_printUtilization = m_config.getPrintDeviceUtilization();
    m_debugOn = m_config.getDebugProcessDeviceManager();
    m_thermalInterval = m_config.getUpdateThermalInterval();
    m_openTimeout = std::chrono::seconds(m_config.getDeviceOpenTimeoutSec());
    // The mode is compared in lower case: base or full turns snapshots on, and full adds the cache
    // and history rows. Any style other than table selects the list layout.
    const std::string mode = toLower(m_config.getDeviceSnapshotMode());
    m_snapshotOn = mode == "base" || mode == "full";
    m_snapshotFull = mode == "full";
    m_snapshotListStyle = m_config.getDeviceSnapshotStyle() != "table";
}

// Answers from the schedulers come back through m_loadAnswers, which also keeps the in-flight load
// count. A null result is handled by the callers.
std::unique_ptr<DeviceSchedulerBase> DeviceManager::makeScheduler(const std::string& policy)
{
    if (m_seams.schedulers)
        return m_seams.schedulers(policy, m_loadAnswers);
    return DeviceSchedulerFactory::createScheduler(policy, m_loadAnswers, m_config);
}

void DeviceManager::LoadAnswers::enqueueNotifyLoadGraphDone(VexaGraph* graph, int status)
{
    m_owner.m_ports.graphManager->enqueueNotifyLoadGraphDone(graph, status);
    // A load routed without beginLoad (only tests do that) is not counted.
    int loads = m_owner.m_loadsInFlight.load();
    // Lowers the count only while it is above zero. A failed compare-and-swap reloads loads and
    // tries again, so concurrent answers never take the count below zero.
    while (loads > 0 && !m_owner.m_loadsInFlight.compare_exchange_weak(loads, loads - 1)) {
    }
}

// Unload answers pass straight through and leave the in-flight count alone.
void DeviceManager::LoadAnswers::enqueueNotifyUnloadGraphDone(VexaGraph* graph)
{
    m_owner.m_ports.graphManager->enqueueNotifyUnloadGraphDone(graph);
}

// A slot gets a scheduler only with a positive quota. The squeeze scheduler is always attempted,
// because it takes the workers that no quota claims.
void DeviceManager::createDeviceScheduler()
{
    SchedulerSlot& tag = m_slots[SLOT_TAG];
    if (tag.quota > 0) {
        tag.scheduler = makeScheduler("tag");
        if (tag.scheduler)
            tag.scheduler->setGraphTagMap(m_graphTagMap);
        LOG_INFO("## TagScheduler created, which requires %lu workers ##", tag.quota);
    }
    SchedulerSlot& stream = m_slots[SLOT_STREAM];
    if (stream.quota > 0) {
        stream.scheduler = makeScheduler("stream");
        if (stream.scheduler)
            stream.scheduler->setStreamDeviceNumber(stream.quota);
        LOG_INFO("## StreamScheduler created, which requires %lu workers ##", stream.quota);
    }
    SchedulerSlot& bypass = m_slots[SLOT_BYPASS];
    if (bypass.quota > 0) {
        bypass.scheduler = makeScheduler("bypass");
        LOG_INFO("## ByPassScheduler created, which requires %lu workers ##", bypass.quota);
    }
    SchedulerSlot& sgad = m_slots[SLOT_SGAD];
    if (sgad.quota > 0) {
        sgad.scheduler = makeScheduler("sgad");
        LOG_INFO("## SGADScheduler created, which requires %lu workers ##", sgad.quota);
    }
    SchedulerSlot& squeeze = m_slots[SLOT_SQUEEZE];
    squeeze.scheduler = makeScheduler("squeeze2");
    // Without it, every later load that falls through to the squeeze rule is refused in
    // enqueueLoadGraph.
    if (!squeeze.scheduler) {
        LOG_ERROR("Error: failed to create SqueezeScheduler");
        return;
    }
    LOG_INFO("## SqueezeScheduler created ##");
    // Only the squeeze scheduler takes the graphs-per-device, switch-out and interval settings.
    squeeze.scheduler->setMaxGraphPerDevice(m_maxGraphPerDevice);
    squeeze.scheduler->setMaxTaskNumberSwitchOut(m_maxTaskNumberSwitchOut);
    squeeze.scheduler->setMaxCycleSwitchOut(m_maxCycleSwitchOut);
    squeeze.scheduler->setScheduleInterval(m_scheduleInterval);
}

// Goes through m_loadAnswers so that a refused load also lowers the in-flight count, just like one
// a scheduler answered.
void DeviceManager::notifyLoadFailed(VexaGraph* graph, int code)
{
    m_loadAnswers.enqueueNotifyLoadGraphDone(graph, code);
}

void DeviceManager::enqueueLoadGraph(VexaGraph* graph, LoadGraphParams params)
{
    DeviceSchedulerBase* const sgad = m_slots[SLOT_SGAD].scheduler.get();
    DeviceSchedulerBase* const squeeze = m_slots[SLOT_SQUEEZE].scheduler.get();
    // SGAD counts only once a worker has been placed in its slot; a scheduler with no workers is
    // treated as missing.
    const bool sgadHasWorkers = sgad != nullptr && m_slots[SLOT_SGAD].count.load() > 0;
    // The graph asks for one kind of scheduler; without it the load is refused.
    auto routeTo = [&](DeviceSchedulerBase* scheduler, const std::string& missing) {
        if (scheduler != nullptr) {
            scheduler->enqueueLoadGraph(graph, std::move(params));
            return;
        }
        LOG_ERROR("%s", missing);
        notifyLoadFailed(graph, VEXA_ERROR_NOT_AVAILABLE);
    };

    const std::string graphTag = graph->getGraphTag();
    const std::string streamId = graph->getStreamId();
    // The rules are tried in order: graph tag, stream id, device tags, SGAD flag, then the
    // defaults. A graph with both a tag and a stream id therefore goes to the tag scheduler.
    if (!graphTag.empty()) {
        routeTo(m_slots[SLOT_TAG].scheduler.get(),
                formatMessage("Error: No device is set for tag scheduler, subclass = %u, required tag = %s",
                              m_subclass, graphTag));
    } else if (!streamId.empty()) {
        routeTo(m_slots[SLOT_STREAM].scheduler.get(),
                formatMessage("Error: No device is set for stream scheduler, subclass = %u, required streamId = %s",
                              m_subclass, streamId));
    } else if (!graph->getDeviceTags().empty()) {
        routeTo(m_slots[SLOT_BYPASS].scheduler.get(),
                formatMessage("Error: No device is set for bypass scheduler, subclass = %u", m_subclass));
    } else if (graph->isSGAD()) {
        routeTo(sgadHasWorkers ? sgad : nullptr,
                formatMessage("Error: No device is set for SGAD scheduler, subclass = %u", m_subclass));
    } else if (m_useSgadByDefault && sgadHasWorkers) {
        sgad->enqueueLoadGraph(graph, std::move(params));
    } else if (squeeze != nullptr && m_slots[SLOT_SQUEEZE].count.load() > 0) {
        squeeze->enqueueLoadGraph(graph, std::move(params));
    } else {
        LOG_ERROR("Error: No device available in SqueezeScheduler(%p), SqueezeDeviceNumber=0",
                  static_cast<void*>(squeeze));
        notifyLoadFailed(graph, VEXA_ERROR_SCHEDULE_GRAPH_FAILED);
    }
}

void DeviceManager::enqueueUnloadGraph(VexaGraph* graph, LoadGraphParams params)
{
    DeviceSchedulerBase* const tag = m_slots[SLOT_TAG].scheduler.get();
    DeviceSchedulerBase* const stream = m_slots[SLOT_STREAM].scheduler.get();
    DeviceSchedulerBase* const bypass = m_slots[SLOT_BYPASS].scheduler.get();
    DeviceSchedulerBase* const sgad = m_slots[SLOT_SGAD].scheduler.get();
    DeviceSchedulerBase* const squeeze = m_slots[SLOT_SQUEEZE].scheduler.get();

    DeviceSchedulerBase* target = nullptr;
    // The same attributes choose the scheduler, but a missing one just falls through to the next
    // rule, and bypass is chosen by a DeviceTag parameter rather than the graph's own device tags.
    if (params.count("DeviceTag") != 0 && bypass != nullptr)
        target = bypass;
    else if (!graph->getGraphTag().empty() && tag != nullptr)
        target = tag;
    else if (!graph->getStreamId().empty() && stream != nullptr)
        target = stream;
    // Such a graph was only ever loaded through an all-devices scheduler; without one
    // it falls through to the rules below.
    else if (graph->isSGAD() && sgad != nullptr)
        target = sgad;
    else if (squeeze != nullptr)
        target = squeeze;

    // With no scheduler at all, the unload is answered as done at once.
    if (target != nullptr)
        target->enqueueUnloadGraph(graph, std::move(params));
    else
        m_ports.graphManager->enqueueNotifyUnloadGraphDone(graph);
}

void DeviceManager::enqueueWorkWaiting(VexaGraph* graph)
{
    DeviceSchedulerBase* target = nullptr;
    // Only tag, stream and plain squeeze graphs are forwarded. A graph with device tags or the
    // SGAD flag, or one whose scheduler is missing, is dropped without an answer.
    if (!graph->getGraphTag().empty())
        target = m_slots[SLOT_TAG].scheduler.get();
    else if (!graph->getStreamId().empty())
        target = m_slots[SLOT_STREAM].scheduler.get();
    else if (graph->getDeviceTags().empty() && !graph->isSGAD())
        target = m_slots[SLOT_SQUEEZE].scheduler.get();
    if (target != nullptr)
        target->enqueueWorkWaiting(graph);
}

// A push that throws is logged and not passed on. A lost removal report therefore leaves its
// worker detached until the destructor deletes it.
void DeviceManager::post(ThreadPool::Task task)
{
    try {
        m_pool->push(task, false);
    } catch (const std::exception& e) {
        LOG_ERROR("Error: %s dropped a task: %s", m_name, e.what());
    }
}

// Handled at once on the calling thread instead of being queued.
void DeviceManager::enqueueResetDevice(uint64_t, int deviceId, int socket, VexaMsgReqBase* request)
{
    resetDevice(deviceId, socket, request);
}

void DeviceManager::resetDevice(int deviceId, int socket, VexaMsgReqBase* request)
{
    WorkThread* target = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (WorkThread* worker : m_workers) {
            VexaDeviceBase* device = worker->getDevice();
            // Matched by device id among the workers in m_workers only; detached workers are not
            // searched.
            if (device != nullptr && device->getId() == static_cast<uint32_t>(deviceId)) {
                target = worker;
                break;
            }
        }
        // Pinned under the lock, so a removal or the destructor waits in waitUnpinned before
        // deleting this worker while the reset runs unlocked.
        if (target != nullptr)
            m_pinned.insert(target);
    }
    if (target == nullptr) {
        LOG_ERROR("Error: cannot find worker with deviceId(%d)", deviceId);
        // An unknown id is answered with device-not-found on the request's socket.
        m_ports.workers.resultDispatcher->enqueueSendResetDeviceResponse(VEXA_ERROR_DEVICE_NOT_FOUND,
                                                                         socket, request);
        return;
    }
    // Handed over without m_mutex, though the work thread never waits: a reset already
    // queued or running there is joined. A worker is deleted only by a thread that
    // first waits until no reset is being handed to it.
    target->reset(socket, request);
    // Releases the pin and wakes anyone waiting to delete the worker.
    unpin(target);
}

void DeviceManager::unpin(WorkThread* worker)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Each caller pinned the worker first. Erasing the entry that find returns removes just that
    // one pin, and the notify wakes waitUnpinned and the destructor's wait for an empty set.
    m_pinned.erase(m_pinned.find(worker));
    m_stateChanged.notify_all();
}

// The caller must hold m_mutex through this lock. It is released while waiting, so anything read
// before may have changed on return.
void DeviceManager::waitUnpinned(std::unique_lock<std::mutex>& lock, WorkThread* worker)
{
    m_stateChanged.wait(lock, [this, worker]() { return m_pinned.count(worker) == 0; });
}

// Unplaced workers count as well, since they are in m_workers; a detached worker no longer does.
bool DeviceManager::hasDevice(int deviceId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (WorkThread* worker : m_workers) {
        VexaDeviceBase* device = worker->getDevice();
        if (device != nullptr && device->getId() == static_cast<uint32_t>(deviceId))
            return true;
    }
    return false;
}

// In use while any load is still unanswered or any worker has a slave device. The atomic count is
// checked first, without taking m_mutex.
bool DeviceManager::isInUse()
{
    if (m_loadsInFlight.load() > 0)
        return true;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (WorkThread* worker : m_workers) {
        if (!worker->getSlaveDevices().empty())
            return true;
    }
    return false;
}

// Holds the names whose latest accepted event was a plug-out.
bool DeviceManager::isUnplugged(const std::string& deviceName)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_unplugged.count(deviceName) != 0;
}

uint64_t DeviceManager::getSlotQuota(Slot slot)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_slots[slot].quota;
}

std::vector<WorkThread*> DeviceManager::getWorkers()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::vector<WorkThread*>(m_workers.begin(), m_workers.end());
}

std::vector<std::string> DeviceManager::getWorkerDeviceNames()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> names;
    for (WorkThread* worker : m_workers)
        names.push_back(worker->getDeviceName());
    return names;
}

unsigned DeviceManager::getResetTimes(const std::string& deviceName)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // An unknown name reads as zero and leaves a zero entry behind.
    return m_resetTimes[deviceName];
}

int DeviceManager::getPlugThreadCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_plugThreads;
}

// ---- status output ----

namespace {

std::string fixed2(double value)
{
    // Two decimals, so 3.14159 gives 3.14.
    std::ostringstream text;
    text << std::fixed << std::setprecision(2) << value;
    return text.str();
}

// One table of rows (one cell per device) in either of the two layouts.
class SnapshotTable {
public:
    // The list style pads each cell to 18 characters behind its own 14-wide label; the table style
    // pads cells to 17 behind a single 11-wide label column.
    SnapshotTable(bool listStyle, size_t devices)
        : m_listStyle(listStyle), m_devices(devices), m_width(listStyle ? 18 : 17)
    {
    }

    unsigned width() const { return m_width; }

    void row(const std::string& label, const std::vector<std::string>& cells,
             const std::string& cellLabel = "")
    {
        if (m_listStyle) {
            m_text += "|";
            // A given cell label, such as "inference#: ", replaces the row label followed by a
            // colon.
            const std::string shown = cellLabel.empty() ? label + ": " : cellLabel;
            for (const std::string& cell : cells)
                m_text += padLeft(shown, 14) + padRight(cell, m_width) + "|";
        } else {
            m_text += "| " + padRight(label, 11) + " |";
            for (const std::string& cell : cells)
                m_text += " " + padRight(cell, m_width) + " |";
        }
        m_text += "\n";
    }

    void separator()
    {
        // The dash counts match the row widths: 14 + 18 per list cell, 1 + 17 + 1 per table cell
        // and 1 + 11 + 1 for the label column, so the borders line up as long as no cell is wider
        // than its pad.
        if (m_listStyle) {
            m_text += "+";
            for (size_t i = 0; i < m_devices; ++i)
                m_text += std::string(32, '-') + "+";
        } else {
            m_text += "+" + std::string(13, '-') + "+";
            for (size_t i = 0; i < m_devices; ++i)
                m_text += std::string(19, '-') + "+";
        }
        m_text += "\n";
    }

    // Returned by reference, so snapshotText writes its heading into the same buffer that the rows
    // append to.
    std::string& text() { return m_text; }

private:
    const bool m_listStyle;
    const size_t m_devices;
    const unsigned m_width;
    std::string m_text;
};

// Empty when the time is unknown, which leaves the cell blank.
std::string timeText(bool known, int64_t ticks, const char* format)
{
    return known ? formatTime(ticks, format) : std::string();
}

} // namespace

// Holds m_mutex for all three outputs. The text builders below read m_workers without locking and
// rely on being called from here.
void DeviceManager::onPrintInfo()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_printFps)
        LOG_INFO("%s", deviceFpsText());
    if (m_printUtilization)
        LOG_INFO("%s", deviceUtilizationText());
    if (m_snapshotOn && !m_workers.empty())
        LOG_INFO("%s", snapshotText());
}

std::string DeviceManager::deviceFpsText()
{
    // One line per slave device that runs a graph. A worker whose slaves run none gets a single
    // NoGraph line with 0.0.
    std::string text = "DeviceFps(count=" + std::to_string(m_workers.size()) + "):\n";
    for (WorkThread* worker : m_workers) {
        bool any = false;
        for (const auto& slave : worker->getSlaveDevices()) {
            const std::string graphName = slave->getGraphName();
            if (graphName.empty())
                continue;
            any = true;
            text += "[" + slave->getName() + "@" + graphName + "].Fps = " + fixed2(slave->getFps()) + "\n";
        }
        if (!any)
            text += "[" + worker->getDeviceName() + "@NoGraph].Fps = 0.0\n";
    }
    return text;
}

std::string DeviceManager::deviceUtilizationText()
{
    // The graph names of all running slaves are joined with @, as in [dev@g1@g2] = 37.50; with
    // none, the line shows a bare @. Utilization is scaled by 100.
    std::string text = "DeviceUtilization(count=" + std::to_string(m_workers.size()) + "):\n";
    for (WorkThread* worker : m_workers) {
        text += "[" + worker->getDeviceName();
        bool any = false;
        for (const auto& slave : worker->getSlaveDevices()) {
            const std::string graphName = slave->getGraphName();
            if (!graphName.empty()) {
                text += "@" + graphName;
                any = true;
            }
        }
        if (!any)
            text += "@";
        VexaDeviceBase* device = worker->getDevice();
        text += "] = " + fixed2(device != nullptr ? device->getUtilization() * 100.0 : 0.0) + "\n";
    }
    return text;
}

const char* DeviceManager::slotNameOf(const DeviceSchedulerBase* scheduler) const
{
    static const char* const kNames[SLOT_COUNT] = {"tag", "stream", "bypass", "sgad", "squeeze"};
    for (int i = 0; i < SLOT_COUNT; ++i) {
        // A null scheduler, or one that no slot owns, gets an empty name.
        if (scheduler != nullptr && m_slots[i].scheduler.get() == scheduler)
            return kNames[i];
    }
    return "";
}

// Runs under m_mutex through onPrintInfo. It builds one column per worker: the header rows, a
// separator, then one block of rows for each graph index. A column with fewer slaves or states
// than the block count gets blank cells.
std::string DeviceManager::snapshotText()
{
    const std::vector<WorkThread*> workers(m_workers.begin(), m_workers.end());
    SnapshotTable table(m_snapshotListStyle, workers.size());
    const unsigned width = table.width();
    std::string& text = table.text();
    text = "DeviceSnapshot(subclass=" + std::to_string(m_subclass);
    if (!m_groupTag.empty())
        text += ", groupTag=" + m_groupTag;
    text += "):\n";

    // What the rows read from each worker, taken once.
    struct Column {
        WorkThread* worker;
        VexaDeviceBase* device;
        std::vector<std::shared_ptr<VexaDeviceBase>> slaves;
        std::vector<std::string> states;
        std::vector<std::string> cache;
    };
    std::vector<Column> columns;
    size_t graphRows = 0;
    for (WorkThread* worker : workers) {
        // Each column keeps its own vectors of slaves and states, so all rows of one column read
        // the same set.
        Column c{worker, worker->getDevice(), worker->getSlaveDevices(), worker->getSlaveStates(), {}};
        if (c.device != nullptr)
            c.cache = c.device->getLoadedGraphNames();
        // The number of graph blocks is the largest loaded-graph count among the workers; it may
        // exceed a column's slave count, which the index checks below allow for.
        graphRows = std::max(graphRows, worker->getLoadedGraphCount());
        columns.push_back(std::move(c));
    }
    auto cells = [&](const std::function<std::string(const Column&)>& value) {
        std::vector<std::string> out;
        for (const Column& c : columns)
            out.push_back(value(c));
        return out;
    };

    table.row("deviceId", cells([](const Column& c) {
        const uint32_t id = c.device != nullptr ? c.device->getId() : 0;
        return formatMessage("%u(%#02x)", id, id);
    }));
    table.row("device", cells([&](const Column& c) { return abbreviate(c.worker->getDeviceName(), width); }));
    table.row("util%", cells([](const Column& c) {
        const float utilization = c.device != nullptr ? c.device->getUtilization() : 0.0f;
        // A zero or negative reading shows as 0.0 % instead of 0.00 %.
        return utilization > 0 ? fixed2(utilization * 100.0) + " %" : std::string("0.0 %");
    }));
    table.row("thermal", cells([](const Column& c) {
        if (c.device == nullptr)
            return std::string();
        // The temperature with the throttling level in parentheses, as in 45.50(1).
        return fixed2(c.device->getTemperature()) + "(" + std::to_string(c.device->getThrottling()) + ")";
    }));
    table.row("scheduler", cells([this](const Column& c) {
        return std::string(slotNameOf(c.worker->getDeviceScheduler()));
    }));
    table.row("comment", cells([this](const Column& c) {
        // A busy worker's comment shows its first graph's labels (the first for a tag worker, the
        // second for a stream worker) or the device tag for a bypass worker; every other case is
        // blank.
        if (c.worker->getLoadedGraphCount() == 0)
            return std::string();
        // Copied by the work thread: a graph pointer read here may already be deleted.
        const std::string slot = slotNameOf(c.worker->getDeviceScheduler());
        if (slot == "tag")
            return c.worker->getFirstGraphLabels().first;
        if (slot == "stream")
            return c.worker->getFirstGraphLabels().second;
        if (slot == "bypass")
            return c.worker->getDeviceTag();
        return std::string();
    }));
    table.row("resetTimes", cells([this](const Column& c) {
        // operator[] adds a zero entry for a device that was never reset; this is safe because the
        // caller holds m_mutex.
        return std::to_string(m_resetTimes[c.worker->getDeviceName()]);
    }));
    table.row("cacheNum", cells([](const Column& c) { return std::to_string(c.cache.size()); }));
    if (m_snapshotFull) {
        // In full mode there is one row per cache position up to m_maxCachedGraphNum, blank where
        // a device caches fewer graphs.
        for (int64_t k = 0; k < m_maxCachedGraphNum; ++k) {
            table.row("cacheGraph" + std::to_string(k), cells([&](const Column& c) {
                return static_cast<size_t>(k) < c.cache.size() ? abbreviate(c.cache[k], width) : std::string();
            }));
        }
    }
    table.separator();

    const int64_t now = currentTicks();
    // Block i reads the i-th slave and state of each worker.
    for (size_t i = 0; i < graphRows; ++i) {
        // Each reader gets the i-th slave device, which exists.
        auto slaveCells = [&](const std::function<std::string(const Column&, VexaDeviceBase&)>& value) {
            return cells([&](const Column& c) {
                return i < c.slaves.size() ? value(c, *c.slaves[i]) : std::string();
            });
        };
        auto status = [&]() {
            table.row("status", cells([&](const Column& c) { return i < c.states.size() ? c.states[i] : std::string(); }));
        };
        auto fps = [&]() {
            table.row("fps", slaveCells([](const Column&, VexaDeviceBase& slave) {
                const float value = slave.getFps();
                return value > 0 ? fixed2(value) : std::string();
            }));
        };
        auto current = [&]() {
            table.row("curGraph", slaveCells([&](const Column&, VexaDeviceBase& slave) {
                return abbreviate(slave.getGraphName(), width);
            }));
            table.row("rPriority", slaveCells([](const Column& c, VexaDeviceBase& slave) {
                VexaGraph* graph = slave.getGraph();
                return graph != nullptr ? std::to_string(c.worker->getRuntimePriority(graph)) : std::string();
            }));
        };
        status();
        // The two layouts put curGraph and fps in opposite orders.
        if (m_snapshotListStyle) {
            current();
            fps();
        } else {
            fps();
            current();
        }
        if (m_snapshotFull) {
            // First the current graph's load time, age and inference count, then the previous
            // graph's. Each cell is blank without a graph or a known time.
            table.row("loadTime", slaveCells([](const Column&, VexaDeviceBase& slave) {
                int64_t load = 0;
                const bool known = slave.getGraph() != nullptr && slave.getGraphLoadTime(load);
                return timeText(known, load, "%Y%m%d %T");
            }));
            table.row("runTime", slaveCells([now](const Column&, VexaDeviceBase& slave) {
                int64_t load = 0;
                if (slave.getGraph() == nullptr || !slave.getGraphLoadTime(load))
                    return std::string();
                // Whole seconds: 35,000,000,000 ticks since the load give 3500 s.
                return formatDuration((now - load) / kTicksPerSecond);
            }));
            table.row("inference", slaveCells([](const Column&, VexaDeviceBase& slave) {
                return slave.getGraph() != nullptr ? std::to_string(slave.getInferCount()) : std::string();
            }), "inference#: ");
            table.row("prevGraph", slaveCells([&](const Column&, VexaDeviceBase& slave) {
                return abbreviate(slave.getLastGraphName(), width);
            }));
            table.row("loadTime", slaveCells([](const Column&, VexaDeviceBase& slave) {
                int64_t load = 0;
                const bool known = slave.getLastGraphLoadTime(load);
                return timeText(known, load, "%Y%m%d %T");
            }));
            table.row("unloadTime", slaveCells([](const Column&, VexaDeviceBase& slave) {
                int64_t unload = 0;
                const bool known = slave.getLastGraphUnloadTime(unload);
                return timeText(known, unload, "%Y%m%d %T");
            }));
            table.row("runTime", slaveCells([](const Column&, VexaDeviceBase& slave) {
                int64_t load = 0;
                int64_t unload = 0;
                if (!slave.getLastGraphLoadTime(load) || !slave.getLastGraphUnloadTime(unload))
                    return std::string();
                // The previous graph's run time spans from its load to its unload, again in whole
                // seconds.
                return formatDuration((unload - load) / kTicksPerSecond);
            }));
            table.row("inference", slaveCells([](const Column&, VexaDeviceBase& slave) {
                int64_t load = 0;
                // The previous inference count appears only when the previous load time is known.
                return slave.getLastGraphLoadTime(load) ? std::to_string(slave.getLastInferCount()) : std::string();
            }), "inference#: ");
        }
        table.separator();
    }
    return text;
}

namespace {

// The leading decimal integer of a group tag; -1 without one, as for a class manager.
int32_t groupIdOf(const std::string& groupTag)
{
    // The first character must be a digit, so a sign or a leading space gives no id.
    if (groupTag.empty() || !std::isdigit(static_cast<unsigned char>(groupTag[0])))
        return -1;
    errno = 0;
    // strtoll stops at the first non-digit, so "12abc" gives 12.
    const long long value = std::strtoll(groupTag.c_str(), nullptr, 10);
    // Values that are too large saturate: "99999999999" gives 2147483647.
    if (errno == ERANGE || value > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(value);
}

} // namespace

// Appends instead of replacing, so several managers can fill one status in turn; first marks where
// this manager's graph rows start.
void DeviceManager::queryStatus(const std::shared_ptr<VexaStatusExtend>& status)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // At most kStatusDevices workers, taken in the set's order; the loop below stops at count.
    const size_t count = std::min(m_workers.size(), kStatusDevices);
    const size_t first = status->graphLoadInfos.size();
    // Rows are made up front so that each worker fills its own row by index.
    status->graphLoadInfos.resize(first + count);
    const int32_t groupId = m_groupTag.empty() ? -1 : groupIdOf(m_groupTag);
    const int64_t now = currentTicks();
    size_t index = 0;
    for (auto it = m_workers.begin(); index < count; ++it, ++index) {
        WorkThread* worker = *it;
        VexaDeviceBase* device = worker->getDevice();
        status->workerFps.push_back(worker->getFps());
        status->deviceTags.push_back(worker->getDeviceTag());
        status->graphTags.push_back(worker->getGraphTag());
        status->streamIds.push_back(worker->getStreamId());
        status->deviceNames.push_back(worker->getDeviceName());
        status->groupIds.push_back(groupId);
        status->temperatures.push_back(device != nullptr ? device->getTemperature() : 0.0f);
        status->deviceIds.push_back(device != nullptr ? static_cast<int32_t>(device->getId()) : 0);
        status->subclasses.push_back(m_subclass);
        // Kept by the worker: a read of the device here could hang with m_mutex held.
        status->memoryUsed.push_back(worker->getMemoryUsed());
        status->memorySizes.push_back(device != nullptr ? device->getMemorySize() : 0);
        status->deviceUtilizations.push_back(device != nullptr ? device->getUtilization() : 0.0f);

        std::vector<GraphLoadRecord>& records = status->graphLoadInfos[first + index];
        const auto slaves = worker->getSlaveDevices();
        // One record per slave, at most 8. The graph name, priority and age are filled only while
        // the slave runs a graph.
        for (size_t i = 0; i < slaves.size() && i < kStatusGraphsPerDevice; ++i) {
            VexaDeviceBase& slave = *slaves[i];
            GraphLoadRecord record;
            VexaGraph* graph = slave.getGraph();
            record.fps = slave.getFps();
            record.resultsRead = slave.getInferCount();
            if (graph != nullptr) {
                record.graphName = slave.getGraphName();
                record.runtimePriority = worker->getRuntimePriority(graph);
                if (slave.getGraphLoadTime(record.loadTime))
                    record.msSinceLoad = (now - record.loadTime) / kTicksPerMs;
            }
            records.push_back(record);
        }
    }
}

// Adds one entry per worker; a worker without a device gets an entry with only graph fields. Load
// and unload times are added only when known, so a time list can be shorter than its name list.
void DeviceManager::updateInfoPackage(InfoPackage* package)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (WorkThread* worker : m_workers) {
        InfoDevice* entry = package->add_device();
        VexaDeviceBase* device = worker->getDevice();
        if (device != nullptr) {
            entry->set_device_id(device->getId());
            entry->set_thermal(device->getTemperature());
            entry->set_throttling_level(device->getThrottling());
        }
        for (const auto& slave : worker->getSlaveDevices()) {
            int64_t ticks = 0;
            const std::string current = slave->getGraphName();
            if (!current.empty()) {
                entry->add_cur_graph_name(current);
                if (slave->getGraphLoadTime(ticks))
                    entry->add_cur_graph_load_time(formatTime(ticks, "%T"));
                entry->add_cur_graph_infer_times(static_cast<uint64_t>(slave->getInferCount()));
                entry->add_cur_graph_fps(slave->getFps());
                entry->add_cur_graph_value(kGraphValue);
            }
            const std::string previous = slave->getLastGraphName();
            if (!previous.empty()) {
                entry->add_prev_graph_name(previous);
                if (slave->getLastGraphLoadTime(ticks))
                    entry->add_prev_graph_load_time(formatTime(ticks, "%T"));
                if (slave->getLastGraphUnloadTime(ticks))
                    entry->add_prev_graph_unload_time(formatTime(ticks, "%T"));
                entry->add_prev_graph_infer_times(static_cast<uint64_t>(slave->getLastInferCount()));
            }
        }
    }
}

// ---- worker lifecycle ----

bool DeviceManager::plugInDevice(int subclass, const std::string& deviceName)
{
    // An event for another subclass is declined with false.
    if (subclass != m_subclass)
        return false;
    return startPlugThread(deviceName, true);
}

bool DeviceManager::plugOutDevice(int subclass, const std::string& deviceName)
{
    if (subclass != m_subclass)
        return false;
    return startPlugThread(deviceName, false);
}

bool DeviceManager::startPlugThread(const std::string& deviceName, bool plugIn)
{
    // Always returns true: the event is queued, merged or dropped after a stop, and never refused
    // here.
    std::lock_guard<std::mutex> lock(m_mutex);
    startPlugThreadLocked(deviceName, plugIn);
    return true;
}

void DeviceManager::startPlugThreadLocked(const std::string& deviceName, bool plugIn)
{
    // After a stop, new events are dropped.
    if (m_stop)
        return;
    PlugOrder& order = m_plugOrder[deviceName];
    // A plug-in right behind a plug-in that is still queued, creating or waiting to try
    // again adds nothing, but a waiting one tries at once.
    if (plugIn && order.lastIsPlugIn && order.served < order.issued) {
        // For example, with issued 3, served 2 and a plug-in last, a new plug-in only sets poked.
        // That cuts short a reopen pause, but not a hold from a failure in use that is still
        // running.
        order.poked = true;
        m_stateChanged.notify_all();
        return;
    }
    // m_unplugged follows the latest accepted event, and scheduleReopenLocked checks it so that an
    // unplugged device is not tried again.
    if (plugIn)
        m_unplugged.erase(deviceName);
    else
        m_unplugged.insert(deviceName);
    spawnPlugThreadLocked(deviceName, plugIn, std::chrono::milliseconds(0));
}

void DeviceManager::spawnPlugThreadLocked(const std::string& deviceName, bool plugIn,
                                          std::chrono::milliseconds delay)
{
    PlugOrder& order = m_plugOrder[deviceName];
    // Tickets are handed out in order, and a thread acts only when served equals its ticket, so
    // one device's events never overlap.
    const uint64_t ticket = order.issued++;
    order.lastIsPlugIn = plugIn;
    // Counted before the thread starts, so the destructor waits for it.
    ++m_plugThreads;
    // Detached, so the monitor's thread never waits; the destructor waits for the count.
    // The events of one device are handled in the order they came.
    auto run = [this, deviceName, plugIn, ticket, delay]() {
        bool turn = false;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            PlugOrder& own = m_plugOrder[deviceName];
            // Waits for its turn; once stopped, it just counts itself served.
            m_stateChanged.wait(lock, [&]() { return m_stop || own.served == ticket; });
            turn = !m_stop;
            // A device that failed in use is not opened again before its pause is over,
            // whatever plug-in comes meanwhile (a reset makes it come back at once).
            const auto now = std::chrono::steady_clock::now();
            // Plug-outs never pause. A plug-in waits until the later of its own delay and the hold
            // set by a failure in use.
            const auto until = plugIn ? std::max(now + delay, own.holdUntil) : now;
            if (turn && until > now) {
                // A newer event for the device ends the pause and makes this one skip. For
                // example, ticket 4 pausing while a plug-out takes ticket 5 sees issued reach 6,
                // which is above 5, so this plug-in does nothing.
                m_stateChanged.wait_until(lock, until, [&]() {
                    return m_stop || own.issued > ticket + 1 ||
                           (own.poked && std::chrono::steady_clock::now() >= own.holdUntil);
                });
                turn = !m_stop && own.issued == ticket + 1;
                own.poked = false;
            }
        }
        // A skipped turn or a plug-out counts as opened, so no reopen follows from it.
        bool opened = true;
        if (turn) {
            if (plugIn) {
                setThreadName(deviceName + "BOOT");
                // Returns false only after every open attempt of this round has failed.
                opened = createWorkThread(deviceName, m_subclass);
            } else {
                removeWorker(deviceName);
            }
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        // Served is raised before scheduling the reopen. Served then equals issued, so
        // scheduleReopenLocked is not refused by its check for a queued event.
        ++m_plugOrder[deviceName].served;
        if (!opened)
            scheduleReopenLocked(deviceName, std::chrono::milliseconds(0));
        --m_plugThreads;
        m_stateChanged.notify_all();
    };
    // If the thread cannot start, its ticket is served at once so that later events for the device
    // are not stuck behind it.
    try {
        std::thread(run).detach();
    } catch (const std::exception& e) {
        LOG_ERROR("Error: cannot start plug thread for device(%s): %s", deviceName, e.what());
        ++order.served;
        --m_plugThreads;
        m_stateChanged.notify_all();
    }
}

void DeviceManager::scheduleReopenLocked(const std::string& deviceName, std::chrono::milliseconds delay)
{
    // No retry once stopped, or when the device's latest event was a plug-out.
    if (m_stop || m_unplugged.count(deviceName) != 0)
        return;
    PlugOrder& order = m_plugOrder[deviceName];
    // An event queued behind decides; its plug-in opens the device anyway.
    if (order.served < order.issued)
        return;
    // A zero delay asks for the backoff: failedRounds 1 gives 2000 ms, 2 gives 4000, 3 gives 8000,
    // 4 gives 16000, and 5 or more give 30000. A non-zero delay is used as given.
    if (delay.count() == 0) {
        // After a failed round: longer pauses the longer the device stays closed.
        const int shift = std::min(std::max(order.failedRounds - 1, 0), 4);
        delay = std::min(kReopenPause * (1 << shift), kReopenPauseLimit);
        LOG_ERROR("Error: cannot open device(%s); trying again in %lld ms or at its next plug-in", deviceName,
                  static_cast<long long>(delay.count()));
    }
    // A reopen goes through the same ticket queue as a plug-in.
    spawnPlugThreadLocked(deviceName, true, delay);
}

// Returns false only when every attempt failed to open the device. A stop, a running creation or a
// healthy worker already present all return true, so no reopen is scheduled for them.
bool DeviceManager::createWorkThread(const std::string& deviceName, int subclass)
{
    Semaphore* removed = nullptr;
    Detached detached;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A creation already running for this name is left to finish on its own.
        if (m_stop || m_creating.count(deviceName) != 0)
            return true;
        // A repeated plug-in (a rescan sees a present device again) must not tear down
        // a worker that serves; one whose device failed is replaced.
        auto present = m_workersByName.find(deviceName);
        if (present != m_workersByName.end() && m_workers.count(present->second) != 0 &&
            present->second->isHealthy()) {
            LOG_INFO("device(%s) already has worker(%s) running; nothing to do", deviceName,
                     present->second->getName());
            return true;
        }
        m_creating.insert(deviceName);
        // An old worker for the name is detached first, marked unplugged so that its device calls
        // fail at once.
        detachWorkerLocked(deviceName, true, detached);
        // Counted from whether an old worker is still being removed or closed, not from
        // whether one was found.
        removed = &m_deviceSemaphores[deviceName];
        // A count of 0 makes the wait below block until closedLocked posts after the old device is
        // closed, or until stopLocked posts; a count of 1 passes at once.
        removed->setCount(m_workersByName.count(deviceName) != 0 || m_closing.count(deviceName) != 0 ? 0 : 1);
    }
    // Runs without m_mutex, because it calls into the device library.
    finishDetach(deviceName, detached);
    removed->wait();
    LOG_PROC(m_debugOn, "to create worker on device(%s)", deviceName);

    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        if (attempt > 0) {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_stateChanged.wait_for(lock, kCreateRetryDelay, [this]() { return m_stop; }))
                break;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stop)
                break;
            // m_opening covers only the worker's construction, where the device is opened;
            // stopUnlessOpening refuses to stop during it.
            m_opening.insert(deviceName);
        }
        LOG_INFO("times %d: try to create worker on device(%s)", attempt, deviceName);
        auto worker = std::make_unique<WorkThread>(deviceName, subclass, m_maxGraphPerDevice,
                                                   static_cast<int>(m_maxCachedGraphNum),
                                                   m_ports.workers, m_config, m_seams.devices);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_opening.erase(deviceName);
        }
        // An inactive worker is destroyed at the end of this iteration, when its unique_ptr goes
        // out of scope.
        if (!worker->isActive()) {
            LOG_ERROR("[FAILED] times %d: create worker on device(%s)", attempt, deviceName);
            continue;
        }
        LOG_INFO("[SUCCESS] times %d: create worker on device(%s)", attempt, deviceName);
        std::unique_lock<std::mutex> lock(m_mutex);
        m_creating.erase(deviceName);
        if (m_stop) {
            lock.unlock();
            return true; // the worker was never placed; it closes its device here
        }
        // A successful open clears the backoff and starts the clock that noteFailureInUseLocked
        // compares with kServedWhile.
        m_plugOrder[deviceName].failedRounds = 0;
        m_plugOrder[deviceName].openedAt = std::chrono::steady_clock::now();
        WorkThread* const created = worker.release();
        m_workers.insert(created);
        m_workersByName[deviceName] = created;
        // emplace keeps the first id seen for the name; a later failed round resets the device by
        // that id.
        m_deviceIds.emplace(deviceName, created->getDevice()->getId());
        // The start places its devices in list order once it has waited for them.
        if (m_awaitingList)
            m_unplaced.push_back(created);
        else
            placeWorkerLocked(created);
        LOG_INFO("worker(%s) created on device(%s), type(%d)", created->getName(), deviceName, subclass);
        return true;
    }

    bool reset = false;
    uint32_t deviceId = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_creating.erase(deviceName);
        if (m_stop)
            return true;
        // The reset is a last resort once per closed spell, not at every later round.
        auto it = m_deviceIds.find(deviceName);
        // A reset needs an id from an earlier successful open, and happens only while failedRounds
        // is still 0. The rounds after it count 1, 2, and so on until an open works.
        reset = it != m_deviceIds.end() && m_plugOrder[deviceName].failedRounds == 0;
        if (reset)
            deviceId = it->second;
        ++m_plugOrder[deviceName].failedRounds;
    }
    if (reset) {
        LOG_ERROR("Try to reset it again. Device Name: %s, Device ID: %d ", deviceName, deviceId);
        // The hardware reset is issued outside the lock. The plug thread then schedules a reopen
        // with the backoff.
        daxDeviceHWResetbyDeviceID(deviceId);
    }
    return false;
}

void DeviceManager::placeWorkerLocked(WorkThread* worker)
{
    SchedulerSlot* chosen = nullptr;
    // The slots from SLOT_TAG through SLOT_SGAD are tried in enum order, each taking workers up to
    // its quota: a tag quota of 2 with 2 placed passes the worker on.
    for (int i = SLOT_TAG; i <= SLOT_SGAD; ++i) {
        SchedulerSlot& slot = m_slots[i];
        if (slot.scheduler && slot.count.load() < slot.quota) {
            chosen = &slot;
            break;
        }
    }
    SchedulerSlot& sgad = m_slots[SLOT_SGAD];
    // A default-SGAD manager raises the SGAD quota for each extra worker, so quota 1 with 1 placed
    // becomes 2.
    if (chosen == nullptr && m_useSgadByDefault && sgad.scheduler) {
        chosen = &sgad;
        sgad.quota = std::max(sgad.quota, sgad.count.load() + 1);
    }
    // Without an all-devices scheduler a default-SGAD manager places like any other.
    if (chosen == nullptr && m_slots[SLOT_SQUEEZE].scheduler)
        chosen = &m_slots[SLOT_SQUEEZE];
    if (chosen == nullptr) {
        LOG_ERROR("Error: no device scheduler takes worker(%s)", worker->getName());
        return;
    }
    // Counted before it is enqueued. The recorded scheduler lets a later detach find the slot to
    // decrement, and lets the snapshot name it.
    ++chosen->count;
    chosen->scheduler->enqueueAddWorker(worker);
    worker->setDeviceScheduler(chosen->scheduler.get());
}

// Returns false when no worker has the name, and true when one was found, even if it was already
// detached.
bool DeviceManager::detachWorkerLocked(const std::string& deviceName, bool unplugged, Detached& detached)
{
    auto it = m_workersByName.find(deviceName);
    if (it == m_workersByName.end())
        return false;
    WorkThread* const worker = it->second;
    if (m_detachedWorkers.count(worker) != 0)
        return true;
    m_workers.erase(worker);
    m_detachedWorkers.insert(worker);
    DeviceSchedulerBase* const scheduler = worker->getDeviceScheduler();
    // An unplaced worker, or one that no scheduler took, has no scheduler; the caller takes it
    // over here and finishDetach deletes it.
    if (scheduler == nullptr) {
        // No scheduler will ever report this worker removed. A reset being handed to it
        // is let through first.
        std::unique_lock<std::mutex> relock(m_mutex, std::adopt_lock);
        waitUnpinned(relock, worker);
        relock.release();
        detached.doomed = takeDetachedLocked(worker);
        // A failed device still on the bus is only closed.
        detached.doomedUnplugged = unplugged;
        // While the name is closing, a creation for it waits on its semaphore.
        m_closing.insert(deviceName);
        return true;
    }
    // With a device, finishDetach unplugs it and only then asks the scheduler to remove the
    // worker; the pin keeps the worker alive until then. Otherwise removal is asked for at once.
    if (unplugged && worker->getDevice() != nullptr) {
        // Its calls in progress fail at once, before its graphs are unloaded.
        m_pinned.insert(worker);
        detached.unplug = worker;
        detached.scheduler = scheduler;
    } else {
        scheduler->enqueueRemoveWorker(worker);
    }
    // The slot loses the worker's count at once, so placement can fill the slot before the removal
    // finishes.
    for (SchedulerSlot& slot : m_slots) {
        if (slot.scheduler.get() == scheduler) {
            --slot.count;
            break;
        }
    }
    return true;
}

void DeviceManager::finishDetach(const std::string& deviceName, Detached& detached)
{
    // Unplugged without m_mutex: it is a call into the device library.
    if (detached.unplug != nullptr) {
        detached.unplug->getDevice()->unplug();
        detached.scheduler->enqueueRemoveWorker(detached.unplug);
        unpin(detached.unplug);
    }
    // Deleting the worker closes the device; closedLocked then wakes any creation waiting on the
    // name.
    if (detached.doomed) {
        if (detached.doomedUnplugged && detached.doomed->getDevice() != nullptr)
            detached.doomed->getDevice()->unplug();
        detached.doomed.reset();
        std::lock_guard<std::mutex> lock(m_mutex);
        closedLocked(deviceName);
    }
}

// Ends the closing spell and posts the name's semaphore. A device that failed in use gets its
// reopen scheduled kReopenAfterFailure (2000 ms) later.
void DeviceManager::closedLocked(const std::string& deviceName)
{
    m_closing.erase(deviceName);
    m_deviceSemaphores[deviceName].post();
    if (m_reopenAfterRemoval.erase(deviceName) != 0)
        scheduleReopenLocked(deviceName, kReopenAfterFailure);
}

void DeviceManager::removeWorker(const std::string& deviceName)
{
    Detached detached;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A device reset after a failure leaves the bus and comes back: its plug-in
        // waits as a reopen after the failure would.
        auto it = m_workersByName.find(deviceName);
        if (it != m_workersByName.end() && m_workers.count(it->second) != 0 && it->second->getDevice() != nullptr &&
            it->second->getDevice()->isBroken())
            noteFailureInUseLocked(deviceName);
        // Every detached worker adds one to the resetTimes shown in the snapshot.
        if (detachWorkerLocked(deviceName, true, detached))
            ++m_resetTimes[deviceName];
    }
    finishDetach(deviceName, detached);
}

void DeviceManager::enqueueRemoveWorkerDone(WorkThread* worker)
{
    // The removal finishes on the pool thread, not on the caller's.
    post([this, worker]() { removeWorkerDone(worker); });
}

void DeviceManager::enqueueWorkerFailed(WorkThread* worker, const std::string& deviceName)
{
    // The worker may be gone by now: it is only compared, never used, until found.
    post([this, worker, deviceName]() { failWorker(worker, deviceName); });
}

void DeviceManager::failWorker(WorkThread* worker, const std::string& deviceName)
{
    Detached detached;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_workersByName.find(deviceName);
        // Already detached (reported twice, or unplugged meanwhile), or long gone.
        if (m_stop || it == m_workersByName.end() || it->second != worker || m_workers.count(worker) == 0)
            return;
        LOG_ERROR("Error: worker(%s) leaves its scheduler: device(%s) failed; it is opened again once the "
                  "worker is removed",
                  worker->getName(), deviceName);
        noteFailureInUseLocked(deviceName);
        // The reopen waits for the removal: closedLocked schedules it once the device is closed.
        m_reopenAfterRemoval.insert(deviceName);
        // Not unplugged: the scheduler is asked to remove the worker directly, and the device is
        // not cut off first.
        detachWorkerLocked(deviceName, false, detached);
    }
    finishDetach(deviceName, detached);
}

std::chrono::milliseconds DeviceManager::noteFailureInUseLocked(const std::string& deviceName)
{
    PlugOrder& order = m_plugOrder[deviceName];
    const auto now = std::chrono::steady_clock::now();
    // A worker that served at least 60 s starts the count afresh. Failures closer together double
    // the hold: 2000, 4000, 8000 and 16000 ms, then 30000. Plug-ins honour the hold in
    // spawnPlugThreadLocked's thread.
    if (now - order.openedAt >= kServedWhile)
        order.failuresInUse = 0;
    ++order.failuresInUse;
    const int shift = std::min(order.failuresInUse - 1, 4);
    const std::chrono::milliseconds pause = std::min(kReopenPause * (1 << shift), kReopenPauseLimit);
    order.holdUntil = now + pause;
    LOG_ERROR("Error: device(%s) failed in use; it is opened again in %lld ms at the earliest", deviceName,
              static_cast<long long>(pause.count()));
    return pause;
}

std::unique_ptr<WorkThread> DeviceManager::takeDetachedLocked(WorkThread* worker)
{
    auto it = m_workersByName.find(worker->getDeviceName());
    // The name entry is erased only if it still names this worker. Ownership passes to the
    // returned pointer, and deleting it closes the device.
    if (it != m_workersByName.end() && it->second == worker)
        m_workersByName.erase(it);
    m_detachedWorkers.erase(worker);
    m_unplaced.erase(std::remove(m_unplaced.begin(), m_unplaced.end(), worker), m_unplaced.end());
    LOG_INFO("Old worker(%s) is removed", worker->getName());
    return std::unique_ptr<WorkThread>(worker);
}

void DeviceManager::removeWorkerDone(WorkThread* worker)
{
    std::unique_ptr<WorkThread> doomed;
    std::string deviceName;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // A worker that is not detached, or was already taken, is ignored, so a repeated report
        // does nothing.
        if (m_detachedWorkers.count(worker) == 0)
            return;
        // A call made to it without m_mutex ends first.
        waitUnpinned(lock, worker);
        deviceName = worker->getDeviceName();
        doomed = takeDetachedLocked(worker);
        m_closing.insert(deviceName);
    }
    // The device is closed before a waiting creation may open it again: until then
    // the name stays closing, so a plug-in arriving meanwhile waits too.
    doomed.reset();
    std::lock_guard<std::mutex> lock(m_mutex);
    closedLocked(deviceName);
}

void DeviceManager::thermalLoop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Holds m_mutex while asking each worker to refresh, so no worker is added or removed during a
    // pass. The interval is in milliseconds, and a stop wakes the wait at once.
    while (!m_stop) {
        // Each device is read on its worker's own thread; a busy one reads its
        // temperature as it infers.
        for (WorkThread* worker : m_workers)
            worker->refreshReadings(worker->getFps() < kIdleFps);
        m_stateChanged.wait_for(lock, std::chrono::milliseconds(m_thermalInterval),
                                [this]() { return m_stop; });
    }
}

} // namespace vexa
