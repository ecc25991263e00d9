/*
 * Builds the daemon's responses and task-done events and writes them to clients. Each enqueue
 * entry takes ownership of its request and either answers on the calling thread or posts the work
 * to the one-thread "ResDp" pool. The send methods build the response through generateResponse and
 * pass it to dispatch. A client's responses go through its ClientLane, a queue drained by one of
 * four shared sending threads, which writes consecutive frames for one socket in a single write;
 * clientless responses go through "ResDpSend". Tickets count each client's jobs still in "ResDp",
 * and any other thread reposts behind them, so a later response does not pass one still in
 * "ResDp".
 */
#include "service/src/front/ResultDispatcher.h"

#include "service/src/core/VexaErrorCode.h"
#include "service/src/core/VexaGraph.h"
#include "service/src/core/VexaStatus.h"
#include "service/src/core/VexaTask.h"
#include "service/src/front/ResponseWriter.h"
#include "service/src/ports/ClientDirectoryPort.h"
#include "service/src/ports/StatusPartPort.h"
#include "service/src/ports/TaskDonePort.h"
#include "utils/ErrorReport.h"
#include "utils/Log.h"

#include <cerrno>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <vector>

namespace vexa {

namespace {

// These are the queue sizes given to the "ResDp" pool and the "ResDpSend" pool; the latter writes
// only responses with client id 0.
constexpr uint64_t kResDpQueue = 30000;
constexpr uint64_t kSendQueue = 500;
// The threads the client lanes share; each queues at most one job per lane to write
// and one to drop it, so its bound is only what it holds before growing.
constexpr size_t kLaneSenders = 4;
constexpr uint64_t kLaneSenderQueue = 200;

// "Message(rspSeqNo=..)" for a response of a known type, else nothing.
std::string describe(const VexaMsgRspBase& response)
{
    // A response whose type is not a valid enum value is described by an empty string, so its log
    // line reads "abort send for closed client".
    if (!VexaMessageType_IsValid(response.header().msg_type()))
        return "";
    return "Message(rspSeqNo=" + std::to_string(response.rsp_seq_no()) + ")";
}

// A part that filled fewer entries than there are devices leaves the rest at 0.
template <typename T>
T at(const std::vector<T>& list, size_t i)
{
    // For example, with three device names and a groupIds of size 2, the third device reports
    // group 0.
    return i < list.size() ? list[i] : T();
}

// queryType is a bit mask. ALL gives the service figures, the shared device list, and the graph
// and client lists. Only DEVICES adds the per-device detail. GRAPHS and CLIENTS each add their own
// list alone.
void fillQueryStatus(VexaMsgRspQueryStatus& body, const VexaStatus& status, uint64_t queryType,
                     uint32_t serverMaxTaskNumber)
{
    const bool all = (queryType & VEXA_QUERY_ALL) != 0;
    const bool devices = (queryType & VEXA_QUERY_DEVICES) != 0;
    body.set_query_type(queryType);
    if (all) {
        body.set_service_fps(status.serviceFps);
        body.set_server_max_task_number(serverMaxTaskNumber);
    }
    if (all || devices) {
        body.set_attached_device_count(static_cast<uint32_t>(status.presentDevices));
        body.set_grouped_device_count(static_cast<uint32_t>(status.groupedDevices));
        // deviceNames sets the length of the device list; the other per-device vectors are read
        // through at, so a shorter one pads with zeros.
        for (size_t i = 0; i < status.deviceNames.size(); ++i) {
            body.add_device_name(status.deviceNames[i]);
            body.add_device_group_tag(static_cast<uint32_t>(at(status.groupIds, i)));
            body.add_device_fps(at(status.workerFps, i));
        }
    }
    if (devices) {
        for (size_t i = 0; i < status.deviceNames.size(); ++i) {
            body.add_device_thermal(at(status.temperatures, i));
            body.add_device_id(static_cast<uint32_t>(at(status.deviceIds, i)));
            body.add_device_subclass(static_cast<uint32_t>(at(status.subclasses, i)));
            body.add_device_util(at(status.deviceUtilizations, i));
            body.add_device_memory_used(static_cast<uint32_t>(at(status.memoryUsed, i)));
            body.add_device_memory_size(static_cast<uint32_t>(at(status.memorySizes, i)));
            body.add_device_tag(at(status.deviceTags, i));
            body.add_device_graph_tag(at(status.graphTags, i));
            body.add_device_stream_id(at(status.streamIds, i));
            // A graph_load_info entry is added for every device, left empty when graphLoadInfos is
            // shorter, so the entries stay matched by index to device_name.
            GraphLoadInfo* info = body.add_graph_load_info();
            if (i >= status.graphLoadInfos.size())
                continue;
            for (const GraphLoadRecord& g : status.graphLoadInfos[i]) {
                info->add_graph_name(g.graphName);
                info->add_load_time(g.loadTime / 10000);
                info->add_run_time(g.msSinceLoad);
                info->add_fps(g.fps);
                info->add_infer_times(static_cast<uint32_t>(g.resultsRead));
                info->add_runtime_priority(g.runtimePriority);
            }
        }
    }
    if (all || (queryType & VEXA_QUERY_GRAPHS) != 0) {
        for (size_t i = 0; i < status.graphNames.size(); ++i) {
            body.add_graph_name(status.graphNames[i]);
            body.add_graph_id(at(status.graphIds, i));
            body.add_graph_fps_in(at(status.graphFpsIn, i));
            body.add_graph_fps_out(at(status.graphFpsOut, i));
            body.add_graph_wait_num(static_cast<uint32_t>(at(status.graphWaitingTasks, i)));
            body.add_graph_active_device_count(
                static_cast<uint32_t>(at(status.graphActiveDevices, i)));
        }
    }
    if (all || (queryType & VEXA_QUERY_CLIENTS) != 0) {
        for (size_t i = 0; i < status.clientNames.size(); ++i) {
            body.add_client_name(status.clientNames[i]);
            body.add_client_fps(at(status.clientFps, i));
        }
    }
}

} // namespace

ResultDispatcher::ResultDispatcher(const ResultDispatcherPorts& ports,
                                   const ServiceConfigParser& config, const Clock& clock)
    : m_ports(ports),
      m_writer(ports.writer != nullptr ? *ports.writer : ResponseWriter::framing()),
      m_logSwitch(config.getDebugProcessResultDispatcher()),
      m_serverMaxTaskNumber(static_cast<uint32_t>(config.getServerMaxTaskNumber())),
      m_pool(new ThreadPool("ResDp", 1, kResDpQueue, ThreadPool::kTaskPathSpin)),
      m_finishedTasks("VexaService", "FinishedTasks", "Fps", clock),
      m_sendPool(new ThreadPool("ResDpSend", 1, kSendQueue))
{
    // Each client is tied to one of these threads by its id modulo their count, in
    // dispatchToNewLane.
    for (size_t i = 0; i < kLaneSenders; ++i)
        m_laneSenders.push_back(std::make_unique<ThreadPool>(
            "ResDpLane" + std::to_string(i), 1, kLaneSenderQueue, ThreadPool::kTaskPathSpin));
    // Both ports are called without null checks on every send path below.
    CR_ASSERT(m_ports.clientManager != nullptr && m_ports.taskManager != nullptr);
    m_finishedTasks.setWindow(config.getFpsBuffer());
    // The printer listener is registered only when service fps printing is on, and m_listening
    // tells the destructor whether to unregister.
    if (config.getPrintServiceFps() && m_ports.infoPrinter != nullptr)
        m_listening = m_ports.infoPrinter->registerListener(this);
}

ResultDispatcher::~ResultDispatcher()
{
    if (m_listening)
        m_ports.infoPrinter->unregisterListener(this);
    LOG_PROC(m_logSwitch, "to destruct result dispatcher");
    // "ResDp" goes first: its jobs make client lanes and post to the sending threads,
    // and reach its pool through m_pool, which reset would clear before they ran.
    m_pool->stop();
    m_pool.reset();
    // Then the sending threads write what waits in the lanes, which stay until they end.
    for (auto& sender : m_laneSenders)
        sender->stop();
    // The map is swapped out under the lock and freed outside it. A lane still held by a sending
    // job lives on through that job's shared_ptr.
    std::map<uint64_t, std::shared_ptr<ClientLane>> lanes;
    {
        std::lock_guard<SharedMutex> lock(m_poolsMutex);
        lanes.swap(m_clientLanes);
    }
    LOG_PROC(m_logSwitch, "delete %lu client lanes", lanes.size());
    lanes.clear();
    m_laneSenders.clear();
    LOG_PROC(m_logSwitch, "result dispatcher destructed");
    m_sendPool.reset();
}

template <typename F>
void ResultDispatcher::post(F&& job)
{
    m_pool->push(std::forward<F>(job), false);
}

template <typename F>
void ResultDispatcher::post(uint64_t clientId, F&& job)
{
    // The ticket counts the job as on its way to the client's lane, or to a lane not yet made when
    // the client has none, until the job is destroyed. A job for client 0 counts nowhere, because
    // findLane(0) is null and no counter is given.
    LaneTicket ticket(findLane(clientId), clientId != 0 ? &m_lanelessOnTheWay : nullptr);
    // The ticket lives in the lambda's captures, so its count is given back when the pool destroys
    // the job, normally right after it has run.
    m_pool->push([ticket = std::move(ticket), job = std::forward<F>(job)]() mutable { job(); },
                 false);
}

ResultDispatcher::LaneTicket::LaneTicket(std::shared_ptr<ClientLane> lane,
                                         std::atomic<uint64_t>* laneless)
    : m_lane(std::move(lane)), m_laneless(m_lane ? nullptr : laneless)
{
    if (m_lane) {
        std::lock_guard<std::mutex> lock(m_lane->mutex);
        ++m_lane->onTheWay;
    } else if (m_laneless != nullptr) {
        m_laneless->fetch_add(1, std::memory_order_acq_rel);
    }
}

ResultDispatcher::LaneTicket::LaneTicket(LaneTicket&& other) noexcept
    : m_lane(std::move(other.m_lane)), m_laneless(other.m_laneless)
{
    // A moved-from ticket holds neither a lane, since a moved shared_ptr is null, nor a counter,
    // so only the last owner gives the count back.
    other.m_laneless = nullptr;
}

ResultDispatcher::LaneTicket::~LaneTicket()
{
    if (m_lane) {
        std::lock_guard<std::mutex> lock(m_lane->mutex);
        --m_lane->onTheWay;
    } else if (m_laneless != nullptr) {
        m_laneless->fetch_sub(1, std::memory_order_acq_rel);
    }
}

std::shared_ptr<ResultDispatcher::ClientLane> ResultDispatcher::findLane(uint64_t clientId) const
{
    // Client 0 stands for no client and never has a lane.
    if (clientId == 0)
        return nullptr;
    // A shared lock lets many threads look lanes up at once; only creating and erasing a lane take
    // the lock exclusively.
    std::shared_lock<SharedMutex> lock(m_poolsMutex);
    auto it = m_clientLanes.find(clientId);
    return it != m_clientLanes.end() ? it->second : nullptr;
}

// ---- entry points ----

void ResultDispatcher::enqueueSendRegisterResponse(uint64_t clientId, int socket, int status,
                                                   VexaMsgReqBase* request)
{
    // Addressed by the client manager alone: a client id in a register request is only
    // the sender's claim, and a refusal would reach the client it names.
    if (request != nullptr)
        request->mutable_header()->set_client_id(0);
    // From here the request is owned by a shared_ptr that the job copies. It is freed when the
    // last copy, in the job or in the message built from it, goes.
    std::shared_ptr<VexaMsgReqBase> req(request);
    post(clientId, [=] { sendRegisterResponse(clientId, socket, status, req); });
}

void ResultDispatcher::enqueueSendUnregisterResponse(uint64_t clientId, int socket, int status,
                                                     VexaMsgReqBase* request)
{
    std::shared_ptr<VexaMsgReqBase> req(request);
    post(clientId, [=] { sendUnregisterResponse(clientId, socket, status, req); });
}

void ResultDispatcher::enqueueSendCreateGraphResponse(VexaGraph* graph, int status, int socket,
                                                      VexaMsgReqBase* request)
{
    std::shared_ptr<VexaMsgReqBase> req(request);
    // Read now, while the caller holds the graph: it may be gone when the job runs.
    VexaMsgRspCreateGraph sizes;
    uint64_t graphId = 0;
    // A failed creation with no graph sends graphId 0 and empty sizes.
    if (graph != nullptr) {
        graphId = graph->getGraphId();
        sizes.set_graph_id(graphId);
        sizes.set_input_buffer_size(graph->getInputSize());
        sizes.set_output_buffer_size(graph->getOutputSize());
        sizes.set_debug_info_size(graph->getDebugInfoSize());
        sizes.set_time_taken_size(graph->getTimeTakenSize());
        sizes.set_thermal_size(graph->getThermalSize());
    }
    post(clientOf(request), [=] { sendCreateGraphResponse(graphId, sizes, status, socket, req); });
}

void ResultDispatcher::enqueueSendDestroyGraphResponse(int status, int socket,
                                                       VexaMsgReqBase* request)
{
    std::shared_ptr<VexaMsgReqBase> req(request);
    post(clientOf(request), [=] { sendDestroyGraphResponse(status, socket, req); });
}

void ResultDispatcher::enqueueSendCreateTaskResponse(VexaTask* task, int status, int socket,
                                                     VexaMsgReqBase* request)
{
    std::shared_ptr<VexaMsgReqBase> req(request);
    // A task response is built on this thread when answerHere allows it; otherwise it is posted to
    // "ResDp" under the client the request names.
    if (answerHere())
        sendCreateTaskResponse(task, status, socket, req);
    else
        post(clientOf(request), [=] { sendCreateTaskResponse(task, status, socket, req); });
}

void ResultDispatcher::enqueueSendCancelTaskResponse(bool canceled, int status, int socket,
                                                     VexaMsgReqBase* request)
{
    std::shared_ptr<VexaMsgReqBase> req(request);
    post(clientOf(request), [=] { sendCancelTaskResponse(canceled, status, socket, req); });
}

void ResultDispatcher::enqueueSendQueryBufferSizeResponse(uint64_t outputSize, uint64_t auxSize,
                                                          int status, int socket,
                                                          VexaMsgReqBase* request)
{
    std::shared_ptr<VexaMsgReqBase> req(request);
    post(clientOf(request),
         [=] { sendQueryBufferSizeResponse(outputSize, auxSize, status, socket, req); });
}

void ResultDispatcher::enqueueSendQueryStatusResponse(
    const std::shared_ptr<VexaStatusExtend>& status, int socket, VexaMsgReqBase* request)
{
    std::shared_ptr<VexaMsgReqBase> req(request);
    // The status record's client id is preferred over the request's, both for the ticket and for
    // the lane.
    post(status ? status->clientId : clientOf(request),
         [=] { sendQueryStatusResponse(status, socket, req); });
}

void ResultDispatcher::enqueueSendResetDeviceResponse(int status, int socket,
                                                      VexaMsgReqBase* request)
{
    std::shared_ptr<VexaMsgReqBase> req(request);
    post(clientOf(request), [=] { sendResetDeviceResponse(status, socket, req); });
}

void ResultDispatcher::enqueueSendGroupDeviceResponse(int status, int socket,
                                                      VexaMsgReqBase* request)
{
    std::shared_ptr<VexaMsgReqBase> req(request);
    post(clientOf(request), [=] {
        sendStatusResponse(VEXA_MESSAGE_GROUP_DEVICE_RSP, "sendGroupDeviceResponse", status, socket,
                          req);
    });
}

void ResultDispatcher::enqueueSendUngroupDeviceResponse(int status, int socket,
                                                        VexaMsgReqBase* request)
{
    std::shared_ptr<VexaMsgReqBase> req(request);
    post(clientOf(request), [=] {
        sendStatusResponse(VEXA_MESSAGE_UNGROUP_DEVICE_RSP, "sendUngroupDeviceResponse", status,
                          socket, req);
    });
}

void ResultDispatcher::refuseAtOnce(int status, int socket, VexaMsgReqBase* request,
                                    bool forNoClient)
{
    // The request is owned from here and freed on every return.
    std::unique_ptr<VexaMsgReqBase> owned(request);
    // Nothing is written for a request that wants no reply or that came without a connection.
    if (!owned || !owned->need_reply() || socket < 0)
        return;
    VexaMsgRspBase response;
    response.mutable_header()->set_msg_type(static_cast<VexaMessageType>(owned->header().msg_type() + 1));
    // With forNoClient set, the refusal carries client id 0 instead of the id the request claims.
    response.mutable_header()->set_client_id(forNoClient ? 0 : owned->header().client_id());
    response.set_req_seq_no(owned->req_seq_no());
    response.set_status(statusToField(status));
    const VexaMsgRspBase* frame = &response;
    // The refusal is written on the calling thread, through neither a pool nor a lane.
    if (write(socket, &frame, 1) == 0)
        LOG_PROC(m_logSwitch, "refusal(status=%d) of request(reqSeqNo=%lu) sent through socket(%d)",
                 status, owned->req_seq_no(), socket);
    else
        LOG_PROC(m_logSwitch, "refusal(status=%d) of request(reqSeqNo=%lu) through socket(%d) failed, ret=%s",
                 status, owned->req_seq_no(), socket, std::strerror(errno));
}

void ResultDispatcher::enqueueSendTaskDoneResponse(VexaTask* task, int status)
{
    if (answerHere())
        sendTaskDoneResponse(task, status);
    else
        post(task != nullptr ? task->getClientId() : 0, [=] { sendTaskDoneResponse(task, status); });
}

void ResultDispatcher::enqueueQueryStatus(const std::shared_ptr<VexaStatusExtend>& status)
{
    // Status queries and lane removals are posted without a ticket, since neither writes a frame
    // to a client.
    post([=] { queryStatus(status); });
}

void ResultDispatcher::enqueueRemoveClient(uint64_t clientId)
{
    post([=] { dropClientPool(clientId); });
}

// ---- addressing and sending ----

bool ResultDispatcher::generateResponse(std::shared_ptr<VexaMsgReqBase> request,
                                        uint64_t& clientId, int socket, VexaMessageType type,
                                        int status, Message& out)
{
    if (!request) {
        LOG_ERROR("Error: no request info for construct response message");
        return false;
    }
    out.request = std::move(request);
    // A clientId of 0 from the caller is replaced by the id in the request header. It is passed
    // back by reference, so the caller addresses and logs with it.
    if (clientId == 0)
        clientId = out.request->header().client_id();
    if (!out.request->need_reply()) {
        LOG_DEBUG("no need to reply the request");
        return false;
    }
    // A response is built when the client is alive or there is a socket to fall back on; a dead
    // client with socket -1 gets nothing.
    if (!m_ports.clientManager->isClientAlive(clientId) && socket < 0) {
        LOG_DEBUG("no clue where to send the response");
        return false;
    }
    out.response = std::make_shared<VexaMsgRspBase>();
    out.response->mutable_header()->set_msg_type(type);
    out.response->mutable_header()->set_client_id(clientId);
    out.response->set_req_seq_no(out.request->req_seq_no());
    out.response->set_status(statusToField(status));
    return true;
}

void ResultDispatcher::dispatch(uint64_t clientId, int socket, const Message& message,
                                VexaTask* createdTask)
{
    // A clientless response is written on "ResDpSend" as a batch of its own, with the held
    // task-done event of a created task right behind it.
    if (clientId == 0) {
        m_sendPool->push(
            [=] {
                Batch batch;
                queueResponse(0, socket, message.response, batch);
                if (createdTask != nullptr)
                    finishCreateTaskResponse(createdTask, 0, socket, &batch);
                flush(batch);
            },
            false);
        return;
    }
    std::shared_ptr<ClientLane> lane = findLane(clientId);
    // Only the "ResDp" thread makes lanes, and it has one thread, so a client never gets two
    // lanes.
    const bool onResDp = m_pool->isWorkerThread();
    if (!lane) {
        if (onResDp)
            dispatchToNewLane(clientId, socket, message, createdTask);
        else
            post(clientId, [=] { dispatch(clientId, socket, message, createdTask); });
        return;
    }
    {
        std::unique_lock<std::mutex> lock(lane->mutex);
        // Behind what is still on its way to the lane through "ResDp", also what was
        // handed over before "ResDp" made the lane.
        if (!onResDp &&
            (lane->onTheWay > 0 || m_lanelessOnTheWay.load(std::memory_order_acquire) > 0)) {
            lock.unlock();
            post(clientId, [=] { dispatch(clientId, socket, message, createdTask); });
            return;
        }
        // Items are queued under the lane's lock. busy marks that one thread owns the drain, so at
        // most one thread writes a lane at a time.
        lane->waiting.push_back(Outgoing{socket, message, createdTask});
        // The thread writing the lane takes it with the rest.
        if (lane->busy)
            return;
        lane->busy = true;
    }
    // The lock is already released here, so other threads can queue while the frames go out.
    writeLane(clientId, lane, onResDp);
}

void ResultDispatcher::dispatchToNewLane(uint64_t clientId, int socket, const Message& message,
                                         VexaTask* createdTask)
{
    // A client that is gone gets no new lane: nothing but its unregister response
    // would be sent on it, and a lane made now would stay for good.
    const bool unregister = message.response->header().msg_type() == VEXA_MESSAGE_UNREGISTER_RSP;
    if (!unregister && !m_ports.clientManager->isClientAlive(clientId)) {
        LOG_PROC(m_logSwitch, "abort send%s for closed client(id:%lu)", describe(*message.response),
                 clientId);
        if (createdTask != nullptr)
            finishCreateTaskResponse(createdTask, clientId, socket, nullptr);
        return;
    }
    // Made with the message in it: whoever finds the lane next queues behind it.
    auto lane = std::make_shared<ClientLane>();
    // A client always lands on the same sending thread; with four threads, client 6 uses
    // "ResDpLane2".
    lane->sender = m_laneSenders[clientId % m_laneSenders.size()].get();
    lane->waiting.push_back(Outgoing{socket, message, createdTask});
    // busy is set before the lane is published, so a thread that finds it queues behind the drain
    // rather than starting another.
    lane->busy = true;
    {
        std::lock_guard<SharedMutex> lock(m_poolsMutex);
        m_clientLanes.emplace(clientId, lane);
    }
    // With onResDp true, writeLane always posts the first drain to the lane's sending thread.
    writeLane(clientId, lane, true);
}

uint64_t ResultDispatcher::clientOf(const VexaMsgReqBase* request)
{
    // A null request gives client 0, so its job is posted with no ticket, and generateResponse
    // later sends nothing for it.
    return request != nullptr ? request->header().client_id() : 0;
}

bool ResultDispatcher::answerHere() const
{
    // An answer built here queues behind any of its client's still in "ResDp".
    return !ThreadPool::callerHasWorkWaiting();
}

void ResultDispatcher::writeLane(uint64_t clientId, const std::shared_ptr<ClientLane>& lane,
                                 bool onResDp)
{
    // Written here when the lane's sending thread would have to be woken for it and this
    // thread has nothing else to do; one round at most, so no thread is kept by a client
    // that keeps answering. "ResDp", which serves every client, never writes.
    if (onResDp || ThreadPool::callerHasWorkWaiting() ||
        !lane->sender->isAsleep() || drainLane(clientId, *lane))
        postLane(clientId, lane);
}

void ResultDispatcher::postLane(uint64_t clientId, std::shared_ptr<ClientLane> lane)
{
    // The sender pointer is read before the lane's shared_ptr is captured into the job.
    ThreadPool* sender = lane->sender;
    try {
        // Past the bound: a lane has one such job at a time.
        sender->pushPastBound([this, clientId, lane]() mutable {
            // The job drains one round and reposts itself while frames keep arriving, so other
            // lanes on the same thread get turns between rounds.
            if (drainLane(clientId, *lane))
                postLane(clientId, std::move(lane));
        });
    } catch (const std::exception&) {
        // Stopped: whoever is left writes all that waits.
        while (drainLane(clientId, *lane)) {
        }
    }
}

bool ResultDispatcher::drainLane(uint64_t clientId, ClientLane& lane)
{
    {
        std::lock_guard<std::mutex> lock(lane.mutex);
        // One swap takes everything queued so far. sending is touched only by the thread that
        // holds busy, so it is used outside the lock.
        lane.sending.swap(lane.waiting);
    }
    for (Outgoing& item : lane.sending) {
        // Responses for the same socket and client gather in lane.batch and go out in one write
        // when flushed.
        queueResponse(clientId, item.socket, item.message.response, lane.batch);
        if (item.createdTask != nullptr)
            finishCreateTaskResponse(item.createdTask, clientId, item.socket, &lane.batch);
    }
    // The flush comes before the lock is retaken, so no frame of this round is carried into the
    // next.
    flush(lane.batch);
    // The requests go with their messages, once written.
    lane.sending.clear();
    std::lock_guard<std::mutex> lock(lane.mutex);
    // busy is cleared under the same lock that dispatch queues under, so an item queued meanwhile
    // is either seen here or finds busy false and starts a drain itself.
    if (!lane.waiting.empty())
        return true;
    lane.busy = false;
    return false;
}

void ResultDispatcher::queueResponse(uint64_t clientId, int socket,
                                     const std::shared_ptr<VexaMsgRspBase>& response,
                                     Batch& batch)
{
    const int type = response->header().msg_type();
    int target = socket;
    if (clientId != 0) {
        // A client's response goes to the socket the client manager holds for it now, not
        // necessarily the socket the request came on.
        target = m_ports.clientManager->getClientSocket(clientId);
        if (target < 0) {
            if (type != VEXA_MESSAGE_UNREGISTER_RSP) {
                LOG_PROC(m_logSwitch, "abort send%s for closed client(id:%lu)",
                         describe(*response), clientId);
                return;
            }
            // When the manager has no socket for the client, an unregister response still goes out
            // on the request's socket.
            target = socket;
        }
    }
    // A change of socket or client writes out what has gathered first, so one batch only ever
    // holds frames for one socket.
    if (!batch.responses.empty() && (target != batch.socket || clientId != batch.clientId))
        flush(batch);
    batch.clientId = clientId;
    batch.socket = target;
    batch.responses.push_back(response);
    // The client manager is told only once it is written.
    if (type == VEXA_MESSAGE_UNREGISTER_RSP)
        flush(batch);
}

void ResultDispatcher::flush(Batch& batch)
{
    if (batch.responses.empty())
        return;
    // frames is reused across flushes and holds raw pointers into responses, which keep the
    // messages alive until the write returns.
    batch.frames.clear();
    for (const auto& response : batch.responses)
        batch.frames.push_back(response.get());
    const bool written = write(batch.socket, batch.frames.data(), batch.frames.size()) == 0;
    // errno is saved at once, because the logging and port calls below may change it.
    const int err = errno;
    for (const auto& response : batch.responses) {
        const int type = response->header().msg_type();
        if (batch.clientId == 0) {
            if (written)
                LOG_PROC(m_logSwitch, "send%s through socket(%d) done, ret=%s",
                         describe(*response), batch.socket, "success");
            else
                LOG_PROC(m_logSwitch, "Error: send%s through socket(%d) failed, ret=%s",
                         describe(*response), batch.socket, std::strerror(err));
        } else if (written) {
            LOG_PROC(m_logSwitch, "send%s to client(id:%lu) done", describe(*response),
                     batch.clientId);
        } else {
            LOG_PROC(m_logSwitch, "send%s to client(id:%lu) failed, ret=%s", describe(*response),
                     batch.clientId, std::strerror(err));
        }
        // Each task-done frame ends its task's trace and each unregister response notifies the
        // client manager, whether or not the write succeeded.
        if (type == VEXA_MESSAGE_TASK_DONE_MSG)
            m_ports.taskManager->finishTaskTrace(response->task_done().task_id());
        else if (type == VEXA_MESSAGE_UNREGISTER_RSP && batch.clientId != 0)
            m_ports.clientManager->enqueueNotifyUnregisterResponseSent(batch.clientId);
    }
    batch.responses.clear();
    // Socket -1 marks the batch as empty until the next queueResponse sets it again.
    batch.socket = -1;
}

int ResultDispatcher::write(int socket, const VexaMsgRspBase* const* responses, size_t count)
{
    // A negative socket fails as a closed descriptor would, so the callers' log lines show EBADF.
    if (socket < 0) {
        errno = EBADF;
        return -1;
    }
    // A single frame uses send, and more than one use sendAll.
    return count == 1 ? m_writer.send(socket, *responses[0])
                      : m_writer.sendAll(socket, responses, count);
}

void ResultDispatcher::dropClientPool(uint64_t clientId)
{
    // What waits in the lane is still written: the thread writing it holds it.
    std::lock_guard<SharedMutex> lock(m_poolsMutex);
    // Erasing drops only the map's reference. A later response for the client finds no lane, and
    // dispatchToNewLane drops it unless the client is alive or the response is an unregister
    // response.
    m_clientLanes.erase(clientId);
}

size_t ResultDispatcher::getClientPoolNum() const
{
    std::shared_lock<SharedMutex> lock(m_poolsMutex);
    return m_clientLanes.size();
}

// ---- the responses ----

bool ResultDispatcher::answer(const char* name, std::shared_ptr<VexaMsgReqBase> request,
                              uint64_t& clientId, int socket, VexaMessageType type, int status,
                              Message& out)
{
    if (generateResponse(std::move(request), clientId, socket, type, status, out))
        return true;
    // generateResponse refuses for a missing request, no reply wanted, or nowhere to send; this
    // one log line covers all three.
    LOG_PROC(m_logSwitch, "cancel %s: clientId=%lu", name, clientId);
    return false;
}

void ResultDispatcher::sendRegisterResponse(uint64_t clientId, int socket, int status,
                                            std::shared_ptr<VexaMsgReqBase> request)
{
    Message m;
    if (!answer("sendRegisterResponse", std::move(request), clientId, socket,
                VEXA_MESSAGE_REGISTER_RSP, status, m))
        return;
    LOG_PROC(m_logSwitch, "sendRegisterResponse(rspSeqNo=%lu): clientId=%lu",
             m.response->rsp_seq_no(), clientId);
    dispatch(clientId, socket, m, nullptr);
}

void ResultDispatcher::sendUnregisterResponse(uint64_t clientId, int socket, int status,
                                              std::shared_ptr<VexaMsgReqBase> request)
{
    Message m;
    if (!answer("sendUnregisterResponse", std::move(request), clientId, socket,
                VEXA_MESSAGE_UNREGISTER_RSP, status, m)) {
        // Nothing will be written: the client must not wait for a notice that never comes.
        if (clientId != 0 && status == VEXA_OK)
            m_ports.clientManager->enqueueNotifyUnregisterResponseSent(clientId);
        return;
    }
    LOG_PROC(m_logSwitch, "sendUnregisterResponse(rspSeqNo=%lu): clientId=%lu",
             m.response->rsp_seq_no(), clientId);
    dispatch(clientId, socket, m, nullptr);
    // The lane is dropped right after the response is handed to it; a drain that already holds the
    // lane still writes it.
    dropClientPool(clientId);
}

void ResultDispatcher::sendCreateGraphResponse(uint64_t graphId, const VexaMsgRspCreateGraph& sizes,
                                               int status, int socket,
                                               std::shared_ptr<VexaMsgReqBase> request)
{
    Message m;
    uint64_t clientId = 0;
    if (!generateResponse(std::move(request), clientId, socket, VEXA_MESSAGE_CREATE_GRAPH_RSP,
                          status, m)) {
        LOG_PROC(m_logSwitch, "cancel sendCreateGraphResponse: clientId=%lu graphId=%lu", clientId,
                 graphId);
        return;
    }
    *m.response->mutable_create_graph() = sizes;
    // With no graph, sizes is empty and graph_id is sent as 0.
    m.response->mutable_create_graph()->set_graph_id(graphId);
    LOG_PROC(m_logSwitch, "sendCreateGraphResponse(rspSeqNo=%lu): clientId=%lu graphId=%lu",
             m.response->rsp_seq_no(), clientId, graphId);
    dispatch(clientId, socket, m, nullptr);
}

void ResultDispatcher::sendDestroyGraphResponse(int status, int socket,
                                                std::shared_ptr<VexaMsgReqBase> request)
{
    Message m;
    uint64_t clientId = 0;
    if (!answer("sendDestroyGraphResponse", std::move(request), clientId, socket,
                VEXA_MESSAGE_DESTROY_GRAPH_RSP, status, m))
        return;
    LOG_PROC(m_logSwitch, "sendDestroyGraphResponse(rspSeqNo=%lu): clientId=%lu graph=%lu",
             m.response->rsp_seq_no(), clientId, m.request->destroy_graph().graph_id());
    dispatch(clientId, socket, m, nullptr);
}

void ResultDispatcher::sendCreateTaskResponse(VexaTask* task, int status, int socket,
                                              std::shared_ptr<VexaMsgReqBase> request)
{
    Message m;
    uint64_t clientId = 0;
    if (!answer("sendCreateTaskResponse", std::move(request), clientId, socket,
                VEXA_MESSAGE_INFER_TASK_RSP, status, m)) {
        // No response to wait for: a task-done event held back may go now.
        finishCreateTaskResponse(task, clientId, socket, nullptr);
        return;
    }
    const uint64_t taskId = task != nullptr ? task->getId() : 0;
    m.response->mutable_infer_task()->set_task_id(taskId);
    LOG_PROC(m_logSwitch, "sendCreateTaskResponse(rspSeqNo=%lu): clientId=%lu taskId=%lu",
             m.response->rsp_seq_no(), clientId, taskId);
    // The task travels with the response, so a task-done event held for it is written right behind
    // it, in the same batch.
    dispatch(clientId, socket, m, task);
}

void ResultDispatcher::finishCreateTaskResponse(VexaTask* task, uint64_t clientId, int socket,
                                                Batch* batch)
{
    if (task == nullptr)
        return;
    // setCreateRspSent gives back the task-done event cached while the create response was on its
    // way, or null. Only in that case is the event sent and the task destroyed here instead of in
    // sendTaskDoneResponse.
    if (std::shared_ptr<VexaMsgRspBase> held = task->setCreateRspSent()) {
        // The task's own client id is preferred, and the caller's is used when the task has none.
        const uint64_t target = task->getClientId() != 0 ? task->getClientId() : clientId;
        // On a sending thread the event goes right behind the response, in the same
        // write: a post to its own lane would only come later.
        if (batch != nullptr)
            queueResponse(target, socket, held, *batch);
        else
            dispatch(target, socket, Message{nullptr, held});
        LOG_PROC(m_logSwitch, "Found cached task done response with taskId(%lu), send it!",
                 task->getId());
        task->clearTaskDoneMsg();
        m_finishedTasks.update();
        m_ports.taskManager->enqueueDestroyTask(task);
    }
    // This is reached on every path, including when nothing was held.
    m_ports.taskManager->createTaskResponseDone(task);
}

void ResultDispatcher::sendCancelTaskResponse(bool canceled, int status, int socket,
                                              std::shared_ptr<VexaMsgReqBase> request)
{
    Message m;
    uint64_t clientId = 0;
    if (!answer("sendCancelTaskResponse", std::move(request), clientId, socket,
                VEXA_MESSAGE_CANCEL_TASK_RSP, status, m))
        return;
    // The task id is echoed from the request, not looked up.
    const uint64_t taskId = m.request->cancel_task().task_id();
    m.response->mutable_cancel_task()->set_task_id(taskId);
    m.response->mutable_cancel_task()->set_canceled(canceled);
    LOG_PROC(m_logSwitch, "sendCancelTaskResponse(rspSeqNo=%lu): clientId=%lu taskId=%lu",
             m.response->rsp_seq_no(), clientId, taskId);
    dispatch(clientId, socket, m, nullptr);
}

void ResultDispatcher::sendQueryBufferSizeResponse(uint64_t outputSize, uint64_t auxSize,
                                                   int status, int socket,
                                                   std::shared_ptr<VexaMsgReqBase> request)
{
    Message m;
    uint64_t clientId = 0;
    if (!answer("sendQueryBufferSizeResponse", std::move(request), clientId, socket,
                VEXA_MESSAGE_QUERY_BUFFER_SIZE_RSP, status, m))
        return;
    const uint64_t graphId = m.request->query_buffer_size().graph_id();
    VexaMsgRspQueryBufferSize* body = m.response->mutable_query_buffer_size();
    body->set_graph_id(graphId);
    body->set_output_buffer_size(outputSize);
    body->set_aux_buffer_size(auxSize);
    LOG_PROC(m_logSwitch, "sendQueryBufferSizeResponse(rspSeqNo=%lu): clientId=%lu graph=%lu",
             m.response->rsp_seq_no(), clientId, graphId);
    dispatch(clientId, socket, m, nullptr);
}

void ResultDispatcher::sendQueryStatusResponse(const std::shared_ptr<VexaStatusExtend>& status,
                                               int socket, std::shared_ptr<VexaMsgReqBase> request)
{
    if (!status) {
        LOG_ERROR("Error: no status record for the query status response");
        return;
    }
    Message m;
    // The status record's client id is used in place of the request's, and the answer is always
    // VEXA_OK.
    uint64_t clientId = status->clientId;
    if (!answer("sendQueryTaskStatusResponse", std::move(request), clientId, socket,
                VEXA_MESSAGE_QUERY_STATUS_RSP, VEXA_OK, m))
        return;
    const uint64_t queryType = m.request->query_status().query_type();
    fillQueryStatus(*m.response->mutable_query_status(), *status, queryType,
                    m_serverMaxTaskNumber);
    LOG_PROC(m_logSwitch, "sendQueryStatusResponse(rspSeqNo=%lu): clientId=%lu queryType=%lu",
             m.response->rsp_seq_no(), clientId, queryType);
    dispatch(clientId, socket, m, nullptr);
}

void ResultDispatcher::sendResetDeviceResponse(int status, int socket,
                                               std::shared_ptr<VexaMsgReqBase> request)
{
    Message m;
    uint64_t clientId = 0;
    if (!answer("sendResetDeviceResponse", std::move(request), clientId, socket,
                VEXA_MESSAGE_RESET_DEVICE_RSP, status, m))
        return;
    const VexaMsgReqResetDevice& asked = m.request->reset_device();
    m.response->mutable_reset_device()->set_device_id(asked.device_id());
    m.response->mutable_reset_device()->set_reset_all_devices(asked.reset_all_devices());
    LOG_PROC(m_logSwitch, "sendResetDeviceResponse(rspSeqNo=%lu): clientId=%lu deviceId=%lu",
             m.response->rsp_seq_no(), clientId, asked.device_id());
    dispatch(clientId, socket, m, nullptr);
}

void ResultDispatcher::sendStatusResponse(int type, const char* name, int status, int socket,
                                         std::shared_ptr<VexaMsgReqBase> request)
{
    Message m;
    uint64_t clientId = 0;
    // Group and ungroup responses carry only the status; the response type and the log name come
    // from the caller.
    if (answer(name, std::move(request), clientId, socket, static_cast<VexaMessageType>(type),
               status, m))
        dispatch(clientId, socket, m, nullptr);
}

void ResultDispatcher::sendTaskDoneResponse(VexaTask* task, int status)
{
    if (task == nullptr) {
        LOG_ERROR("Error: send task done response failed: task == NULL");
        return;
    }
    const uint64_t taskId = task->getId();
    const uint64_t clientId = task->getClientId();
    // An ended task still gets its event: with its own result when it ran to the end.
    if (task->dropsTaskDone()) {
        LOG_PROC(m_logSwitch, "abort sending task done response for canceled task(taskId=%lu)",
                 taskId);
        LOG_INFO("Destroy task(%lu), reason=canceled", taskId);
        m_ports.taskManager->enqueueDestroyTask(task);
        return;
    }
    // A dead client's task is handed over for destruction, and no event is built for it.
    if (!m_ports.clientManager->isClientAlive(clientId)) {
        LOG_PROC(m_logSwitch, "abort send task done message to unregistered client(id:%lu)",
                 clientId);
        m_ports.taskManager->enqueueDestroyTask(task);
        return;
    }
    auto event = std::make_shared<VexaMsgRspBase>();
    event->mutable_header()->set_msg_type(VEXA_MESSAGE_TASK_DONE_MSG);
    const uint64_t reqSeqNo = task->getReqSeqNo();
    // Event numbers come from one counter shared by all clients, so they are unique across clients
    // but not consecutive within one.
    const uint64_t evtSeqNo = m_eventSeqNo.fetch_add(1);
    VexaMsgRspTaskDone* body = event->mutable_task_done();
    body->set_req_seq_no(reqSeqNo);
    body->set_evt_seq_no(evtSeqNo);
    body->set_status(status);
    body->set_task_id(taskId);
    // status fills both the status field and the task_status field.
    body->set_task_status(status);
    LOG_PROC(m_logSwitch, "sendTaskDoneEvent(evtSeqNo=%lu): clientId=%lu taskId=%lu reqSeq=%lu",
             evtSeqNo, clientId, taskId, reqSeqNo);
    // A true result means the create response is not yet written. finishCreateTaskResponse then
    // sends this event and destroys the task once that response has gone.
    if (task->cacheTaskDoneMsg(event)) {
        LOG_PROC(m_logSwitch, "Task(%lu) create response is not sent yet, cache task done response",
                 taskId);
        return;
    }
    // Socket -1 means the event goes only to the client's current socket, and it is dropped when
    // the client has none.
    dispatch(clientId, -1, Message{nullptr, event}, nullptr);
    m_finishedTasks.update();
    // The task is handed over for destruction once its event is queued, not once it is written;
    // flush then uses only the event's task id.
    m_ports.taskManager->enqueueDestroyTask(task);
}

// ---- status ----

void ResultDispatcher::queryStatus(const std::shared_ptr<VexaStatusExtend>& status)
{
    // This runs on "ResDp". It fills only the service fps and hands the record back to the info
    // printer.
    status->serviceFps = m_finishedTasks.getFps();
    if (m_ports.infoPrinter != nullptr)
        m_ports.infoPrinter->enqueueQueryStatusDone(status, "ResultDispatcher");
}

void ResultDispatcher::onPrintInfo()
{
    std::ostringstream text;
    // The fps is printed with two fixed decimals, for example "ServiceFps=12.50".
    text << "ServiceFps=" << std::fixed << std::setprecision(2) << m_finishedTasks.getFps();
    LOG_INFO("%s", text.str());
}

} // namespace vexa
