/*
 * Pins down the wire contract of the message-type enum and of the header and envelope messages by
 * comparing serialized bytes, shown as hex, against fixed strings. The enum tests check numbering,
 * names and the qualified type name of every generated class. The header tests encode, parse and
 * re-encode VexaMsgBase, VexaMsgReqBase and VexaMsgRspBase. Together they fix presence tracking,
 * how out-of-range and unknown fields are kept, how repeated occurrences merge, failure on
 * malformed input, and what Clear leaves behind.
 */
#include "protocol/vexa_message.pb.h"

#include "WireHex.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vexa {
namespace {

using test::fromHex;
using test::toHex;

TEST(MessageTypeTest, ValidRangeIsZeroToTwentyTwo)
{
    // -1 and 23 sit just outside each end of the range, so with the loop below they prove there is
    // no gap inside 0..22 and no extra value at either end.
    EXPECT_FALSE(VexaMessageType_IsValid(-1));
    EXPECT_FALSE(VexaMessageType_IsValid(23));
    for (int v = 0; v <= 22; ++v)
        EXPECT_TRUE(VexaMessageType_IsValid(v)) << v;
    EXPECT_EQ(VexaMessageType_MIN, 0);
    EXPECT_EQ(VexaMessageType_MAX, 22);
}

// Each response is numbered one above its request. The event at 10 breaks the even pattern, so
// every request after it carries an odd number.
TEST(MessageTypeTest, NumbersOfRequestsResponsesAndEvent)
{
    const std::vector<std::pair<VexaMessageType, VexaMessageType>> pairs = {
        {VEXA_MESSAGE_REGISTER_REQ, VEXA_MESSAGE_REGISTER_RSP},
        {VEXA_MESSAGE_UNREGISTER_REQ, VEXA_MESSAGE_UNREGISTER_RSP},
        {VEXA_MESSAGE_CREATE_GRAPH_REQ, VEXA_MESSAGE_CREATE_GRAPH_RSP},
        {VEXA_MESSAGE_DESTROY_GRAPH_REQ, VEXA_MESSAGE_DESTROY_GRAPH_RSP},
        {VEXA_MESSAGE_INFER_TASK_REQ, VEXA_MESSAGE_INFER_TASK_RSP},
        {VEXA_MESSAGE_CANCEL_TASK_REQ, VEXA_MESSAGE_CANCEL_TASK_RSP},
        {VEXA_MESSAGE_QUERY_BUFFER_SIZE_REQ, VEXA_MESSAGE_QUERY_BUFFER_SIZE_RSP},
        {VEXA_MESSAGE_QUERY_STATUS_REQ, VEXA_MESSAGE_QUERY_STATUS_RSP},
        {VEXA_MESSAGE_RESET_DEVICE_REQ, VEXA_MESSAGE_RESET_DEVICE_RSP},
        {VEXA_MESSAGE_GROUP_DEVICE_REQ, VEXA_MESSAGE_GROUP_DEVICE_RSP},
        {VEXA_MESSAGE_UNGROUP_DEVICE_REQ, VEXA_MESSAGE_UNGROUP_DEVICE_RSP},
    };
    std::vector<int> requests;
    for (const auto& p : pairs) {
        requests.push_back(p.first);
        // The streamed name identifies which pair failed, since the numbers alone would not.
        EXPECT_EQ(p.second, p.first + 1) << VexaMessageType_Name(p.first);
    }
    EXPECT_EQ(requests, (std::vector<int>{0, 2, 4, 6, 8, 11, 13, 15, 17, 19, 21}));
    EXPECT_EQ(VEXA_MESSAGE_TASK_DONE_MSG, 10);
    EXPECT_EQ(VexaMessageType_Name(VEXA_MESSAGE_QUERY_BUFFER_SIZE_RSP), "VEXA_MESSAGE_QUERY_BUFFER_SIZE_RSP");
}

// Every generated class must report its package-qualified name. A default instance must also count
// as initialized, so none of these classes declares a required field left unset.
TEST(MessageTypeTest, EveryClassAnswersItsQualifiedTypeName)
{
    const std::vector<std::pair<const google::protobuf::MessageLite*, std::string>> classes = {
        {&VexaBufferMsg::default_instance(), "vexa.VexaBufferMsg"},
        {&VexaMsgReqRegister::default_instance(), "vexa.VexaMsgReqRegister"},
        {&VexaMsgRspRegister::default_instance(), "vexa.VexaMsgRspRegister"},
        {&VexaMsgReqUnregister::default_instance(), "vexa.VexaMsgReqUnregister"},
        {&VexaMsgRspUnregister::default_instance(), "vexa.VexaMsgRspUnregister"},
        {&VexaMsgReqCreateGraph::default_instance(), "vexa.VexaMsgReqCreateGraph"},
        {&VexaMsgRspCreateGraph::default_instance(), "vexa.VexaMsgRspCreateGraph"},
        {&VexaMsgReqDestroyGraph::default_instance(), "vexa.VexaMsgReqDestroyGraph"},
        {&VexaMsgRspDestroyGraph::default_instance(), "vexa.VexaMsgRspDestroyGraph"},
        {&VexaMsgReqInferTask::default_instance(), "vexa.VexaMsgReqInferTask"},
        {&VexaMsgRspInferTask::default_instance(), "vexa.VexaMsgRspInferTask"},
        {&VexaMsgRspTaskDone::default_instance(), "vexa.VexaMsgRspTaskDone"},
        {&VexaMsgReqCancelTask::default_instance(), "vexa.VexaMsgReqCancelTask"},
        {&VexaMsgRspCancelTask::default_instance(), "vexa.VexaMsgRspCancelTask"},
        {&VexaMsgReqQueryBufferSize::default_instance(), "vexa.VexaMsgReqQueryBufferSize"},
        {&VexaMsgRspQueryBufferSize::default_instance(), "vexa.VexaMsgRspQueryBufferSize"},
        {&VexaMsgReqResetDevice::default_instance(), "vexa.VexaMsgReqResetDevice"},
        {&VexaMsgRspResetDevice::default_instance(), "vexa.VexaMsgRspResetDevice"},
        {&VexaMsgReqGroupDevice::default_instance(), "vexa.VexaMsgReqGroupDevice"},
        {&VexaMsgRsqGroupDevice::default_instance(), "vexa.VexaMsgRsqGroupDevice"},
        {&VexaMsgReqUngroupDevice::default_instance(), "vexa.VexaMsgReqUngroupDevice"},
        {&VexaMsgRspUngroupDevice::default_instance(), "vexa.VexaMsgRspUngroupDevice"},
        {&VexaMsgReqQueryStatus::default_instance(), "vexa.VexaMsgReqQueryStatus"},
        {&GraphLoadInfo::default_instance(), "vexa.GraphLoadInfo"},
        {&VexaMsgRspQueryStatus::default_instance(), "vexa.VexaMsgRspQueryStatus"},
        {&VexaMsgBase::default_instance(), "vexa.VexaMsgBase"},
        {&VexaMsgReqBase::default_instance(), "vexa.VexaMsgReqBase"},
        {&VexaMsgRspBase::default_instance(), "vexa.VexaMsgRspBase"},
        {&InfoDevice::default_instance(), "vexa.InfoDevice"},
        {&InfoGraph::default_instance(), "vexa.InfoGraph"},
        {&InfoClient::default_instance(), "vexa.InfoClient"},
        {&InfoMemory::default_instance(), "vexa.InfoMemory"},
        {&InfoPackage::default_instance(), "vexa.InfoPackage"},
    };
    for (const auto& c : classes) {
        EXPECT_EQ(c.first->GetTypeName(), c.second);
        EXPECT_TRUE(c.first->IsInitialized()) << c.second;
    }
    // The map-entry class generated for graph_tag_map is expected to answer an empty type name, so
    // it is kept out of the table above.
    VexaMsgReqGroupDevice_GraphTagMapEntry_DoNotUse entry;
    EXPECT_EQ(entry.GetTypeName(), "");
}

TEST(HeaderTest, GoldenBytesKeepPresentDefaults)
{
    VexaMsgBase header;
    // An empty header serializes to nothing at all.
    EXPECT_EQ(header.ByteSizeLong(), 0u);
    header.set_msg_type(VEXA_MESSAGE_REGISTER_REQ);
    // Setting a field to its default still marks it present, so both fields are written. Tag 08 is
    // field 1 and tag 10 is field 2, each followed by a zero varint.
    header.set_client_id(0);
    EXPECT_EQ(toHex(header.SerializeAsString()), "08 00 10 00");

    header.set_msg_type(VEXA_MESSAGE_UNGROUP_DEVICE_RSP);
    // 300 encodes as the varint ac 02. The low seven bits, 0x2c, get the continuation bit to make
    // 0xac, and then 300 >> 7 = 2 follows. Field 4 is length-delimited, which gives tag 22 and
    // length 01 before the one-byte string.
    header.set_client_id(300);
    header.set_reserved_text_2("r");
    EXPECT_EQ(toHex(header.SerializeAsString()), "08 16 10 ac 02 22 01 72");

    VexaMsgBase parsed;
    ASSERT_TRUE(parsed.ParseFromString(header.SerializeAsString()));
    EXPECT_EQ(parsed.msg_type(), VEXA_MESSAGE_UNGROUP_DEVICE_RSP);
    EXPECT_EQ(parsed.client_id(), 300u);
    // Only fields that were on the wire become present after a parse.
    EXPECT_FALSE(parsed.has_reserved_text_1());
    EXPECT_EQ(parsed.reserved_text_2(), "r");
}

// A type number out of range must not be read as a type, but must survive a
// parse and re-serialise untouched.
TEST(HeaderTest, UnknownMessageTypeIsKeptAsUnknownField)
{
    // Each case pairs input bytes with the expected re-serialization. The second case uses a
    // ten-byte varint, the form a negative number arrives in, so neither a too-large nor a
    // negative value is accepted as a type.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"08 17 10 05", "10 05 08 17"},
        {"08 ff ff ff ff ff ff ff ff ff 01 10 05", "10 05 08 ff ff ff ff ff ff ff ff ff 01"},
    };
    for (const auto& c : cases) {
        VexaMsgBase header;
        ASSERT_TRUE(header.ParseFromString(fromHex(c.in))) << c.in;
        // The rejected value leaves the field absent, and it reads as its default, the
        // zero-numbered REGISTER_REQ.
        EXPECT_FALSE(header.has_msg_type()) << c.in;
        EXPECT_EQ(header.msg_type(), VEXA_MESSAGE_REGISTER_REQ) << c.in;
        EXPECT_EQ(header.client_id(), 5u) << c.in;
        // Known fields are written first and unknown ones after them, which is why the client id
        // moves ahead of the rejected type.
        EXPECT_EQ(toHex(header.SerializeAsString()), c.out) << c.in;
    }
}

