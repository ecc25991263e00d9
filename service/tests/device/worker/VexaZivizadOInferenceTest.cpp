/*
 * Runs one accelerator graph through a worker cloned from an opened master on an emulated device,
 * and checks with GoogleTest what each load and result read leaves in client shared-memory blocks
 * and in the log. Each test calls start(), which sets up the device and a graph with fixed input,
 * output and aux sizes, then pairs loadTensor with getResult for each task. Faults set through
 * fault() make chosen emulated library calls fail or stall. The tests check return codes, output
 * bytes against the emulator's expected output, canary bytes around aux parts, the master's
 * thermal and timing state, and whether the device was reset (booted()). A parameterised suite
 * covers the cases where a graph's queue gets out of step with its tasks.
 */
#include "service/src/device/worker/VexaZivizadODevice.h"

#include "service/src/core/VexaGraph.h"
#include "service/tests/support/AcceleratorTestSupport.h"
#include "utils/Log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace vexa {
namespace {

using test::captureStdout;
using test::ClientBlock;
using test::countOccurrences;
using test::DeviceConfig;
using test::shmBuffer;

// Input and output sizes in bytes that the graph is built with; a task that claims less than these
// is refused, as the buffer cases further down show.
constexpr uint32_t kIn = 1000;
constexpr uint32_t kOut = 96;
// Aux parts in the order the aux buffer receives them: time-taken (16 floats), thermal, then
// debug, so kAux = 64 + 100 + 120 = 284 bytes.
constexpr uint32_t kTimeTaken = 64;
constexpr uint32_t kThermal = 100;
constexpr uint32_t kDebug = 120;
constexpr uint32_t kAux = kTimeTaken + kThermal + kDebug;
// Asks for every aux part at once.
constexpr int kAllParts = VexaBufferMsg::ATTR_ALL;
// Fill byte for client blocks: any byte that still holds it after a read was not written by the
// worker.
constexpr char kCanary = static_cast<char>(0xEE);

// One graph loaded through a slave worker's clone of an opened accelerator.
class AcceleratorInferenceTest : public test::AcceleratorTest {
protected:
    // The emulated device reads a temperature of 90 before the worker starts, so thermal parts and
    // samples see 90. The graph gets aux sizes equal to the constants above and an optional
    // latency in microseconds per inference.
    void start(const ServiceConfigParser& config, uint32_t graphLatencyUs = 0)
    {
        addDevice();
        ASSERT_EQ(daxemu::setDeviceValue(m_root, kDevice, "temperature", "90"), DAX_OK);
        daxemu::GraphSpec spec = graphSpec(kIn, kOut);
        spec.timeTakenSize = kTimeTaken;
        spec.thermalSize = kThermal;
        spec.debugInfoSize = kDebug;
        spec.latencyUs = graphLatencyUs;
        startWorker(spec, config);
    }
    void start() { start(m_config); }

    // Fills the block with this seed's input and returns what the graph makes of it.
    std::vector<uint8_t> writeInput(ClientBlock& block, unsigned seed) const
    {
        // Byte i is seed*31 + i*7 + i/256 cut to a char, so each seed gives its own input; for
        // seed 1 and i = 300 that is 31 + 2100 + 1 = 2132, stored as 2132 mod 256 = 84.
        for (size_t i = 0; i < block.size(); ++i)
            block.view()[i] = static_cast<char>(seed * 31 + i * 7 + (i >> 8));
        // The emulator computes the expected output from the graph bytes and this input, so the
        // tests need no table of outputs.
        return daxemu::expectedOutput(m_graphBytes.data(), m_graphBytes.size(), block.view(), kIn, kOut);
    }

    // Copies count bytes from offset from in the block's mapping; callers keep from + count within
    // the block's size.
    static std::vector<uint8_t> bytes(const ClientBlock& block, size_t from, size_t count)
    {
        const auto* p = reinterpret_cast<const uint8_t*>(block.view()) + from;
        return std::vector<uint8_t>(p, p + count);
    }

