/*
 * Runs inferences end to end through the runtime API against devices that the EmuTest fixture
 * creates with addDevice. Most tests go through Session, which opens a device, allocates a graph
 * with its input and output queues, and feeds inputs and reads results. Its expected() gives the
 * output a correct run must produce. Other tests call the API directly to check option sizes,
 * memory accounting, thermal values and device removal. setTimeout changes how long later queue
 * calls wait before DAX_TIMEOUT.
 */
#include "EmuFixture.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace daxemu {
namespace test {
namespace {

using InferenceTest = EmuTest;

// All four inputs, with user values 500 to 503, are written before any read, filling the 4-element
// queues. Results must come back in write order, each with its own user value and its own input's
// expected output.
TEST_F(InferenceTest, OutputsComeBackInOrderWithUserValuesAndContent)
{
    addDevice("1.3-", true);
    Session s;
    ASSERT_EQ(s.open("1.3-", simpleGraph(1000, 96), 4), DAX_OK);
    std::vector<std::vector<uint8_t>> inputs;
    for (unsigned i = 0; i < 4; ++i) {
        inputs.push_back(Session::input(1000, i));
        ASSERT_EQ(s.write(inputs.back(), 500 + i), DAX_OK);
    }
    for (unsigned i = 0; i < 4; ++i) {
        std::vector<uint8_t> out;
        uint64_t user = 0;
        ASSERT_EQ(s.read(out, user), DAX_OK);
        EXPECT_EQ(user, 500u + i);
        EXPECT_EQ(out, s.expected(inputs[i])) << i;
    }
    // Outputs of different inputs differ, so a swapped buffer would show.
    EXPECT_NE(s.expected(inputs[0]), s.expected(inputs[1]));
}

// Each inference carries the device latency of 200, and the queues hold only 6 elements. So the
// 300 writes block on a full queue while the reader drains it, and the two threads keep waiting on
// each other.
TEST_F(InferenceTest, WriterAndReaderThreadsKeepSeveralInFlight)
{
    // A device latency keeps the inferences on the device thread.
    addDevice("1.3-", true, 512, 200);
    Session s;
    ASSERT_EQ(s.open("1.3-", simpleGraph(256, 32), 6), DAX_OK);
    const unsigned total = 300;
    // The reader checks the order, user value and content of every result. A failed ASSERT here
    // ends only the lambda, but the failure is still recorded.
    std::thread reader([&] {
        for (unsigned i = 0; i < total; ++i) {
            std::vector<uint8_t> out;
            uint64_t user = 0;
            ASSERT_EQ(s.read(out, user), DAX_OK);
            ASSERT_EQ(user, i);
            ASSERT_EQ(out, s.expected(Session::input(256, i)));
        }
    });
    for (unsigned i = 0; i < total; ++i)
        ASSERT_EQ(s.write(Session::input(256, i), i), DAX_OK);
    // The join must come before the test returns, since the lambda holds s and total by reference.
    reader.join();
}

TEST_F(InferenceTest, TwoGraphsOnOneDeviceKeepTheirOwnResults)
{
    addDevice("1.3-", true);
    Session a;
    ASSERT_EQ(a.open("1.3-", simpleGraph(64, 64)), DAX_OK);
    Session b;
    GraphSpec other = simpleGraph(64, 64);
    other.body.assign(10, 1);
    // b opens no device of its own: it uses a's handle and a graph whose body is ten bytes of 1,
    // so the same input must give a different output. attach(4) allocates that graph and 4-element
    // queues on the shared device.
    b.m_device = a.m_device;
    b.m_borrowedDevice = true;
    b.m_graphBytes = buildGraph(other);
    ASSERT_EQ(b.attach(4), DAX_OK);
    const auto in = Session::input(64, 9);
    ASSERT_EQ(a.write(in, 1), DAX_OK);
    ASSERT_EQ(b.write(in, 2), DAX_OK);
    std::vector<uint8_t> outA, outB;
    uint64_t userA = 0, userB = 0;
    // Reading b before a shows that each graph's result waits in its own output queue.
    ASSERT_EQ(b.read(outB, userB), DAX_OK);
    ASSERT_EQ(a.read(outA, userA), DAX_OK);
    EXPECT_EQ(userA, 1u);
    EXPECT_EQ(userB, 2u);
    EXPECT_EQ(outA, a.expected(in));
    EXPECT_EQ(outB, b.expected(in));
    EXPECT_NE(outA, outB);
}

// open's last argument is the queue length. With 2, a third write cannot fit.
TEST_F(InferenceTest, QueuesAreBoundedAndTimeOut)
{
    addDevice("1.3-", true);
    Session s;
    ASSERT_EQ(s.open("1.3-", simpleGraph(16, 16), 2), DAX_OK);
    // With a timeout of 0, a read on an empty output queue returns DAX_TIMEOUT at once.
    setTimeout(0);
    std::vector<uint8_t> out;
    uint64_t user = 0;
    EXPECT_EQ(s.read(out, user), DAX_TIMEOUT);
    // A queue call needs a written element of its own.
    EXPECT_EQ(daxGraphQueueInference(s.m_graph, &s.m_in, 1, &s.m_out, 1), DAX_INVALID_PARAMETERS);

    const auto in = Session::input(16, 1);
    // Raw writes use this graph's 16-byte element. The third write finds both slots taken and
    // times out.
    unsigned len = 16;
    ASSERT_EQ(daxFifoWriteElem(s.m_in, in.data(), &len, 1), DAX_OK);
    ASSERT_EQ(daxFifoWriteElem(s.m_in, in.data(), &len, 2), DAX_OK);
    EXPECT_EQ(daxFifoWriteElem(s.m_in, in.data(), &len, 3), DAX_TIMEOUT);
    // A wrong length is refused even while the queue is full, and len is rewritten to the 16 bytes
    // the queue expects.
    len = 15;
    EXPECT_EQ(daxFifoWriteElem(s.m_in, in.data(), &len, 3), DAX_INVALID_PARAMETERS);
    EXPECT_EQ(len, 16u);

    setTimeout(1);
    // This queues one inference for the first written element only.
    ASSERT_EQ(daxGraphQueueInference(s.m_graph, &s.m_in, 1, &s.m_out, 1), DAX_OK);
    std::vector<uint8_t> small(8);
    len = 8;
    // A read buffer that is too small fails and reports the needed 16 in len, and the result stays
    // in the queue.
    EXPECT_EQ(daxFifoReadElem(s.m_out, small.data(), &len, &user), DAX_INVALID_PARAMETERS);
    EXPECT_EQ(len, 16u);
    // The element stays until a buffer of the right size takes it.
    ASSERT_EQ(s.read(out, user), DAX_OK);
    EXPECT_EQ(user, 1u);
    // Queues are typed by direction.
    EXPECT_EQ(daxFifoReadElem(s.m_in, small.data(), &len, &user), DAX_INVALID_PARAMETERS);
    EXPECT_EQ(daxFifoWriteElem(s.m_out, in.data(), &len, 1), DAX_INVALID_PARAMETERS);
}

// The graph's 25000 and the device's 5000 latency add to 30000. This shows up below as at least 30
// between time-taken elements 2 and 3.
TEST_F(InferenceTest, LatencyDelaysTheResultAndShowsInTimeTaken)
{
    addDevice("1.3-", true, 512, 5000);
    Session s;
    GraphSpec spec = simpleGraph(16, 16, 25000);
    // 16 bytes hold four floats.
    spec.timeTakenSize = 16;
    ASSERT_EQ(s.open("1.3-", spec), DAX_OK);
    // The zero-timeout read comes before the delayed result is ready, so it must time out. The
    // longer timeout then gets the result.
    setTimeout(0);
    ASSERT_EQ(s.write(Session::input(16, 1), 1), DAX_OK);
    std::vector<uint8_t> out;
    uint64_t user = 0;
    EXPECT_EQ(s.read(out, user), DAX_TIMEOUT);
    setTimeout(1);
    ASSERT_EQ(s.read(out, user), DAX_OK);

    uint32_t size = 0;
    unsigned len = 4;
    // The array size option answers with the graph's timeTakenSize, so a 16-byte buffer receives
    // all four floats.
    ASSERT_EQ(daxGraphGetOption(s.m_graph, DAX_RO_GRAPH_TIME_TAKEN_ARRAY_SIZE, &size, &len), DAX_OK);
    ASSERT_EQ(size, 16u);
    float times[4] = {};
    len = sizeof(times);
    ASSERT_EQ(daxGraphGetOption(s.m_graph, DAX_RO_GRAPH_TIME_TAKEN, times, &len), DAX_OK);
    EXPECT_EQ(len, 16u);
    // Graph latency plus the device's own.
    EXPECT_GE(times[3] - times[2], 30.0f);
    // Element 0 must equal exactly half the span between elements 2 and 3.
    EXPECT_FLOAT_EQ(times[0], (times[3] - times[2]) / 2);
}

// Three inputs, each with 20000 latency, are still queued when the graph and both queues are
// destroyed. used starts at 1, so a call that left it untouched would fail the zero check.
TEST_F(InferenceTest, DestroyingAGraphDropsItsQueuedInferences)
{
    addDevice("1.3-", true);
    Session s;
    ASSERT_EQ(s.open("1.3-", simpleGraph(16, 16, 20000), 4), DAX_OK);
    for (unsigned i = 0; i < 3; ++i)
        ASSERT_EQ(s.write(Session::input(16, i), i), DAX_OK);
    ASSERT_EQ(daxGraphDestroy(&s.m_graph), DAX_OK);
    ASSERT_EQ(daxFifoDestroy(&s.m_in), DAX_OK);
    ASSERT_EQ(daxFifoDestroy(&s.m_out), DAX_OK);
    uint32_t used = 1;
    unsigned len = 4;
    ASSERT_EQ(daxDeviceGetOption(s.m_device, DAX_RO_DEVICE_CURRENT_MEMORY_USED, &used, &len), DAX_OK);
    EXPECT_EQ(used, 0u);
    // The device runs the next graph's work as if nothing had been queued before.
    ASSERT_EQ(s.attach(4), DAX_OK);
    const auto in = Session::input(16, 5);
    ASSERT_EQ(s.write(in, 5), DAX_OK);
    std::vector<uint8_t> out;
    uint64_t user = 0;
    ASSERT_EQ(s.read(out, user), DAX_OK);
    // The result carries user 5 and the new input's output, not anything from the three dropped
    // inferences.
    EXPECT_EQ(user, 5u);
    EXPECT_EQ(out, s.expected(in));
}

TEST_F(InferenceTest, GraphOptionsAnswerFromTheGraphHeader)
{
    addDevice("1.3-", true);
    GraphSpec spec = simpleGraph(40, 12);
    // A second input descriptor of 120 bytes makes the input count 2.
    spec.inputs.push_back(daxTensorDescriptor_t{2, 3, 4, 5, 120});
    spec.debugInfoSize = 64;
    spec.timeTakenSize = 12;
    Session s;
    ASSERT_EQ(s.open("1.3-", spec), DAX_OK);

    int count = 0;
    unsigned len = 4;
    ASSERT_EQ(daxGraphGetOption(s.m_graph, DAX_RO_GRAPH_INPUT_COUNT, &count, &len), DAX_OK);
    EXPECT_EQ(count, 2);
    len = 4;
    ASSERT_EQ(daxGraphGetOption(s.m_graph, DAX_RO_GRAPH_OUTPUT_COUNT, &count, &len), DAX_OK);
    EXPECT_EQ(count, 1);
    // An int option needs 4 bytes, so len 2 is refused.
    len = 2;
    EXPECT_EQ(daxGraphGetOption(s.m_graph, DAX_RO_GRAPH_OUTPUT_COUNT, &count, &len), DAX_INVALID_PARAMETERS);

    daxTensorDescriptor_t d[2] = {};
    struct Case {
        unsigned in;
        unsigned out;
    };
    // Descriptors are 20 bytes, and only whole ones are copied. 20 gives one; 16 gives none yet
    // succeeds; 39 rounds down to 20; 100 is capped at the graph's two, 40.
    for (const Case& c : {Case{20, 20}, Case{16, 0}, Case{39, 20}, Case{40, 40}, Case{100, 40}}) {
        len = c.in;
        std::memset(d, 0, sizeof(d));
        ASSERT_EQ(daxGraphGetOption(s.m_graph, DAX_RO_GRAPH_INPUT_TENSOR_DESCRIPTORS, d, &len), DAX_OK);
        EXPECT_EQ(len, c.out) << c.in;
    }
    // After the last case, d holds both descriptors, and the second is the one pushed above.
    EXPECT_EQ(d[1].n, 2u);
    EXPECT_EQ(d[1].totalSize, 120u);

    // A short buffer gets the first part; a zero-length one nothing, and still succeeds.
    char debug[80];
    // An 80-byte buffer gets all 64 bytes of debug info, and the text's terminating NUL lies
    // within them.
    len = sizeof(debug);
    ASSERT_EQ(daxGraphGetOption(s.m_graph, DAX_RO_GRAPH_DEBUG_INFO, debug, &len), DAX_OK);
    EXPECT_EQ(len, 64u);
    EXPECT_STREQ(debug, "graph=firstGraph inferences=0");
    len = 5;
    ASSERT_EQ(daxGraphGetOption(s.m_graph, DAX_RO_GRAPH_DEBUG_INFO, debug, &len), DAX_OK);
    EXPECT_EQ(len, 5u);
    len = 0;
    ASSERT_EQ(daxGraphGetOption(s.m_graph, DAX_RO_GRAPH_DEBUG_INFO, debug, &len), DAX_OK);
    EXPECT_EQ(len, 0u);

    // Unknown option numbers get DAX_UNSUPPORTED_OPTION, and so does setting a read-only option. A
    // pipeline depth of 2 is taken and 9 is refused.
    EXPECT_EQ(daxGraphGetOption(s.m_graph, 4242, debug, &len), DAX_UNSUPPORTED_OPTION);
    const int two = 2;
    EXPECT_EQ(daxGraphSetOption(s.m_graph, DAX_RW_GRAPH_PIPELINE_DEPTH, &two, sizeof(two)), DAX_OK);
    EXPECT_EQ(daxGraphSetOption(s.m_graph, DAX_RO_GRAPH_INPUT_COUNT, &two, sizeof(two)), DAX_UNSUPPORTED_OPTION);
    const int nine = 9;
    EXPECT_EQ(daxGraphSetOption(s.m_graph, DAX_RW_GRAPH_PIPELINE_DEPTH, &nine, sizeof(nine)), DAX_INVALID_PARAMETERS);

    // A created but unallocated graph refuses reads with DAX_NOT_ALLOCATED. It still accepts a
    // pipeline depth and can be destroyed.
    daxGraphHandle_t unallocated = nullptr;
    ASSERT_EQ(daxGraphCreate("g", &unallocated), DAX_OK);
    len = 4;
    EXPECT_EQ(daxGraphGetOption(unallocated, DAX_RO_GRAPH_INPUT_COUNT, &count, &len), DAX_NOT_ALLOCATED);
    EXPECT_EQ(daxGraphSetOption(unallocated, DAX_RW_GRAPH_PIPELINE_DEPTH, &two, sizeof(two)), DAX_OK);
    EXPECT_EQ(daxGraphDestroy(&unallocated), DAX_OK);
}

// The reported sizes of a graph of several input or output tensors cover them all,
// while a queue carries one: it allocates but does not run on part of its input.
TEST_F(InferenceTest, AGraphOfSeveralInputsOrOutputsDoesNotRun)
{
    addDevice("1.3-", true);
    struct Case {
        const char* what;
        uint32_t inputs;
        uint32_t outputs;
    };
    for (const Case& c : {Case{"two inputs", 2, 1}, Case{"two outputs", 1, 2}}) {
        SCOPED_TRACE(c.what);
        GraphSpec spec = simpleGraph(32, 16);
        // The first descriptor is copied, so the graph gets two equal inputs or two equal outputs.
        spec.inputs.assign(c.inputs, spec.inputs[0]);
        spec.outputs.assign(c.outputs, spec.outputs[0]);
        Session s;
        ASSERT_EQ(s.open("1.3-", spec), DAX_OK);
        // Both the session write and a direct queue call with two input handles are refused.
        EXPECT_EQ(s.write(Session::input(32, 1), 1), DAX_INVALID_PARAMETERS);
        daxFifoHandle_t two[2] = {s.m_in, s.m_in};
        EXPECT_EQ(daxGraphQueueInference(s.m_graph, two, 2, &s.m_out, 1), DAX_INVALID_PARAMETERS);
    }
}

// Empty lists and blocks have no storage: reading them must not hand null to a copy
// (the sanitizer stage sees that).
TEST_F(InferenceTest, GraphWithoutInputsAllocatesButCannotRun)
{
    addDevice("1.3-", true);
    GraphSpec spec = simpleGraph(8, 8);
    spec.inputs.clear();
    spec.debugInfoSize = 0;
    const std::vector<uint8_t> bytes = buildGraph(spec);
    daxDeviceHandle_t dev = nullptr;
    daxGraphHandle_t g = nullptr;
    ASSERT_EQ(daxDeviceOpenBooted(&dev, "1.3-"), DAX_OK);
    ASSERT_EQ(daxGraphCreate("g", &g), DAX_OK);
    ASSERT_EQ(daxGraphAllocate(dev, g, bytes.data(), static_cast<uint32_t>(bytes.size())), DAX_OK);
    int count = -1;
    unsigned len = 4;
    ASSERT_EQ(daxGraphGetOption(g, DAX_RO_GRAPH_INPUT_COUNT, &count, &len), DAX_OK);
    EXPECT_EQ(count, 0);
    daxTensorDescriptor_t d{};
    // With no inputs, a descriptor read copies 0 bytes. With debugInfoSize 0, debug info also
    // comes back as 0 bytes.
    len = sizeof(d);
    ASSERT_EQ(daxGraphGetOption(g, DAX_RO_GRAPH_INPUT_TENSOR_DESCRIPTORS, &d, &len), DAX_OK);
    EXPECT_EQ(len, 0u);
    char info[8] = {};
    len = sizeof(info);
    ASSERT_EQ(daxGraphGetOption(g, DAX_RO_GRAPH_DEBUG_INFO, info, &len), DAX_OK);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(daxGraphDestroy(&g), DAX_OK);
    EXPECT_EQ(daxDeviceDestroy(&dev), DAX_OK);
}

// Memory 16 gives a device of 16 << 20 = 16777216 bytes.
TEST_F(InferenceTest, MemoryIsAccountedAgainstTheDeviceSize)
{
    addDevice("1.3-", true, 16);
    daxDeviceHandle_t dev = nullptr;
    ASSERT_EQ(daxDeviceOpenBooted(&dev, "1.3-"), DAX_OK);
    uint32_t bytes = 0;
    unsigned len = 4;
    ASSERT_EQ(daxDeviceGetOption(dev, DAX_RO_DEVICE_MEMORY_SIZE, &bytes, &len), DAX_OK);
    EXPECT_EQ(bytes, 16u << 20);

    GraphSpec spec = simpleGraph(1024, 1024);
    spec.memoryBytes = 10u << 20;
    const std::vector<uint8_t> g10 = buildGraph(spec);
    daxGraphHandle_t a = nullptr, b = nullptr;
    ASSERT_EQ(daxGraphCreate("a", &a), DAX_OK);
    ASSERT_EQ(daxGraphCreate("b", &b), DAX_OK);
    // Allocating again on an allocated handle is a parameter error. A second 10 MB graph on
    // another handle would need 20 MB of the 16, so it is out of memory.
    ASSERT_EQ(daxGraphAllocate(dev, a, g10.data(), static_cast<uint32_t>(g10.size())), DAX_OK);
    EXPECT_EQ(daxGraphAllocate(dev, a, g10.data(), static_cast<uint32_t>(g10.size())), DAX_INVALID_PARAMETERS);
    EXPECT_EQ(daxGraphAllocate(dev, b, g10.data(), static_cast<uint32_t>(g10.size())), DAX_OUT_OF_MEMORY);

    daxFifoHandle_t f = nullptr;
    ASSERT_EQ(daxFifoCreate("in", DAX_FIFO_HOST_WO, &f), DAX_OK);
    const daxTensorDescriptor_t t{1, 1, 1024, 1, 1024};
    // Six 1024-byte elements add 6144 bytes to the graph's 10 MB.
    ASSERT_EQ(daxFifoAllocate(f, dev, &t, 6), DAX_OK);
    len = 4;
    ASSERT_EQ(daxDeviceGetOption(dev, DAX_RO_DEVICE_CURRENT_MEMORY_USED, &bytes, &len), DAX_OK);
    EXPECT_EQ(bytes, (10u << 20) + 6 * 1024);

    // Destroying a graph nulls its handle and returns its 10 MB, leaving 6144 bytes used, so b now
    // fits.
    ASSERT_EQ(daxGraphDestroy(&a), DAX_OK);
    EXPECT_EQ(a, nullptr);
    len = 4;
    ASSERT_EQ(daxDeviceGetOption(dev, DAX_RO_DEVICE_CURRENT_MEMORY_USED, &bytes, &len), DAX_OK);
    EXPECT_EQ(bytes, 6u * 1024);
    EXPECT_EQ(daxGraphAllocate(dev, b, g10.data(), static_cast<uint32_t>(g10.size())), DAX_OK);
    std::vector<uint8_t> broken = g10;
    // A changed first byte makes allocation fail with DAX_INVALID_DATA rather than a memory or
    // parameter error.
    broken[0] = 'X';
    daxGraphHandle_t c = nullptr;
    ASSERT_EQ(daxGraphCreate("c", &c), DAX_OK);
    EXPECT_EQ(daxGraphAllocate(dev, c, broken.data(), static_cast<uint32_t>(broken.size())), DAX_INVALID_DATA);
    EXPECT_EQ(daxFifoDestroy(&f), DAX_OK);
    EXPECT_EQ(daxGraphDestroy(&b), DAX_OK);
    EXPECT_EQ(daxGraphDestroy(&c), DAX_OK);
    EXPECT_EQ(daxDeviceClose(dev), DAX_OK);
    EXPECT_EQ(daxDeviceDestroy(&dev), DAX_OK);
}

TEST_F(InferenceTest, ThermalReadingsFollowTheDevicesTemperature)
{
    addDevice("1.3-", true);
    daxDeviceHandle_t dev = nullptr;
    ASSERT_EQ(daxDeviceOpenBooted(&dev, "1.3-"), DAX_OK);
    struct Case {
        const char* temperature;
        float value;
        int level;
    };
    // Readings below 85 give level 0, 85 gives 1 and 96.5 gives 2. Falling back to 60 gives 0
    // again, so the level follows the current reading, not the peak.
    for (const Case& c : {Case{"40", 40.0f, 0}, Case{"84.9", 84.9f, 0}, Case{"85", 85.0f, 1}, Case{"96.5", 96.5f, 2},
                          Case{"60", 60.0f, 0}}) {
        // Set by the control files, as another process would.
        ASSERT_EQ(setDeviceValue(m_root, "1.3-", "temperature", c.temperature), DAX_OK);
        float stats[25] = {};
        // The call fills 100 bytes, the 25 floats of stats. Element 0 is the current temperature.
        unsigned len = DAX_THERMAL_STATS_SIZE;
        ASSERT_EQ(daxDeviceGetOption(dev, DAX_RO_DEVICE_THERMAL_STATS, stats, &len), DAX_OK);
        EXPECT_EQ(len, 100u);
        EXPECT_FLOAT_EQ(stats[0], c.value);
        int level = -1;
        len = 4;
        ASSERT_EQ(daxDeviceGetOption(dev, DAX_RO_DEVICE_THERMAL_THROTTLING_LEVEL, &level, &len), DAX_OK);
        EXPECT_EQ(level, c.level) << c.temperature;
    }
    float stats[25] = {};
    // An 8-byte buffer gets only the first two floats.
    unsigned len = 8;
    ASSERT_EQ(daxDeviceGetOption(dev, DAX_RO_DEVICE_THERMAL_STATS, stats, &len), DAX_OK);
    EXPECT_EQ(len, 8u);
    EXPECT_FLOAT_EQ(stats[1], 96.5f); // peak since open

    const int on = 1, bad = 3;
    // Async DMA takes 1 and refuses 3. A read-only option cannot be set.
    EXPECT_EQ(daxDeviceSetOption(dev, DAX_RW_ENABLE_ASYNC_DMA, &on, 4), DAX_OK);
    EXPECT_EQ(daxDeviceSetOption(dev, DAX_RW_ENABLE_ASYNC_DMA, &bad, 4), DAX_INVALID_PARAMETERS);
    EXPECT_EQ(daxDeviceSetOption(dev, DAX_RO_DEVICE_MEMORY_SIZE, &on, 4), DAX_UNSUPPORTED_OPTION);
    EXPECT_EQ(daxDeviceDestroy(&dev), DAX_OK);
}

// The removal runs in a child process while this process's read waits under a timeout of 5. The
// device vanishes beneath an open handle, and the read must end with DAX_DEVICE_GONE rather than a
// timeout.
TEST_F(InferenceTest, DeviceRemovedByAnotherProcessEndsAWaitingRead)
{
    addDevice("1.3-", true);
    Session s;
    ASSERT_EQ(s.open("1.3-", simpleGraph(16, 16)), DAX_OK);
    setTimeout(5);
    std::thread unplug([this] {
        // The 20 ms sleep gives the main thread time to block in read before the device goes.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(inChild([this] { return -removeDevice(m_root, "1.3-"); }), 0);
    });
    std::vector<uint8_t> out;
    uint64_t user = 0;
    EXPECT_EQ(s.read(out, user), DAX_DEVICE_GONE);
    unplug.join();
    // Once the device is gone, writes fail the same way.
    EXPECT_EQ(s.write(Session::input(16, 1), 1), DAX_DEVICE_GONE);
}

// daxDeviceUnplugged marks the handle as gone while an element is still queued. Reads then fail
// with DAX_DEVICE_GONE, yet destroying the queues and the graph still succeeds.
TEST_F(InferenceTest, UnpluggedHandleRefusesCallsButCleansUp)
{
    addDevice("1.3-", true);
    Session s;
    ASSERT_EQ(s.open("1.3-", simpleGraph(16, 16)), DAX_OK);
    ASSERT_EQ(s.write(Session::input(16, 1), 1), DAX_OK);
    EXPECT_EQ(daxDeviceUnplugged(s.m_device), DAX_OK);
    std::vector<uint8_t> out;
    uint64_t user = 0;
    EXPECT_EQ(s.read(out, user), DAX_DEVICE_GONE);
    EXPECT_EQ(daxFifoDestroy(&s.m_in), DAX_OK);
    EXPECT_EQ(daxFifoDestroy(&s.m_out), DAX_OK);
    EXPECT_EQ(daxGraphDestroy(&s.m_graph), DAX_OK);
}

} // namespace
} // namespace test
} // namespace daxemu
