#pragma once

#include "service/src/core/GroupDeviceRequest.h"
#include "service/src/core/LoadGraphParams.h"
#include "service/src/device/worker/WorkThread.h"
#include "service/src/ports/GraphManagerPort.h"
#include "service/src/ports/WorkerPorts.h"
#include "utils/PrintInfoListener.h"
#include "utils/Semaphore.h"
#include "utils/ThreadPool.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vexa {

class DeviceSchedulerBase;
class InfoPackage;
class InfoPrinterPort;
class ServiceConfigParser;
class VexaGraph;
class VexaMsgReqBase;
class VexaStatusExtend;

// Where a device manager and its work threads report to. None is owned; each must
// outlive the manager. A failed reset is answered through workers.resultDispatcher.
struct DeviceManagerPorts {
    WorkerPorts workers;
    GraphManagerPort* graphManager = nullptr;
    // Null: no periodic status output is registered.
    InfoPrinterPort* infoPrinter = nullptr;
};

// How a device manager makes its schedulers and devices; empty members give the
// daemon's own (the scheduler factory by policy name, the device factory by name). A
// scheduler answers its loads and unloads to the port it is given.
struct DeviceManagerSeams {
    std::function<std::unique_ptr<DeviceSchedulerBase>(const std::string& policy, GraphManagerPort& answers)>
        schedulers;
    WorkThread::DeviceFactory devices;
};

// One pool of opened devices: every device of one device class, or the devices a
// client grouped under a group tag. Owns the device schedulers and one work thread
// per device, hands each work thread to one scheduler by fixed quotas, routes graph
// loads and unloads to the scheduler the graph calls for, follows plug-in and
// plug-out on threads of their own and refreshes temperatures of idle devices.
//
// Locking: m_mutex guards the worker sets and maps, the semaphores, the slot quotas,
// m_resetTimes, m_deviceIds, the plug-thread count, m_pinned, m_opening and what the
// start awaits; it is not held while a reset is posted to a worker, while a device is
// unplugged nor while one opens. The scheduler pointers are set before the first
// worker exists and change only in the destructor, and the slot counts are atomic, so
// routing reads them without the lock. Lock order: the creator's mutex, then m_mutex,
// then a scheduler's request mutex. The manager never calls into the creator while it
// holds m_mutex.
class DeviceManager : public PrintInfoListener {
public:
    // Scheduler slots, in placement order.
    enum Slot { SLOT_TAG = 0, SLOT_STREAM, SLOT_BYPASS, SLOT_SGAD, SLOT_SQUEEZE, SLOT_COUNT };

    // The daemon's configuration; nothing else happens until setDeviceList.
    DeviceManager(const std::string& name, const std::string& groupTag,
                  const DeviceManagerPorts& ports);
    DeviceManager(const std::string& name, const std::string& groupTag,
                  const DeviceManagerPorts& ports, const ServiceConfigParser& config,
                  DeviceManagerSeams seams = DeviceManagerSeams());
    // Waits for plug threads still running, stops the thermal thread, deletes the
    // schedulers and then every work thread, detached ones included.
    ~DeviceManager() override;
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    // Reads the configuration, creates the schedulers and opens every listed device,
    // side by side on plug threads; returns once each has opened or failed its first
    // round, or when device_open_timeout_sec is up. Called once. Throws
    // std::invalid_argument when the class's graph_tag_map cannot be read.
    void setDeviceList(int subclass, const std::vector<std::string>& deviceNames);
    // Group form: the group's settings instead of the class's configuration.
    void setDeviceList(int subclass, const std::vector<std::string>& deviceNames,
                       const GroupDeviceRequest& request);
    void setGroupConfig(const GroupDeviceRequest& request);
    // The two halves of setDeviceList, for a caller that starts several managers and
    // waits for them together. The devices that open before the wait ends are placed
    // in list order when it ends; one still opening then gets an ERROR line and is
    // placed as a plug-in is once it opens.
    void openDeviceList(int subclass, const std::vector<std::string>& deviceNames);
    void awaitDeviceList(std::chrono::steady_clock::time_point deadline);
    // Stops the manager for its destruction, unless a device is inside its open: its
    // destruction would wait for that open. False, changing nothing, then.
    bool stopUnlessOpening();

    // Routes on the caller's thread; every failure goes to the graph manager.
    void enqueueLoadGraph(VexaGraph* graph, LoadGraphParams params);
    void enqueueUnloadGraph(VexaGraph* graph, LoadGraphParams params);
    // A task of the graph waits on no device: its scheduler makes a pass for it. The
    // bypass and all-devices schedulers place each graph where it is asked for, once.
    void enqueueWorkWaiting(VexaGraph* graph);

