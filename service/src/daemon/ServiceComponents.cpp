/*
 * Builds the service's components, wires them together, forwards each front-end request to the
 * component that handles it, and tears them down in a fixed order. Components built earlier reach
 * later ones only through link objects, each attached once its target exists; components built
 * later get direct pointers to earlier ones. Teardown detaches each link before its component is
 * reset. It stops the info printer first, and stops the task manager and device side before tasks
 * or graphs can be deleted. A request whose queue refuses it is answered at once with
 * VEXA_ERROR_SERVICE_BUSY.
 */
#include "service/src/daemon/ServiceComponents.h"

#include "service/src/core/ServiceConfigParser.h"
#include "service/src/core/TaskBufferSet.h"
#include "service/src/core/VexaErrorCode.h"
#include "service/src/core/VexaGraph.h"
#include "service/src/device/DeviceManagerCreator.h"
#include "service/src/front/ClientManager.h"
#include "service/src/front/InfoPrinter.h"
#include "service/src/front/MemoryReporter.h"
#include "service/src/front/ResultDispatcher.h"
#include "service/src/graph/GraphManager.h"
#include "service/src/task/TaskManager.h"
#include "utils/Log.h"
#include "utils/ProcessMemory.h"

namespace vexa {

ServiceComponents::ServiceComponents(MainLoopPort& mainLoop, const ServiceConfigParser& config,
                                     ResponseWriter* writer, std::shared_ptr<MemoryBudget> memory)
{
    // A constructor that throws never runs the destructor, so teardown is called here. Otherwise
    // the members would be destroyed in reverse declaration order instead of the detach-then-reset
    // order teardown keeps.
    try {
        build(mainLoop, config, writer, memory);
    } catch (...) {
        // The ones already built go as at the end, so none is reached once gone.
        teardown();
        throw;
    }
}

void ServiceComponents::build(MainLoopPort& mainLoop, const ServiceConfigParser& config,
                              ResponseWriter* writer, const std::shared_ptr<MemoryBudget>& memory)
{
    // The device manager creator comes first, when no other component exists yet, so every port it
    // gets is a link that is attached later.
    DeviceManagerCreatorPorts devicePorts;
    devicePorts.workers.taskManager = &m_taskLink;
    devicePorts.workers.resultDispatcher = &m_resultLink;
    devicePorts.graphManager = &m_graphLink;
    devicePorts.groupResponses = &m_resultLink;
    devicePorts.clientManager = &m_clientLink;
    devicePorts.infoPrinter = &m_printerLink;
    m_deviceManagerCreator = std::make_unique<DeviceManagerCreator>(devicePorts, config);

    ClientManagerPorts clientPorts;
    clientPorts.resultDispatcher = &m_resultLink;
    clientPorts.graphManager = &m_graphLink;
    clientPorts.taskManager = &m_taskLink;
    clientPorts.infoPrinter = &m_printerLink;
    clientPorts.mainLoop = &mainLoop;
    m_clientManager = std::make_unique<ClientManager>(clientPorts, config);
    // From here on, calls made through m_clientLink, such as the device side's, reach the client
    // manager.
    m_clientLink.attach(m_clientManager.get());

    GraphManagerPorts graphPorts;
    // The client manager and device manager creator already exist, so they are passed directly;
    // only components built later go through links.
    graphPorts.clientManager = m_clientManager.get();
    graphPorts.resultDispatcher = &m_resultLink;
    graphPorts.deviceManagerCreator = m_deviceManagerCreator.get();
    graphPorts.graphInfo = &m_graphInfo;
    graphPorts.taskManager = &m_taskLink;
    graphPorts.infoPrinter = &m_printerLink;
    graphPorts.memory = memory;
    m_graphManager = std::make_unique<GraphManager>(graphPorts, config);
    m_graphLink.attach(m_graphManager.get());

    TaskManagerPorts taskPorts;
    // The task manager gets direct pointers to the client manager, the graph manager and the
    // device manager creator, and links to the result dispatcher and info printer.
    taskPorts.clientManager = m_clientManager.get();
    taskPorts.graphManager = m_graphManager.get();
    taskPorts.resultDispatcher = &m_resultLink;
    taskPorts.workThreads = &m_workThreads;
    taskPorts.infoPrinter = &m_printerLink;
    taskPorts.devices = m_deviceManagerCreator.get();
    taskPorts.taskDone = &m_resultLink;
    m_taskManager = std::make_unique<TaskManager>("TaskManager", taskPorts, config);
    m_taskLink.attach(m_taskManager.get());

    ResultDispatcherPorts resultPorts;
    // The result dispatcher comes after every component it calls, so all its ports are direct;
    // writer is passed through as given.
    resultPorts.clientManager = m_clientManager.get();
    resultPorts.taskManager = m_taskManager.get();
    resultPorts.infoPrinter = &m_printerLink;
    resultPorts.writer = writer;
    m_resultDispatcher = std::make_unique<ResultDispatcher>(resultPorts, config);
    m_resultLink.attach(m_resultDispatcher.get());

    InfoPrinterPorts printerPorts;
    printerPorts.resultDispatcher = m_resultDispatcher.get();
    printerPorts.deviceManagerCreator = m_deviceManagerCreator.get();
    printerPorts.graphManager = m_graphManager.get();
    printerPorts.clientManager = m_clientManager.get();
    // The info printer comes last among the components that read the others, and it shares the
    // same memory budget as the graph manager.
    m_infoPrinter = std::make_unique<InfoPrinter>(config, printerPorts, memory);
    m_printerLink.attach(m_infoPrinter.get());

    // The memory reporter needs the printer, so it is made afterwards and handed back to the
    // printer through setMemoryReporter.
    m_memoryReporter =
        std::make_unique<MemoryReporter>(config, m_infoPrinter.get(), ProcessMemorySource::system());
    m_infoPrinter->setMemoryReporter(m_memoryReporter.get());
}

ServiceComponents::~ServiceComponents()
{
    teardown();
}

void ServiceComponents::teardown()
{
    // Each link is closed before its component goes, so nothing built earlier can
    // reach a component that no longer exists. The printer's threads read the memory
    // reporter: they end first, also when the ordered stop never ran.
    if (m_infoPrinter) {
        // The printer is stopped before its reporter pointer is cleared and the reporter reset.
        // Teardown may run when the printer was never started or was already stopped.
        m_infoPrinter->stop();
        m_infoPrinter->setMemoryReporter(nullptr);
    }
    m_memoryReporter.reset();
    // The printer link is detached before the printer goes, so components that still exist no
    // longer reach it.
    m_printerLink.detach();
    m_infoPrinter.reset();
    m_resultLink.detach();
    m_resultDispatcher.reset();
    // The task link is detached before the task manager stops, so nothing reaches it through the
    // link during its shutdown.
    m_taskLink.detach();
    // A device worker may still hold a task or a graph: the workers end before either
    // is deleted, once no scheduler hands them tasks any more.
    if (m_taskManager)
        m_taskManager->stop();
    // This stops the device side after the task manager, once no scheduler hands workers tasks,
    // and before the task manager and graph manager are reset.
    if (m_deviceManagerCreator)
        m_deviceManagerCreator->stop();
    m_taskManager.reset();
    m_graphLink.detach();
    m_graphManager.reset();
    // The client manager goes after the graph manager, which holds a direct pointer to it. The
    // device manager creator goes last, since the graph and task managers both point at it.
    m_clientLink.detach();
    m_clientManager.reset();
    m_deviceManagerCreator.reset();
}

ServiceComponents::Holdings ServiceComponents::holdings() const
{
    Holdings h;
    // Each component is read directly, so every one must have been built and not yet torn down.
    h.clients = m_clientManager->hasClients();
    h.graphs = m_graphManager->getGraphNum();
    h.tasks = m_taskManager->getTaskNum();
    h.clientPools = m_resultDispatcher->getClientPoolNum();
    return h;
}

void ServiceComponents::enqueueRegisterClient(const std::string& clientName, uint32_t apiMajorVersion,
                                              uint32_t apiMinorVersion, int socket,
                                              VexaMsgReqBase* request, const PeerCredentials& peer)
{
    // A false return means the register queue is full, so the request is answered with a busy
    // error instead.
    if (!m_clientManager->enqueueRegisterClient(clientName, apiMajorVersion, apiMinorVersion,
                                                socket, request, peer))
        refuseBusy("register", socket, request);
}

void ServiceComponents::enqueueUnregisterClient(uint64_t clientId, int socket,
                                                VexaMsgReqBase* request, std::shared_ptr<void> inFlight)
{
    // Unregister, destroy-graph and cancel-task are handed on with their inFlight share, and no
    // busy refusal is made for them here.
    m_clientManager->enqueueUnregisterClient(clientId, socket, request, std::move(inFlight));
}

void ServiceComponents::closeClient(int socket)
{
    m_clientManager->closeClient(socket);
}

void ServiceComponents::closeUnregisteredConnection(int socket)
{
    m_clientManager->enqueueCloseIfUnregistered(socket);
}

void ServiceComponents::connectionDeleted(int socket)
{
    m_clientManager->connectionDeleted(socket);
}

bool ServiceComponents::isClientOfSocket(uint64_t clientId, int socket)
{
    return m_clientManager->isClientOfSocket(clientId, socket);
}

bool ServiceComponents::hasClients()
{
    return m_clientManager->hasClients();
}

void ServiceComponents::removeAllClients()
{
    m_clientManager->removeAllClients();
}

void ServiceComponents::enqueueCreateGraph(uint64_t clientId, CreateGraphParam param, int socket,
                                           VexaMsgReqBase* request)
{
    if (!m_graphManager->enqueueCreateGraph(clientId, std::move(param), socket, request))
        refuseBusy("create graph", socket, request);
}

void ServiceComponents::enqueueDestroyGraph(uint64_t clientId, uint64_t graphId,
                                            const std::string& deviceTag, int socket,
                                            VexaMsgReqBase* request, std::shared_ptr<void> inFlight)
{
    m_graphManager->enqueueDestroyGraph(clientId, graphId, deviceTag, socket, request, std::move(inFlight));
}

void ServiceComponents::enqueueQueryBufferSize(uint64_t clientId, uint64_t graphId, int socket,
                                               VexaMsgReqBase* request)
{
    if (!m_graphManager->enqueueQueryBufferSize(clientId, graphId, socket, request))
        refuseBusy("query buffer size", socket, request);
}

void ServiceComponents::removeAllGraphs()
{
    m_graphManager->removeAllGraphs();
}

void ServiceComponents::enqueueCreateTask(uint64_t clientId, uint64_t graphId,
                                          std::unique_ptr<TaskBufferSet> buffers, int socket,
                                          VexaMsgReqBase* request)
{
    if (!m_taskManager->enqueueCreateTask(clientId, graphId, std::move(buffers), socket, request))
        refuseBusy("create task", socket, request);
}

void ServiceComponents::enqueueCancelTask(uint64_t clientId, uint64_t taskId, int socket,
                                          VexaMsgReqBase* request, std::shared_ptr<void> inFlight)
{
    m_taskManager->enqueueCancelTask(clientId, taskId, socket, request, std::move(inFlight));
}

void ServiceComponents::enqueueResetDevice(uint64_t clientId, uint32_t deviceId, bool resetAllDevices,
                                           int socket, VexaMsgReqBase* request)
{
    // The protocol's unsigned device id is passed on as int.
    m_deviceManagerCreator->enqueueResetDevice(clientId, static_cast<int>(deviceId), resetAllDevices,
                                               socket, request);
}

void ServiceComponents::enqueueGroupDevice(uint64_t clientId, GroupDeviceRequest groupRequest,
                                           int socket, VexaMsgReqBase* request)
{
    m_deviceManagerCreator->enqueueGroupDevice(clientId, std::move(groupRequest), socket, request);
}

void ServiceComponents::enqueueUngroupDevice(uint64_t clientId, const std::string& groupTag,
                                             int socket, VexaMsgReqBase* request)
{
    m_deviceManagerCreator->enqueueUngroupDevice(clientId, groupTag, socket, request);
}

void ServiceComponents::enqueueQueryStatus(uint64_t clientId, uint64_t queryType, int socket,
                                           VexaMsgReqBase* request)
{
    if (!m_infoPrinter->enqueueQueryStatus(clientId, queryType, socket, request))
        refuseBusy("query status", socket, request);
}

void ServiceComponents::startInfoPrinter()
{
    m_infoPrinter->start();
}

void ServiceComponents::stopInfoPrinter()
{
    m_infoPrinter->stop();
}

void ServiceComponents::refuseRequest(int status, int socket, VexaMsgReqBase* request)
{
    // The request is answered at once with the given status. The last argument is true here and
    // false in refuseBusy.
    m_resultDispatcher->refuseAtOnce(status, socket, request, true);
}

void ServiceComponents::refuseBusy(const char* what, int socket, VexaMsgReqBase* request)
{
    LOG_DEBUG("%s request on socket(%d) refused: its queue is full", what, socket);
    // Every enqueue call that its component refuses ends here with VEXA_ERROR_SERVICE_BUSY.
    m_resultDispatcher->refuseAtOnce(VEXA_ERROR_SERVICE_BUSY, socket, request, false);
}

void ServiceComponents::stopResultDispatcher()
{
    m_resultDispatcher->stop();
}

} // namespace vexa
