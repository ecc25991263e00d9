// An outside client compiles the same schema file with its own tools; these tests
// have the stock compiler read what our classes write, and write what they read.
#include "protocol/vexa_message.pb.h"

#include "SampleMessages.h"
#include "WireHex.h"
#include "utils/tests/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace vexa {
namespace {

using test::toHex;

// Fixture that runs the protoc binary against the schema, both given as build definitions. It
// keeps a per-test temporary directory holding the stdin, stdout and stderr files for each run.
class ProtocTest : public testing::Test {
protected:
    // Runs protoc with the project's schema, feeding `input` on stdin; returns its stdout.
    std::string runProtoc(const std::string& mode, const std::string& type, const std::string& input)
    {
        // Every path is wrapped in single quotes so the shell neither splits nor expands it. The
        // input is written to a file and redirected in, and stderr goes to its own file so a
        // failure can show protoc's message.
        const std::string command = std::string("'") + VEXA_PROTOC_EXECUTABLE + "' --proto_path='" +
                                    VEXA_PROTO_ROOT + "' --" + mode + "=" + type + " " + VEXA_PROTO_SCHEMA +
                                    " < '" + m_dir.write("in", input) + "' > '" + m_dir.file("out") + "' 2> '" +
                                    m_dir.file("err") + "'";
        const int rc = std::system(command.c_str());
        // std::system returns a wait status, so the exit code must be unpacked with WIFEXITED and
        // WEXITSTATUS. A failure is reported but not fatal, and the possibly empty output is still
        // returned for the caller's comparison.
        EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << command << "\n" << readAll(m_dir.file("err"));
        return readAll(m_dir.file("out"));
    }