    // False, doing nothing, for another device class; otherwise the work happens on a
    // thread of its own.
    bool plugInDevice(int subclass, const std::string& deviceName);
    bool plugOutDevice(int subclass, const std::string& deviceName);
    // The worker's scheduler unloaded every graph of the worker; it is deleted on m_pool.
    void enqueueRemoveWorkerDone(WorkThread* worker);
    // The worker's device failed: on m_pool it leaves its scheduler as an unplugged
    // one does, and once deleted its device is opened again.
    void enqueueWorkerFailed(WorkThread* worker, const std::string& deviceName);
    // Takes over the request; answered by the work thread or, for an unknown id, here.
    // Runs on the caller's thread without waiting for the device: a reset of a device
    // already resetting joins that one.
    void enqueueResetDevice(uint64_t clientId, int deviceId, int socket, VexaMsgReqBase* request);

    bool hasDevice(int deviceId);
    // A load is on its way to enqueueLoadGraph: the manager is in use until it is
    // answered. Called where the caller found the manager, under the caller's lock.
    void beginLoad() { ++m_loadsInFlight; }
    // Whether a load is routed here and not yet answered, or a graph is loaded on an
    // active worker.
    bool isInUse();
    // Whether the device's last plug event was a plug-out.
    bool isUnplugged(const std::string& deviceName);

    const std::vector<std::string>& getDeviceList() const { return m_deviceList; }
    int getSubclass() const { return m_subclass; }
    const std::string& getName() const { return m_name; }
    const std::string& getGroupTag() const { return m_groupTag; }
    int64_t getMaxCachedGraphNum() const { return m_maxCachedGraphNum; }
    int getMaxGraphPerDevice() const { return m_maxGraphPerDevice; }
    DeviceSchedulerBase* getScheduler(Slot slot) const { return m_slots[slot].scheduler.get(); }
    uint64_t getSlotCount(Slot slot) const { return m_slots[slot].count.load(); }
    uint64_t getSlotQuota(Slot slot);
    // The active workers, in set order. A removal may delete one once the call returns.
    std::vector<WorkThread*> getWorkers();
    // The active workers' device names, read under the lock that their removal takes.
    std::vector<std::string> getWorkerDeviceNames();
    // Plug-outs handled for the name.
    unsigned getResetTimes(const std::string& deviceName);
    bool isThermalThreadRunning() const { return m_thermalThread.joinable(); }
    // Plug events whose thread has not finished yet.
    int getPlugThreadCount();

    // Under m_mutex: the frames-per-second line, the utilisation line and the device
    // snapshot, each when its switch is on.
    void onPrintInfo() override;
    // Appends one device entry per active worker; reuses cleared entries.
    void updateInfoPackage(InfoPackage* package);
    // Appends the first active workers' devices to the per-device lists of the record.
    void queryStatus(const std::shared_ptr<VexaStatusExtend>& status);

private:
    // Plug events of one device, numbered as they come and handled in that order.
    struct PlugOrder {
        uint64_t issued = 0;
        uint64_t served = 0;
        bool lastIsPlugIn = false;
        // A plug-in came while a creation was queued, running or waiting to try again.
        bool poked = false;
        // Rounds of open attempts that failed since the device last opened.
        int failedRounds = 0;
        // Failures in use of workers that had not served for long; the device is not
        // opened again before holdUntil.
        int failuresInUse = 0;
        std::chrono::steady_clock::time_point openedAt;
        std::chrono::steady_clock::time_point holdUntil;
    };

    // The graph manager as the schedulers see it: counts the answers of loads.
    class LoadAnswers : public GraphManagerPort {
    public:
        explicit LoadAnswers(DeviceManager& owner) : m_owner(owner) {}
        void enqueueNotifyLoadGraphDone(VexaGraph* graph, int status) override;
        void enqueueNotifyUnloadGraphDone(VexaGraph* graph) override;

    private:
        DeviceManager& m_owner;
    };

    struct SchedulerSlot {
        std::unique_ptr<DeviceSchedulerBase> scheduler;
        std::atomic<uint64_t> count{0};
        uint64_t quota = 0;
    };

    void loadConfig();
    void createDeviceScheduler();
    std::unique_ptr<DeviceSchedulerBase> makeScheduler(const std::string& policy);
    void notifyLoadFailed(VexaGraph* graph, int code);