    // Loads one good task and reads its result; true when the output is the right one.
    // What it logged is added to *log when asked for.
    bool runGoodTask(std::string* log = nullptr)
    {
        // Ids start at 1000 and go up with each call, shared with nextTaskId, which keeps them
        // apart from the small fixed ids other tests give makeTask.
        const uint64_t id = m_nextTaskId++;
        ClientBlock in(kIn), out(kOut);
        const std::vector<uint8_t> expected = writeInput(in, static_cast<unsigned>(id));
        auto task = test::makeTask(id, m_graph.get(), shmBuffer(in.name(), kIn), shmBuffer(out.name(), kOut));
        bool ok = false;
        // Both calls run inside the capture so the log can be searched for an "unmatched" warning,
        // which would mean the result came from another task.
        const std::string lines = captureStdout(
            [&] { ok = m_worker->loadTensor(task.get()) == VEXA_OK && m_worker->getResult(task.get()) == VEXA_OK; });
        if (log != nullptr)
            *log += lines;
        // Success needs all three: both calls returned VEXA_OK, the output equals the emulator's,
        // and no unmatched-sequence warning was printed.
        return ok && bytes(out, 0, kOut) == expected && lines.find("unmatched") == std::string::npos;
    }

    uint64_t nextTaskId() { return m_nextTaskId++; }

