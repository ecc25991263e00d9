#pragma once

#include "service/src/core/GroupDeviceRequest.h"
#include "service/src/core/InfoPackagePart.h"
#include "service/src/core/LoadGraphParams.h"
#include "service/src/device/DeviceManager.h"
#include "service/src/device/worker/JoinedResets.h"
#include "service/src/ports/DeviceManagerCreatorPort.h"
#include "service/src/ports/GraphDevicesPort.h"
#include "service/src/ports/GraphLoadPort.h"
#include "utils/DeviceMonitor.h"
#include "utils/ThreadPool.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vexa {

class ClientLookup;
class DeviceGroupResponsePort;
class DeviceMonitorImpl;
class GraphManagerPort;
class InfoPackage;
class StatusPartPort;
class VexaStatusExtend;
class ServiceConfigParser;
class VexaGraph;
class VexaMsgReqBase;
class WorkThread;

// Where the creator and its device managers report to. None is owned; each must
// outlive the creator. workers.deviceManagerCreator is filled in by the creator.
struct DeviceManagerCreatorPorts {
    WorkerPorts workers;
    GraphManagerPort* graphManager = nullptr;
    DeviceGroupResponsePort* groupResponses = nullptr;
    ClientLookup* clientManager = nullptr;
    // Where the status parts report and the managers register their periodic output.
    StatusPartPort* infoPrinter = nullptr;
};