    // The worker lifecycle. False when the device could not be opened.
    bool createWorkThread(const std::string& deviceName, int subclass);
    void stopLocked();
    // Places the workers that opened while the listed devices were awaited.
    void placeStartedLocked();
    // What a detach leaves to its caller, to be done without m_mutex by finishDetach:
    // a pinned worker whose device is to be told it left the bus before the worker is
    // handed to its scheduler's removal, or a worker no scheduler took, to be deleted.
    struct Detached {
        WorkThread* unplug = nullptr;
        DeviceSchedulerBase* scheduler = nullptr;
        std::unique_ptr<WorkThread> doomed;
        // Whether the doomed worker's device left the bus (else it failed in place).
        bool doomedUnplugged = false;
    };
    bool detachWorkerLocked(const std::string& deviceName, bool unplugged, Detached& detached);
    void finishDetach(const std::string& deviceName, Detached& detached);
    // Ends a call made to the worker without m_mutex, waking those waiting for it.
    void unpin(WorkThread* worker);
    // With m_mutex held by lock: until no call made to the worker without it is left.
    void waitUnpinned(std::unique_lock<std::mutex>& lock, WorkThread* worker);
    // A removed worker's device is closed: a creation waiting for it may go on.
    void closedLocked(const std::string& deviceName);
    void removeWorker(const std::string& deviceName);
    void removeWorkerDone(WorkThread* worker);
    void failWorker(WorkThread* worker, const std::string& deviceName);
    // The device's worker failed in use: the pause before its next open grows as after
    // a failed open, unless the worker had served for a while.
    std::chrono::milliseconds noteFailureInUseLocked(const std::string& deviceName);
    void placeWorkerLocked(WorkThread* worker);
    // Takes a detached worker out of every set; the caller deletes it, then posts
    // the name's semaphore.
    std::unique_ptr<WorkThread> takeDetachedLocked(WorkThread* worker);
    bool startPlugThread(const std::string& deviceName, bool plugIn);
    void startPlugThreadLocked(const std::string& deviceName, bool plugIn);
    // Queues a plug event of the manager's own for the device; a delayed plug-in waits
    // first, and gives way to any event queued behind it.
    void spawnPlugThreadLocked(const std::string& deviceName, bool plugIn, std::chrono::milliseconds delay);
    // Another creation after a pause, unless an event of the device is already queued.
    void scheduleReopenLocked(const std::string& deviceName, std::chrono::milliseconds delay);
    void thermalLoop();
    void resetDevice(int deviceId, int socket, VexaMsgReqBase* request);

    // Status texts, with m_mutex held.
    std::string deviceFpsText();
    std::string deviceUtilizationText();
    std::string snapshotText();
    const char* slotNameOf(const DeviceSchedulerBase* scheduler) const;
    void post(ThreadPool::Task task);

    const std::string m_name;
    const DeviceManagerPorts m_ports;
    const ServiceConfigParser& m_config;
    const DeviceManagerSeams m_seams;
    LoadAnswers m_loadAnswers{*this};
    std::atomic<int> m_loadsInFlight{0};

    bool m_stop = false;
    bool m_printFps = false;
    bool m_printUtilization = false;
    bool m_snapshotOn = false;
    bool m_snapshotFull = false;
    bool m_snapshotListStyle = true;
    bool m_debugOn = false;
    bool m_useSgadByDefault = false;
    bool m_registered = false;
    int m_thermalInterval = 0;
    std::chrono::seconds m_openTimeout{10};
    int m_maxGraphPerDevice = 1;
    int m_maxTaskNumberSwitchOut = 20;
    int m_maxCycleSwitchOut = 3;
    int m_scheduleInterval = 5000;
    int64_t m_maxCachedGraphNum = 4;
    std::map<std::string, uint64_t> m_graphTagMap;
    int m_subclass = 0;
    std::array<SchedulerSlot, SLOT_COUNT> m_slots;

    std::mutex m_mutex;
    // Wakes the thermal thread, the destructor's wait for plug threads and the waits
    // for a worker to be unpinned.
    std::condition_variable m_stateChanged;
    std::set<WorkThread*> m_workers;
    std::set<WorkThread*> m_detachedWorkers;
    std::map<std::string, unsigned> m_resetTimes;
    std::map<std::string, uint32_t> m_deviceIds;
    std::map<std::string, WorkThread*> m_workersByName;
    std::set<std::string> m_creating;
    // Names whose old worker is being deleted: a new one waits until its device closed.
    std::set<std::string> m_closing;
    // Names whose worker left for a device failure: opened again once it is deleted.
    std::set<std::string> m_reopenAfterRemoval;
    std::set<std::string> m_unplugged;
    std::map<std::string, PlugOrder> m_plugOrder;
    std::map<std::string, Semaphore> m_deviceSemaphores;
    // Names inside their device's open, which nothing can cut short.
    std::set<std::string> m_opening;
    // While the listed devices are awaited: the plug events of each name that must be
    // served first, and the workers opened meanwhile, placed when the wait ends.
    bool m_awaitingList = false;
    std::map<std::string, uint64_t> m_listedEvents;
    std::vector<WorkThread*> m_unplaced;
    int m_plugThreads = 0;
    // The workers called without m_mutex (a reset handed over, a device unplugged);
    // none is deleted meanwhile.
    std::multiset<WorkThread*> m_pinned;
    std::unique_ptr<ThreadPool> m_pool;
    std::thread m_thermalThread;
    std::vector<std::string> m_deviceList;
    const std::string m_groupTag;
};

} // namespace vexa
