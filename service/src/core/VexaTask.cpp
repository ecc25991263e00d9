/*
 * Follows one inference task from creation to deletion. The constructor counts the task on its
 * client and as open on its graph. The move to done or the destructor gives the graph count back,
 * and m_open ensures that happens once. One mutex guards the state and its time stamps, the cancel
 * and end outcome, and the handshake that lets the task-done event leave only after the
 * create-task response. The deletion hold is a separate lock-free two-bit atomic:
 * holdForCreateResponse sets it, deferDeletionToCreateResponse marks a waiting deletion, and
 * endCreateResponseHold clears both bits and reports whether a deletion waited.
 */
#include "service/src/core/VexaTask.h"

#include "service/src/core/VexaClient.h"
#include "service/src/core/VexaGraph.h"
#include "utils/Helpers.h"
#include "utils/Log.h"

namespace vexa {

VexaTask::VexaTask(uint64_t id, VexaClient* client, VexaGraph* graph,
                   std::unique_ptr<TaskBufferSet> buffers, uint64_t reqSeqNo,
                   const Clock& clock)
    : m_clock(clock),
      m_id(id),
      m_client(client),
      m_graph(graph),
      m_buffers(std::move(buffers)),
      m_reqSeqNo(reqSeqNo)
{
    // The id and name are copied here so the getters never reach the client. Without a client they
    // stay 0 and empty, and no task count is taken.
    if (m_client != nullptr) {
        m_client->increaseTaskNum();
        m_clientId = m_client->getId();
        m_clientName = m_client->getName();
    }
    // m_open marks that this task holds one open count on the graph. Without a graph nothing is
    // counted, and neither setState nor the destructor touches it.
    if (m_graph != nullptr) {
        m_graph->increaseOpenTaskNum();
        m_open = true;
    }
    m_stamps[kCreated] = m_clock.systemTicks();
}

VexaTask::~VexaTask()
{
    if (m_buffers) {
        LOG_DEBUG("[TrackFd] close: clientId=%lu graphId=%lu inFd=%d outFd=%d auxFd=%d",
                  m_clientId, m_graph != nullptr ? m_graph->getGraphId() : 0,
                  m_buffers->getInputBuffer()->fd, m_buffers->getOutputBuffer()->fd,
                  m_buffers->getAuxBuffer()->fd);
        m_buffers->release();
    }
    if (m_client != nullptr)
        m_client->onTaskDone();
    // This is false when setState(VEXA_TASK_DONE) already gave the count back.
    if (m_open)
        m_graph->decreaseOpenTaskNum();
    if (!m_isCreateRspSent || m_taskDoneMsg)
        LOG_WARN("m_isCreateRspSent=%d, m_taskDoneMsg=%p", m_isCreateRspSent ? 1 : 0,
                 static_cast<const void*>(m_taskDoneMsg.get()));
}

std::string VexaTask::getClientName() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_clientName;
}

uint16_t VexaTask::getLoadCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_loadCount;
}

void VexaTask::increaseLoadCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_loadCount;
}

bool VexaTask::isCanceled() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_canceled;
}

void VexaTask::cancel()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_canceled = true;
    m_endStatus = 0;
}

void VexaTask::end(int status)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // An earlier cancel or end, a task already done, and status 0 each leave the outcome as it
    // was. For example, end(5) after cancel() keeps m_endStatus at 0, so dropsTaskDone stays true.
    if (m_canceled || m_state == VEXA_TASK_DONE || status == 0)
        return;
    m_canceled = true;
    m_endStatus = status;
}

bool VexaTask::dropsTaskDone() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_canceled && m_endStatus == 0;
}

bool VexaTask::takeEndAnswer(int& status)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_endStatus == 0 || m_state == VEXA_TASK_DONE)
        return false;
    status = m_endStatus;
    // The task is marked done under the same lock, so a second call, or a call after the task's
    // own result marked it done, returns false.
    setStateUnlocked(VEXA_TASK_DONE);
    return true;
}