// The daemon's one entry to its devices: finds them (USB or simulated), keeps a
// configured number per device class in reserve for groups, makes one device manager
// per class and one per group, turns plug events into plug-in and plug-out calls,
// and routes loads, unloads, resets and worker removals to the owning manager.
//
// Locking: m_mutex guards the class, group, device, reserve and unplugged-reserve
// maps and the waiters of a reset of every device. A class manager is added when a
// device of a class without one plugs in; readers outside the lock work on a copy of
// the class map.
// Lock order: the monitor's mutex (held while plug events are delivered), then
// m_mutex, then a device manager's mutex or the client manager's (a client's group
// tags). No device is called with m_mutex held: a group manager opens and closes its
// devices outside it. The listen thread never calls a device either: group, ungroup
// and reset requests run on m_requestPool. Groups and ungroups run one after the
// other (m_groupRequests and m_groupRunning, under m_mutex), a reset of every device
// joins one queued or running, a reset of one device joins one queued here or in the
// device's work thread and never waits for the device, so however those hang a thread
// is left for the resets of one device. Past JoinedResets::kLimit joined, a reset is
// answered busy.
class DeviceManagerCreator : public DeviceManagerCreatorPort,
                             public GraphLoadPort,
                             public GraphDevicesPort,
                             public InfoPackagePart {
public:
    // The daemon's configuration and USB or simulated devices.
    explicit DeviceManagerCreator(const DeviceManagerCreatorPorts& ports);
    // A given monitor implementation is used as it is (no switch to simulated
    // devices); the seams reach every device manager. Throws what a device
    // manager's configuration throws.
    DeviceManagerCreator(const DeviceManagerCreatorPorts& ports, const ServiceConfigParser& config,
                         std::unique_ptr<DeviceMonitorImpl> monitorImpl = nullptr,
                         DeviceManagerSeams seams = DeviceManagerSeams());
    // stop(), if it has not run.
    ~DeviceManagerCreator() override;
    DeviceManagerCreator(const DeviceManagerCreator&) = delete;
    DeviceManagerCreator& operator=(const DeviceManagerCreator&) = delete;

    // The owner's stop: plug events end and every device manager goes with its
    // schedulers and workers, each worker done with the tasks and graphs it held
    // before this returns. Later loads and unloads find no manager. Main thread only.
    void stop();

    // Each answers once through the result dispatcher and takes over the request; a
    // request that finds m_requestPool's queue full is refused at once.
    void enqueueGroupDevice(uint64_t clientId, GroupDeviceRequest groupRequest, int socket,
                            VexaMsgReqBase* request);
    void enqueueUngroupDevice(uint64_t clientId, const std::string& groupTag, int socket,
                              VexaMsgReqBase* request);
    void enqueueResetDevice(uint64_t clientId, int deviceId, bool resetAll, int socket,
                            VexaMsgReqBase* request);

    // True when a manager took the request; a refused load is reported to the graph
    // manager, and so is an unload no manager takes.
    bool enqueueLoadGraph(VexaGraph* graph, LoadGraphParams params) override;
    bool enqueueUnloadGraph(VexaGraph* graph, LoadGraphParams params) override;
    // To the scheduler of the graph's manager that places such graphs.
    void enqueueWorkWaiting(VexaGraph* graph) override;

    // Routed on the creator's pool, so a scheduler's thread never waits here for a
    // creator that is destroying that scheduler's manager.
    void enqueueRemoveWorkerDone(WorkThread* worker) override;
    // Routed the same way: the owning manager takes the worker out and reopens the device.
    void enqueueWorkerFailed(WorkThread* worker) override;

    std::shared_ptr<DeviceManager> findDeviceManager(const std::string& groupTag, int subclass);
    bool reachesDevice(VexaGraph* graph) override;
    // The manager a graph's load goes to, its load counted there while found.
    std::shared_ptr<DeviceManager> findDeviceManagerForLoad(const std::string& groupTag, int subclass);
    // Posts deliver to run with the manager of the worker's device, read off the worker now.
    void routeToManagerOfWorker(WorkThread* worker, const char* what,
                                std::function<void(DeviceManager&, const std::string&)> deliver);
    std::shared_ptr<DeviceManager> findDeviceManagerOfDevice(const std::string& deviceName,
                                                             int subclass);
    // The device parts of a status query and of a snapshot, on the creator's pool.
    void enqueueQueryStatus(const std::shared_ptr<VexaStatusExtend>& status) override;
    void enqueueUpdateInfoPackage(std::shared_ptr<InfoPackage> package) override;
    // Every class manager in class order, then every group manager in tag order,
    // adds its devices; the group managers' devices are also counted as grouped, and
    // the devices present on the bus as present.
    void queryStatus(const std::shared_ptr<VexaStatusExtend>& status);
    // The device entries are cleared (kept for reuse), then filled in the same order.
    void updateInfoPackage(InfoPackage* package);

    std::set<std::string> getReservedDevices(int subclass);
    std::set<std::string> getUnpluggedReservedDevices(int subclass);
    // The classes with an entry in either reserve map; an entry holds at least one name.
    std::set<int> getReserveClasses();
    uint32_t getVid() const { return m_vid; }
    uint32_t getPid() const { return m_pid; }

private:
    void initDeviceMonitor(bool implGiven);
    // Returns the names of the devices it found.
    std::set<std::string> createDeviceManager();
    void launchDeviceMonitor(const std::set<std::string>& listed);
    void handlePlugEvent(const DeviceDesc& device, DeviceMonitor::PlugType type);
    // A device of a class without a manager: kept in the class's reserve while that is
    // short, else given a new class manager (returned; null when none was made).
    std::shared_ptr<DeviceManager> adoptDeviceClassLocked(const DeviceDesc& device);
    std::map<int, std::shared_ptr<DeviceManager>> classManagers();
    std::shared_ptr<DeviceManager> findDeviceManagerLocked(const std::string& groupTag, int subclass);
    int groupDevice(uint64_t clientId, const GroupDeviceRequest& request);
    int ungroupDevice(uint64_t clientId, const std::string& groupTag);
    void resetDevice(int deviceId);
    void resetAllDevices();
    // The requests the reset of every device, or of the one device, answers.
    std::vector<JoinedResets::Waiter> takeResetWaiters(bool resetAll, int deviceId);
    // Runs the request on m_requestPool; false when its queue is full.
    bool postRequest(ThreadPool::Task task);
    // Runs run after every group and ungroup before it; refuse when too many wait.
    void postGroupRequest(ThreadPool::Task run, const std::function<void()>& refuse);
    void runGroupRequests(ThreadPool::Task first);
    DeviceManagerPorts managerPorts() const;
    void post(ThreadPool::Task task);

    const ServiceConfigParser& m_config;
    DeviceManagerCreatorPorts m_ports;
    const DeviceManagerSeams m_seams;
    uint32_t m_vid = 0;
    uint32_t m_pid = 0;
    std::unique_ptr<DeviceMonitor> m_monitor;
    std::map<int, std::shared_ptr<DeviceManager>> m_managers;
    uint64_t m_callbackId = 0;
    bool m_callbackRegistered = false;
    std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<DeviceManager>> m_groupManagers;
    std::map<std::string, std::shared_ptr<DeviceManager>> m_deviceManagers;
    std::map<int, std::set<std::string>> m_reservedDevices;
    std::map<int, std::set<std::string>> m_unpluggedReserved;
    // The requests a reset of every device queued or running answers, and by device id
    // those that a reset of one device still queued hands to the device's work thread.
    JoinedResets m_resetAllWaiters;
    std::map<int, JoinedResets> m_resetWaiters;
    std::deque<ThreadPool::Task> m_groupRequests;
    bool m_groupRunning = false;
    // Declared after the mutex and the maps: their queued jobs run while they exist.
    std::unique_ptr<ThreadPool> m_pool;
    std::unique_ptr<ThreadPool> m_requestPool;
};

} // namespace vexa
