/*
 * Accepts connections on the service pipe and turns each request read from them into a call on the
 * service components. Construction builds the components, fills the handler table, starts the
 * listen thread and starts the info printer. The listen thread polls, accepts new connections with
 * a register deadline, and checks each request before a handler hands it on: its type must be
 * known, its body must match that type, its client must belong to the socket, and its strings must
 * be within bounds. Unregister, destroy-graph and cancel-task requests each take a release token,
 * and a socket whose tokens are used up has its reading paused until a returned token posts a
 * resume to the listen thread. stopService and the destructor tear things down in a fixed order.
 */
#include "service/src/front/MessageDispatcher.h"

#include "protocol/src/vexa_protocol.h"
#include "protocol/vexa_message.pb.h"
#include "service/src/core/ServiceConfigParser.h"
#include "service/src/core/TaskBufferSet.h"
#include "service/src/core/VexaErrorCode.h"
#include "service/src/front/RequestShape.h"
#include "service/src/front/RequestStringBounds.h"
#include "service/src/ports/ServiceComponentsPort.h"
#include "utils/ConnectionNamedPipe.h"
#include "utils/FileHelper.h"
#include "utils/Helpers.h"
#include "utils/Log.h"
#include "utils/Poller.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>

namespace vexa {

namespace {

// Poll timeout of the listen thread; it bounds how long the thread takes to see m_stopping and how
// late an expired register deadline is acted on.
constexpr int kListenWaitMs = 100;

// A steady clock, so register deadlines do not shift when the wall clock is set.
int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Who sent on the connection; nobody's credentials once it is gone.
PeerCredentials peerOf(int socket)
{
    const IPC::ConnectionBase* conn = IPC::findConnectionOfFd(socket);
    return conn != nullptr ? conn->peerCredentials() : PeerCredentials();
}

// Copies the wire fields of one buffer as sent; nothing is checked here, and TaskBufferSet::create
// gets them unchanged.
TaskBuffer taskBufferOf(const VexaBufferMsg& message)
{
    TaskBuffer buffer;
    buffer.bufferType = message.buffer_type();
    buffer.descriptorKind = message.buffer_attr();
    buffer.name = message.name();
    buffer.fd = message.fd();
    buffer.size = message.size();
    buffer.used = message.in_use();
    return buffer;
}

} // namespace

MessageDispatcher::MessageDispatcher(std::string name, ComponentsFactory factory,
                                     FrontDoorLimits limits)
    : m_name(std::move(name)),
      m_limits(limits),
      m_memoryBudget(m_limits.makeMemoryBudget()),
      // Posted to the listen thread, the only one to touch the holds. The tokens live in
      // the components' jobs, which end before the poller goes.
      m_releases(kReleasesInFlight, [this](int socket) {
          // m_poller is made later, in startListen, and is reset when the dispatcher is torn down;
          // a release notice that comes while there is no poller is dropped.
          if (m_poller)
              m_poller->post([this, socket] { resumeAfterReleases(socket); });
      })
{
    // Failures are logged inside init rather than thrown, so the object is always built and
    // m_initialized tells whether init finished.
    init(factory);
}

MessageDispatcher::~MessageDispatcher()
{
    // Set before the join, so the listen loop ends within one poll wait.
    m_stopping = true;
    if (m_listenThread.joinable())
        m_listenThread.join();
    // The components may still write to connections: they go first, the connections
    // with their poller after them.
    m_components.reset();
    if (m_listener)
        m_listener->close();
    m_listener.reset();
    m_poller.reset();
}

void MessageDispatcher::init(const ComponentsFactory& factory)
{
    m_logProcess = ServiceConfigParser::getInstance().getDebugProcessMessageDispatcher();
    // An invalid_argument is only logged; every other exception also asks for the vexa_* runtime
    // files to be removed. In both cases init returns with m_initialized still false.
    try {
        m_components = factory(*this);
        if (!m_components)
            throw std::invalid_argument("no service components were built");
        // The handler table is filled before the listen thread starts, so no request is ever
        // looked up in an empty table.
        fillHandlers();
        startListen();
        m_components->startInfoPrinter();
    } catch (const std::invalid_argument& e) {
        LOG_ERROR("%s", e.what());
        return;
    } catch (const std::exception& e) {
        LOG_ERROR("%s", e.what());
        LOG_ERROR("Please remove %s/vexa_*, and then try again.", runtimeDir());
        return;
    } catch (...) {
        LOG_ERROR("Please remove %s/vexa_*, and then try again.", runtimeDir());
        return;
    }
    m_initialized = true;
    LOG_INFO("Message Dispatcher initialization finished");
}

void MessageDispatcher::fillHandlers()
{
    // Each entry maps a message type to its handler; a type left out of this table makes dispatch
    // close the connection.
    m_handlers[VEXA_MESSAGE_REGISTER_REQ] = &MessageDispatcher::handleRegister;
    m_handlers[VEXA_MESSAGE_UNREGISTER_REQ] = &MessageDispatcher::handleUnregister;
    m_handlers[VEXA_MESSAGE_CREATE_GRAPH_REQ] = &MessageDispatcher::handleCreateGraph;
    m_handlers[VEXA_MESSAGE_DESTROY_GRAPH_REQ] = &MessageDispatcher::handleDestroyGraph;
    m_handlers[VEXA_MESSAGE_INFER_TASK_REQ] = &MessageDispatcher::handleInferTask;
    m_handlers[VEXA_MESSAGE_CANCEL_TASK_REQ] = &MessageDispatcher::handleCancelTask;
    m_handlers[VEXA_MESSAGE_QUERY_BUFFER_SIZE_REQ] = &MessageDispatcher::handleQueryBufferSize;
    m_handlers[VEXA_MESSAGE_QUERY_STATUS_REQ] = &MessageDispatcher::handleQueryStatus;
    m_handlers[VEXA_MESSAGE_RESET_DEVICE_REQ] = &MessageDispatcher::handleResetDevice;
    m_handlers[VEXA_MESSAGE_GROUP_DEVICE_REQ] = &MessageDispatcher::handleGroupDevice;
    m_handlers[VEXA_MESSAGE_UNGROUP_DEVICE_REQ] = &MessageDispatcher::handleUngroupDevice;
}

void MessageDispatcher::startListen()
{
    m_poller = std::make_shared<IPC::Poller>();
    m_listener = std::make_shared<IPC::ConnectionNamedPipe>(m_poller.get());
    m_listener->setMessageIdleLimit(m_limits.messageIdleMs);
    m_listener->setWriteStallLimit(m_limits.writeStallMs);
    m_listener->setOutputCap(m_limits.outputCap);
    m_listener->setMemoryBudget(m_memoryBudget);
    m_listener->setPeerConnectionShare(m_limits.connectionsPerUser);
    // However a connection came to be closed, no client registered on it outlives it.
    m_poller->setCloseObserver([this](int socket) { m_components->connectionDeleted(socket); });
    // The listener's limits, budget and per-user share are set before it starts listening.
    m_listener->listen(kServicePipeName, FileAttribute::instance().get());
    m_listener->wait_for_connection();
    m_listenThread = std::thread(&MessageDispatcher::listenThreadRoutine, this);
}

void MessageDispatcher::waitEvent()
{
    m_event.wait();
}

void MessageDispatcher::waitEventFor(int ms)
{
    m_event.timedWait(ms);
}

void MessageDispatcher::notifyEvent()
{
    m_event.post();
}

// False while there are no components, for example after the factory built none.
bool MessageDispatcher::hasClients()
{
    return m_components && m_components->hasClients();
}

void MessageDispatcher::stopService()
{
    // m_stopped makes any second call do nothing.
    if (m_stopped)
        return;
    m_stopped = true;
    m_stopping = true;
    // The listen thread is joined first, so no request reaches the components while they are being
    // stopped and emptied.
    if (m_listenThread.joinable())
        m_listenThread.join();
    // With no components, for example after init failed early, there is nothing more to stop.
    if (!m_components)
        return;
    LOG_PROC(m_logProcess, "stop infoPrinter");
    // The info printer and the result dispatcher stop before the listener closes and before
    // clients and graphs are removed.
    m_components->stopInfoPrinter();
    LOG_PROC(m_logProcess, "stop resultDispatcher");
    m_components->stopResultDispatcher();
    LOG_PROC(m_logProcess, "close epoll fd & listen fd");
    if (m_listener)
        m_listener->close();
    LOG_PROC(m_logProcess, "remove all clients");
    m_components->removeAllClients();
    LOG_PROC(m_logProcess, "remove all graphs");
    m_components->removeAllGraphs();
    m_handlers.clear();
}

void MessageDispatcher::listenThreadRoutine()
{
    setThreadName(m_name);
    recordThreadName(m_name);
    // Deadlines are checked after every wait, whether or not an event came, so they expire even
    // when the pipe is idle.
    while (!m_stopping) {
        IPC::IpcEvent event;
        if (m_poller->wait(&event, kListenWaitMs))
            handleConnect(event);
        closeUnregisteredOnTime();
    }
}

void MessageDispatcher::closeUnregisteredOnTime()
{
    // Every deadline is the accept time plus the same registerMs, appended in accept order, so the
    // queue is sorted and the loop can stop at the first deadline still ahead. For example, with
    // registerMs 5000 and accepts at 1000 and 1200, a check at 6100 handles the first and leaves
    // the second until 6200.
    if (m_registerDeadlines.empty())
        return;
    const int64_t now = nowMs();
    while (!m_registerDeadlines.empty() && m_registerDeadlines.front().first <= now) {
        const int socket = m_registerDeadlines.front().second;
        m_registerDeadlines.pop_front();
        // The client manager decides, after the register requests already handed to it.
        if (IPC::findConnectionOfFd(socket) != nullptr)
            m_components->closeUnregisteredConnection(socket);
    }
}

void MessageDispatcher::handleConnect(const IPC::IpcEvent& event)
{
    if (event.conn == nullptr)
        return;
    const int socket = event.conn->fd();
    if (event.type == IPC::IPC_EVENT_READABLE) {
        // The listener becomes readable when a connection is waiting to be accepted.
        if (event.conn == m_listener.get()) {
            bool refused = false;
            IPC::ConnectionNamedPipe* conn = m_listener->acceptConnection(&refused);
            if (conn != nullptr) {
                LOG_DEBUG("accept new connection: %d", conn->fd());
                // Every accepted connection gets a deadline here; whether it registered in time is
                // judged only when the deadline comes.
                m_registerDeadlines.emplace_back(nowMs() + m_limits.registerMs, conn->fd());
            } else if (!refused) {
                // A refusal is the listener's to log, once per burst.
                LOG_ERROR("Accept new connection failed");
            }
            return;
        }
        handleRequest(socket);
    } else if (event.type == IPC::IPC_EVENT_CLOSED) {
        // A closed connection takes the same path as one closed over a bad request.
        closeConnect(socket);
    }
}

void MessageDispatcher::handleRequest(int socket)
{
    // Each request read is passed to dispatch, and its result is returned to the receive loop.
    const int rc = vexaReceiveReqMessages(socket, [this, socket](std::unique_ptr<VexaMsgReqBase> request) {
        return dispatch(std::move(request), socket);
    });
    // A negative result is logged as a receive failure; a positive one closes the connection
    // without a log line; zero leaves the connection open.
    if (rc < 0) {
        LOG_INFO("failed to receive vexa message from socket (%d)", socket);
        closeConnect(socket);
    } else if (rc > 0) {
        closeConnect(socket);
    }
}

bool MessageDispatcher::dispatch(std::unique_ptr<VexaMsgReqBase> request, int socket)
{
    // Returns false when the connection is being closed or was paused for releases, and true when
    // the request was handed on or refused with an answer.
    const int type = request->header().msg_type();
    const auto it = m_handlers.find(type);
    // An unknown type gets no answer: its graph data is released and the connection closed.
    if (it == m_handlers.end()) {
        LOG_ERROR("Error: invalid message type (%d)", type);
        releaseGraphData(request.get());
        closeConnect(socket);
        return false;
    }
    // No handler would read it, and it would stay until answered: as malformed as an
    // unknown type.
    if (!RequestShape::bodyFitsType(*request)) {
        LOG_ERROR("Error: request(type=%d) on socket(%d) of %s carries the body of another type (member %d)",
                  type, socket, peerOf(socket).describe(),
                  static_cast<int>(request->body_case()));
        releaseGraphData(request.get());
        closeConnect(socket);
        return false;
    }
    // Runs only after the shape check has passed.
    RequestShape::dropUnread(*request);
    // A connection acts only for the clients it registered: another connection's client
    // id would reach that client's graphs, tasks and answers.
    const uint64_t clientId = request->header().client_id();
    // A register request is exempt, since it is the one that makes a client on the socket; a
    // client id of 0 is not checked here.
    if (type != VEXA_MESSAGE_REGISTER_REQ && clientId != 0 &&
        !m_components->isClientOfSocket(clientId, socket)) {
        LOG_ERROR("Error: client(%lu) is not registered on socket(%d)", clientId, socket);
        releaseGraphData(request.get());
        // A refusal is answered and the connection stays open, so reading goes on.
        m_components->refuseRequest(VEXA_ERROR_INVALID_CLIENT_ID, socket, request.release());
        return true;
    }
    // Before a handler copies, keeps or logs any of it.
    if (const std::optional<RequestStringBounds::Excess> excess = RequestStringBounds::find(*request)) {
        LOG_ERROR("Error: request(type=%d) on socket(%d) of %s refused: %s %s (begins \"%s\")", type, socket,
                  peerOf(socket).describe(), excess->field,
                  excess->fault, excess->prefix);
        releaseGraphData(request.get());
        m_components->refuseRequest(excess->status, socket, request.release());
        return true;
    }
    (this->*(it->second))(request.release(), socket);
    // These three handlers took a release token. If that left the socket with none free, reading
    // is paused and false is returned.
    const bool release = type == VEXA_MESSAGE_UNREGISTER_REQ || type == VEXA_MESSAGE_DESTROY_GRAPH_REQ ||
                         type == VEXA_MESSAGE_CANCEL_TASK_REQ;
    return !(release && m_releases.full(socket) && holdForReleases(socket));
}

bool MessageDispatcher::holdForReleases(int socket)
{
    // Only connections on this dispatcher's poller are paused; any other connection is left alone.
    IPC::ConnectionBase* conn = IPC::findOpenConnectionOfFd(socket);
    // A feed's own connections are its to read.
    if (conn == nullptr || conn->poller() != m_poller.get())
        return false;
    // The socket is paused and marked held before full() is checked again. A token returned before
    // the mark posted its resume while the socket was not yet held, and resumeAfterReleases
    // dropped it. So if there is room now, the hold is undone at once, or the socket would stay
    // paused with no notice to come.
    conn->pauseRead();
    m_heldForReleases.insert(socket);
    // Room that came before the hold sent its notice for nothing.
    if (m_releases.full(socket))
        return true;
    m_heldForReleases.erase(socket);
    conn->resumeRead();
    return false;
}

void MessageDispatcher::resumeAfterReleases(int socket)
{
    // A notice for a socket that is not held, or whose hold closeConnect already dropped, is
    // ignored.
    if (m_heldForReleases.erase(socket) == 0)
        return;
    IPC::ConnectionBase* conn = IPC::findOpenConnectionOfFd(socket);
    if (conn == nullptr)
        return;
    conn->resumeRead();
    // Reads at once, since requests may have arrived while reading was paused.
    handleRequest(socket);
}

void MessageDispatcher::closeConnect(int socket)
{
    LOG_PROC(m_logProcess, "block IPC connection(socket=%d)", socket);
    // Dropping the hold makes a later release notice for this socket do nothing.
    m_heldForReleases.erase(socket);
    // Paused so that no further request from this socket is dispatched; closeClient is what closes
    // it.
    if (IPC::ConnectionBase* conn = IPC::findConnectionOfFd(socket))
        conn->pauseRead();
    LOG_PROC(m_logProcess, "close Client(socket=%d)", socket);
    m_components->closeClient(socket);
}

void MessageDispatcher::handleRegister(VexaMsgReqBase* request, int socket)
{
    const VexaMsgReqRegister& body = request->register_client();
    LOG_PROC(m_logProcess,
             "enqueue register request(reqSeqNo=%lu): clientName=%s socket=%d request=%p",
             request->req_seq_no(), body.client_name(), socket, static_cast<void*>(request));
    // If the connection is already gone, the register is still enqueued, with empty credentials
    // and no peer name set.
    IPC::ConnectionBase* conn = IPC::findConnectionOfFd(socket);
    if (conn != nullptr)
        conn->setPeerName(body.client_name());
    m_components->enqueueRegisterClient(body.client_name(), body.api_major_version(),
                                        body.api_minor_version(), socket, request,
                                        conn != nullptr ? conn->peerCredentials() : PeerCredentials());
}

void MessageDispatcher::handleUnregister(VexaMsgReqBase* request, int socket)
{
    // The connection is read on: another client may use it, the unregister may be
    // refused, and its close must be noticed either way. Once its last client is gone
    // the connection is closed; a register sent after that is not read.
    const uint64_t clientId = request->header().client_id();
    LOG_PROC(m_logProcess,
             "enqueue unregister request(reqSeqNo=%lu): client=%lu socket=%d request=%p",
             request->req_seq_no(), clientId, socket, static_cast<void*>(request));
    // The token goes to the components with the request; when it is given back, the m_releases
    // callback posts a resume for this socket.
    m_components->enqueueUnregisterClient(clientId, socket, request, m_releases.take(socket));
}

void MessageDispatcher::handleCreateGraph(VexaMsgReqBase* request, int socket)
{
    const uint64_t clientId = request->header().client_id();
    const VexaMsgReqCreateGraph& body = request->create_graph();
    LOG_PROC(m_logProcess,
             "enqueue create graph request(reqSeqNo=%lu): client=%lu graphPath=%s "
             "graphDataSize=%lu graphName=%s subclass=%d expectDevices=%d socket=%d request=%p",
             request->req_seq_no(), clientId, body.graph_path(), body.graph_data_size(),
             body.graph_name(), static_cast<int32_t>(body.subclass()),
             static_cast<int32_t>(body.expect_devices()), socket, static_cast<void*>(request));
    if (body.graph_data_size() > 0 && !body.has_graph_data()) {
        // Its bytes passed the sender's share of the memory budget and were let go.
        m_components->refuseRequest(VEXA_ERROR_OUT_OF_MEMORY, socket, request);
        return;
    }
    CreateGraphParam param = CreateGraphParam::fromRequest(*request);
    // The sender's credentials, or empty ones if its connection is gone, go with the graph.
    param.peer = peerOf(socket);
    m_components->enqueueCreateGraph(clientId, std::move(param), socket, request);
}

void MessageDispatcher::handleDestroyGraph(VexaMsgReqBase* request, int socket)
{
    const uint64_t clientId = request->header().client_id();
    const VexaMsgReqDestroyGraph& body = request->destroy_graph();
    LOG_PROC(m_logProcess,
             "enqueue destroy graph request(reqSeqNo=%lu): client=%lu graph=%lu device_tag=%s "
             "socket=%d request=%p",
             request->req_seq_no(), clientId, body.graph_id(), body.device_tag(), socket,
             static_cast<void*>(request));
    m_components->enqueueDestroyGraph(clientId, body.graph_id(), body.device_tag(), socket,
                                      request, m_releases.take(socket));
}

void MessageDispatcher::handleInferTask(VexaMsgReqBase* request, int socket)
{
    const uint64_t clientId = request->header().client_id();
    const VexaMsgReqInferTask& body = request->infer_task();
    LOG_DEBUG("[TrackFd] create: clientId=%lu graphId=%lu inFd=%d outFd=%d auxFd=%d", clientId,
              body.graph_id(), body.input_buffer().fd(), body.output_buffer().fd(),
              body.aux_buffer().fd());
    LOG_PROC(m_logProcess,
             "enqueue infer task request(reqSeqNo=%lu): client=%lu graph=%lu socket=%d request=%p",
             request->req_seq_no(), clientId, body.graph_id(), socket, static_cast<void*>(request));
    // The blocks are used with the rights of whoever sent the request, never the daemon's.
    const PeerCredentials peer = peerOf(socket);
    std::unique_ptr<TaskBufferSet> buffers =
        TaskBufferSet::create(taskBufferOf(body.input_buffer()), taskBufferOf(body.output_buffer()),
                              taskBufferOf(body.aux_buffer()), &peer);
    m_components->enqueueCreateTask(clientId, body.graph_id(), std::move(buffers), socket, request);
}

void MessageDispatcher::handleCancelTask(VexaMsgReqBase* request, int socket)
{
    const uint64_t clientId = request->header().client_id();
    const uint64_t taskId = request->cancel_task().task_id();
    LOG_PROC(m_logProcess,
             "enqueue cancel task request(reqSeqNo=%lu): client=%lu task=%lu socket=%d request=%p",
             request->req_seq_no(), clientId, taskId, socket, static_cast<void*>(request));
    m_components->enqueueCancelTask(clientId, taskId, socket, request, m_releases.take(socket));
}

void MessageDispatcher::handleQueryBufferSize(VexaMsgReqBase* request, int socket)
{
    const uint64_t clientId = request->header().client_id();
    const uint64_t graphId = request->query_buffer_size().graph_id();
    LOG_PROC(m_logProcess,
             "enqueue query graph buffer size request(reqSeqNo=%lu): client=%lu graph=%lu "
             "socket=%d request=%p",
             request->req_seq_no(), clientId, graphId, socket, static_cast<void*>(request));
    m_components->enqueueQueryBufferSize(clientId, graphId, socket, request);
}

void MessageDispatcher::handleQueryStatus(VexaMsgReqBase* request, int socket)
{
    const uint64_t clientId = request->header().client_id();
    const uint64_t queryType = request->query_status().query_type();
    LOG_PROC(m_logProcess,
             "enqueue query status request(reqSeqNo=%lu): client=%lu query_type=%lu socket=%d "
             "request=%p",
             request->req_seq_no(), clientId, queryType, socket, static_cast<void*>(request));
    m_components->enqueueQueryStatus(clientId, queryType, socket, request);
}

void MessageDispatcher::handleResetDevice(VexaMsgReqBase* request, int socket)
{
    const uint64_t clientId = request->header().client_id();
    const VexaMsgReqResetDevice& body = request->reset_device();
    LOG_PROC(m_logProcess,
             "enqueue reset device request(reqSeqNo=%lu): client=%lu deviceId=%u "
             "resetAllDevices=%d socket=%d request=%p",
             request->req_seq_no(), clientId, body.device_id(), body.reset_all_devices(), socket,
             static_cast<void*>(request));
    // Any nonzero reset_all_devices value counts as true.
    m_components->enqueueResetDevice(clientId, body.device_id(), body.reset_all_devices() != 0,
                                     socket, request);
}

void MessageDispatcher::handleGroupDevice(VexaMsgReqBase* request, int socket)
{
    const VexaMsgReqGroupDevice& body = request->group_device();
    GroupDeviceRequest group;
    group.groupTag = body.group_tag();
    group.deviceCount = body.device_count();
    group.subclass = body.subclass();
    // The graph-tag map is copied entry by entry into the request passed to the components.
    for (const auto& entry : body.graph_tag_map())
        group.graphTagMap[entry.first] = entry.second;
    group.streamDeviceNumber = body.stream_device_number();
    group.bypassDeviceNumber = body.bypass_device_number();
    group.sgadDeviceNumber = body.sgad_device_number();
    group.useSgadByDefault = body.use_sgad_by_default();
    group.deviceScheduleInterval = body.device_schedule_interval();
    group.maxGraphPerDevice = body.max_graph_per_device();
    group.maxCycleSwitchOut = body.max_cycle_switch_out();
    group.maxTaskNumberSwitchOut = body.max_task_number_switch_out();
    m_components->enqueueGroupDevice(request->header().client_id(), std::move(group), socket,
                                     request);
}

void MessageDispatcher::handleUngroupDevice(VexaMsgReqBase* request, int socket)
{
    const std::string groupTag = request->ungroup_device().group_tag();
    m_components->enqueueUngroupDevice(request->header().client_id(), groupTag, socket, request);
}

} // namespace vexa
