/*
 * Builds the response messages the tests compare against golden bytes. responseOf fills the whole
 * header, the request number and the status, while taskDoneEvent fills only the header type plus
 * the task-done body.
 */
#include "SampleMessages.h"

namespace vexa {
namespace test {

VexaMsgRspBase responseOf(VexaMessageType type, uint64_t clientId, uint64_t reqSeqNo, int32_t status)
{
    VexaMsgRspBase response;
    response.mutable_header()->set_msg_type(type);
    response.mutable_header()->set_client_id(clientId);
    response.set_req_seq_no(reqSeqNo);
    // The int32 status is stored as its uint32 bit pattern, so -109 becomes 4294967187, and
    // casting back to int32 restores it.
    response.set_status(static_cast<uint32_t>(status));
    return response;
}

VexaMsgRspBase taskDoneEvent(uint64_t reqSeqNo, uint64_t evtSeqNo, int32_t status, uint64_t taskId)
{
    VexaMsgRspBase event;
    event.mutable_header()->set_msg_type(VEXA_MESSAGE_TASK_DONE_MSG);
    VexaMsgRspTaskDone* body = event.mutable_task_done();
    body->set_req_seq_no(reqSeqNo);
    body->set_evt_seq_no(evtSeqNo);
    body->set_status(status);
    body->set_task_id(taskId);
    // The same status value is written to both status and task_status.
    body->set_task_status(status);
    return event;
}

} // namespace test
} // namespace vexa
