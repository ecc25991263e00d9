/*
 * Records every response the daemon writes as a compact Answer, in the order written, and lets
 * another thread block until a condition over all answers so far holds. send takes the socket and
 * header fields, picks the graph or task id the message names by its type, appends under the mutex
 * and wakes every waiter. waitFor, snapshot and clear read or empty that same list under the same
 * mutex.
 */
#include "service/fuzz/AnswerLog.h"

#include "protocol/vexa_message.pb.h"

namespace vexa {

int AnswerLog::send(int socket, const VexaMsgRspBase& response)
{
    Answer a;
    a.socket = socket;
    a.type = response.header().msg_type();
    a.reqSeqNo = response.req_seq_no();
    a.status = static_cast<int32_t>(response.status());
    a.clientId = response.header().client_id();
    switch (a.type) {
    case VEXA_MESSAGE_CREATE_GRAPH_RSP:
        a.id = response.create_graph().graph_id();
        break;
    case VEXA_MESSAGE_INFER_TASK_RSP:
        a.id = response.infer_task().task_id();
        break;
    case VEXA_MESSAGE_CANCEL_TASK_RSP:
        a.id = response.cancel_task().task_id();
        a.canceled = response.cancel_task().canceled();
        break;
    // For a task done, reqSeqNo becomes the inference's number carried in the event, replacing the
    // response's own.
    case VEXA_MESSAGE_TASK_DONE_MSG:
        a.id = response.task_done().task_id();
        a.reqSeqNo = response.task_done().req_seq_no();
        break;
    default:
        break;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answers.push_back(a);
    m_changed.notify_all();
    return 0;
}

bool AnswerLog::waitFor(const std::function<bool(const std::vector<Answer>&)>& pred,
                        std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate is checked before the first wait too, so an answer already logged returns true
    // at once.
    return m_changed.wait_for(lock, limit, [&] { return pred(m_answers); });
}

std::vector<AnswerLog::Answer> AnswerLog::snapshot()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_answers;
}

void AnswerLog::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answers.clear();
}

} // namespace vexa