TEST(HeaderTest, UnknownFieldsFollowKnownOnesInArrivalOrder)
{
    // Field 5 (varint), type 2, field 7 (bytes), field 2 with the wrong wire type, client id 3.
    VexaMsgBase header;
    ASSERT_TRUE(header.ParseFromString(fromHex("28 01 08 02 3a 01 78 12 00 10 03")));
    EXPECT_EQ(header.msg_type(), VEXA_MESSAGE_UNREGISTER_REQ);
    EXPECT_EQ(header.client_id(), 3u);
    // Known fields come out in field-number order. The three unknown ones follow in the order they
    // were read, including field 2 with the wrong wire type.
    EXPECT_EQ(toHex(header.SerializeAsString()), "08 02 10 03 28 01 3a 01 78 12 00");

    // Nested: the header's unknown field travels inside the envelope and comes back.
    VexaMsgReqBase request;
    // Tag f8 07 is the varint 1016, which is field 127 with wire type 0. So besides the unknown
    // field 5 inside the header, the envelope itself carries an unknown field. Both already follow
    // the known fields, so the bytes come back unchanged.
    ASSERT_TRUE(request.ParseFromString(fromHex("0a 04 08 02 28 09 10 07 f8 07 01")));
    EXPECT_EQ(request.req_seq_no(), 7u);
    EXPECT_EQ(toHex(request.SerializeAsString()), "0a 04 08 02 28 09 10 07 f8 07 01");
}

