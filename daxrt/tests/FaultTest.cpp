/*
 * Tests fault injection. Rules armed with addFault make named calls fail with a chosen code, stall
 * until timed out or released, or make a device vanish. A rule's count and after offset are shared
 * by every process and thread using the root, and a spent rule disappears from listFaults. Rules
 * target one emulated device, or platform calls when the device name is empty. The tests check
 * both the injected result and that the following call works.
 */
#include "EmuFixture.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace daxemu {
namespace test {
namespace {

using FaultTest = EmuTest;

// A code armed for one call surfaces once from that call, and the next call works.
TEST_F(FaultTest, FailRuleReturnsItsCodeFromTheNamedCall)
{
    addDevice("1.3-", true);
    using Step = int (*)(Session&);
    struct Case {
        const char* call;
        int code;
        Step step;
    };
    const Case cases[] = {
        {"daxDeviceGetOption", DAX_ERROR,
         [](Session& s) {
             uint32_t v = 0;
             unsigned len = 4;
             return daxDeviceGetOption(s.m_device, DAX_RO_DEVICE_CURRENT_MEMORY_USED, &v, &len);
         }},
        {"daxDeviceSetOption", -20,
         [](Session& s) {
             const int on = 1;
             return daxDeviceSetOption(s.m_device, DAX_RW_ENABLE_ASYNC_DMA, &on, 4);
         }},
        {"daxDeviceGetId", DAX_ERROR,
         [](Session& s) {
             uint32_t id = 0;
             return daxDeviceGetId(s.m_device, &id);
         }},
        {"daxGraphGetOption", DAX_OUT_OF_MEMORY,
         [](Session& s) {
             uint32_t v = 0;
             unsigned len = 4;
             return daxGraphGetOption(s.m_graph, DAX_RO_GRAPH_TIME_TAKEN_ARRAY_SIZE, &v, &len);
         }},
        {"daxFifoWriteElem", DAX_ERROR,
         [](Session& s) {
             std::vector<uint8_t> in(s.m_inSize);
             unsigned len = s.m_inSize;
             return daxFifoWriteElem(s.m_in, in.data(), &len, 1);
         }},
        {"daxGraphQueueInference", DAX_ERROR,
         [](Session& s) {
             std::vector<uint8_t> in(s.m_inSize);
             unsigned len = s.m_inSize;
             const int rc = daxFifoWriteElem(s.m_in, in.data(), &len, 1);
             // The element is written first, so only the queue call can carry the fault.
             return rc != DAX_OK ? rc : daxGraphQueueInference(s.m_graph, &s.m_in, 1, &s.m_out, 1);
         }},
        {"daxFifoReadElem", DAX_ERROR,
         [](Session& s) {
             std::vector<uint8_t> out;
             uint64_t user = 0;
             // The step writes first, so the armed rule hits the read rather than the write.
             const int rc = s.write(std::vector<uint8_t>(s.m_inSize), 1);
             return rc != DAX_OK ? rc : s.read(out, user);
         }},
    };
    for (const Case& c : cases) {
        // A fresh session for each case keeps one case's state out of the next.
        Session s;
        ASSERT_EQ(s.open("1.3-", simpleGraph(16, 16)), DAX_OK) << c.call;
        FaultRule rule;
        rule.call = c.call;
        rule.code = c.code;
        // count=1: the rule fires once and is then gone, which the listFaults check confirms.
        rule.count = 1;
        ASSERT_EQ(addFault(m_root, "1.3-", rule), DAX_OK);
        EXPECT_EQ(c.step(s), c.code) << c.call;
        EXPECT_EQ(c.step(s), DAX_OK) << c.call;
        EXPECT_TRUE(listFaults(m_root, "1.3-").empty()) << c.call;
    }
}

TEST_F(FaultTest, SetupCallsFailAsArmed)
{
    addDevice("1.3-", true);
    // Three rules: the open fails once, the graph allocation fails once, and after=1 lets the
    // first queue allocation pass before the second fails.
    ASSERT_EQ(addFault(m_root, "1.3-", "fail daxDeviceOpenBooted -2 count=1"), DAX_OK);
    ASSERT_EQ(addFault(m_root, "1.3-", "fail daxGraphAllocate -3 count=1"), DAX_OK);
    ASSERT_EQ(addFault(m_root, "1.3-", "fail daxFifoAllocate -2 count=1 after=1"), DAX_OK);
    Session s;
    // Opening stops at the first rule: the -2 from the open surfaces as DAX_ERROR and leaves the
    // device handle null.
    EXPECT_EQ(s.open("1.3-", simpleGraph(16, 16)), DAX_ERROR);
    EXPECT_EQ(s.m_device, nullptr);
    EXPECT_EQ(daxDeviceOpenBooted(&s.m_device, "1.3-"), DAX_OK);
    // The -3 from graph allocation surfaces as DAX_OUT_OF_MEMORY; destroying the graph lets attach
    // retry from scratch.
    EXPECT_EQ(s.attach(4), DAX_OUT_OF_MEMORY);
    daxGraphDestroy(&s.m_graph);
    // The input queue passes; the output queue's allocation is the one that fails.
    EXPECT_EQ(s.attach(4), DAX_ERROR);
    EXPECT_NE(s.m_in, nullptr);
}

TEST_F(FaultTest, StallMakesReadAndAllocationTimeOut)
{
    addDevice("1.3-", true);
    Session s;
    ASSERT_EQ(s.open("1.3-", simpleGraph(16, 16)), DAX_OK);
    // Without ms, the stall lasts until the one-second time-out set in SetUp ends the read.
    ASSERT_EQ(addFault(m_root, "1.3-", "stall daxFifoReadElem count=1"), DAX_OK);
    const auto in = Session::input(16, 4);
    ASSERT_EQ(s.write(in, 42), DAX_OK);
    std::vector<uint8_t> out;
    uint64_t user = 0;
    EXPECT_EQ(s.read(out, user), DAX_TIMEOUT);
    // The result was only late: the next read takes it.
    ASSERT_EQ(s.read(out, user), DAX_OK);
    EXPECT_EQ(user, 42u);
    EXPECT_EQ(out, s.expected(in));

    // Even a 10 ms stall makes the allocation report DAX_TIMEOUT, and the graph stays unallocated
    // until a retry succeeds.
    ASSERT_EQ(addFault(m_root, "1.3-", "stall daxGraphAllocate count=1 ms=10"), DAX_OK);
    daxGraphHandle_t g = nullptr;
    ASSERT_EQ(daxGraphCreate("g", &g), DAX_OK);
    EXPECT_EQ(daxGraphAllocate(s.m_device, g, s.m_graphBytes.data(), static_cast<uint32_t>(s.m_graphBytes.size())),
              DAX_TIMEOUT);
    unsigned len = 4;
    int count = 0;
    EXPECT_EQ(daxGraphGetOption(g, DAX_RO_GRAPH_INPUT_COUNT, &count, &len), DAX_NOT_ALLOCATED);
    EXPECT_EQ(daxGraphAllocate(s.m_device, g, s.m_graphBytes.data(), static_cast<uint32_t>(s.m_graphBytes.size())), DAX_OK);
    EXPECT_EQ(daxGraphDestroy(&g), DAX_OK);
}

// A stall ends once released, and a release ends only the stalls in progress: the
// next one stalls again until its own release.
TEST_F(FaultTest, AReleasedStallEndsAtOnce)
{
    addDevice("1.3-", true);
    Session s;
    ASSERT_EQ(s.open("1.3-", simpleGraph(16, 16)), DAX_OK);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // ms=600000 is far beyond the test's time, so only the release can end this stall.
        ASSERT_EQ(addFault(m_root, "1.3-", "stall daxFifoReadElem count=1 ms=600000"), DAX_OK);
        std::atomic<int> rc{1};
        std::thread reader([&] {
            std::vector<uint8_t> out;
            uint64_t user = 0;
            rc = s.read(out, user);
        });
        // The rule is taken as the call enters.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Polls up to 30 s until the reader has taken the rule.
        while (!listFaults(m_root, "1.3-").empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(rc.load(), 1) << "the read stalls until released";
        EXPECT_EQ(releaseStalls(m_root), DAX_OK);
        reader.join();
        // A released stall returns DAX_TIMEOUT; nothing was written, so no result could arrive.
        EXPECT_EQ(rc.load(), DAX_TIMEOUT);
    }
}

TEST_F(FaultTest, DeviceVanishesMidInference)
{
    addDevice("1.3-", true);
    Session s;
    ASSERT_EQ(s.open("1.3-", simpleGraph(16, 16)), DAX_OK);
    // after=1: the first read passes, and the device vanishes on the next counted call.
    ASSERT_EQ(addFault(m_root, "1.3-", "vanish after=1"), DAX_OK);
    std::vector<uint8_t> out;
    uint64_t user = 0;
    ASSERT_EQ(s.write(Session::input(16, 1), 1), DAX_OK);
    ASSERT_EQ(s.read(out, user), DAX_OK);
    ASSERT_EQ(s.write(Session::input(16, 2), 2), DAX_OK);
    EXPECT_EQ(s.read(out, user), DAX_DEVICE_GONE);
    // Gone from the bus, as a monitor sees it.
    EXPECT_TRUE(listDevices(m_root).empty());
    EXPECT_EQ(inodeOf("1-3"), 0u);
}

TEST_F(FaultTest, FirmwareLoadFailsAGivenNumberOfTimesAcrossProcesses)
{
    addDevice("1.3-", false);
    // count=2 fails twice whether the call runs in a child or the parent; -1 negated gives exit
    // status 1.
    ASSERT_EQ(addFault(m_root, "1.3-", "fail daxDeviceLoadFirmwareWithPath -1 count=2"), DAX_OK);
    auto boot = [this] { return -daxDeviceLoadFirmwareWithPath("1.3-kr7310", m_firmware.c_str()); };
    EXPECT_EQ(inChild(boot), 1);
    EXPECT_EQ(boot(), 1);
    EXPECT_FALSE(entry("1.3-").booted());
    EXPECT_EQ(inChild(boot), 0);
    EXPECT_TRUE(entry("1.3-").booted());

    // A rule that outlives the boot travels with the device.
    ASSERT_EQ(addFault(m_root, "1.3-", "fail daxDeviceOpenBooted -2"), DAX_OK);
    ASSERT_EQ(daxDeviceResetAll(), DAX_OK);
    ASSERT_EQ(daxDeviceLoadFirmwareWithPath("1.3-", m_firmware.c_str()), DAX_OK);
    daxDeviceHandle_t h = nullptr;
    EXPECT_EQ(daxDeviceOpenBooted(&h, "1.3-"), DAX_ERROR);
    ASSERT_EQ(clearFaults(m_root, "1.3-"), DAX_OK);
    EXPECT_EQ(daxDeviceOpenBooted(&h, "1.3-"), DAX_OK);
    EXPECT_EQ(daxDeviceDestroy(&h), DAX_OK);
}

TEST_F(FaultTest, PlatformCallsFailAsArmed)
{
    addDevice("1.3-", true);
    const std::vector<uint8_t> g = buildGraph(simpleGraph(16, 16));
    ASSERT_EQ(addFault(m_root, "", "fail daxGraphGetInfoSize -7 count=1"), DAX_OK);
    ASSERT_EQ(addFault(m_root, "", "fail daxDeviceResetAll -2 count=1"), DAX_OK);
    ASSERT_EQ(addFault(m_root, "", "fail daxDeviceHWResetbyDeviceID -4 count=1"), DAX_OK);
    int size = 0;
    // -7 surfaces as DAX_INVALID_DATA, -2 as DAX_ERROR and -4 as DAX_DEVICE_NOT_FOUND; each fires
    // once, leaves the device booted, and the retry works.
    EXPECT_EQ(daxGraphGetInfoSize(g.data(), static_cast<uint32_t>(g.size()), DAX_NINTPUT_SIZE, &size, nullptr),
              DAX_INVALID_DATA);
    EXPECT_EQ(daxGraphGetInfoSize(g.data(), static_cast<uint32_t>(g.size()), DAX_NINTPUT_SIZE, &size, nullptr),
              DAX_OK);
    EXPECT_EQ(daxDeviceResetAll(), DAX_ERROR);
    EXPECT_TRUE(entry("1.3-").booted());
    EXPECT_EQ(daxDeviceHWResetbyDeviceID(entry("1.3-").config.id), DAX_DEVICE_NOT_FOUND);
    EXPECT_TRUE(entry("1.3-").booted());
    EXPECT_EQ(daxDeviceHWResetbyDeviceID(entry("1.3-").config.id), DAX_OK);
    EXPECT_FALSE(entry("1.3-").booted());
}

// Processes racing for a counted rule share its firings: none fires twice.
TEST_F(FaultTest, CountedRuleFiresExactlyItsCountAmongProcesses)
{
    const std::vector<uint8_t> g = buildGraph(simpleGraph(16, 16));
    // Four processes make 10 calls each, 40 in all: after=3 lets the first three pass, then
    // exactly seven fail, whichever process makes them.
    ASSERT_EQ(addFault(m_root, "", "fail daxGraphGetInfoSize -2 count=7 after=3"), DAX_OK);
    std::vector<pid_t> children;
    for (int c = 0; c < 4; ++c) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            int failures = 0;
            for (int i = 0; i < 10; ++i) {
                int size = 0;
                if (daxGraphGetInfoSize(g.data(), static_cast<uint32_t>(g.size()), DAX_NINTPUT_SIZE, &size,
                                        nullptr) == DAX_ERROR)
                    ++failures;
            }
            ::_exit(failures);
        }
        children.push_back(pid);
    }
    int failures = 0;
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        failures += WEXITSTATUS(status);
    }
    // The total of 7 shows that the firings were shared without any firing twice, and the spent
    // rule is gone.
    EXPECT_EQ(failures, 7);
    EXPECT_TRUE(listFaults(m_root, "").empty());
}

} // namespace
} // namespace test
} // namespace daxemu
