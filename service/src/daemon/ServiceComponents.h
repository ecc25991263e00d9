#pragma once

#include "service/src/device/worker/GraphInfoReader.h"
#include "service/src/device/worker/WorkThreadCaller.h"
#include "service/src/front/ClientManagerLink.h"
#include "service/src/front/InfoPrinterLink.h"
#include "service/src/front/ResultDispatcherLink.h"
#include "service/src/graph/GraphManagerLink.h"
#include "service/src/ports/ServiceComponentsPort.h"
#include "service/src/task/TaskManagerLink.h"

#include <cstddef>
#include <memory>

namespace vexa {

class ClientManager;
class DeviceManagerCreator;
class GraphManager;
class InfoPrinter;
class MainLoopPort;
class MemoryBudget;
class MemoryReporter;
class ResponseWriter;
class ResultDispatcher;
class ServiceConfigParser;
class TaskManager;

// The daemon's components, built in their fixed order (device manager creator, client
// manager, graph manager, task manager, result dispatcher, status printer, memory
// reporter) and destroyed in the reverse one, but for the device workers, which end
// before the task manager deletes the tasks they may hold. A component reaches one
// built after it through that one's link, which refuses calls before the component
// exists and after it is gone.
//
// Threads: built and destroyed on the main thread; the request handlers run on the
// listen thread and only post; the stop steps run on the main thread.
class ServiceComponents : public ServiceComponentsPort {
public:
    // What clients still hold in the daemon; all none once every client has gone.
    struct Holdings {
        bool clients = false;
        int graphs = 0;
        size_t tasks = 0;
        size_t clientPools = 0; // the result dispatcher's threads of clients
    };

    // writer: where answers go; null for the framing's writer on the connections.
    // memory: the front door's budget, charged also with the graphs held and the
    // snapshot readers' output; null: neither is bounded.
    ServiceComponents(MainLoopPort& mainLoop, const ServiceConfigParser& config,
                      ResponseWriter* writer = nullptr, std::shared_ptr<MemoryBudget> memory = nullptr);
    ~ServiceComponents() override;
    ServiceComponents(const ServiceComponents&) = delete;
    ServiceComponents& operator=(const ServiceComponents&) = delete;

    void enqueueRegisterClient(const std::string& clientName, uint32_t apiMajorVersion,
                               uint32_t apiMinorVersion, int socket, VexaMsgReqBase* request,
                               const PeerCredentials& peer) override;
    void enqueueUnregisterClient(uint64_t clientId, int socket, VexaMsgReqBase* request,
                                 std::shared_ptr<void> inFlight) override;
    void closeClient(int socket) override;
    void closeUnregisteredConnection(int socket) override;
    void connectionDeleted(int socket) override;
    bool isClientOfSocket(uint64_t clientId, int socket) override;
    bool hasClients() override;
    void removeAllClients() override;

    void enqueueCreateGraph(uint64_t clientId, CreateGraphParam param, int socket,
                            VexaMsgReqBase* request) override;
    void enqueueDestroyGraph(uint64_t clientId, uint64_t graphId, const std::string& deviceTag,
                             int socket, VexaMsgReqBase* request, std::shared_ptr<void> inFlight) override;
    void enqueueQueryBufferSize(uint64_t clientId, uint64_t graphId, int socket,
                                VexaMsgReqBase* request) override;
    void removeAllGraphs() override;

    void enqueueCreateTask(uint64_t clientId, uint64_t graphId,
                           std::unique_ptr<TaskBufferSet> buffers, int socket,
                           VexaMsgReqBase* request) override;
    void enqueueCancelTask(uint64_t clientId, uint64_t taskId, int socket,
                           VexaMsgReqBase* request, std::shared_ptr<void> inFlight) override;

    void enqueueResetDevice(uint64_t clientId, uint32_t deviceId, bool resetAllDevices, int socket,
                            VexaMsgReqBase* request) override;
    void enqueueGroupDevice(uint64_t clientId, GroupDeviceRequest groupRequest, int socket,
                            VexaMsgReqBase* request) override;
    void enqueueUngroupDevice(uint64_t clientId, const std::string& groupTag, int socket,
                              VexaMsgReqBase* request) override;

    void enqueueQueryStatus(uint64_t clientId, uint64_t queryType, int socket,
                            VexaMsgReqBase* request) override;
    void startInfoPrinter() override;
    void stopInfoPrinter() override;
    void refuseRequest(int status, int socket, VexaMsgReqBase* request) override;
    void stopResultDispatcher() override;

    // Any thread; each count is read under its own component's lock.
    Holdings holdings() const;

private:
    // A request its component had no room for: answered at once, busy.
    void refuseBusy(const char* what, int socket, VexaMsgReqBase* request);
    void build(MainLoopPort& mainLoop, const ServiceConfigParser& config, ResponseWriter* writer,
               const std::shared_ptr<MemoryBudget>& memory);
    // Destroys the components in the reverse order, whichever were built.
    void teardown();

    WorkThreadCaller m_workThreads;
    GraphInfoReader m_graphInfo;
    ClientManagerLink m_clientLink;
    GraphManagerLink m_graphLink;
    TaskManagerLink m_taskLink{m_workThreads};
    ResultDispatcherLink m_resultLink;
    InfoPrinterLink m_printerLink;

    std::unique_ptr<DeviceManagerCreator> m_deviceManagerCreator;
    std::unique_ptr<ClientManager> m_clientManager;
    std::unique_ptr<GraphManager> m_graphManager;
    std::unique_ptr<TaskManager> m_taskManager;
    std::unique_ptr<ResultDispatcher> m_resultDispatcher;
    std::unique_ptr<InfoPrinter> m_infoPrinter;
    std::unique_ptr<MemoryReporter> m_memoryReporter;
};

} // namespace vexa
