/*
 * Pins down the encoding of request envelopes and their bodies, through golden hex strings and
 * parse/serialize round trips. A helper fills the header, sequence number and need_reply, and each
 * test then sets one member of the body oneof and checks the bytes or re-parses them. The tests
 * fix the field number of every body member, the ten-byte form of negative int32 values, and which
 * out-of-range enum values and unknown fields are kept or dropped. They also fix how the oneof
 * resolves several members and how graph_tag_map entries are encoded, parsed and merged.
 */
#include "protocol/vexa_message.pb.h"

#include "WireHex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vexa {
namespace {

using test::fromHex;
using test::serializeDeterministic;
using test::toHex;

// The header fields, sequence number and need_reply are all set explicitly, so each is serialized
// even when its value is zero.
VexaMsgReqBase requestOf(VexaMessageType type, uint64_t clientId, uint64_t seq)
{
    VexaMsgReqBase request;
    request.mutable_header()->set_msg_type(type);
    request.mutable_header()->set_client_id(clientId);
    request.set_req_seq_no(seq);
    request.set_need_reply(true);
    return request;
}

TEST(RequestTest, RegisterGoldenBytes)
{
    VexaMsgReqBase request = requestOf(VEXA_MESSAGE_REGISTER_REQ, 0, 1);
    VexaMsgReqRegister* body = request.mutable_register_client();
    body->set_client_name("a");
    body->set_api_major_version(1);
    body->set_api_minor_version(2);
    // The header arrives as 0a 04 with type and client both zero, then 10 01 for the sequence
    // number and 18 01 for need_reply. 52 is (10 << 3) | 2, the register body as field 10, whose
    // seven bytes hold the name and the two version numbers.
    EXPECT_EQ(toHex(request.SerializeAsString()), "0a 04 08 00 10 00 10 01 18 01 52 07 0a 01 61 10 01 18 02");
}

TEST(RequestTest, CreateGraphGoldenBytes)
{
    VexaMsgReqBase request = requestOf(VEXA_MESSAGE_CREATE_GRAPH_REQ, 2, 3);
    VexaMsgReqCreateGraph* body = request.mutable_create_graph();
    body->set_subclass(255);
    body->set_graph_name("g");
    body->set_runtime_priority(-1);
    body->set_graph_data(0);
    body->set_graph_data_size(1024);
    body->set_use_sgad(false);
    // Body tag 62 is field 12. Subclass 255 needs two varint bytes (ff 01) and priority -1 needs
    // ten. graph_data 0 is still written as 58 00 because it was set, and 1024 encodes as 80 08.
    // The body length 0x18 = 24 is the sum of these pieces.
    EXPECT_EQ(toHex(request.SerializeAsString()),
              "0a 04 08 04 10 02 10 03 18 01 "
              "62 18 08 ff 01 12 01 67 40 ff ff ff ff ff ff ff ff ff 01 58 00 60 80 08 70 00");

    VexaMsgReqBase parsed;
    ASSERT_TRUE(parsed.ParseFromString(request.SerializeAsString()));
    ASSERT_EQ(parsed.body_case(), VexaMsgReqBase::kCreateGraph);
    EXPECT_EQ(parsed.create_graph().runtime_priority(), -1);
    // Setting graph_data to zero still counts as present, while graph_path, never set, stays
    // absent.
    EXPECT_TRUE(parsed.create_graph().has_graph_data());
    EXPECT_FALSE(parsed.create_graph().has_graph_path());
    EXPECT_EQ(parsed.create_graph().graph_data_size(), 1024u);
}

TEST(RequestTest, InferGoldenBytesAndAbsentAuxBuffer)
{
    VexaMsgReqBase request = requestOf(VEXA_MESSAGE_INFER_TASK_REQ, 1, 5);
    VexaMsgReqInferTask* body = request.mutable_infer_task();
    body->set_graph_id(9);
    VexaBufferMsg* in = body->mutable_input_buffer();
    in->set_buffer_type(VexaBufferMsg::SHARE_MEMORY_BUFFER);
    in->set_name("i");
    in->set_fd(-1);
    in->set_size(16);
    in->set_in_use(true);
    body->mutable_output_buffer()->set_buffer_attr(VexaBufferMsg::ATTR_ALL);
    // Body tag 72 is field 14, with 28 bytes: graph id 9, a 20-byte input buffer under tag 12, and
    // an output buffer under tag 1a that carries only buffer_attr 7. The aux buffer was never
    // touched and is not written.
    EXPECT_EQ(toHex(request.SerializeAsString()),
              "0a 04 08 08 10 01 10 05 18 01 "
              "72 1c 08 09 "
              "12 14 08 02 1a 01 69 20 ff ff ff ff ff ff ff ff ff 01 28 10 30 01 "
              "1a 02 10 07");

    VexaMsgReqBase parsed;
    ASSERT_TRUE(parsed.ParseFromString(request.SerializeAsString()));
    EXPECT_EQ(parsed.infer_task().input_buffer().fd(), -1);
    EXPECT_FALSE(parsed.infer_task().has_aux_buffer());
    // Reading an absent sub-message returns its defaults: empty name, size zero, UNKNOWN_BUFFER
    // and in_use false.
    const VexaBufferMsg& aux = parsed.infer_task().aux_buffer();
    EXPECT_FALSE(aux.in_use());
    EXPECT_EQ(aux.buffer_type(), VexaBufferMsg::UNKNOWN_BUFFER);
    EXPECT_EQ(aux.size(), 0u);
    EXPECT_EQ(aux.name(), "");
}

// Every request type: its body under its own member survives a round trip,
// and the bytes come back identical.
TEST(RequestTest, EveryRequestTypeRoundTrips)
{
    struct Case {
        VexaMessageType type;
        VexaMsgReqBase::BodyCase member;
        // The expected wire field number of the body member. Checking it against the BodyCase
        // value ties each case enumerator to the field it decodes from.
        int memberNumber;
        std::function<void(VexaMsgReqBase&)> fill;
    };
    const std::vector<Case> cases = {
        {VEXA_MESSAGE_REGISTER_REQ, VexaMsgReqBase::kRegisterClient, 10,
         [](VexaMsgReqBase& r) { r.mutable_register_client()->set_client_name("c"); }},
        {VEXA_MESSAGE_UNREGISTER_REQ, VexaMsgReqBase::kUnregisterClient, 11,
         [](VexaMsgReqBase& r) { r.mutable_unregister_client(); }},
        {VEXA_MESSAGE_CREATE_GRAPH_REQ, VexaMsgReqBase::kCreateGraph, 12,
         [](VexaMsgReqBase& r) {
             // Fills every create-graph field, including UINT64_MAX and a negative priority, so
             // the round trip covers full-width varints.
             VexaMsgReqCreateGraph* b = r.mutable_create_graph();
             b->set_subclass(1);
             b->set_graph_name("n");
             b->set_group_tag("grp");
             b->set_graph_tag("gt");
             b->set_stream_id("s");
             b->set_device_tag("dt");
             b->set_match_device_tag(true);
             b->set_runtime_priority(-5);
             b->set_update_runtime_priority(true);
             b->set_graph_path("/p");
             b->set_graph_data(UINT64_MAX);
             b->set_graph_data_size(0);
             b->set_expect_devices(3);
             b->set_use_sgad(true);
         }},
        {VEXA_MESSAGE_DESTROY_GRAPH_REQ, VexaMsgReqBase::kDestroyGraph, 13,
         [](VexaMsgReqBase& r) {
             r.mutable_destroy_graph()->set_graph_id(7);
             r.mutable_destroy_graph()->set_device_tag("dt");
         }},
        {VEXA_MESSAGE_INFER_TASK_REQ, VexaMsgReqBase::kInferTask, 14,
         [](VexaMsgReqBase& r) {
             r.mutable_infer_task()->set_graph_id(7);
             r.mutable_infer_task()->mutable_aux_buffer()->set_buffer_type(VexaBufferMsg::ION_BUFFER);
         }},
        {VEXA_MESSAGE_CANCEL_TASK_REQ, VexaMsgReqBase::kCancelTask, 15,
         [](VexaMsgReqBase& r) { r.mutable_cancel_task()->set_task_id(8); }},
        {VEXA_MESSAGE_QUERY_BUFFER_SIZE_REQ, VexaMsgReqBase::kQueryBufferSize, 16,
         [](VexaMsgReqBase& r) { r.mutable_query_buffer_size()->set_graph_id(8); }},
        {VEXA_MESSAGE_RESET_DEVICE_REQ, VexaMsgReqBase::kResetDevice, 17,
         [](VexaMsgReqBase& r) {
             r.mutable_reset_device()->set_device_id(2);
             r.mutable_reset_device()->set_reset_all_devices(5);
         }},
        {VEXA_MESSAGE_QUERY_STATUS_REQ, VexaMsgReqBase::kQueryStatus, 18,
         [](VexaMsgReqBase& r) { r.mutable_query_status()->set_query_type(15); }},
        {VEXA_MESSAGE_GROUP_DEVICE_REQ, VexaMsgReqBase::kGroupDevice, 19,
         [](VexaMsgReqBase& r) {
             VexaMsgReqGroupDevice* b = r.mutable_group_device();
             b->set_group_tag("7");
             b->set_device_count(2);
             b->set_subclass(-1);
             (*b->mutable_graph_tag_map())["t"] = 1;
             b->set_stream_device_number(1);
             b->set_bypass_device_number(1);
             b->set_sgad_device_number(1);
             b->set_use_sgad_by_default(true);
             b->set_device_schedule_interval(-1);
             b->set_max_graph_per_device(4);
             b->set_max_cycle_switch_out(5);
             b->set_max_task_number_switch_out(6);
         }},
        {VEXA_MESSAGE_UNGROUP_DEVICE_REQ, VexaMsgReqBase::kUngroupDevice, 20,
         [](VexaMsgReqBase& r) { r.mutable_ungroup_device()->set_group_tag("7"); }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<int>(c.member), c.memberNumber);
        VexaMsgReqBase request = requestOf(c.type, 42, 77);
        c.fill(request);
        // ASSERT stops the test if a filler writes into the wrong member.
        ASSERT_EQ(request.body_case(), c.member) << c.type;
        const std::string bytes = request.SerializeAsString();

        VexaMsgReqBase parsed;
        ASSERT_TRUE(parsed.ParseFromString(bytes)) << c.type;
        EXPECT_EQ(parsed.header().msg_type(), c.type);
        EXPECT_EQ(parsed.header().client_id(), 42u);
        EXPECT_EQ(parsed.req_seq_no(), 77u);
        EXPECT_TRUE(parsed.need_reply());
        EXPECT_EQ(parsed.body_case(), c.member) << c.type;
        // Comparing hex strings rather than raw bytes makes a mismatch readable in the failure
        // output.
        EXPECT_EQ(toHex(parsed.SerializeAsString()), toHex(bytes)) << c.type;
    }
}

TEST(RequestTest, MissingHeaderReadsAsRegisterFromNobody)
{
    VexaMsgReqBase request;
    // Only req_seq_no 5 is on the wire. The absent header reads as defaults, type REGISTER_REQ and
    // client 0, so only has_header tells it apart from a register request sent by client 0.
    ASSERT_TRUE(request.ParseFromString(fromHex("10 05")));
    EXPECT_FALSE(request.has_header());
    EXPECT_EQ(request.header().msg_type(), VEXA_MESSAGE_REGISTER_REQ);
    EXPECT_EQ(request.header().client_id(), 0u);
    EXPECT_FALSE(request.has_need_reply());
    EXPECT_FALSE(request.need_reply());
    EXPECT_EQ(request.body_case(), VexaMsgReqBase::BODY_NOT_SET);
}

TEST(RequestTest, OneofKeepsOneMember)
{
    // An ungroup type whose body came under the group member: the ungroup member reads empty.
    VexaMsgReqBase request;
    // The header says type 21, UNGROUP_DEVICE_REQ, but the body arrives under field 19 (tag 9a
    // 01), the group member. The oneof follows the field number, not the header type.
    ASSERT_TRUE(request.ParseFromString(fromHex("0a 02 08 15 9a 01 03 0a 01 67")));
    EXPECT_EQ(request.header().msg_type(), VEXA_MESSAGE_UNGROUP_DEVICE_REQ);
    EXPECT_TRUE(request.has_group_device());
    EXPECT_FALSE(request.has_ungroup_device());
    EXPECT_EQ(request.ungroup_device().group_tag(), "");

    // Two different members: the later one stays.
    ASSERT_TRUE(request.ParseFromString(fromHex("62 02 08 07 6a 02 08 09")));
    // The parse first clears the message. Then create_graph with subclass 7 is followed by
    // destroy_graph with graph id 9, and the second replaces the first, so the create body reads
    // as defaults and is not written.
    EXPECT_EQ(request.body_case(), VexaMsgReqBase::kDestroyGraph);
    EXPECT_EQ(request.destroy_graph().graph_id(), 9u);
    EXPECT_EQ(request.create_graph().subclass(), 0u);
    EXPECT_EQ(toHex(request.SerializeAsString()), "6a 02 08 09");

    // The same member twice: the occurrences merge.
    ASSERT_TRUE(request.ParseFromString(fromHex("62 02 08 07 62 03 12 01 61 62 02 08 08")));
    // Three create_graph occurrences merge: subclass 7, then graph_name "a", then subclass 8. That
    // leaves subclass 8 with name "a".
    EXPECT_EQ(request.body_case(), VexaMsgReqBase::kCreateGraph);
    EXPECT_EQ(request.create_graph().subclass(), 8u);
    EXPECT_EQ(request.create_graph().graph_name(), "a");

    // Setting a member replaces the other; clearing leaves none.
    request.mutable_infer_task()->set_graph_id(1);
    EXPECT_FALSE(request.has_create_graph());
    EXPECT_EQ(request.body_case(), VexaMsgReqBase::kInferTask);
    request.clear_body();
    EXPECT_EQ(request.body_case(), VexaMsgReqBase::BODY_NOT_SET);
    // After the parse only the body was present, so clearing it leaves nothing to serialize.
    EXPECT_EQ(request.ByteSizeLong(), 0u);
}

// Negative int32 values are sign-extended to ten bytes, never zigzagged.
TEST(RequestTest, NegativeInt32TakesTenBytes)
{
    VexaBufferMsg buffer;
    buffer.set_fd(-1);
    // Tag 20 is field 4. -1 as an int32 is sign-extended to 64 bits before varint encoding, so it
    // fills nine ff bytes and a final 01.
    EXPECT_EQ(toHex(buffer.SerializeAsString()), "20 ff ff ff ff ff ff ff ff ff 01");

    VexaMsgReqCreateGraph create;
    create.set_runtime_priority(-1);
    EXPECT_EQ(toHex(create.SerializeAsString()), "40 ff ff ff ff ff ff ff ff ff 01");

    VexaMsgReqGroupDevice group;
    group.set_device_schedule_interval(-1);
    group.set_subclass(-2);
    // subclass is field 3 (tag 18), and -2 starts with fe. device_schedule_interval is field 9
    // (tag 48). They come out in field-number order, whatever order they were set in.
    EXPECT_EQ(toHex(group.SerializeAsString()),
              "18 fe ff ff ff ff ff ff ff ff 01 48 ff ff ff ff ff ff ff ff ff 01");

    VexaMsgReqGroupDevice parsed;
    ASSERT_TRUE(parsed.ParseFromString(group.SerializeAsString()));
    EXPECT_EQ(parsed.device_schedule_interval(), -1);
    EXPECT_EQ(parsed.subclass(), -2);
}

TEST(RequestTest, BufferEnumsOutsideTheirValuesGoToUnknownFields)
{
    // Each case gives input bytes, whether each enum field should be present after the parse, and
    // the re-serialized bytes.
    struct Case {
        const char* in;
        bool typePresent;
        bool attrPresent;
        const char* out;
    };
    // buffer_type 3 and buffer_attr 5 fall outside their enums, so they go to unknown fields and
    // are written after the known ones. In the third case, size 5 therefore moves to the front. In
    // the fourth case the valid type 1 stays present while the invalid attribute does not.
    const Case cases[] = {
        {"08 00 10 00", true, true, "08 00 10 00"},
        {"08 02 10 07", true, true, "08 02 10 07"},
        {"08 03 10 03 28 05", false, false, "28 05 08 03 10 03"},
        {"10 05 08 01", true, false, "08 01 10 05"},
        {"10 06", false, false, "10 06"},
        {"10 08", false, false, "10 08"},
    };
    for (const Case& c : cases) {
        VexaBufferMsg buffer;
        ASSERT_TRUE(buffer.ParseFromString(fromHex(c.in))) << c.in;
        EXPECT_EQ(buffer.has_buffer_type(), c.typePresent) << c.in;
        EXPECT_EQ(buffer.has_buffer_attr(), c.attrPresent) << c.in;
        if (!c.typePresent) {
            EXPECT_EQ(buffer.buffer_type(), VexaBufferMsg::UNKNOWN_BUFFER) << c.in;
        }
        EXPECT_EQ(toHex(buffer.SerializeAsString()), c.out) << c.in;
    }
    // BufferAttr accepts 0, 1, 2, 4 and 7, leaving gaps at 3, 5 and 6 that are rejected like
    // values past the end.
    for (int attr : {0, 1, 2, 4, 7})
        EXPECT_TRUE(VexaBufferMsg::BufferAttr_IsValid(attr)) << attr;
    for (int attr : {-1, 3, 5, 6, 8})
        EXPECT_FALSE(VexaBufferMsg::BufferAttr_IsValid(attr)) << attr;
}

TEST(RequestTest, GraphTagMapEncoding)
{
    // An entry with an empty key and the value 0 still carries both fields.
    VexaMsgReqGroupDevice group;
    (*group.mutable_graph_tag_map())[""] = 0;
    // A map entry always writes both key and value, even at their defaults. 22 is field 4, 04 its
    // length, 0a 00 the empty key and 10 00 the value 0.
    EXPECT_EQ(toHex(group.SerializeAsString()), "22 04 0a 00 10 00");

    // Deterministic output is in byte order of the keys.
    group.Clear();
    (*group.mutable_graph_tag_map())["b"] = 3;
    (*group.mutable_graph_tag_map())["a"] = 1;
    (*group.mutable_graph_tag_map())["ab"] = 2;
    // Keys inserted as b, a, ab come out sorted as a, ab, b. Each entry is tag 22, its length,
    // then the key and value fields.
    EXPECT_EQ(toHex(serializeDeterministic(group)),
              "22 05 0a 01 61 10 01 22 06 0a 02 61 62 10 02 22 05 0a 01 62 10 03");
}

TEST(RequestTest, GraphTagMapParsing)
{
    struct Case {
        const char* in;
        std::map<std::string, uint32_t> expected;
    };
    // Each case is a wire input and the map it must yield. Duplicate keys, a missing key or value,
    // an unknown field inside an entry and reversed field order are all accepted.
    const std::vector<Case> cases = {
        {"22 05 0a 01 6b 10 01 22 05 0a 01 6b 10 03", {{"k", 3}}}, // same key twice: the later wins
        {"22 02 10 05", {{"", 5}}},                                 // no key
        {"22 03 0a 01 78", {{"x", 0}}},                             // no value
        {"22 00", {{"", 0}}},
        {"22 05 0a 01 78 18 01", {{"x", 0}}},                       // unknown field inside an entry
        {"22 05 10 02 0a 01 79", {{"y", 2}}},                       // value before key
    };
    for (const Case& c : cases) {
        VexaMsgReqGroupDevice group;
        ASSERT_TRUE(group.ParseFromString(fromHex(c.in))) << c.in;
        // Copying into std::map makes the comparison independent of the map's own iteration order.
        const std::map<std::string, uint32_t> got(group.graph_tag_map().begin(), group.graph_tag_map().end());
        EXPECT_EQ(got, c.expected) << c.in;
    }

    // Unknown fields inside an entry are dropped, not written back.
    VexaMsgReqGroupDevice group;
    ASSERT_TRUE(group.ParseFromString(fromHex("22 05 0a 01 78 18 01")));
    // The entry is written back with its key and the value 0 it defaulted to, while the unknown
    // field 3 (18 01) is gone.
    EXPECT_EQ(toHex(group.SerializeAsString()), "22 05 0a 01 78 10 00");

    // A broken entry fails the whole parse.
    for (const char* bad : {"22 03 0a 05 61", "22 02 10 ff", "22 05 0a 01"}) {
        VexaMsgReqGroupDevice broken;
        EXPECT_FALSE(broken.ParseFromString(fromHex(bad))) << bad;
    }
}

TEST(RequestTest, GraphTagMapMergesKeyByKey)
{
    VexaMsgReqGroupDevice into;
    (*into.mutable_graph_tag_map())["a"] = 1;
    (*into.mutable_graph_tag_map())["b"] = 2;
    into.set_device_count(4);
    VexaMsgReqGroupDevice from;
    (*from.mutable_graph_tag_map())["b"] = 5;
    (*from.mutable_graph_tag_map())["c"] = 6;
    // A key present in both takes the incoming value (b becomes 5), new keys are added, and keys
    // only in the target are kept. device_count is unset in the source, so it stays 4.
    into.MergeFrom(from);
    const std::map<std::string, uint32_t> got(into.graph_tag_map().begin(), into.graph_tag_map().end());
    EXPECT_EQ(got, (std::map<std::string, uint32_t>{{"a", 1}, {"b", 5}, {"c", 6}}));
    EXPECT_EQ(into.device_count(), 4u);
}

TEST(RequestTest, EmptyBodiesKeepWhatTheyCarry)
{
    // Unregister declares nothing; whatever arrives is written back unchanged.
    VexaMsgReqBase request;
    // Field 11 (tag 5a) holds five bytes, a varint and a string, none of which unregister
    // declares. They are kept as unknown fields, so ByteSizeLong counts all five and the envelope
    // re-serializes byte for byte.
    ASSERT_TRUE(request.ParseFromString(fromHex("0a 02 08 02 5a 05 08 01 12 01 61")));
    ASSERT_TRUE(request.has_unregister_client());
    EXPECT_EQ(request.unregister_client().ByteSizeLong(), 5u);
    EXPECT_EQ(toHex(request.SerializeAsString()), "0a 02 08 02 5a 05 08 01 12 01 61");
}

TEST(RequestTest, ResetAllDevicesIsAnIntegerNotABool)
{
    VexaMsgReqResetDevice reset;
    // Field 2 carries 5 and reads back as 5, so the value is not folded into a true or false.
    ASSERT_TRUE(reset.ParseFromString(fromHex("08 03 10 05")));
    EXPECT_EQ(reset.device_id(), 3u);
    EXPECT_EQ(reset.reset_all_devices(), 5u);
}

} // namespace
} // namespace vexa