int VexaTask::getState() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state;
}

void VexaTask::setState(int state)
{
    // Values outside 0..9 are ignored. In-range values with no stamp (1, 2, 7, 8, 9) only change
    // m_state.
    if (state < 0 || state > 9)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    setStateUnlocked(state);
}

void VexaTask::setStateUnlocked(int state)
{
    m_state = state;
    int stamp = -1;
    switch (state) {
    case VEXA_TASK_CREATED: stamp = kCreated; break;
    case VEXA_TASK_QUEUED: stamp = kQueued; break;
    case VEXA_TASK_LOADING: stamp = kLoading; break;
    case VEXA_TASK_EXECUTING: stamp = kExecuting; break;
    case VEXA_TASK_DONE: stamp = kDone; break;
    default: break;
    }
    if (stamp >= 0)
        m_stamps[stamp] = m_clock.systemTicks();
    if (stamp == kQueued || stamp == kLoading)
        m_pushed = true;
    // Done before its result goes out: a client that then sends its next task finds
    // this graph without work.
    if (stamp == kDone && m_open) {
        m_open = false;
        m_graph->decreaseOpenTaskNum();
    }
}

std::string VexaTask::getCreateTimeText() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return formatTimestampMs(m_stamps[kCreated]);
}

std::string VexaTask::getQueueTimeText() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return formatTimestampMs(m_stamps[kQueued]);
}

std::string VexaTask::getPhaseText() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const int64_t created = m_stamps[kCreated];
    const int64_t queued = m_stamps[kQueued];
    const int64_t loading = m_stamps[kLoading];
    const int64_t executing = m_stamps[kExecuting];
    const int64_t done = m_stamps[kDone];
    // A task that went to a worker without waiting has no queued stamp.
    const int64_t push = queued != 0 ? queued - created : loading - created;
    const int64_t wait = queued != 0 ? loading - queued : 0;
    auto ms = [](int64_t ticks) { return std::to_string(ticks / 10000); };
    return "taskId=" + std::to_string(m_id) + " PushPhase=" + ms(push) + "ms WaitPhase=" +
           ms(wait) + "ms LoadPhase=" + ms(executing - loading) + "ms ExecPhase=" +
           ms(done - executing) + "ms";
}

bool VexaTask::wasPushed() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pushed;
}

bool VexaTask::cacheTaskDoneMsg(const std::shared_ptr<VexaMsgRspBase>& taskDoneMsg)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // When the response has already gone, the event is not kept and the caller sends it itself.
    if (m_isCreateRspSent)
        return false;
    m_taskDoneMsg = taskDoneMsg;
    return true;
}

std::shared_ptr<VexaMsgRspBase> VexaTask::setCreateRspSent()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // This runs under the same mutex as cacheTaskDoneMsg, so exactly one side sends the event:
    // either this caller with the returned message, or the caller that got false there.
    m_isCreateRspSent = true;
    return m_taskDoneMsg;
}

void VexaTask::holdForCreateResponse()
{
    m_createResponseHold.store(kResponseOnItsWay, std::memory_order_release);
}

bool VexaTask::deferDeletionToCreateResponse()
{
    uint8_t state = m_createResponseHold.load(std::memory_order_acquire);
    // The loop retries when compare_exchange_weak fails spuriously or the bits changed. If the
    // hold ended meanwhile, the loop exits and the caller deletes the task itself.
    while (state & kResponseOnItsWay) {
        if (m_createResponseHold.compare_exchange_weak(state, state | kDeletionWaits,
                                                       std::memory_order_acq_rel))
            return true;
    }
    return false;
}

bool VexaTask::endCreateResponseHold()
{
    // Clearing both bits in one exchange means a racing deferral either lands first and is
    // reported here, or finds no hold.
    return (m_createResponseHold.exchange(0, std::memory_order_acq_rel) & kDeletionWaits) != 0;
}

void VexaTask::clearTaskDoneMsg()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_taskDoneMsg.reset();
}

} // namespace vexa
