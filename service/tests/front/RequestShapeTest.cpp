// What a request carries beside the fields its handler reads: a body of another type
// than its header names, and texts and fields no handler reads, which are freed at once.

#include "protocol/vexa_message.pb.h"
#include "service/src/front/RequestShape.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vexa {
namespace {

struct Member {
    VexaMessageType type;
    std::function<void(VexaMsgReqBase&)> set;
};

std::vector<Member> members()
{
    return {
        {VEXA_MESSAGE_REGISTER_REQ, [](VexaMsgReqBase& r) { r.mutable_register_client()->set_client_name("c"); }},
        {VEXA_MESSAGE_UNREGISTER_REQ, [](VexaMsgReqBase& r) { r.mutable_unregister_client(); }},
        {VEXA_MESSAGE_CREATE_GRAPH_REQ, [](VexaMsgReqBase& r) { r.mutable_create_graph()->set_graph_name("g"); }},
        {VEXA_MESSAGE_DESTROY_GRAPH_REQ, [](VexaMsgReqBase& r) { r.mutable_destroy_graph()->set_graph_id(1); }},
        {VEXA_MESSAGE_INFER_TASK_REQ, [](VexaMsgReqBase& r) { r.mutable_infer_task()->set_graph_id(1); }},
        {VEXA_MESSAGE_CANCEL_TASK_REQ, [](VexaMsgReqBase& r) { r.mutable_cancel_task()->set_task_id(1); }},
        {VEXA_MESSAGE_QUERY_BUFFER_SIZE_REQ, [](VexaMsgReqBase& r) { r.mutable_query_buffer_size()->set_graph_id(1); }},
        {VEXA_MESSAGE_QUERY_STATUS_REQ, [](VexaMsgReqBase& r) { r.mutable_query_status()->set_query_type(1); }},
        {VEXA_MESSAGE_RESET_DEVICE_REQ, [](VexaMsgReqBase& r) { r.mutable_reset_device()->set_device_id(1); }},
        {VEXA_MESSAGE_GROUP_DEVICE_REQ, [](VexaMsgReqBase& r) { r.mutable_group_device()->set_group_tag("t"); }},
        {VEXA_MESSAGE_UNGROUP_DEVICE_REQ, [](VexaMsgReqBase& r) { r.mutable_ungroup_device()->set_group_tag("t"); }},
    };
}

// Each type takes its own member or none, and no other: the group and ungroup members
// share a class but not a type.
TEST(RequestShapeTest, ABodyFitsOnlyTheTypeThatNamesItsMember)
{
    for (const Member& type : members()) {
        VexaMsgReqBase request;
        request.mutable_header()->set_msg_type(type.type);
        EXPECT_TRUE(RequestShape::bodyFitsType(request)) << "type " << type.type << " without a body";
        for (const Member& body : members()) {
            body.set(request);
            EXPECT_EQ(RequestShape::bodyFitsType(request), &type == &body || type.type == body.type)
                << "type " << type.type << " with the body of " << body.type;
        }
    }
}

// Field 99, length-delimited: a field this schema does not know.
std::string unknownField(const std::string& value)
{
    std::string field("\x9a\x06", 2);
    for (size_t n = value.size(); ; n >>= 7) {
        field += static_cast<char>((n & 0x7f) | (n >= 0x80 ? 0x80 : 0));
        if (n < 0x80)
            break;
    }
    return field + value;
}

// The reserved texts and the unknown fields of the envelope, its header and its body
// (down to an infer's blocks) go, and their memory with them; what a handler reads stays.
TEST(RequestShapeTest, WhatNoHandlerReadsIsFreed)
{
    const std::string big(1 << 20, 'r');
    VexaMsgReqBase request;
    request.mutable_header()->set_msg_type(VEXA_MESSAGE_INFER_TASK_REQ);
    request.mutable_header()->set_client_id(7);
    request.set_req_seq_no(3);
    VexaMsgReqInferTask* infer = request.mutable_infer_task();
    infer->set_graph_id(5);
    infer->mutable_input_buffer()->set_name("/in");
    infer->mutable_output_buffer()->set_name("/out");
    VexaMsgReqBase kept = request;

    request.mutable_header()->set_reserved_text_1(big);
    request.mutable_header()->set_reserved_text_2(big);
    request.mutable_unknown_fields()->append(unknownField(big));
    request.mutable_header()->mutable_unknown_fields()->append(unknownField(big));
    infer->mutable_unknown_fields()->append(unknownField(big));
    infer->mutable_input_buffer()->mutable_unknown_fields()->append(unknownField(big));
    infer->mutable_aux_buffer()->mutable_unknown_fields()->append(unknownField("aux"));
    // A parsed message holds them as parsing left them.
    VexaMsgReqBase parsed;
    ASSERT_TRUE(parsed.ParseFromString(request.SerializeAsString()));

    RequestShape::dropUnread(parsed);
    EXPECT_FALSE(parsed.header().has_reserved_text_1());
    EXPECT_FALSE(parsed.header().has_reserved_text_2());
    EXPECT_LT(parsed.header().reserved_text_1().capacity(), 4096u);
    EXPECT_LT(parsed.header().reserved_text_2().capacity(), 4096u);
    for (const std::string* unknown :
         {&parsed.unknown_fields(), &parsed.header().unknown_fields(), &parsed.infer_task().unknown_fields(),
          &parsed.infer_task().input_buffer().unknown_fields(), &parsed.infer_task().aux_buffer().unknown_fields()}) {
        EXPECT_TRUE(unknown->empty());
        EXPECT_LT(unknown->capacity(), 4096u);
    }
    // The aux block came with an unknown field alone: it stays, empty.
    kept.mutable_infer_task()->mutable_aux_buffer();
    EXPECT_EQ(parsed.SerializeAsString(), kept.SerializeAsString());
}

// A request without a body, or with a body of no strings, loses nothing.
TEST(RequestShapeTest, ARequestWithNothingUnreadStaysAsItCame)
{
    for (const Member& member : members()) {
        VexaMsgReqBase request;
        request.mutable_header()->set_msg_type(member.type);
        request.set_need_reply(true);
        const std::string bare = request.SerializeAsString();
        RequestShape::dropUnread(request);
        EXPECT_EQ(request.SerializeAsString(), bare);
        member.set(request);
        const std::string full = request.SerializeAsString();
        RequestShape::dropUnread(request);
        EXPECT_EQ(request.SerializeAsString(), full);
    }
}

} // namespace
} // namespace vexa
