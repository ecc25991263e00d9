/*
 * Checks that a request's body is the member its header's type names, and frees the parts of a
 * request that no handler reads. bodyOfType maps each request type to its body member, and
 * bodyFitsType compares the body that is set against it. dropUnread works in place through the
 * envelope, the header and the one body member that is set. It releases unknown fields and the
 * header's reserved texts with a swap, so their buffers are given back and not only emptied.
 */
#include "service/src/front/RequestShape.h"

#include "protocol/vexa_message.pb.h"

#include <string>

namespace vexa {

namespace {

// A type with no request body of its own, such as a response type or an unknown number, maps to
// BODY_NOT_SET, so bodyFitsType then passes only a request with no body at all.
VexaMsgReqBase::BodyCase bodyOfType(int type)
{
    switch (type) {
    case VEXA_MESSAGE_REGISTER_REQ:
        return VexaMsgReqBase::kRegisterClient;
    case VEXA_MESSAGE_UNREGISTER_REQ:
        return VexaMsgReqBase::kUnregisterClient;
    case VEXA_MESSAGE_CREATE_GRAPH_REQ:
        return VexaMsgReqBase::kCreateGraph;
    case VEXA_MESSAGE_DESTROY_GRAPH_REQ:
        return VexaMsgReqBase::kDestroyGraph;
    case VEXA_MESSAGE_INFER_TASK_REQ:
        return VexaMsgReqBase::kInferTask;
    case VEXA_MESSAGE_CANCEL_TASK_REQ:
        return VexaMsgReqBase::kCancelTask;
    case VEXA_MESSAGE_QUERY_BUFFER_SIZE_REQ:
        return VexaMsgReqBase::kQueryBufferSize;
    case VEXA_MESSAGE_QUERY_STATUS_REQ:
        return VexaMsgReqBase::kQueryStatus;
    case VEXA_MESSAGE_RESET_DEVICE_REQ:
        return VexaMsgReqBase::kResetDevice;
    case VEXA_MESSAGE_GROUP_DEVICE_REQ:
        return VexaMsgReqBase::kGroupDevice;
    case VEXA_MESSAGE_UNGROUP_DEVICE_REQ:
        return VexaMsgReqBase::kUngroupDevice;
    default:
        return VexaMsgReqBase::BODY_NOT_SET;
    }
}

// A cleared string keeps its buffer: only a swap lets it go.
void freeText(std::string* text)
{
    std::string().swap(*text);
}

template <typename Message>
void dropUnknown(Message& message)
{
    // The emptiness check avoids reaching for the mutable unknown-field text when there is nothing
    // in it to free.
    if (!message.unknown_fields().empty())
        freeText(message.mutable_unknown_fields());
}

} // namespace

// A request without a body passes whatever its type. For example, a REGISTER_REQ carrying an
// infer_task body fails, because kInferTask is not kRegisterClient.
bool RequestShape::bodyFitsType(const VexaMsgReqBase& request)
{
    return request.body_case() == VexaMsgReqBase::BODY_NOT_SET ||
           request.body_case() == bodyOfType(request.header().msg_type());
}

void RequestShape::dropUnread(VexaMsgReqBase& request)
{
    dropUnknown(request);
    // has_header guards the mutable accessor, which would otherwise create an empty header only to
    // clean it.
    if (request.has_header()) {
        VexaMsgBase& header = *request.mutable_header();
        if (header.has_reserved_text_1()) {
            freeText(header.mutable_reserved_text_1());
            // The swap frees the buffer, and the clear then drops the field's presence, so it
            // reads as absent afterwards.
            header.clear_reserved_text_1();
        }
        if (header.has_reserved_text_2()) {
            freeText(header.mutable_reserved_text_2());
            header.clear_reserved_text_2();
        }
        dropUnknown(header);
    }
    // Only the member that is set is visited; the other members of the oneof hold nothing to free.
    switch (request.body_case()) {
    case VexaMsgReqBase::kRegisterClient:
        dropUnknown(*request.mutable_register_client());
        break;
    case VexaMsgReqBase::kUnregisterClient:
        dropUnknown(*request.mutable_unregister_client());
        break;
    case VexaMsgReqBase::kCreateGraph:
        dropUnknown(*request.mutable_create_graph());
        break;
    case VexaMsgReqBase::kDestroyGraph:
        dropUnknown(*request.mutable_destroy_graph());
        break;
    case VexaMsgReqBase::kInferTask: {
        VexaMsgReqInferTask& infer = *request.mutable_infer_task();
        dropUnknown(infer);
        // Each buffer is a sub-message with unknown fields of its own; the has_ guards keep absent
        // buffers from being created by the mutable accessors.
        if (infer.has_input_buffer())
            dropUnknown(*infer.mutable_input_buffer());
        if (infer.has_output_buffer())
            dropUnknown(*infer.mutable_output_buffer());
        if (infer.has_aux_buffer())
            dropUnknown(*infer.mutable_aux_buffer());
        break;
    }
    case VexaMsgReqBase::kCancelTask:
        dropUnknown(*request.mutable_cancel_task());
        break;
    case VexaMsgReqBase::kQueryBufferSize:
        dropUnknown(*request.mutable_query_buffer_size());
        break;
    case VexaMsgReqBase::kResetDevice:
        dropUnknown(*request.mutable_reset_device());
        break;
    case VexaMsgReqBase::kQueryStatus:
        dropUnknown(*request.mutable_query_status());
        break;
    case VexaMsgReqBase::kGroupDevice:
        dropUnknown(*request.mutable_group_device());
        break;
    case VexaMsgReqBase::kUngroupDevice:
        dropUnknown(*request.mutable_ungroup_device());
        break;
    case VexaMsgReqBase::BODY_NOT_SET:
        break;
    }
}

} // namespace vexa