TEST(HeaderTest, LaterScalarWinsAndLaterSubMessageMerges)
{
    VexaMsgReqBase request;
    // The header appears twice: the first sets type 4 and client 1, the second only client 9. The
    // second merges into the first, so type 4 survives and the client becomes 9. req_seq_no is a
    // scalar, so of 1 then 2 the last one wins.
    ASSERT_TRUE(request.ParseFromString(fromHex("0a 02 08 04 10 01 0a 02 10 09 10 02")));
    EXPECT_EQ(request.header().msg_type(), VEXA_MESSAGE_CREATE_GRAPH_REQ);
    EXPECT_EQ(request.header().client_id(), 9u);
    EXPECT_EQ(request.req_seq_no(), 2u);
}

TEST(HeaderTest, MalformedBytesFailTheParseAndKeepWhatCameBefore)
{
    const char* malformed[] = {
        "10 07 08",                // truncated varint
        "10 07 0a 05 08 01",       // length runs past the input
        "10 07 08 ff ff ff ff ff ff ff ff ff ff 01", // varint longer than ten bytes
        "10 07 0f",                // wire type 7 does not exist
    };
    // Every input starts with req_seq_no 7, which is decoded before the bad bytes are reached. The
    // test requires that value to stay readable after the failed parse.
    for (const char* hex : malformed) {
        VexaMsgReqBase request;
        EXPECT_FALSE(request.ParseFromString(fromHex(hex))) << hex;
        EXPECT_EQ(request.req_seq_no(), 7u) << hex;
    }
}

TEST(HeaderTest, EnvelopeDefaultsPointAtDefaultHeader)
{
    // header() on an unset field returns the shared default instance itself, which is why
    // comparing addresses works.
    EXPECT_EQ(&VexaMsgReqBase::default_instance().header(), &VexaMsgBase::default_instance());
    EXPECT_EQ(&VexaMsgRspBase::default_instance().header(), &VexaMsgBase::default_instance());

    VexaMsgRspBase response;
    response.mutable_header()->set_client_id(4);
    response.set_status(1);
    response.mutable_task_done()->set_task_id(2);
    // Clear drops the header, the scalar and the oneof body alike, leaving a message that
    // serializes to zero bytes.
    response.Clear();
    EXPECT_FALSE(response.has_header());
    EXPECT_FALSE(response.has_status());
    EXPECT_EQ(response.body_case(), VexaMsgRspBase::BODY_NOT_SET);
    EXPECT_EQ(response.ByteSizeLong(), 0u);
}

} // namespace
} // namespace vexa
