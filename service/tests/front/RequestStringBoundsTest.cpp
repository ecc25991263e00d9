// The bounds on the strings a request carries: each field is taken at its bound and
// refused one byte past it or with a control byte, with its request's status, and what
// a log line may show of the value is short and cannot break the line.

#include "protocol/vexa_message.pb.h"
#include "service/src/core/VexaErrorCode.h"
#include "service/src/front/RequestStringBounds.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vexa {
namespace {

using Bounds = RequestStringBounds;

struct Field {
    const char* name;
    VexaMessageType type;
    std::function<void(VexaMsgReqBase&, const std::string&)> set;
    size_t bound;
    int status;
    const char* unit = "bytes";
};

// As many entries as the value has bytes.
void setTagMap(VexaMsgReqGroupDevice* body, const std::string& value)
{
    for (size_t i = 0; i < value.size(); ++i)
        (*body->mutable_graph_tag_map())["tag" + std::to_string(i)] = 1;
}

std::vector<Field> fields()
{
    return {
        {"register_client.client_name", VEXA_MESSAGE_REGISTER_REQ,
         [](VexaMsgReqBase& r, const std::string& v) { r.mutable_register_client()->set_client_name(v); },
         Bounds::kNameBytes, VEXA_ERROR_INVALID_CLIENT_NAME},
        {"create_graph.graph_path", VEXA_MESSAGE_CREATE_GRAPH_REQ,
         [](VexaMsgReqBase& r, const std::string& v) { r.mutable_create_graph()->set_graph_path(v); },
         Bounds::kPathBytes, VEXA_ERROR_INVALID_GRAPH_PATH},
        {"create_graph.group_tag", VEXA_MESSAGE_CREATE_GRAPH_REQ,
         [](VexaMsgReqBase& r, const std::string& v) { r.mutable_create_graph()->set_group_tag(v); },
         Bounds::kNameBytes, VEXA_ERROR_GROUP_NOT_FOUND},
        {"create_graph.graph_name", VEXA_MESSAGE_CREATE_GRAPH_REQ,
         [](VexaMsgReqBase& r, const std::string& v) { r.mutable_create_graph()->set_graph_name(v); },
         Bounds::kNameBytes, VEXA_ERROR_INVALID_GRAPH},
        {"create_graph.graph_tag", VEXA_MESSAGE_CREATE_GRAPH_REQ,
         [](VexaMsgReqBase& r, const std::string& v) { r.mutable_create_graph()->set_graph_tag(v); },
         Bounds::kNameBytes, VEXA_ERROR_INVALID_GRAPH},
        {"create_graph.stream_id", VEXA_MESSAGE_CREATE_GRAPH_REQ,
         [](VexaMsgReqBase& r, const std::string& v) { r.mutable_create_graph()->set_stream_id(v); },
         Bounds::kNameBytes, VEXA_ERROR_INVALID_GRAPH},
        {"create_graph.device_tag", VEXA_MESSAGE_CREATE_GRAPH_REQ,
         [](VexaMsgReqBase& r, const std::string& v) { r.mutable_create_graph()->set_device_tag(v); },
         Bounds::kNameBytes, VEXA_ERROR_INVALID_GRAPH},
        {"destroy_graph.device_tag", VEXA_MESSAGE_DESTROY_GRAPH_REQ,
         [](VexaMsgReqBase& r, const std::string& v) { r.mutable_destroy_graph()->set_device_tag(v); },
         Bounds::kNameBytes, VEXA_ERROR_NO_RIGHTS},
        {"infer_task.input_buffer.name", VEXA_MESSAGE_INFER_TASK_REQ,
         [](VexaMsgReqBase& r, const std::string& v) { r.mutable_infer_task()->mutable_input_buffer()->set_name(v); },
         Bounds::kBlockNameBytes, VEXA_ERROR_MAP_INPUT_BUFFER},
        {"infer_task.output_buffer.name", VEXA_MESSAGE_INFER_TASK_REQ,
         [](VexaMsgReqBase& r, const std::string& v) { r.mutable_infer_task()->mutable_output_buffer()->set_name(v); },
         Bounds::kBlockNameBytes, VEXA_ERROR_MAP_OUTPUT_BUFFER},
        {"infer_task.aux_buffer.name", VEXA_MESSAGE_INFER_TASK_REQ,
         [](VexaMsgReqBase& r, const std::string& v) { r.mutable_infer_task()->mutable_aux_buffer()->set_name(v); },
         Bounds::kBlockNameBytes, VEXA_ERROR_MAP_AUX_BUFFER},
        {"group_device.group_tag", VEXA_MESSAGE_GROUP_DEVICE_REQ,
         [](VexaMsgReqBase& r, const std::string& v) { r.mutable_group_device()->set_group_tag(v); },
         Bounds::kNameBytes, VEXA_ERROR_GROUP_NOT_FOUND},
        {"group_device.graph_tag_map", VEXA_MESSAGE_GROUP_DEVICE_REQ,
         [](VexaMsgReqBase& r, const std::string& v) {
             auto& map = *r.mutable_group_device()->mutable_graph_tag_map();
             map["a"] = 1;
             map[v] = 2;
             map["z"] = 3;
         },
         Bounds::kNameBytes, VEXA_ERROR_GROUP_NOT_FOUND},
        {"group_device.graph_tag_map", VEXA_MESSAGE_GROUP_DEVICE_REQ,
         [](VexaMsgReqBase& r, const std::string& v) { setTagMap(r.mutable_group_device(), v); },
         Bounds::kTagMapEntries, VEXA_ERROR_GROUP_NOT_FOUND, "entries"},
        {"ungroup_device.group_tag", VEXA_MESSAGE_UNGROUP_DEVICE_REQ,
         [](VexaMsgReqBase& r, const std::string& v) { r.mutable_ungroup_device()->set_group_tag(v); },
         Bounds::kNameBytes, VEXA_ERROR_GROUP_NOT_FOUND},
        // An ungroup reads its tag alone, but its body is a group's and is kept as one.
        {"ungroup_device.graph_tag_map", VEXA_MESSAGE_UNGROUP_DEVICE_REQ,
         [](VexaMsgReqBase& r, const std::string& v) { setTagMap(r.mutable_ungroup_device(), v); },
         Bounds::kTagMapEntries, VEXA_ERROR_GROUP_NOT_FOUND, "entries"},
    };
}

VexaMsgReqBase requestOf(const Field& field, const std::string& value)
{
    VexaMsgReqBase request;
    request.mutable_header()->set_msg_type(field.type);
    field.set(request, value);
    return request;
}

TEST(RequestStringBoundsTest, EachFieldIsTakenAtItsBoundAndRefusedPastIt)
{
    for (const Field& field : fields()) {
        SCOPED_TRACE(field.name);
        EXPECT_FALSE(Bounds::find(requestOf(field, std::string(field.bound, 'x'))).has_value());
        const auto excess = Bounds::find(requestOf(field, std::string(field.bound + 1, 'x')));
        ASSERT_TRUE(excess.has_value());
        EXPECT_STREQ(excess->field, field.name);
        EXPECT_EQ(excess->fault, "of " + std::to_string(field.bound + 1) + " " + field.unit + " passes its bound of " +
                                     std::to_string(field.bound));
        EXPECT_EQ(excess->status, field.status);
    }
}

// A control byte anywhere would let the value write lines of its own into the log;
// the bytes of UTF-8 are taken.
TEST(RequestStringBoundsTest, EachFieldIsRefusedWithAControlByteAndTakenWithUtf8)
{
    const struct {
        std::string value;
        const char* fault;
    } values[] = {
        {"name\nERROR forged", "holds the control byte 0x0a at 4"},
        {std::string("\0", 1), "holds the control byte 0x00 at 0"},
        {"tab\there", "holds the control byte 0x09 at 3"},
        {"del\x7f", "holds the control byte 0x7f at 3"},
        {"caf\xc3\xa9 \xe2\x9c\x93", nullptr},
    };
    for (const Field& field : fields()) {
        if (std::string(field.unit) != "bytes")
            continue;
        for (const auto& v : values) {
            SCOPED_TRACE(std::string(field.name) + " " + v.value);
            const auto excess = Bounds::find(requestOf(field, v.value));
            if (v.fault == nullptr) {
                EXPECT_FALSE(excess.has_value());
                continue;
            }
            ASSERT_TRUE(excess.has_value());
            EXPECT_STREQ(excess->field, field.name);
            EXPECT_EQ(excess->fault, v.fault);
            EXPECT_EQ(excess->status, field.status);
        }
    }
}

// The type alone says which body is read; a body of another type is refused before.
TEST(RequestStringBoundsTest, OnlyTheBodyOfTheRequestsTypeCounts)
{
    VexaMsgReqBase request;
    request.mutable_header()->set_msg_type(VEXA_MESSAGE_QUERY_STATUS_REQ);
    request.mutable_register_client()->set_client_name(std::string(1000, 'x'));
    EXPECT_FALSE(Bounds::find(request).has_value());
    request.mutable_header()->set_msg_type(VEXA_MESSAGE_REGISTER_REQ);
    EXPECT_TRUE(Bounds::find(request).has_value());
}

TEST(RequestStringBoundsTest, TheLoggedPrefixIsShortAndPrintable)
{
    VexaMsgReqBase request;
    request.mutable_header()->set_msg_type(VEXA_MESSAGE_REGISTER_REQ);
    request.mutable_register_client()->set_client_name("line\nERROR forged\x1b[0m\xff" + std::string(1000, 'x'));
    const auto excess = Bounds::find(request);
    ASSERT_TRUE(excess.has_value());
    EXPECT_EQ(excess->prefix, "line?ERROR forged?[0m?xxxxxxxxxx"); // 32 bytes
}

} // namespace
} // namespace vexa