    uint64_t m_nextTaskId = 1000;
};

// Same block as shmBuffer but tagged ION_BUFFER, which loadTensor turns down with
// VEXA_ERROR_UNSUPPORTED_BUFFER.
TaskBuffer ionBuffer(const std::string& name, uint64_t size)
{
    TaskBuffer buffer = shmBuffer(name, size);
    buffer.bufferType = VexaBufferMsg::ION_BUFFER;
    return buffer;
}

TEST_F(AcceleratorInferenceTest, OutputAndAuxDataArriveByteForByteThroughSharedMemory)
{
    start();
    constexpr int kTasks = 3;
    std::vector<std::unique_ptr<ClientBlock>> ins, outs, auxes;
    std::vector<std::vector<uint8_t>> expected;
    std::vector<std::unique_ptr<VexaTask>> tasks;
    for (int i = 0; i < kTasks; ++i) {
        ins.push_back(std::make_unique<ClientBlock>(kIn));
        outs.push_back(std::make_unique<ClientBlock>(kOut));
        // Room beyond the claimed size shows any write past it.
        auxes.push_back(std::make_unique<ClientBlock>(kAux + 16));
        // The whole block, the 16 spare bytes included, starts as canary, so any byte the worker
        // leaves alone keeps 0xEE.
        std::memset(auxes.back()->view(), kCanary, kAux + 16);
        expected.push_back(writeInput(*ins.back(), i));
        // Task ids are 10, 11 and 12; each task requests all aux parts into its own block.
        tasks.push_back(test::makeTask(10 + i, m_graph.get(), shmBuffer(ins.back()->name(), kIn),
                                       shmBuffer(outs.back()->name(), kOut),
                                       shmBuffer(auxes.back()->name(), kAux, kAllParts)));
    }
    // All inputs go in before the first result is read, as with a worker's full pipeline.
    const std::string log = captureStdout([&] {
        for (auto& task : tasks)
            ASSERT_EQ(m_worker->loadTensor(task.get()), VEXA_OK);
        for (auto& task : tasks)
            ASSERT_EQ(m_worker->getResult(task.get()), VEXA_OK);
    });
    EXPECT_EQ(log.find("unmatched"), std::string::npos) << log;

    // The expected thermal part: the four floats below, then zeros up to 100 bytes.
    std::vector<uint8_t> thermal(kThermal, 0);
    const float stats[] = {90.0f, 90.0f, 85.0f, 95.0f}; // current, peak, the two throttling limits
    std::memcpy(thermal.data(), stats, sizeof(stats));
    std::vector<uint8_t> debug(kDebug, 0);
    // Every task sees inferences=3 in its debug part, since all three loads run before the first
    // result read.
    const std::string text = "graph=firstGraph inferences=3";
    std::memcpy(debug.data(), text.data(), text.size());
    for (int i = 0; i < kTasks; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(bytes(*outs[i], 0, kOut), expected[i]);
        // Per-stage times, then the start and the end of the latest inference.
        float times[kTimeTaken / sizeof(float)];
        std::memcpy(times, auxes[i]->view(), kTimeTaken);
        // 64 bytes give 16 floats: floats 14 and 15 are the start and the end, floats 0 to 13 the
        // stages.
        const float start = times[14];
        const float end = times[15];
        EXPECT_GE(end, start);
        // Each of the 14 stage times is expected to equal (end - start) / 14 exactly, with float
        // equality.
        for (int stage = 0; stage < 14; ++stage)
            EXPECT_EQ(times[stage], (end - start) / 14.0f) << stage;
        EXPECT_EQ(bytes(*auxes[i], kTimeTaken, kThermal), thermal);
        EXPECT_EQ(bytes(*auxes[i], kTimeTaken + kThermal, kDebug), debug);
        // The 16 bytes past kAux still hold the canary, so no part was written beyond the claimed
        // size.
        EXPECT_EQ(bytes(*auxes[i], kAux, 16), std::vector<uint8_t>(16, 0xEE));
    }
}

TEST_F(AcceleratorInferenceTest, ShortAuxBufferTakesTheFirstPartsOnly)
{
    start();
    ClientBlock in(kIn), out(kOut), aux(64);
    std::memset(aux.view(), kCanary, 64);
    writeInput(in, 1);
    // Claims only 40 of the block's 64 bytes: room for 10 floats, less than the 64-byte time-taken
    // part alone.
    auto task = test::makeTask(1, m_graph.get(), shmBuffer(in.name(), kIn), shmBuffer(out.name(), kOut),
                               shmBuffer(aux.name(), 40, kAllParts));
    ASSERT_EQ(m_worker->loadTensor(task.get()), VEXA_OK);
    ASSERT_EQ(m_worker->getResult(task.get()), VEXA_OK);
    // Ten of the sixteen time-taken floats, all per-stage values; nothing of the rest.
    float times[10];
    std::memcpy(times, aux.view(), sizeof(times));
    // The first ten floats are all stage times, and the stage times are equal to each other.
    for (float t : times)
        EXPECT_EQ(t, times[0]);
    // Bytes 40 to 63 keep the canary, so the copy stopped at the claimed 40 bytes and no later
    // part was written.
    EXPECT_EQ(bytes(aux, 40, 24), std::vector<uint8_t>(24, 0xEE));
}

TEST_F(AcceleratorInferenceTest, FailingAuxPartSpoilsTheAuxBufferAndKeepsTheOutput)
{
    start();
    // The graph-option calls of one result read: the time-taken array size and the
    // array itself, or the debug information.
    const struct {
        // kind picks the aux part asked for, rule the fault, line the log text expected, and
        // spoiled whether the aux block comes back with every byte set to 0xA5 rather than left as
        // canary.
        int kind;
        const char* rule;
        const char* line;
        bool spoiled;
    } cases[] = {
        {VexaBufferMsg::ATTR_TIME_TAKEN, "fail daxGraphGetOption -3 count=1",
         "Error: daxGraphGetOption(DAX_RO_GRAPH_TIME_TAKEN_ARRAY_SIZE) failed, device=1.3- rc=-3", false},
        {VexaBufferMsg::ATTR_TIME_TAKEN, "fail daxGraphGetOption -3 after=1 count=1",
         "Error: daxGraphGetOption(DAX_RO_GRAPH_TIME_TAKEN) failed, device=1.3- rc=-3", true},
        {VexaBufferMsg::ATTR_THERMAL, "fail daxDeviceGetOption -3 count=1",
         "Error: daxDeviceGetOption(DAX_RO_DEVICE_THERMAL_STATS) failed, device=1.3- rc=-3", true},
        {VexaBufferMsg::ATTR_DEBUG_INFO, "fail daxGraphGetOption -3 count=1",
         "Error: daxGraphGetOption(DAX_RO_GRAPH_DEBUG_INFO) failed, device=1.3- rc=-3", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ClientBlock in(kIn), out(kOut), aux(kAux);
        std::memset(aux.view(), kCanary, kAux);
        const std::vector<uint8_t> expected = writeInput(in, 1);
        auto task = test::makeTask(nextTaskId(), m_graph.get(), shmBuffer(in.name(), kIn), shmBuffer(out.name(), kOut),
                                   shmBuffer(aux.name(), kAux, c.kind));
        ASSERT_EQ(m_worker->loadTensor(task.get()), VEXA_OK);
        // The fault is set after the load, so only the result read meets it.
        fault(c.rule);
        // getResult reports the failed aux part as its return code, while the output is still
        // delivered, as the next check shows.
        const std::string log = captureStdout([&] { EXPECT_EQ(m_worker->getResult(task.get()), DAX_OUT_OF_MEMORY); });
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_EQ(bytes(out, 0, kOut), expected);
        EXPECT_EQ(bytes(aux, 0, kAux), std::vector<uint8_t>(kAux, c.spoiled ? 0xA5 : 0xEE));
    }
    // A failing aux part is no reason to reset: the device stays booted and a later task gets its
    // own result.
    EXPECT_TRUE(booted());
    EXPECT_TRUE(runGoodTask());
}

TEST_F(AcceleratorInferenceTest, ThermalSamplingRidesOnResultsOncePerInterval)
{
    start(); // the default interval: 2000 ms
    // Sets the steady clock to ms and runs one good task; thermal samples are taken during result
    // reads.
    auto readResultAt = [&](int64_t ms) {
        m_clock.setSteadyMs(ms);
        ASSERT_TRUE(runGoodTask());
    };
    readResultAt(0);
    readResultAt(1999);
    // Reads at 0 and 1999 ms leave the master's temperature at 0; the first sample comes at 2000
    // ms, one full interval after 0.
    EXPECT_EQ(m_master->getTemperature(), 0.0f);
    readResultAt(2000);
    EXPECT_EQ(m_master->getTemperature(), 90.0f);
    // 90 lies between the limits 85 and 95 of the thermal part and gives level 1; 96.5, above
    // both, gives level 2 below.
    EXPECT_EQ(m_master->getThrottling(), 1);
    ASSERT_EQ(daxemu::setDeviceValue(m_root, kDevice, "temperature", "96.5"), DAX_OK);
    // 3999 is 1999 ms after the sample at 2000, so the new 96.5 is not read yet; 4000 is a full
    // interval later and reads it.
    readResultAt(3999);
    EXPECT_EQ(m_master->getTemperature(), 90.0f);
    readResultAt(4000);
    EXPECT_EQ(m_master->getTemperature(), 96.5f);
    EXPECT_EQ(m_master->getThrottling(), 2);
    EXPECT_EQ(m_worker->getTemperature(), 0.0f); // the master's reading, not the clone's
}

TEST_F(AcceleratorInferenceTest, ZeroThermalIntervalLeavesTheResultPathAlone)
{
    DeviceConfig config(R"({"service_settings": {"update_thermal_interval": 0}})");
    start(config);
    // A minute is far past any interval, so a nonzero interval would sample on this read.
    m_clock.setSteadyMs(60000);
    fault("fail daxDeviceGetOption -2"); // a thermal query would now reset the device
    ASSERT_TRUE(runGoodTask());
    // Temperature still 0 and the device still booted show that the result read made no thermal
    // query.
    EXPECT_EQ(m_master->getTemperature(), 0.0f);
    EXPECT_TRUE(booted());
    // Cleared so that the direct update below meets no fault.
    clearFaults();
    // The device manager's thermal thread still reads directly.
    EXPECT_EQ(m_master->updateThermal(), VEXA_OK);
    EXPECT_EQ(m_master->getTemperature(), 90.0f);
}

TEST_F(AcceleratorInferenceTest, InferenceTimeSamplesSkipFiveResultsAfterEachAllocationAndFollowTheInterval)
{
    start(m_config, 1000); // 1 ms per inference; sampled at most once a second
    // Turns DEBUG lines on for the rest of the test and restores the default mask when it ends,
    // also when an ASSERT leaves the test early.
    struct DebugLines {
        DebugLines() { Log::setLevelMask(kDefaultLogMask | DEBUG); }
        ~DebugLines() { Log::setLevelMask(kDefaultLogMask); }
    } debugLines;
    size_t samples = 0;
    auto resultAt = [&](int64_t ms) {
        m_clock.setSteadyMs(ms);
        std::string log;
        ASSERT_TRUE(runGoodTask(&log));
        // Each sample prints one inferTime debug line, so counting those lines counts samples.
        samples += countOccurrences(log, "[dev: 1.3-] inferTime = ");
    };
    // The first five results after the graph's allocation are never sampled, even at the same
    // time.
    for (int i = 0; i < 5; ++i)
        resultAt(1000);
    EXPECT_EQ(samples, 0u);
    EXPECT_EQ(m_graph->getAvgInferTime(), 0.0f);
    // The sixth result at 1000 ms is the first sample and gives the average a value.
    resultAt(1000);
    EXPECT_EQ(samples, 1u);
    EXPECT_GT(m_graph->getAvgInferTime(), 0.0f);
    // 1999 is 999 ms after the sample at 1000, under the one-second interval; 2999 is 1999 ms
    // after it and is sampled.
    resultAt(1999);
    EXPECT_EQ(samples, 1u);
    resultAt(2999);
    EXPECT_EQ(samples, 2u);

    // Unloading rearms the skip, also when the graph stays cached.
    ASSERT_EQ(m_worker->unloadGraph(m_graph.get(), true), VEXA_OK);
    ASSERT_EQ(m_worker->loadGraph(m_graph.get()), VEXA_OK);
    // Results at 9000 to 9004 are the five skipped after the reload; the one at 9005 is sampled,
    // far past the interval.
    for (int i = 0; i < 5; ++i)
        resultAt(9000 + i);
    EXPECT_EQ(samples, 2u);
    resultAt(9005);
    EXPECT_EQ(samples, 3u);
}

TEST_F(AcceleratorInferenceTest, ReadTimeOutWarnsWithItsHintAndResets)
{
    start();
    ClientBlock in(kIn), out(kOut);
    writeInput(in, 1);
    auto task = test::makeTask(1, m_graph.get(), shmBuffer(in.name(), kIn), shmBuffer(out.name(), kOut));
    ASSERT_EQ(m_worker->loadTensor(task.get()), VEXA_OK);
    // The next queue read stalls once, so getResult runs into the timeout.
    fault("stall daxFifoReadElem count=1");
    const std::string log = captureStdout([&] { EXPECT_EQ(m_worker->getResult(task.get()), DAX_TIMEOUT); });
    EXPECT_NE(log.find("Error: daxFifoReadElem() failed, device=1.3- taskId=1 rc=-6"), std::string::npos) << log;
    // The hint quotes the timeout in force, 1 ms with this config.
    EXPECT_NE(log.find("** Suggestion: This error is probably caused by the inference requires more time than the "
                       "set timeout (1 ms).\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("(1) increasing the \"common_timeout\" value in $VEXA_INSTALL_DIR/vexa_service.config, and "
                       "restart the service; \n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("doesn't match to firmware running on ZivizadO.\n"), std::string::npos) << log;
    // Exactly one hardware reset is logged, and the device is left not booted.
    EXPECT_EQ(countOccurrences(log, "hardware reset device(1.3-) finished"), 1u);
    EXPECT_FALSE(booted());
}

TEST_F(AcceleratorInferenceTest, AllocationTimeOutHintQuotesBothTimeOutsWhileTheCommonOneIsShort)
{
    // With common_timeout 1 the hint quotes 12 ms for the allocation and adds advice on
    // common_timeout; with common_timeout 1000 and alloc_graph_timeout 30 it quotes 30 ms and
    // leaves that advice out.
    const struct {
        const char* config;
        bool commonPart;
    } cases[] = {
        {R"({"service_settings": {"common_timeout": 1}})", true},
        {R"({"service_settings": {"common_timeout": 1000, "alloc_graph_timeout": 30}})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        DeviceConfig config(c.config);
        // Each case starts from a new device and master, since the stalled allocation ends in a
        // reset.
        replaceDevice();
        fault("stall daxGraphAllocate count=1");
        auto master = openMaster(config);
        ASSERT_NE(master, nullptr);
        daxemu::GraphSpec spec = graphSpec(64, 64);
        // A body of 1 MiB plus 4096 bytes, which the hint reports as 1 MB.
        spec.body.assign((1u << 20) + 4096, 1);
        auto graph = makeGraph(1, spec);
        // The graph goes through a new clone of the master; the stalled allocation makes the load
        // return DAX_TIMEOUT.
        const std::string log = captureStdout([&] { EXPECT_EQ(master->clone()->loadGraph(graph.get()), DAX_TIMEOUT); });
        const std::string allocPart = std::string("graph allocation requires more time than the set timeout (") +
            (c.commonPart ? "12" : "30") + " ms)\n                    due to the large graph size 1 MB.\n";
        EXPECT_NE(log.find(allocPart), std::string::npos) << log;
        EXPECT_EQ(log.find("configured to common_timeout (current is 1 ms)") != std::string::npos, c.commonPart) << log;
        EXPECT_NE(log.find("doesn't match to firmware running on ZivizadO."), std::string::npos) << log;
        EXPECT_EQ(countOccurrences(log, "hardware reset device(1.3-) finished"), 1u);
    }
}

TEST_F(AcceleratorInferenceTest, ShortOrMissingBuffersFailTheTaskWithoutHarm)
{
    start();
    ClientBlock in(kIn), out(kOut), aux(kAux);
    // Blocks half the size the tasks will claim, for the shorter-than-claimed cases.
    ClientBlock shortIn(kIn / 2), shortOut(kOut / 2), shortAux(kAux / 2);
    writeInput(in, 1);
    // A shared-memory name that no block is made under.
    const std::string missing = "vexa-test-shm-never-made";
    const struct {
        const char* what;
        TaskBuffer input;
        TaskBuffer output;
        TaskBuffer aux;
        int rc;
    } cases[] = {
        {"input of size 0", shmBuffer(in.name(), 0), shmBuffer(out.name(), kOut), TaskBuffer(),
         VEXA_ERROR_INVALID_INPUT_BUFFER},
        {"input below the graph's", shmBuffer(in.name(), kIn - 1), shmBuffer(out.name(), kOut), TaskBuffer(),
         VEXA_ERROR_INVALID_INPUT_BUFFER},
        {"input missing", shmBuffer(missing, kIn), shmBuffer(out.name(), kOut), TaskBuffer(),
         VEXA_ERROR_MAP_INPUT_BUFFER},
        {"input block shorter than claimed", shmBuffer(shortIn.name(), kIn), shmBuffer(out.name(), kOut), TaskBuffer(),
         VEXA_ERROR_MAP_INPUT_BUFFER},
        {"input of another kind", ionBuffer(in.name(), kIn), shmBuffer(out.name(), kOut), TaskBuffer(),
         VEXA_ERROR_UNSUPPORTED_BUFFER},
        {"output of size 0", shmBuffer(in.name(), kIn), shmBuffer(out.name(), 0), TaskBuffer(),
         VEXA_ERROR_INVALID_OUTPUT_BUFFER},
        {"output below the graph's", shmBuffer(in.name(), kIn), shmBuffer(out.name(), kOut - 1), TaskBuffer(),
         VEXA_ERROR_INVALID_OUTPUT_BUFFER},
        {"output missing", shmBuffer(in.name(), kIn), shmBuffer(missing, kOut), TaskBuffer(),
         VEXA_ERROR_MAP_OUTPUT_BUFFER},
        {"output block shorter than claimed", shmBuffer(in.name(), kIn), shmBuffer(shortOut.name(), kOut), TaskBuffer(),
         VEXA_ERROR_MAP_OUTPUT_BUFFER},
        {"output of another kind", shmBuffer(in.name(), kIn), ionBuffer(out.name(), kOut), TaskBuffer(),
         VEXA_ERROR_UNSUPPORTED_BUFFER},
        {"aux of size 0", shmBuffer(in.name(), kIn), shmBuffer(out.name(), kOut), shmBuffer(aux.name(), 0, kAllParts),
         VEXA_ERROR_INVALID_AUX_BUFFER},
        {"aux missing", shmBuffer(in.name(), kIn), shmBuffer(out.name(), kOut), shmBuffer(missing, kAux, kAllParts),
         VEXA_ERROR_MAP_AUX_BUFFER},
        {"aux block shorter than claimed", shmBuffer(in.name(), kIn), shmBuffer(out.name(), kOut),
         shmBuffer(shortAux.name(), kAux, kAllParts), VEXA_ERROR_MAP_AUX_BUFFER},
    };
    // Each refused task is followed by a good one, which checks that the refusal left the queues
    // in step and the worker usable.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto task = test::makeTask(nextTaskId(), m_graph.get(), c.input, c.output, c.aux);
        EXPECT_EQ(m_worker->loadTensor(task.get()), c.rc);
        // A client's buffer is no reason to stop a worker, nor to reset the device.
        // (The unsupported-buffer code is the library's "device gone" as well; such
        // buffers never get past the request framing.)
        if (c.rc != VEXA_ERROR_UNSUPPORTED_BUFFER) {
            EXPECT_FALSE(m_master->needHardwareReset(c.rc));
        }
        EXPECT_TRUE(runGoodTask());
    }
    // Made directly rather than through makeTask, with null pointers and a count of 0; loadTensor
    // refuses it as an invalid input buffer.
    auto bare = std::make_unique<VexaTask>(nextTaskId(), nullptr, m_graph.get(), nullptr, 0);
    bare->setCreateRspSent();
    EXPECT_EQ(m_worker->loadTensor(bare.get()), VEXA_ERROR_INVALID_INPUT_BUFFER);
    // The master is not marked broken by any of these refusals.
    EXPECT_FALSE(m_master->isBroken());
    EXPECT_TRUE(booted());
    EXPECT_TRUE(runGoodTask());
}

TEST_F(AcceleratorInferenceTest, UndeliverableResultIsDrainedSoTheNextTaskGetsItsOwn)
{
    start();
    ClientBlock in(kIn), out(kOut);
    writeInput(in, 1);
    const struct {
        const char* what;
        TaskBuffer output;
        int rc;
    } cases[] = {
        // A huge claim must not size the scratch read.
        {"output missing", shmBuffer("vexa-test-shm-never-made", 1ull << 40), VEXA_ERROR_MAP_OUTPUT_BUFFER},
        {"output of size 0", shmBuffer(out.name(), 0), VEXA_ERROR_INVALID_OUTPUT_BUFFER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Its inference is queued, and its result is then read for another task whose output
        // cannot be delivered.
        auto loaded =
            test::makeTask(nextTaskId(), m_graph.get(), shmBuffer(in.name(), kIn), shmBuffer(out.name(), kOut));
        ASSERT_EQ(m_worker->loadTensor(loaded.get()), VEXA_OK);
        auto reader = test::makeTask(nextTaskId(), m_graph.get(), shmBuffer(in.name(), kIn), c.output);
        // getResult fails with the output's code, and the log shows it still took the loaded
        // task's result, so the queue stays in step.
        const std::string log = captureStdout([&] { EXPECT_EQ(m_worker->getResult(reader.get()), c.rc); });
        EXPECT_NE(log.find("Getting result in the case of mapBuffer failed: taskIdOrigin=" +
                           std::to_string(reader->getId()) + " taskIdAttach=" + std::to_string(loaded->getId())),
                  std::string::npos)
            << log;
        // The next task gets its own output, so the drained result really left the queue.
        EXPECT_TRUE(runGoodTask());
    }
    EXPECT_TRUE(booted());
}

TEST_F(AcceleratorInferenceTest, BlockCutShortUnderItsMappingFailsItsTaskAndSparesTheDaemon)
{
    start();
    const struct {
        std::string role;
        int rc;
    } cases[] = {
        {"input", VEXA_ERROR_INVALID_INPUT_BUFFER},
        {"output", VEXA_ERROR_INVALID_OUTPUT_BUFFER},
        {"aux", VEXA_ERROR_INVALID_AUX_BUFFER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.role);
        ClientBlock in(kIn), out(kOut), aux(kAux);
        writeInput(in, 1);
        auto task = test::makeTask(nextTaskId(), m_graph.get(), shmBuffer(in.name(), kIn), shmBuffer(out.name(), kOut),
                                   shmBuffer(aux.name(), kAux, kAllParts));
        // The block that is cut to zero length once it has been mapped.
        ClientBlock& victim = c.role == "input" ? in : c.role == "output" ? out : aux;
        std::string log = captureStdout([&] {
            if (c.role == "input") {
                // The library reads the input in the load that maps it: a first load
                // that fails at the queue leaves it mapped, as before a retry.
                fault("fail daxFifoWriteElem -3 count=1");
                ASSERT_EQ(m_worker->loadTensor(task.get()), DAX_OUT_OF_MEMORY);
                // Cut after the failed load mapped the input, so the retry uses the mapping of a
                // block that is now empty.
                victim.shrink(0);
                ASSERT_EQ(m_worker->loadTensor(task.get()), VEXA_OK);
            } else {
                ASSERT_EQ(m_worker->loadTensor(task.get()), VEXA_OK);
                victim.shrink(0);
            }
            // The read reports the cut block with the role's invalid-buffer code.
            EXPECT_EQ(m_worker->getResult(task.get()), c.rc);
            // Given back and tried again, it fails before the device sees it.
            EXPECT_EQ(m_worker->loadTensor(task.get()), c.rc);
        });
        // Two truncation messages are expected: one from the result read, one from the reload.
        EXPECT_EQ(countOccurrences(log, "Error: " + c.role + " buffer('" + victim.name() +
                                            "') was truncated by its client while mapped"),
                  2u)
            << log;
        // The code blames the client's buffer, so it calls for no reset.
        EXPECT_FALSE(m_master->needHardwareReset(c.rc));
        // The queues are still in step: the next task gets its own result.
        EXPECT_TRUE(runGoodTask());
    }
    EXPECT_TRUE(booted());
}

// Whatever leaves an element in a graph's queue, or shows that one was left, puts
// every later task out of step with its result: the device is reset, whatever the
// library's code, and the task fails with a code that stops its worker.
struct OutOfStepCase {
    // Short description, also the test's name once spaces become underscores.
    const char* what;
    const char* rule;   // the fault, none for a result read for another task
    bool failsAtLoad;   // the fault meets the first task's input load
    bool outputMissing; // the second task's result cannot be delivered, so it is drained
    // Text the log must contain for this case.
    const char* line;
};

// Runs the inference fixture once for each OutOfStepCase.
class OutOfStepQueueTest : public AcceleratorInferenceTest, public ::testing::WithParamInterface<OutOfStepCase> {
};

TEST_P(OutOfStepQueueTest, ResetsTheDeviceAndFailsTheTaskWithACodeThatStopsItsWorker)
{
    const OutOfStepCase& c = GetParam();
    start();
    ClientBlock in(kIn), out(kOut), otherOut(kOut);
    const std::vector<uint8_t> firstOutput = writeInput(in, 1);
    auto first = test::makeTask(1, m_graph.get(), shmBuffer(in.name(), kIn), shmBuffer(out.name(), kOut));
    // Both tasks share one input; the second task's output is either its own block or a name no
    // block exists under.
    auto second = test::makeTask(2, m_graph.get(), shmBuffer(in.name(), kIn),
                                 shmBuffer(c.outputMissing ? "vexa-test-shm-never-made" : otherOut.name(), kOut));
    // An empty rule sets no fault, which leaves the id mismatch as the only trouble.
    if (c.rule[0] != '\0')
        fault(c.rule);
    int rc = VEXA_OK;
    const std::string log = captureStdout([&] {
        rc = m_worker->loadTensor(first.get());
        // The first task's result, read for the second one.
        if (!c.failsAtLoad)
            rc = m_worker->getResult(second.get());
    });
    // Every case ends in VEXA_ERROR_DEVICE_BROKEN, which needHardwareReset accepts, whatever code
    // the library gave.
    EXPECT_EQ(rc, VEXA_ERROR_DEVICE_BROKEN);
    EXPECT_TRUE(m_master->needHardwareReset(rc));
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(countOccurrences(log, "hardware reset device(1.3-) finished"), 1u) << log;
    EXPECT_TRUE(m_master->isBroken());
    EXPECT_FALSE(booted());
    // otherOut must not hold the first task's output: task 1's result is not delivered into task
    // 2's block.
    EXPECT_NE(bytes(otherOut, 0, kOut), firstOutput) << "another task's output stayed in the block";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, OutOfStepQueueTest,
    ::testing::Values(
        OutOfStepCase{"result of another task", "", false, false,
                      "Warn: unmatched task sequence: device=1.3- taskIdOrigin=2 taskIdAttach=1"},
        OutOfStepCase{"queue call out of memory", "fail daxGraphQueueInference -3 count=1", true, false,
                      "Error: daxGraphQueueInference() failed, device=1.3- rc=-3"},
        OutOfStepCase{"result read out of memory", "fail daxFifoReadElem -3 count=1", false, false,
                      "Error: device(1.3-) is broken: reset after daxFifoReadElem failed, rc=-3"},
        OutOfStepCase{"drain read out of memory", "fail daxFifoReadElem -3 count=1", false, true,
                      "Error: daxFifoReadElem() failed, device=1.3- taskId=2 rc=-3"}),
    [](const ::testing::TestParamInfo<OutOfStepCase>& info) {
        // Makes a test name from what with spaces turned to underscores, since GoogleTest allows
        // only letters, digits and underscores in these names.
        std::string name = info.param.what;
        for (char& ch : name) {
            if (ch == ' ')
                ch = '_';
        }
        return name;
    });

TEST_F(AcceleratorInferenceTest, TaskOfAGraphTheDeviceNoLongerHoldsIsRefused)
{
    start();
    // The work thread's direct unload goes to the master, behind the worker's back.
    ASSERT_EQ(m_master->unloadGraph(m_graph.get(), false), VEXA_OK);
    ClientBlock in(kIn), out(kOut);
    auto task = test::makeTask(1, m_graph.get(), shmBuffer(in.name(), kIn), shmBuffer(out.name(), kOut));
    // The load and the result read both refuse the task with VEXA_ERROR_NOT_AVAILABLE, and the
    // device stays booted, so no reset follows.
    EXPECT_EQ(m_worker->loadTensor(task.get()), VEXA_ERROR_NOT_AVAILABLE);
    EXPECT_EQ(m_worker->getResult(task.get()), VEXA_ERROR_NOT_AVAILABLE);
    EXPECT_TRUE(booted());
}

} // namespace
} // namespace vexa
