/*
 * Pins the wire bytes of the response envelope and of each of its body members. Serialized output
 * is compared against hex strings through toHex, and hex is parsed back through fromHex. Most
 * cases build the envelope with responseOf or taskDoneEvent, serialize it, compare the bytes, then
 * parse them again and check which fields report presence. Presence runs through every test: a
 * field set to zero is still written, and a field never set stays absent after a round trip.
 */
#include "protocol/vexa_message.pb.h"

#include "SampleMessages.h"
#include "WireHex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace vexa {
namespace {

using test::fromHex;
using test::responseOf;
using test::taskDoneEvent;
using test::toHex;

TEST(ResponseTest, StatusTravelsAsUnsignedTwosComplement)
{
    // Each row pairs the arguments to responseOf with the whole serialized envelope: field 1 is a
    // four-byte header holding type and client id, field 2 is the request number, and field 4 is
    // the status.
    const struct {
        VexaMessageType type;
        uint64_t clientId;
        int32_t status;
        const char* bytes;
    } cases[] = {
        {VEXA_MESSAGE_REGISTER_RSP, 0, -109, "0a 04 08 01 10 00 10 00 20 93 ff ff ff 0f"},
        {VEXA_MESSAGE_UNREGISTER_RSP, 5, 0, "0a 04 08 03 10 05 10 00 20 00"},
        {VEXA_MESSAGE_REGISTER_RSP, 0, -107, "0a 04 08 01 10 00 10 00 20 95 ff ff ff 0f"},
        {VEXA_MESSAGE_INFER_TASK_RSP, 1, -126, "0a 04 08 09 10 01 10 00 20 82 ff ff ff 0f"},
        {VEXA_MESSAGE_UNGROUP_DEVICE_RSP, 1, 2, "0a 04 08 16 10 01 10 00 20 02"},
    };
    // Negative statuses go out as their uint32 bit pattern in a five-byte varint. For example,
    // -109 becomes 4294967187, written as 93 ff ff ff 0f after the tag 20, while non-negative
    // statuses take a single byte.
    for (const auto& c : cases) {
        const VexaMsgRspBase response = responseOf(c.type, c.clientId, 0, c.status);
        EXPECT_EQ(toHex(response.SerializeAsString()), c.bytes) << c.status;

        VexaMsgRspBase parsed;
        ASSERT_TRUE(parsed.ParseFromString(fromHex(c.bytes)));
        EXPECT_TRUE(parsed.has_status());
        EXPECT_TRUE(parsed.has_req_seq_no());
        // Field 3 never appears in these bytes, so the response sequence number must read as
        // absent.
        EXPECT_FALSE(parsed.has_rsp_seq_no());
        // Casting the parsed uint32 back to int32 recovers the original negative status.
        EXPECT_EQ(static_cast<int32_t>(parsed.status()), c.status);
        EXPECT_EQ(parsed.body_case(), VexaMsgRspBase::BODY_NOT_SET);
    }
    // The accessor itself returns the unsigned value, 2^32 - 109 here and 2^32 - 126 below.
    EXPECT_EQ(responseOf(VEXA_MESSAGE_REGISTER_RSP, 0, 0, -109).status(), 4294967187u);
    EXPECT_EQ(responseOf(VEXA_MESSAGE_REGISTER_RSP, 0, 0, -126).status(), 4294967170u);
}

TEST(ResponseTest, FailedCreateGraphCarriesGraphIdZeroAlone)
{
    VexaMsgRspBase response = responseOf(VEXA_MESSAGE_CREATE_GRAPH_RSP, 2, 3, -111);
    // Setting graph_id to zero marks it present, so the body is written as 62 02 08 00 (field 12,
    // two bytes, graph_id 0) while the five size fields stay unwritten.
    response.mutable_create_graph()->set_graph_id(0);
    EXPECT_EQ(toHex(response.SerializeAsString()), "0a 04 08 05 10 02 10 03 20 91 ff ff ff 0f 62 02 08 00");

    VexaMsgRspBase parsed;
    ASSERT_TRUE(parsed.ParseFromString(response.SerializeAsString()));
    ASSERT_TRUE(parsed.has_create_graph());
    const VexaMsgRspCreateGraph& body = parsed.create_graph();
    EXPECT_TRUE(body.has_graph_id());
    EXPECT_FALSE(body.has_input_buffer_size());
    EXPECT_FALSE(body.has_output_buffer_size());
    EXPECT_FALSE(body.has_debug_info_size());
    EXPECT_FALSE(body.has_time_taken_size());
    EXPECT_FALSE(body.has_thermal_size());
}

TEST(ResponseTest, TaskDoneEventGoldenBytes)
{
    // The header carries only the type. There is no client id and no envelope request number or
    // status, since these travel inside the field-19 body, whose tag needs two bytes, 9a 01.
    const VexaMsgRspBase event = taskDoneEvent(3, 0, -126, 4);
    // Inside the body the status is signed, so -126 is sign-extended to a ten-byte varint. It
    // appears twice because taskDoneEvent writes it to both status and task_status, and
    // 2+2+11+2+11 gives the body length 0x1c.
    EXPECT_EQ(toHex(event.SerializeAsString()),
              "0a 02 08 0a 9a 01 1c "
              "08 03 10 00 18 82 ff ff ff ff ff ff ff ff 01 20 04 28 82 ff ff ff ff ff ff ff ff 01");

    VexaMsgRspBase parsed;
    ASSERT_TRUE(parsed.ParseFromString(event.SerializeAsString()));
    EXPECT_FALSE(parsed.header().has_client_id());
    EXPECT_FALSE(parsed.has_req_seq_no());
    EXPECT_FALSE(parsed.has_status());
    ASSERT_EQ(parsed.body_case(), VexaMsgRspBase::kTaskDone);
    EXPECT_TRUE(parsed.task_done().has_evt_seq_no());
    EXPECT_EQ(parsed.task_done().status(), -126);
    EXPECT_EQ(parsed.task_done().task_status(), -126);
}

TEST(ResponseTest, EveryResponseBodyRoundTrips)
{
    // memberNumber is the expected oneof case value, which equals the member's field number, and
    // bodyBytes begins with that member's tag.
    struct Case {
        VexaMessageType type;
        VexaMsgRspBase::BodyCase member;
        int memberNumber;
        std::function<void(VexaMsgRspBase&)> fill;
        const char* bodyBytes; // the member as written, tag included
    };
    const std::vector<Case> cases = {
        {VEXA_MESSAGE_REGISTER_RSP, VexaMsgRspBase::kRegisterClient, 10,
         [](VexaMsgRspBase& r) { r.mutable_register_client(); }, "52 00"},
        {VEXA_MESSAGE_UNREGISTER_RSP, VexaMsgRspBase::kUnregisterClient, 11,
         [](VexaMsgRspBase& r) { r.mutable_unregister_client(); }, "5a 00"},
        {VEXA_MESSAGE_CREATE_GRAPH_RSP, VexaMsgRspBase::kCreateGraph, 12,
         [](VexaMsgRspBase& r) {
             VexaMsgRspCreateGraph* b = r.mutable_create_graph();
             b->set_graph_id(1);
             b->set_input_buffer_size(2);
             b->set_output_buffer_size(3);
             b->set_debug_info_size(4);
             b->set_time_taken_size(5);
             b->set_thermal_size(6);
         },
         "62 0c 08 01 10 02 18 03 20 04 28 05 30 06"},
        {VEXA_MESSAGE_DESTROY_GRAPH_RSP, VexaMsgRspBase::kDestroyGraph, 13,
         [](VexaMsgRspBase& r) { r.mutable_destroy_graph()->set_graph_id(1); }, "6a 02 08 01"},
        {VEXA_MESSAGE_INFER_TASK_RSP, VexaMsgRspBase::kInferTask, 14,
         [](VexaMsgRspBase& r) { r.mutable_infer_task()->set_task_id(0); }, "72 02 08 00"},
        {VEXA_MESSAGE_CANCEL_TASK_RSP, VexaMsgRspBase::kCancelTask, 15,
         [](VexaMsgRspBase& r) {
             // Both calls reach the same sub-message, and canceled=false is still written as 10 00
             // because it was set.
             r.mutable_cancel_task()->set_task_id(9);
             r.mutable_cancel_task()->set_canceled(false);
         },
         "7a 04 08 09 10 00"},
        {VEXA_MESSAGE_QUERY_BUFFER_SIZE_RSP, VexaMsgRspBase::kQueryBufferSize, 16,
         [](VexaMsgRspBase& r) {
             r.mutable_query_buffer_size()->set_graph_id(9);
             r.mutable_query_buffer_size()->set_output_buffer_size(0);
             // 300 needs a two-byte varint, ac 02, and the field-16 tag itself takes two bytes, 82
             // 01.
             r.mutable_query_buffer_size()->set_aux_buffer_size(300);
         },
         "82 01 07 08 09 10 00 18 ac 02"},
        {VEXA_MESSAGE_RESET_DEVICE_RSP, VexaMsgRspBase::kResetDevice, 17,
         [](VexaMsgRspBase& r) {
             r.mutable_reset_device()->set_device_id(0);
             r.mutable_reset_device()->set_reset_all_devices(5);
         },
         "8a 01 04 08 00 10 05"},
        {VEXA_MESSAGE_QUERY_STATUS_RSP, VexaMsgRspBase::kQueryStatus, 18,
         [](VexaMsgRspBase& r) { r.mutable_query_status()->set_query_type(0); }, "92 01 02 08 00"},
        {VEXA_MESSAGE_TASK_DONE_MSG, VexaMsgRspBase::kTaskDone, 19,
         [](VexaMsgRspBase& r) { r.mutable_task_done()->set_evt_seq_no(0); }, "9a 01 02 10 00"},
        {VEXA_MESSAGE_GROUP_DEVICE_RSP, VexaMsgRspBase::kGroupDevice, 20,
         [](VexaMsgRspBase& r) { r.mutable_group_device()->set_group_tag("g"); }, "a2 01 03 0a 01 67"},
        {VEXA_MESSAGE_UNGROUP_DEVICE_RSP, VexaMsgRspBase::kUngroupDevice, 21,
         [](VexaMsgRspBase& r) { r.mutable_ungroup_device()->set_group_tag("g"); }, "aa 01 03 0a 01 67"},
    };
    for (const Case& c : cases) {
        // Each BodyCase value must equal its field number; for example kCreateGraph is 12, and its
        // tag byte is 12 << 3 | 2 = 0x62.
        EXPECT_EQ(static_cast<int>(c.member), c.memberNumber);
        VexaMsgRspBase response = responseOf(c.type, 1, 2, 0);
        c.fill(response);
        const std::string bytes = response.SerializeAsString();
        // The type is spliced in as one raw byte, which is a valid varint only while every message
        // type value stays below 128. The rest is client id 1, request number 2 and status 0.
        const std::string expected =
            fromHex("0a 04 08") + static_cast<char>(c.type) + fromHex("10 01 10 02 20 00") + fromHex(c.bodyBytes);
        EXPECT_EQ(toHex(bytes), toHex(expected)) << c.type;

        VexaMsgRspBase parsed;
        ASSERT_TRUE(parsed.ParseFromString(bytes)) << c.type;
        EXPECT_EQ(parsed.body_case(), c.member) << c.type;
        // Re-serializing the parsed message must give identical bytes, so parsing keeps every
        // field that was present, including zero and empty ones.
        EXPECT_EQ(toHex(parsed.SerializeAsString()), toHex(bytes)) << c.type;
    }
}

// Responses that the daemon sends with the envelope alone read their member as
// the class default.
TEST(ResponseTest, ResponsesWithoutBodyReadDefaults)
{
    VexaMsgRspBase response;
    // The envelope carries type 7 and no member at all, so no oneof case is set.
    ASSERT_TRUE(response.ParseFromString(fromHex("0a 04 08 07 10 05 10 01 20 00")));
    EXPECT_EQ(response.body_case(), VexaMsgRspBase::BODY_NOT_SET);
    EXPECT_FALSE(response.has_destroy_graph());
    // An unset member reads through its default instance: scalars read zero, strings empty and
    // repeated fields empty, and presence is never set.
    EXPECT_EQ(response.destroy_graph().graph_id(), 0u);
    EXPECT_EQ(&response.register_client(), &VexaMsgRspRegister::default_instance());
    EXPECT_EQ(response.group_device().group_tag(), "");
    EXPECT_EQ(response.ungroup_device().graph_tag_map_size(), 0);
}

TEST(ResponseTest, EmptyBodyClassesKeepFieldsTheyDoNotDeclare)
{
    // A varint field, a length-delimited field and a fixed 32-bit field, numbered 1 to 3.
    const std::string carried = fromHex("08 01 12 03 61 62 63 1d 00 00 80 3f");
    VexaMsgRspRegister registered;
    VexaMsgRspUnregister unregistered;
    VexaMsgRsqGroupDevice group;
    VexaMsgRspUngroupDevice ungroup;
    // Each message must parse these bytes and write them back unchanged, so fields it does not
    // declare are kept as unknown fields rather than dropped. MessageLite suffices because only
    // parse, serialize and the type name are used.
    for (google::protobuf::MessageLite* empty :
         std::initializer_list<google::protobuf::MessageLite*>{&registered, &unregistered, &group, &ungroup}) {
        ASSERT_TRUE(empty->ParseFromString(carried)) << empty->GetTypeName();
        EXPECT_EQ(toHex(empty->SerializeAsString()), toHex(carried)) << empty->GetTypeName();
    }
}

} // namespace
} // namespace vexa