    static std::string readAll(const std::string& path)
    {
        // Binary mode keeps encoded output byte-exact. Streaming rdbuf copies the whole file, and
        // a file that cannot be opened yields an empty string.
        std::ifstream in(path, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }

    test::TempDir m_dir;
};

TEST_F(ProtocTest, DecodesResponseAndEvent)
{
    // The expected text shows the status -109 as 4294967187, which is 2^32 - 109, so the
    // envelope's status field holds an unsigned 32-bit value. req_seq_no 0 and graph_id 0 are
    // printed because they were explicitly set.
    VexaMsgRspBase response = test::responseOf(VEXA_MESSAGE_CREATE_GRAPH_RSP, 3, 0, -109);
    response.mutable_create_graph()->set_graph_id(0);
    EXPECT_EQ(runProtoc("decode", "vexa.VexaMsgRspBase", response.SerializeAsString()),
              "header {\n"
              "  msg_type: VEXA_MESSAGE_CREATE_GRAPH_RSP\n"
              "  client_id: 3\n"
              "}\n"
              "req_seq_no: 0\n"
              "status: 4294967187\n"
              "create_graph {\n"
              "  graph_id: 0\n"
              "}\n");

    // Inside task_done the negative status prints as -126, so these status fields are signed,
    // unlike the envelope's.
    EXPECT_EQ(runProtoc("decode", "vexa.VexaMsgRspBase", test::taskDoneEvent(8, 0, -126, 4).SerializeAsString()),
              "header {\n"
              "  msg_type: VEXA_MESSAGE_TASK_DONE_MSG\n"
              "}\n"
              "task_done {\n"
              "  req_seq_no: 8\n"
              "  evt_seq_no: 0\n"
              "  status: -126\n"
              "  task_id: 4\n"
              "  task_status: -126\n"
              "}\n");
}

TEST_F(ProtocTest, DecodesRequestWithMapAndUnknownField)
{
    VexaMsgReqBase request;
    request.mutable_header()->set_msg_type(VEXA_MESSAGE_GROUP_DEVICE_REQ);
    request.mutable_header()->set_client_id(1);
    request.set_need_reply(true);
    VexaMsgReqGroupDevice* group = request.mutable_group_device();
    group->set_group_tag("7");
    group->set_subclass(-1);
    (*group->mutable_graph_tag_map())["b"] = 2;
    (*group->mutable_graph_tag_map())["a"] = 1;
    // Parsing 08 17 puts the out-of-range type 23 into the unknown fields. MergeFrom carries those
    // across without touching the msg_type already set, and protoc prints them by number after the
    // known fields.
    VexaMsgBase withUnknown;
    ASSERT_TRUE(withUnknown.ParseFromString(test::fromHex("08 17")));
    request.mutable_header()->MergeFrom(withUnknown);
    // Deterministic serialization writes map entries in key order, so "a" precedes "b" even though
    // "b" was inserted first. This keeps the expected text stable.
    EXPECT_EQ(runProtoc("decode", "vexa.VexaMsgReqBase", test::serializeDeterministic(request)),
              "header {\n"
              "  msg_type: VEXA_MESSAGE_GROUP_DEVICE_REQ\n"
              "  client_id: 1\n"
              "  1: 23\n"
              "}\n"
              "need_reply: true\n"
              "group_device {\n"
              "  group_tag: \"7\"\n"
              "  subclass: -1\n"
              "  graph_tag_map {\n"
              "    key: \"a\"\n"
              "    value: 1\n"
              "  }\n"
              "  graph_tag_map {\n"
              "    key: \"b\"\n"
              "    value: 2\n"
              "  }\n"
              "}\n");
}

TEST_F(ProtocTest, DecodesStatusAnswerAndSnapshot)
{
    VexaMsgRspQueryStatus answer;
    answer.set_query_type(2);
    answer.add_device_name("d");
    // 1.5 and 90.5 are exact in binary floating point, so the printed text has no rounding noise.
    // 4294967295 is the largest uint32 value, so the tag must come back unsigned.
    answer.add_device_fps(1.5f);
    answer.add_graph_load_info()->add_runtime_priority(-1);
    answer.add_device_group_tag(4294967295u);
    EXPECT_EQ(runProtoc("decode", "vexa.VexaMsgRspQueryStatus", answer.SerializeAsString()),
              "query_type: 2\n"
              "device_name: \"d\"\n"
              "device_fps: 1.5\n"
              "graph_load_info {\n"
              "  runtime_priority: -1\n"
              "}\n"
              "device_group_tag: 4294967295\n");

    InfoPackage package;
    InfoDevice* device = package.add_device();
    device->set_device_id(1);
    device->add_cur_graph_value(90.5f);
    package.mutable_memory()->set_shr(0);
    EXPECT_EQ(runProtoc("decode", "vexa.InfoPackage", package.SerializeAsString()),
              "device {\n"
              "  device_id: 1\n"
              "  cur_graph_value: 90.5\n"
              "}\n"
              "memory {\n"
              "  shr: 0\n"
              "}\n");
}

// The other direction: a request written by the stock compiler parses here.
TEST_F(ProtocTest, EncodedRequestParses)
{
    const std::string encoded = runProtoc("encode", "vexa.VexaMsgReqBase",
                                          "header { msg_type: VEXA_MESSAGE_INFER_TASK_REQ client_id: 5 }\n"
                                          "req_seq_no: 6 need_reply: true\n"
                                          "infer_task { graph_id: 7\n"
                                          "  input_buffer { buffer_type: SHARE_MEMORY_BUFFER name: \"in\" fd: -1 size: 64 }\n"
                                          "  aux_buffer { buffer_attr: ATTR_THERMAL in_use: true } }\n");
    VexaMsgReqBase request;
    ASSERT_TRUE(request.ParseFromString(encoded)) << toHex(encoded);
    EXPECT_EQ(request.header().msg_type(), VEXA_MESSAGE_INFER_TASK_REQ);
    EXPECT_EQ(request.header().client_id(), 5u);
    EXPECT_EQ(request.req_seq_no(), 6u);
    ASSERT_EQ(request.body_case(), VexaMsgReqBase::kInferTask);
    EXPECT_EQ(request.infer_task().input_buffer().buffer_type(), VexaBufferMsg::SHARE_MEMORY_BUFFER);
    EXPECT_EQ(request.infer_task().input_buffer().fd(), -1);
    // output_buffer was absent from the text, so it stays absent even though aux_buffer is set.
    EXPECT_FALSE(request.infer_task().has_output_buffer());
    EXPECT_EQ(request.infer_task().aux_buffer().buffer_attr(), VexaBufferMsg::ATTR_THERMAL);
    EXPECT_TRUE(request.infer_task().aux_buffer().in_use());
    // Byte equality also shows that this serializer orders fields the same way protoc does for the
    // same content.
    EXPECT_EQ(request.SerializeAsString(), encoded);
}

} // namespace
} // namespace vexa
