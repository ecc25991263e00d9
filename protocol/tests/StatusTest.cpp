/*
 * Pins the wire bytes of the status-query answer and of the snapshot package with its device,
 * graph, client and memory entries. Each test fills a message and compares SerializeAsString
 * through toHex against a golden hex string; most then parse the bytes back to check presence and
 * values. Repeated scalars are written packed, except field 44, which gets one tag per value.
 * Readers accept either form, and output follows field-number order whatever order the setters ran
 * in.
 */
#include "protocol/vexa_message.pb.h"

#include "WireHex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vexa {
namespace {

using test::fromHex;
using test::toHex;

// Copies a repeated field into a vector so EXPECT_EQ can compare it with a literal list; T picks
// the element type.
template <typename T, typename Field>
std::vector<T> valuesOf(const Field& field)
{
    return std::vector<T>(field.begin(), field.end());
}

TEST(StatusAnswerTest, GraphsOnlyAnswerGoldenBytes)
{
    VexaMsgRspQueryStatus answer;
    answer.set_query_type(4);
    answer.add_graph_name("g");
    answer.add_graph_id(5);
    answer.add_graph_fps_in(1.5f);
    answer.add_graph_fps_out(2.0f);
    answer.add_graph_wait_num(3);
    answer.add_graph_active_device_count(1);
    // Each repeated scalar becomes one packed length-delimited run. For example, graph_fps_in
    // (field 22, tag b2 01) holds four bytes, 00 00 c0 3f, the little-endian float 1.5.
    const std::string bytes = answer.SerializeAsString();
    EXPECT_EQ(toHex(bytes), "08 04 a2 01 01 67 aa 01 01 05 b2 01 04 00 00 c0 3f "
                            "ba 01 04 00 00 00 40 c2 01 01 03 ca 01 01 01");

    VexaMsgRspQueryStatus parsed;
    ASSERT_TRUE(parsed.ParseFromString(bytes));
    // Nothing else was set, so the summary fields stay absent and the device arrays stay empty.
    EXPECT_FALSE(parsed.has_service_fps());
    EXPECT_FALSE(parsed.has_attached_device_count());
    EXPECT_EQ(parsed.device_name_size(), 0);
    EXPECT_EQ(parsed.graph_fps_in(0), 1.5f);
}

// Two devices of a device query: parallel arrays, an empty slot list, an empty
// slot, a device without a group tag and field 44 unpacked.
TEST(StatusAnswerTest, DevicesAnswerGoldenBytes)
{
    VexaMsgRspQueryStatus answer;
    answer.set_query_type(2);
    answer.set_attached_device_count(2);
    answer.set_grouped_device_count(1);

    // -1 as uint32 is 4294967295, written under field 44 as the five-byte varint ff ff ff ff 0f.
    answer.add_device_group_tag(static_cast<uint32_t>(-1));
    answer.add_device_name("a");
    answer.add_device_fps(1.0f);
    // An empty entry keeps the parallel per-device arrays aligned and is written as the
    // zero-length record 32 00.
    answer.add_graph_load_info();
    answer.add_device_thermal(40.0f);
    answer.add_device_id(1);
    answer.add_device_subclass(2);
    answer.add_device_util(0.5f);
    answer.add_device_memory_used(3);
    answer.add_device_memory_size(4);
    answer.add_device_tag("");
    answer.add_device_graph_tag("");
    answer.add_device_stream_id("");

    answer.add_device_group_tag(7);
    answer.add_device_name("b");
    answer.add_device_fps(2.0f);
    GraphLoadInfo* slots = answer.add_graph_load_info();
    slots->add_graph_name("");
    slots->add_load_time(0);
    // This value needs a six-byte varint, 80 d0 95 ff bc 31, inside the packed run_time run.
    slots->add_run_time(1700000000000LL);
    slots->add_fps(0.0f);
    slots->add_infer_times(0);
    // -1 in a signed repeated field is sign-extended to ten bytes, so this packed run has length
    // 0a.
    slots->add_runtime_priority(-1);
    answer.add_device_thermal(41.0f);
    answer.add_device_id(2);
    answer.add_device_subclass(2);
    answer.add_device_util(0.25f);
    answer.add_device_memory_used(0);
    answer.add_device_memory_size(4);
    answer.add_device_tag("t");
    answer.add_device_graph_tag("");
    answer.add_device_stream_id("");

    // The attached and grouped counts were set first but come out near the end (d0 02 for field
    // 42, d8 02 for field 43), because output follows field numbers. The second load-info record
    // spans 0x22 = 34 bytes, ending with its 12-byte runtime_priority run.
    const std::string bytes = answer.SerializeAsString();
    EXPECT_EQ(toHex(bytes),
              "08 02 "
              "22 01 61 22 01 62 "
              "2a 08 00 00 80 3f 00 00 00 40 "
              "32 00 "
              "32 22 0a 00 12 01 00 1a 06 80 d0 95 ff bc 31 22 04 00 00 00 00 2a 01 00 "
              "32 0a ff ff ff ff ff ff ff ff ff 01 "
              "3a 08 00 00 20 42 00 00 24 42 "
              "42 02 01 02 "
              "4a 02 02 02 "
              "52 08 00 00 00 3f 00 00 80 3e "
              "5a 02 03 00 "
              "62 02 04 04 "
              "6a 00 6a 01 74 "
              "72 00 72 00 "
              "7a 00 7a 00 "
              "d0 02 02 "
              "d8 02 01 "
              "e0 02 ff ff ff ff 0f e0 02 07");

    VexaMsgRspQueryStatus parsed;
    ASSERT_TRUE(parsed.ParseFromString(bytes));
    EXPECT_EQ(toHex(parsed.SerializeAsString()), toHex(bytes));
    ASSERT_EQ(parsed.graph_load_info_size(), 2);
    // The empty slot parses back to a message that serializes to zero bytes.
    EXPECT_EQ(parsed.graph_load_info(0).ByteSizeLong(), 0u);
    EXPECT_EQ(valuesOf<int32_t>(parsed.graph_load_info(1).runtime_priority()), std::vector<int32_t>{-1});
    EXPECT_EQ(valuesOf<uint32_t>(parsed.device_group_tag()), (std::vector<uint32_t>{4294967295u, 7}));
    EXPECT_EQ(valuesOf<std::string>(parsed.device_tag()), (std::vector<std::string>{"", "t"}));
    EXPECT_FALSE(parsed.has_reserved_text_1());
    EXPECT_FALSE(parsed.has_reserved_text_2());
}

TEST(StatusAnswerTest, SummaryAndClientFields)
{
    VexaMsgRspQueryStatus answer;
    answer.set_query_type(8);
    answer.set_service_fps(1.5f);
    // service_fps is a fixed 32-bit float under tag 15, 300 encodes as ac 02, and the three
    // client_fps values form one packed 12-byte run under the two-byte tag fa 01.
    answer.set_server_max_task_number(300);
    answer.add_client_name("c");
    answer.add_client_fps(1.0f);
    answer.add_client_fps(2.0f);
    answer.add_client_fps(3.0f);
    EXPECT_EQ(toHex(answer.SerializeAsString()),
              "08 08 15 00 00 c0 3f 18 ac 02 f2 01 01 63 fa 01 0c 00 00 80 3f 00 00 00 40 00 00 40 40");
}

// Readers take a repeated scalar both packed and unpacked, even mixed, in arrival order.
TEST(StatusAnswerTest, RepeatedScalarsParseInEitherForm)
{
    VexaMsgRspQueryStatus answer;
    // Two unpacked fixed32 entries (tag 2d) are read, then written back as a single packed run
    // (tag 2a, length 8).
    ASSERT_TRUE(answer.ParseFromString(fromHex("2d 00 00 80 3f 2d 00 00 00 40")));
    EXPECT_EQ(valuesOf<float>(answer.device_fps()), (std::vector<float>{1.0f, 2.0f}));
    EXPECT_EQ(toHex(answer.SerializeAsString()), "2a 08 00 00 80 3f 00 00 00 40");

    // ParseFromString clears the message first, so only these bytes count. An unpacked, packed,
    // unpacked mix yields 1, 2, 3 in arrival order.
    ASSERT_TRUE(answer.ParseFromString(fromHex("2d 00 00 80 3f 2a 04 00 00 00 40 2d 00 00 40 40")));
    EXPECT_EQ(valuesOf<float>(answer.device_fps()), (std::vector<float>{1.0f, 2.0f, 3.0f}));

    // Field 8 is a varint, so tag 40 is the unpacked form and tag 42 the packed one.
    ASSERT_TRUE(answer.ParseFromString(fromHex("40 01 42 02 02 03 40 04")));
    EXPECT_EQ(valuesOf<uint32_t>(answer.device_id()), (std::vector<uint32_t>{1, 2, 3, 4}));

    // Field 44 is written unpacked but read packed as well.
    ASSERT_TRUE(answer.ParseFromString(fromHex("e0 02 05 e2 02 02 06 07")));
    EXPECT_EQ(valuesOf<uint32_t>(answer.device_group_tag()), (std::vector<uint32_t>{5, 6, 7}));
    // Field 44 goes back out with one tag per value, whatever form it arrived in.
    EXPECT_EQ(toHex(answer.SerializeAsString()), "e0 02 05 e0 02 06 e0 02 07");

    GraphLoadInfo slots;
    // runtime_priority accepts the same mix: an unpacked ten-byte -1 followed by a packed run
    // holding 5.
    ASSERT_TRUE(slots.ParseFromString(fromHex("30 ff ff ff ff ff ff ff ff ff 01 32 01 05")));
    EXPECT_EQ(valuesOf<int32_t>(slots.runtime_priority()), (std::vector<int32_t>{-1, 5}));

    // A packed run that ends inside a value is malformed.
    EXPECT_FALSE(answer.ParseFromString(fromHex("2a 03 00 00 80")));
}

TEST(SnapshotTest, PackageGoldenBytes)
{
    InfoPackage package;
    package.add_device()->set_device_id(1);
    InfoGraph* graph = package.add_graph();
    graph->set_graph_id(2);
    graph->set_graph_name("g");
    graph->add_client_name("c");
    package.add_client()->set_client_id(3);
    InfoMemory* memory = package.mutable_memory();
    memory->set_virt(1);
    memory->set_res(2);
    memory->set_shr(0);
    memory->set_total(3);
    const std::string bytes = package.SerializeAsString();
    // Entries appear in field order device, graph, client, memory, and shr=0 is still written as
    // 20 00 because it was set.
    EXPECT_EQ(toHex(bytes), "0a 02 08 01 12 08 08 02 12 01 67 42 01 63 1a 02 08 03 22 08 10 01 18 02 20 00 28 03");

    InfoPackage parsed;
    ASSERT_TRUE(parsed.ParseFromString(bytes));
    EXPECT_TRUE(parsed.memory().has_shr());
    EXPECT_FALSE(parsed.memory().has_reserved_value());
    EXPECT_FALSE(parsed.device(0).has_device_name());

    // memory() on a fresh package reads a zero default without marking memory present.
    EXPECT_FALSE(InfoPackage().has_memory());
    EXPECT_EQ(InfoPackage().memory().total(), 0u);
}

TEST(SnapshotTest, DeviceGoldenBytes)
{
    InfoDevice device;
    device.set_device_id(1);
    device.set_thermal(40.0f);
    device.set_throttling_level(0);
    device.add_cur_graph_name("g");
    device.add_cur_graph_load_time("01:02:03");
    device.add_cur_graph_infer_times(5);
    device.add_cur_graph_fps(2.0f);
    device.add_cur_graph_value(90.5f);
    device.add_prev_graph_name("p");
    device.add_prev_graph_load_time("00:00:01");
    device.add_prev_graph_unload_time("00:00:02");
    device.add_prev_graph_infer_times(7);
    // throttling_level 0 is written as 20 00, the load-time strings go out as raw text, and 90.5
    // becomes the packed float 00 00 b5 42.
    EXPECT_EQ(toHex(device.SerializeAsString()),
              "08 01 1d 00 00 20 42 20 00 2a 01 67 32 08 30 31 3a 30 32 3a 30 33 3a 01 05 "
              "42 04 00 00 00 40 4a 04 00 00 b5 42 52 01 70 5a 08 30 30 3a 30 30 3a 30 31 "
              "62 08 30 30 3a 30 30 3a 30 32 6a 01 07");

    // A second value extends the packed run, and parsing must return both copies in order.
    device.add_cur_graph_value(90.5f);
    InfoDevice parsed;
    ASSERT_TRUE(parsed.ParseFromString(device.SerializeAsString()));
    EXPECT_EQ(valuesOf<float>(parsed.cur_graph_value()), (std::vector<float>{90.5f, 90.5f}));
    // A message with nothing set serializes to no bytes at all.
    EXPECT_EQ(toHex(InfoDevice().SerializeAsString()), "");
}

TEST(SnapshotTest, GraphAndClientEntriesRoundTrip)
{
    InfoGraph graph;
    graph.set_graph_id(1);
    graph.set_graph_name("g");
    graph.set_fps_in(0.0f);
    graph.set_fps_out(1.0f);
    // active_device_count is signed, so -1 takes ten bytes under tag 28, and fps_in 0.0 is still
    // written because it was set.
    graph.set_active_device_count(-1);
    graph.set_infer_times(2);
    graph.set_wait_num(3);
    graph.add_client_name("a");
    graph.add_client_name("b");
    EXPECT_EQ(toHex(graph.SerializeAsString()),
              "08 01 12 01 67 1d 00 00 00 00 25 00 00 80 3f 28 ff ff ff ff ff ff ff ff ff 01 "
              "30 02 38 03 42 01 61 42 01 62");

    InfoClient client;
    client.set_client_id(1);
    client.set_client_name("c");
    client.set_api_major_version(2);
    client.set_api_minor_version(3);
    client.set_infer_times(0);
    client.set_wait_num(0);
    EXPECT_EQ(toHex(client.SerializeAsString()), "08 01 12 01 63 18 02 20 03 28 00 30 00");
    InfoClient parsed;
    ASSERT_TRUE(parsed.ParseFromString(client.SerializeAsString()));
    // wait_num set to zero survives the round trip as present.
    EXPECT_TRUE(parsed.has_wait_num());
}

// The snapshot server clears one package before every collection; the entries
// stay allocated and come back empty.
TEST(SnapshotTest, ClearedPackageReusesItsEntries)
{
    InfoPackage package;
    InfoDevice* first = package.add_device();
    first->set_device_id(9);
    first->add_cur_graph_name("g");
    package.mutable_memory()->set_total(1);
    package.Clear();
    EXPECT_EQ(package.device_size(), 0);
    EXPECT_FALSE(package.has_memory());
    InfoDevice* again = package.add_device();
    // add_device hands back the very object that Clear kept, with its fields reset, so code
    // reusing a package must not assume a fresh allocation.
    EXPECT_EQ(again, first);
    EXPECT_FALSE(again->has_device_id());
    EXPECT_EQ(again->cur_graph_name_size(), 0);
}

} // namespace
} // namespace vexa
