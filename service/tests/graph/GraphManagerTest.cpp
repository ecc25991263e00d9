/*
 * Tests GraphManager end to end. Each test builds a manager wired to the fixture's Fake* objects,
 * posts jobs through its enqueue methods, and checks the answers FakeResponses collects and the
 * load, unload and cancel calls FakeDevices and FakeTasks record. The manager runs jobs on its own
 * thread, so tests never read results straight after posting. They wait on counts (waitLoads,
 * waitCount, waitUntil) or call flush, whose answer shows that every earlier job has run.
 * Load-done, unload-done and all-tasks-done notices are posted by hand, so each test decides when
 * a graph finishes loading or may be deleted. HeldGraphFiles blocks file reads until released, so
 * tests can act while a read is under way.
 */
#include "service/src/graph/GraphManager.h"

#include "protocol/src/vexa_protocol.h"
#include "service/src/core/VexaErrorCode.h"
#include "service/src/core/VexaStatus.h"
#include "service/src/device/worker/GraphInfoReader.h"
#include "service/src/graph/GraphFileSource.h"
#include "service/tests/support/FakeClock.h"
#include "service/tests/support/FakeStatusPrinter.h"
#include "service/tests/support/GraphManagerTestSupport.h"
#include "utils/FileHelper.h"
#include "utils/MemoryBudget.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace vexa {
namespace test {
namespace {

// Holds the objects a GraphManager is wired to, plus helpers that post jobs and wait for their
// effects. files and memory are plain members, so a test can set them before calling build and the
// manager is built with them.
class GraphManagerTest : public testing::Test {
protected:
    // A fresh manager over emptied fakes.
    void rebuild(const std::string& json = graphConfig())
    {
        // The manager goes first, so it is gone before the objects it was given are emptied under
        // it.
        manager.reset();
        devices.clear();
        responses.clear();
        tasks.clear();
        build(json);
    }

    void build(const std::string& json = graphConfig())
    {
        // The config lives in a fixture member rather than a local, so the object handed to the
        // constructor outlives build.
        config = std::make_unique<DeviceConfig>(json);
        GraphManagerPorts ports;
        ports.clientManager = &clients;
        ports.resultDispatcher = &responses;
        ports.deviceManagerCreator = &devices;
        ports.graphInfo = &graphInfo;
        ports.taskManager = &tasks;
        ports.infoPrinter = &printer;
        // Passed as the test left them: null and empty unless the test set them before build.
        ports.graphFiles = files;
        ports.memory = memory;
        manager = std::make_unique<GraphManager>(ports, *config, clock);
    }

    VexaMsgReqBase* newRequest()
    {
        // The fixture owns every request, so the pointers handed to the manager stay valid for the
        // whole test. Answers are matched to requests by pointer, as in creates()[0].request ==
        // first.
        requests.push_back(std::make_unique<VexaMsgReqBase>());
        return requests.back().get();
    }

    VexaMsgReqBase* create(uint64_t clientId, CreateGraphParam param)
    {
        VexaMsgReqBase* request = newRequest();
        // enqueueCreateGraph returns false when the manager refuses the job (see the queue test
        // below). The expectation reports that here, and the request is returned so the test can
        // match its answer.
        EXPECT_TRUE(manager->enqueueCreateGraph(clientId, std::move(param), 3, request));
        return request;
    }
    VexaMsgReqBase* destroy(uint64_t clientId, uint64_t graphId, const std::string& tag = "")
    {
        VexaMsgReqBase* request = newRequest();
        // An empty tag gives up the client's hold on the whole graph. A non-empty tag gives up
        // only that device tag, as the tag tests below show.
        manager->enqueueDestroyGraph(clientId, graphId, tag, 3, request);
        return request;
    }

    // Every job posted before has run once a buffer-size answer to this one is out.
    void flush()
    {
        // flush relies on the manager running its jobs one after another. The probe's answer can
        // only arrive after every job posted before it. Graph 0 is asked for, so the answer may be
        // an error; only its arrival matters.
        clients.add(kProbeClient, -1);
        // The count is taken before posting so only the probe's own answer is awaited. With two
        // buffer-size answers already in, flush waits for the third.
        const size_t before = responses.of(Answer::BUFFER_SIZE).size();
        manager->enqueueQueryBufferSize(kProbeClient, 0, -1, newRequest());
        // An ASSERT inside a void helper returns from flush only; the calling test goes on and
        // sees the failure in its report.
        ASSERT_TRUE(responses.waitCount(Answer::BUFFER_SIZE, before + 1));
    }

    std::vector<Answer> creates() { return responses.of(Answer::CREATE); }
    std::vector<Answer> destroys() { return responses.of(Answer::DESTROY); }

    // Creates a graph for the client and completes its load; its object.
    VexaGraph* loaded(uint64_t clientId, CreateGraphParam param)
    {
        // Counts are read before posting, so the newest recorded load is taken as this request's
        // load. With one load already recorded, the helper waits for a second and uses
        // loads().back().
        const size_t loads = devices.loads().size();
        const size_t answers = creates().size();
        create(clientId, std::move(param));
        EXPECT_TRUE(devices.waitLoads(loads + 1));
        VexaGraph* graph = devices.loads().back().graph;
        // The create is answered only after this notice (see the first test), so the helper posts
        // it and then waits for the answer.
        manager->enqueueNotifyLoadGraphDone(graph, VEXA_OK);
        EXPECT_TRUE(responses.waitCount(Answer::CREATE, answers + 1));
        return graph;
    }

    // Larger than every client id the tests register or refuse (1, 2, 3, 7, 99), so the probe
    // never counts as one of their clients.
    static constexpr uint64_t kProbeClient = 1000;

    // Directory for the graph files tests write. Paths come from dir.write and dir.file.
    TempDir dir;
    // Steady time for pending durations. Tests set it with setSteadyMs before asking for status
    // output.
    FakeClock clock;
    std::vector<std::unique_ptr<VexaMsgReqBase>> requests;
    std::unique_ptr<DeviceConfig> config;
    FakeClientDirectory clients;
    FakeResponses responses;
    FakeDevices devices;
    // A GraphInfoReader handed to the manager as its graphInfo port, like the other objects here.
    GraphInfoReader graphInfo;
    FakeTasks tasks;
    FakeStatusPrinter printer;
    // Left null unless a test points it at its own source before build.
    GraphFileSource* files = nullptr;
    // Left empty unless a test makes a budget before build. The charge tests then read usedBy and
    // used from it.
    std::shared_ptr<MemoryBudget> memory;
    // Declared last so it is destroyed first, before the objects it was given pointers to.
    std::unique_ptr<GraphManager> manager;
};

// Graph files read from this host's files, each read held until the test lets it go.
class HeldGraphFiles : public GraphFileSource {
public:
    // Counts the read and wakes waitReads, then blocks until open() is called. After that it
    // delegates to the system source. The admit callback is wrapped so each size asked about, and
    // the manager's answer, is recorded in call order.
    CreateGraphParam::GraphBytes readGraphFile(const CreateGraphParam& param, uint64_t& size,
                                               Sha1Digest& digest,
                                               const std::function<bool(uint64_t)>& admit) override
    {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            ++m_reads;
            // One condition variable serves both sides: waitReads watches m_reads, and this reader
            // watches m_open.
            m_changed.notify_all();
            // Once open() has been called, later reads pass straight through. A test that opens
            // before build never blocks.
            m_changed.wait(lock, [this] { return m_open; });
        }
        // The lock from the block above is already released here. The wrapped admit takes m_mutex
        // again, and a std::mutex held across this call would deadlock the reader.
        return GraphFileSource::system().readGraphFile(param, size, digest, [&](uint64_t bytes) {
            // admit runs outside the lock, so the manager's admission logic never waits on this
            // object. Only the record is guarded.
            const bool admitted = admit(bytes);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_admissions.emplace_back(bytes, admitted);
            return admitted;
        });
    }
    // The sizes the manager was asked to admit before a read, and its answers.
    std::vector<std::pair<uint64_t, bool>> admissions()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Returns a copy taken under the lock, so the caller can compare it while reads may still
        // be adding entries.
        return m_admissions;
    }
    bool waitReads(int n)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Waits at most 30 seconds and returns false on timeout, so ASSERT_TRUE fails instead of
        // hanging the test.
        return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_reads >= n; });
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // notify_all releases every reader blocked in readGraphFile, not just one.
        m_open = true;
        m_changed.notify_all();
    }
    int reads()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_reads;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Number of readGraphFile calls started, counted before any read blocks.
    int m_reads = 0;
    // Set once by open() and never cleared. Every later read skips the wait.
    bool m_open = false;
    // Pairs of (bytes asked about, admitted), in the order the manager asked.
    std::vector<std::pair<uint64_t, bool>> m_admissions;
};

// Covers the whole create path: load parameters, graph id, registration while loading, and the
// answer once loading is done.
TEST_F(GraphManagerTest, CreateRegistersLoadsAndAnswersWhenTheLoadIsDone)
{
    build();
    // No status output asked for: nothing to print.
    EXPECT_TRUE(printer.listeners().empty());
    clients.add(7, -1);
    CreateGraphParam fromFile = fileGraph(dir.write("a.blob", "graph-a"), "ga");
    // A set priority reaches the device as the load parameter "RuntimePriority" in decimal, here
    // "-3".
    fromFile.runtimePriority = -3;
    VexaMsgReqBase* first = create(7, std::move(fromFile));
    ASSERT_TRUE(devices.waitLoads(1));
    VexaGraph* a = devices.loads()[0].graph;
    EXPECT_EQ(devices.loads()[0].params, (LoadGraphParams{{"RuntimePriority", "-3"}}));
    // Ids start at 1 for a fresh manager. The second graph below gets 2.
    EXPECT_EQ(a->getGraphId(), 1u);
    EXPECT_EQ(a->getHash(), sha1Hex("graph-a", 7));
    // Registered while it loads, answered only when loaded.
    EXPECT_EQ(manager->getGraph(1), a);
    // flush proves the create job has run, yet no create answer exists: the answer waits for the
    // load-done notice.
    flush();
    EXPECT_TRUE(creates().empty());

    manager->enqueueNotifyLoadGraphDone(a, VEXA_OK);
    ASSERT_TRUE(responses.waitCount(Answer::CREATE, 1));
    EXPECT_EQ(creates()[0].graphId, 1u);
    EXPECT_EQ(creates()[0].status, VEXA_OK);
    EXPECT_EQ(creates()[0].request, first);
    // The answer's output size comes from the graph's sizes, as read with the test config. The
    // buffer-size query below reports the same 4000.
    EXPECT_EQ(creates()[0].outputSize, 4000u);

    CreateGraphParam inMemory = memoryGraph("graph-b", "gb");
    inMemory.deviceTag = "dev1";
    // With updateRuntimePriority false and no priority set, the load still carries
    // "RuntimePriority" as "0". The device tag goes out as "DeviceTag".
    inMemory.updateRuntimePriority = false;
    inMemory.sgad = true;
    inMemory.subclass = 4;
    inMemory.groupTag = "grp";
    create(7, std::move(inMemory));
    ASSERT_TRUE(devices.waitLoads(2));
    VexaGraph* b = devices.loads()[1].graph;
    EXPECT_EQ(devices.loads()[1].params,
              (LoadGraphParams{{"DeviceTag", "dev1"}, {"RuntimePriority", "0"}}));
    EXPECT_EQ(b->getGraphId(), 2u);
    EXPECT_EQ(b->getDeviceTags(), (std::set<std::string>{"dev1"}));
    EXPECT_TRUE(b->isSGAD());
    EXPECT_EQ(b->getSubclass(), 4);
    EXPECT_EQ(b->getGroupTag(), "grp");
    EXPECT_EQ(manager->getGraphNum(), 2);

    // The aux size sums time-taken, thermal and debug sizes.
    manager->enqueueQueryBufferSize(7, 1, 5, newRequest());
    ASSERT_TRUE(responses.waitCount(Answer::BUFFER_SIZE, 2));
    const Answer sizes = responses.of(Answer::BUFFER_SIZE).back();
    EXPECT_EQ(sizes.status, VEXA_OK);
    EXPECT_EQ(sizes.outputSize, 4000u);
    // 300 + 104 + 120 = 524, the aux size the next test also expects for a graph of this config.
    EXPECT_EQ(sizes.auxSize, 300u + 104u + 120u);
}

TEST_F(GraphManagerTest, RefusedRequestsAreAnsweredAndRegisterNothing)
{
    build();
    clients.add(1, -1);
    const std::string fifo = dir.file("pipe");
    // A FIFO with no writer: opening it for reading blocks in POSIX, so the manager must refuse it
    // without opening it that way.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* what;
        uint64_t clientId;
        std::function<CreateGraphParam()> param;
        int status;
    };
    // Each case yields exactly one create answer, with graph id 0 and nothing registered. The
    // client check comes before the path check, as the case for client 99 with a missing file
    // shows.
    const std::vector<Case> cases = {
        {"missing file", 1, [&]() { return fileGraph(dir.file("none.blob"), "x"); },
         VEXA_ERROR_INVALID_GRAPH_PATH},
        // Its path is not looked at.
        {"unknown client with a missing file", 99, [&]() { return fileGraph(dir.file("none.blob"), "x"); },
         VEXA_ERROR_INVALID_CLIENT_ID},
        // Only regular files are read: nothing a client names may stall the manager.
        {"a pipe nobody writes to", 1, [&]() { return fileGraph(fifo, "x"); },
         VEXA_ERROR_INVALID_GRAPH_PATH},
        {"a directory", 1, [&]() { return fileGraph(dir.path(), "x"); },
         VEXA_ERROR_INVALID_GRAPH_PATH},
        {"an endless device", 1, []() { return fileGraph("/dev/zero", "x"); },
         VEXA_ERROR_INVALID_GRAPH_PATH},
        {"unknown client", 99, []() { return memoryGraph("bytes", "x"); },
         VEXA_ERROR_INVALID_CLIENT_ID},
        {"priority update of no graph", 1,
         []() {
             CreateGraphParam p = memoryGraph("bytes", "x");
             p.updateRuntimePriority = true;
             return p;
         },
         VEXA_ERROR_INVALID_GRAPH_ID},
        {"neither path nor bytes", 1, []() { return CreateGraphParam(); },
         VEXA_ERROR_INVALID_GRAPH_FORMAT},
    };
    // The i-th case produces the (i+1)-th create answer, so waiting for count i + 1 and reading
    // index i pairs each case with its answer.
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        // param() builds a fresh CreateGraphParam on each call, because create takes it by value
        // and moves it on.
        create(cases[i].clientId, cases[i].param());
        ASSERT_TRUE(responses.waitCount(Answer::CREATE, i + 1));
        EXPECT_EQ(creates()[i].status, cases[i].status);
        EXPECT_EQ(creates()[i].graphId, 0u);
    }
    EXPECT_TRUE(devices.loads().empty());
    EXPECT_EQ(manager->getGraphNum(), 0);

    // The graph refused for its format used up id 1.
    create(1, memoryGraph("bytes", "x"));
    ASSERT_TRUE(devices.waitLoads(1));
    EXPECT_EQ(devices.loads()[0].graph->getGraphId(), 2u);
}

TEST_F(GraphManagerTest, BufferSizesOnlyOfRegisteredGraphsTheirAliveClientsHold)
{
    build();
    clients.add(1, -1);
    clients.add(2, -1);
    // Graphs 1 ("kept") and 2 ("gone"). Destroying graph 2 without sending unload or tasks notices
    // leaves it in destruction for the cases below.
    loaded(1, memoryGraph("kept", "kept"));
    loaded(1, memoryGraph("gone", "gone"));
    destroy(1, 2);
    ASSERT_TRUE(responses.waitCount(Answer::DESTROY, 1));
    const struct {
        const char* what;
        uint64_t clientId;
        uint64_t graphId;
        int status;
    } cases[] = {
        {"unknown client, known graph", 99, 1, VEXA_ERROR_INVALID_CLIENT_ID},
        {"unknown graph", 1, 77, VEXA_ERROR_INVALID_GRAPH_ID},
        {"graph being destroyed", 1, 2, VEXA_ERROR_INVALID_GRAPH_ID},
        {"another client's graph", 2, 1, VEXA_ERROR_NO_RIGHTS},
        {"its own graph", 1, 1, VEXA_OK},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        manager->enqueueQueryBufferSize(c.clientId, c.graphId, 5, newRequest());
        // n counts buffer-size answers, so the newest one belongs to the case just posted.
        ASSERT_TRUE(responses.waitCount(Answer::BUFFER_SIZE, ++n));
        const Answer a = responses.of(Answer::BUFFER_SIZE).back();
        EXPECT_EQ(a.status, c.status);
        // Refused queries answer with zero sizes. An accepted one gets 4000 and 524 (300 + 104 +
        // 120).
        EXPECT_EQ(a.outputSize, c.status == VEXA_OK ? 4000u : 0u);
        EXPECT_EQ(a.auxSize, c.status == VEXA_OK ? 524u : 0u);
    }
}

TEST_F(GraphManagerTest, UnreadableSizesUseUpTheGraphId)
{
    // This config makes the graph sizes unreadable. Each create is refused for format only after
    // its id is taken, as the printed graph(1) and graph(2) show.
    build(graphConfig("", "", false));
    clients.add(1, -1);
    const std::string out = captureStdout([&]() {
        create(1, memoryGraph("one", "x"));
        create(1, memoryGraph("two", "y"));
        ASSERT_TRUE(responses.waitCount(Answer::CREATE, 2));
    });
    EXPECT_EQ(creates()[0].status, VEXA_ERROR_INVALID_GRAPH_FORMAT);
    EXPECT_EQ(creates()[1].status, VEXA_ERROR_INVALID_GRAPH_FORMAT);
    EXPECT_NE(out.find("Error: invalid format of graph(1)"), std::string::npos);
    EXPECT_NE(out.find("Error: invalid format of graph(2)"), std::string::npos);
    EXPECT_EQ(manager->getGraphNum(), 0);
}

TEST_F(GraphManagerTest, GraphLimitCountsGraphsUntilTheyAreDeleted)
{
    build(graphConfig("\"max_graph_number\": 2"));
    clients.add(1, -1);
    // With a limit of 2, a third graph is refused even while the first two are loaded and
    // answered.
    VexaGraph* a = loaded(1, memoryGraph("a", "a"));
    loaded(1, memoryGraph("b", "b"));
    create(1, memoryGraph("c", "c"));
    ASSERT_TRUE(responses.waitCount(Answer::CREATE, 3));
    EXPECT_EQ(creates()[2].status, VEXA_ERROR_TOO_MANY_GRAPH);

    // Destroying graph a is answered at once, but a still counts against the limit until it is
    // deleted.
    destroy(1, a->getGraphId());
    ASSERT_TRUE(responses.waitCount(Answer::DESTROY, 1));
    EXPECT_EQ(destroys()[0].status, VEXA_OK);
    create(1, memoryGraph("c", "c"));
    ASSERT_TRUE(responses.waitCount(Answer::CREATE, 4));
    EXPECT_EQ(creates()[3].status, VEXA_ERROR_TOO_MANY_GRAPH);

    // The manager first asks for the unload and the cancel. Only after both notices is a deleted,
    // and a new create accepted.
    ASSERT_TRUE(devices.waitUnloads(1));
    ASSERT_TRUE(tasks.waitCount(1));
    manager->enqueueNotifyUnloadGraphDone(a);
    manager->enqueueNotifyAllTasksDone(a);
    create(1, memoryGraph("c", "c"));
    ASSERT_TRUE(devices.waitLoads(3));
    // Ids 1 and 2 went to a and b. The two refusals for the limit took none, so the new graph gets
    // 3.
    EXPECT_EQ(devices.loads()[2].graph->getGraphId(), 3u);
}

TEST_F(GraphManagerTest, IdentityRuleDecidesWhetherEqualBytesShareAGraph)
{
    for (const std::string rule : {"hash", "name"}) {
        SCOPED_TRACE(rule);
        // rebuild gives each rule a fresh manager and empty recorders, so the counts below start
        // at zero.
        rebuild(graphConfig("", "\"graph_identity\": \"" + rule + "\""));
        clients.add(1, -1);
        clients.add(2, -1);
        loaded(1, fileGraph(dir.write("one.blob", "same bytes"), "first"));
        create(2, fileGraph(dir.write("two.blob", "same bytes"), "second"));
        // Under "hash", equal bytes with another name join graph 1 and are answered without a
        // load. Under "name", they make graph 2.
        if (rule == "hash") {
            // Joined and answered at once, without a further load.
            ASSERT_TRUE(responses.waitCount(Answer::CREATE, 2));
            EXPECT_EQ(creates()[1].graphId, 1u);
            // flush shows no load was posted after the join, beyond the first one.
            flush();
            EXPECT_EQ(devices.loads().size(), 1u);
        } else {
            ASSERT_TRUE(devices.waitLoads(2));
            EXPECT_EQ(devices.loads()[1].graph->getGraphId(), 2u);
        }
    }
}

TEST_F(GraphManagerTest, DeviceTagsDecideJoiningAndFurtherLoads)
{
    build();
    for (uint64_t id : {1, 2, 3})
        clients.add(id, -1);
    CreateGraphParam tagged = memoryGraph("g", "g");
    tagged.deviceTag = "d1";
    VexaGraph* graph = loaded(1, std::move(tagged));

    // The tag is already there: still loaded there once more, answered when done.
    CreateGraphParam again = memoryGraph("g", "g");
    again.deviceTag = "d1";
    create(2, std::move(again));
    ASSERT_TRUE(devices.waitLoads(2));
    EXPECT_EQ(devices.loads()[1].graph, graph);
    EXPECT_EQ(devices.loads()[1].params.at("DeviceTag"), "d1");
    // After flush, only the first create has an answer. The tagged one waits for its load-done
    // notice.
    flush();
    EXPECT_EQ(creates().size(), 1u);
    manager->enqueueNotifyLoadGraphDone(graph, VEXA_OK);
    ASSERT_TRUE(responses.waitCount(Answer::CREATE, 2));
    EXPECT_EQ(creates()[1].graphId, 1u);

    // Matching a carried tag joins at once and adds no tag.
    CreateGraphParam match = memoryGraph("g", "g");
    match.deviceTag = "d1";
    // With matchDeviceTag set, a graph carrying the tag is joined at once. The client joins
    // without a tag of its own and no load is posted.
    match.matchDeviceTag = true;
    create(3, std::move(match));
    ASSERT_TRUE(responses.waitCount(Answer::CREATE, 3));
    EXPECT_EQ(creates()[2].graphId, 1u);
    EXPECT_FALSE(graph->hasClientDeviceTags(3));
    EXPECT_TRUE(graph->hasClient(3));

    // A tag no graph carries: a new graph, which carries it.
    CreateGraphParam other = memoryGraph("g", "g");
    other.deviceTag = "d9";
    other.matchDeviceTag = true;
    create(3, std::move(other));
    ASSERT_TRUE(devices.waitLoads(3));
    VexaGraph* second = devices.loads()[2].graph;
    EXPECT_EQ(second->getGraphId(), 2u);
    EXPECT_EQ(second->getDeviceTags(), (std::set<std::string>{"d9"}));
}

TEST_F(GraphManagerTest, RequestsJoiningALoadingGraphShareItsOutcome)
{
    // Runs once with a successful load and once with a failed one. rebuild resets the manager and
    // recorders between runs.
    for (const int status : {VEXA_OK, VEXA_ERROR_NOT_AVAILABLE}) {
        SCOPED_TRACE(status);
        rebuild();
        clients.add(1, -1);
        clients.add(2, -1);
        VexaMsgReqBase* first = create(1, memoryGraph("g", "g"));
        ASSERT_TRUE(devices.waitLoads(1));
        VexaGraph* graph = devices.loads()[0].graph;
        // Two clients' requests are read side by side; the one read first arrives first.
        VexaMsgReqBase* second = create(2, memoryGraph("g", "g2"));
        // The joiner registers on the graph before any answer. The wait is needed because the two
        // requests are read in parallel.
        ASSERT_TRUE(waitUntil([&]() { return graph->hasClient(2); }));
        flush();
        EXPECT_EQ(devices.loads().size(), 1u);
        EXPECT_TRUE(creates().empty());

        // One load-done notice answers both requests, in the order they arrived, with the load's
        // status. Graph id 1 is given only on success.
        manager->enqueueNotifyLoadGraphDone(graph, status);
        ASSERT_TRUE(responses.waitCount(Answer::CREATE, 2));
        EXPECT_EQ(creates()[0].request, first);
        EXPECT_EQ(creates()[1].request, second);
        for (const Answer& a : creates()) {
            EXPECT_EQ(a.status, status);
            EXPECT_EQ(a.graphId, status == VEXA_OK ? 1u : 0u);
        }
        if (status == VEXA_OK) {
            EXPECT_EQ(manager->getGraph(1), graph);
            continue;
        }
        // Gone from the registry at once; deleted once the task manager let it go.
        EXPECT_EQ(manager->getGraph(1), nullptr);
        ASSERT_TRUE(tasks.waitCount(1));
        EXPECT_TRUE(devices.unloads().empty());
        EXPECT_EQ(manager->getGraphNum(), 1);
        manager->enqueueNotifyAllTasksDone(graph);
        EXPECT_TRUE(waitUntil([&]() { return manager->getGraphNum() == 0; }));
    }
}

TEST_F(GraphManagerTest, FailedFirstLoadWaitsForTheOtherLoadsOfTheGraph)
{
    build();
    // Changes how FakeTasks answers for this test; the test then posts the all-tasks-done notice
    // by hand below.
    tasks.answer(nullptr);
    clients.add(1, -1);
    clients.add(2, -1);
    create(1, memoryGraph("g", "g"));
    // Creates of different clients may register in either order; the untagged one is
    // to make the graph.
    ASSERT_TRUE(devices.waitLoads(1));
    CreateGraphParam tagged = memoryGraph("g", "g");
    tagged.deviceTag = "d2";
    create(2, std::move(tagged));
    ASSERT_TRUE(devices.waitLoads(2));
    VexaGraph* graph = devices.loads()[0].graph;
    // The first failure answers both creates. The graph stays counted even after the
    // all-tasks-done notice, because the "d2" load is still out.
    manager->enqueueNotifyLoadGraphDone(graph, VEXA_ERROR_NOT_AVAILABLE);
    ASSERT_TRUE(responses.waitCount(Answer::CREATE, 2));
    ASSERT_TRUE(tasks.waitCount(1));
    manager->enqueueNotifyAllTasksDone(graph);
    flush();
    // The device side still works on the second load and holds the graph.
    EXPECT_EQ(manager->getGraphNum(), 1);

    // The second load ends too, and only then is the graph deleted. No further create answers are
    // sent.
    manager->enqueueNotifyLoadGraphDone(graph, VEXA_ERROR_NOT_AVAILABLE);
    EXPECT_TRUE(waitUntil([&]() { return manager->getGraphNum() == 0; }));
    EXPECT_EQ(creates().size(), 2u);
}

TEST_F(GraphManagerTest, FailedFurtherLoadTakesBackOnlyWhatItsRequestGave)
{
    build();
    clients.add(1, -1);
    clients.add(2, -1);
    VexaGraph* graph = loaded(1, memoryGraph("g", "g"));

    CreateGraphParam joinNew = memoryGraph("g", "g");
    joinNew.deviceTag = "d2";
    create(2, std::move(joinNew));
    CreateGraphParam joinOwn = memoryGraph("g", "g");
    joinOwn.deviceTag = "d1";
    create(1, std::move(joinOwn));
    // Three loads: the first, client 2's new tag "d2", and client 1's tag "d1".
    ASSERT_TRUE(devices.waitLoads(3));
    EXPECT_TRUE(graph->hasClient(2));
    // One failure notice answers both further creates with that status, while the first,
    // successful load keeps the graph.
    manager->enqueueNotifyLoadGraphDone(graph, VEXA_ERROR_NOT_AVAILABLE);
    ASSERT_TRUE(responses.waitCount(Answer::CREATE, 3));
    EXPECT_EQ(creates()[1].status, VEXA_ERROR_NOT_AVAILABLE);
    EXPECT_EQ(creates()[2].status, VEXA_ERROR_NOT_AVAILABLE);

    // Still loaded for its creator, who keeps its rights; the joiner has none.
    EXPECT_EQ(manager->getGraph(1), graph);
    EXPECT_TRUE(graph->hasClient(1));
    EXPECT_FALSE(graph->hasClient(2));
    // Neither failed load leaves a tag behind. Client 2 holds nothing, so its destroy below is
    // refused for rights.
    EXPECT_FALSE(graph->hasDeviceTagClients());
    destroy(2, 1);
    ASSERT_TRUE(responses.waitCount(Answer::DESTROY, 1));
    EXPECT_EQ(destroys()[0].status, VEXA_ERROR_NO_RIGHTS);
    // Client 1 still holds graph 1, so equal bytes join it again as id 1.
    create(1, memoryGraph("g", "g"));
    ASSERT_TRUE(responses.waitCount(Answer::CREATE, 4));
    EXPECT_EQ(creates()[3].graphId, 1u);
}

TEST_F(GraphManagerTest, FailedFurtherLoadLeavesWhatItsClientGaveUpMeanwhile)
{
    // Client 2 joins the loaded graph for device "t" and lets go before that load
    // fails; the graph must still end with its last holder, client 1 (device "u").
    struct Case {
        const char* what;
        bool joinedBefore;
        std::function<void()> letGo;
    };
    // Three ways client 2 lets go while its "t" load is out: giving up the tag, giving up the
    // graph, or leaving. Leaving happens without joining first, so it has one fewer create answer.
    const std::vector<Case> cases = {
        {"gave the tag up", true, [this]() { destroy(2, 1, "t"); }},
        {"gave the graph up", true, [this]() { destroy(2, 1); }},
        {"went away", false, [this]() { manager->enqueueNotifyClientInDestroy(2); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rebuild();
        clients.add(1, -1);
        clients.add(2, -1);
        CreateGraphParam own = memoryGraph("g", "g");
        own.deviceTag = "u";
        VexaGraph* graph = loaded(1, std::move(own));
        if (c.joinedBefore) {
            create(2, memoryGraph("g", "g"));
            ASSERT_TRUE(responses.waitCount(Answer::CREATE, 2));
        }
        CreateGraphParam tagged = memoryGraph("g", "g");
        tagged.deviceTag = "t";
        create(2, std::move(tagged));
        ASSERT_TRUE(devices.waitLoads(2));
        // Client 2 lets go between the load request and the failure notice. flush makes sure that
        // has been handled before the notice.
        c.letGo();
        flush();
        manager->enqueueNotifyLoadGraphDone(graph, VEXA_ERROR_NOT_AVAILABLE);
        // Client 1's create plus the "t" create, plus client 2's earlier join when there was one:
        // 2 or 3 answers.
        ASSERT_TRUE(responses.waitCount(Answer::CREATE, c.joinedBefore ? 3 : 2));
        EXPECT_EQ(creates().back().status, VEXA_ERROR_NOT_AVAILABLE);
        flush();
        EXPECT_FALSE(graph->hasClient(2));
        EXPECT_FALSE(graph->hasClientDeviceTags(2));

        const size_t unloads = devices.unloads().size();
        destroy(1, 1, "u");
        // Giving up "u", client 1's last hold, causes two unloads: one for "u" and then one for
        // the whole graph, with empty params.
        EXPECT_TRUE(devices.waitUnloads(unloads + 2));
        EXPECT_TRUE(devices.unloads().back().params.empty());
        EXPECT_EQ(manager->getGraph(1), nullptr);
    }
}

TEST_F(GraphManagerTest, DestroyAnswersAtOnceAndDeletesAfterBothNotices)
{
    // Runs the two deletion notices in both orders. The graph must stay until the second notice
    // either way.
    for (const bool unloadFirst : {true, false}) {
        SCOPED_TRACE(unloadFirst);
        rebuild();
        clients.add(1, -1);
        clients.add(2, -1);
        clients.add(3, -1);
        VexaGraph* graph = loaded(1, memoryGraph("g", "g"));
        create(2, memoryGraph("g", "g"));
        ASSERT_TRUE(responses.waitCount(Answer::CREATE, 2));

        // Client 3 holds nothing: refused for rights. Graph 77 does not exist: refused for id. A
        // client marked not alive: refused for client id.
        destroy(3, 1);
        destroy(1, 77);
        ASSERT_TRUE(responses.waitCount(Answer::DESTROY, 2));
        clients.setAlive(3, false);
        destroy(3, 1);
        ASSERT_TRUE(responses.waitCount(Answer::DESTROY, 3));
        EXPECT_EQ(destroys()[0].status, VEXA_ERROR_NO_RIGHTS);
        EXPECT_EQ(destroys()[1].status, VEXA_ERROR_INVALID_GRAPH_ID);
        EXPECT_EQ(destroys()[2].status, VEXA_ERROR_INVALID_CLIENT_ID);

        // Another client still holds it: no unload, no task cancelled.
        const size_t noticesBefore = tasks.graphs().size();
        destroy(1, 1);
        ASSERT_TRUE(responses.waitCount(Answer::DESTROY, 4));
        EXPECT_EQ(destroys()[3].status, VEXA_OK);
        flush();
        EXPECT_TRUE(devices.unloads().empty());
        EXPECT_EQ(tasks.graphs().size(), noticesBefore);

        // The last holder's destroy unloads the whole graph (empty params), asks for a cancel, and
        // drops the graph from the registry at once.
        destroy(2, 1);
        ASSERT_TRUE(responses.waitCount(Answer::DESTROY, 5));
        EXPECT_EQ(destroys()[4].status, VEXA_OK);
        ASSERT_TRUE(devices.waitUnloads(1));
        EXPECT_TRUE(devices.unloads()[0].params.empty());
        ASSERT_TRUE(tasks.waitCount(noticesBefore + 1));
        EXPECT_EQ(manager->getGraph(1), nullptr);

        // After one notice the graph is still counted. The other notice deletes it and prints the
        // destroyed message.
        if (unloadFirst)
            manager->enqueueNotifyUnloadGraphDone(graph);
        else
            manager->enqueueNotifyAllTasksDone(graph);
        flush();
        EXPECT_EQ(manager->getGraphNum(), 1);
        const std::string out = captureStdout([&]() {
            if (unloadFirst)
                manager->enqueueNotifyAllTasksDone(graph);
            else
                manager->enqueueNotifyUnloadGraphDone(graph);
            flush();
        });
        EXPECT_EQ(manager->getGraphNum(), 0);
        EXPECT_NE(out.find("graph(1) destroyed"), std::string::npos);
    }
}

TEST_F(GraphManagerTest, GraphGivenUpWhileACreateWaitsAnswersItAndUnloadsALateLoad)
{
    build();
    clients.add(1, -1);
    VexaGraph* graph = loaded(1, memoryGraph("g", "g"));
    CreateGraphParam tagged = memoryGraph("g", "g");
    tagged.deviceTag = "d1";
    VexaMsgReqBase* waiting = create(1, std::move(tagged));
    ASSERT_TRUE(devices.waitLoads(2));

    // Its last client gives it up while a further load is out.
    destroy(1, 1);
    ASSERT_TRUE(responses.waitCount(Answer::CREATE, 2));
    EXPECT_EQ(creates()[1].request, waiting);
    EXPECT_EQ(creates()[1].status, VEXA_ERROR_INVALID_GRAPH_ID);
    ASSERT_TRUE(devices.waitUnloads(1));
    manager->enqueueNotifyUnloadGraphDone(graph);
    manager->enqueueNotifyAllTasksDone(graph);
    flush();
    // Both deletion notices are in, yet the graph stays counted, because its further load has not
    // ended.
    EXPECT_EQ(manager->getGraphNum(), 1);

    // The load ended after the unload: the graph is unloaded again before it goes.
    manager->enqueueNotifyLoadGraphDone(graph, VEXA_OK);
    ASSERT_TRUE(devices.waitUnloads(2));
    flush();
    EXPECT_EQ(manager->getGraphNum(), 1);
    manager->enqueueNotifyUnloadGraphDone(graph);
    EXPECT_TRUE(waitUntil([&]() { return manager->getGraphNum() == 0; }));
}

TEST_F(GraphManagerTest, GivingUpADeviceTagNeedsTheTagAndKeepsGraphsOthersHold)
{
    build();
    for (uint64_t id : {1, 2, 3})
        clients.add(id, -1);
    VexaGraph* graph = loaded(1, memoryGraph("g", "g"));
    CreateGraphParam tagged = memoryGraph("g", "g");
    tagged.deviceTag = "t";
    create(2, std::move(tagged));
    ASSERT_TRUE(devices.waitLoads(2));
    manager->enqueueNotifyLoadGraphDone(graph, VEXA_OK);
    ASSERT_TRUE(responses.waitCount(Answer::CREATE, 2));

    // Nobody gives up a tag it does not hold, least of all another client's.
    const struct {
        uint64_t clientId;
        const char* tag;
        int status;
    } refused[] = {{3, "t", VEXA_ERROR_NO_RIGHTS}, {2, "zz", VEXA_OK}, {1, "t", VEXA_OK}};
    for (const auto& r : refused)
        destroy(r.clientId, 1, r.tag);
    ASSERT_TRUE(responses.waitCount(Answer::DESTROY, 3));
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(destroys()[i].status, refused[i].status) << refused[i].clientId;
    flush();
    EXPECT_TRUE(devices.unloads().empty());
    EXPECT_FALSE(graph->hasClientDeviceTags(3));
    EXPECT_FALSE(graph->hasClientDeviceTags(1));
    EXPECT_TRUE(graph->hasClient(1));
    EXPECT_EQ(graph->getClientDeviceTags(2), (std::set<std::string>{"t"}));

    // Client 2 gives up its one tag: only "t" is unloaded. Client 1 keeps the graph, so no cancel
    // is asked for, and client 2 is no longer a client.
    destroy(2, 1, "t");
    ASSERT_TRUE(responses.waitCount(Answer::DESTROY, 4));
    EXPECT_EQ(destroys()[3].status, VEXA_OK);
    ASSERT_TRUE(devices.waitUnloads(1));
    EXPECT_EQ(devices.unloads()[0].params, (LoadGraphParams{{"DeviceTag", "t"}}));
    flush();
    EXPECT_EQ(manager->getGraph(1), graph);
    EXPECT_TRUE(tasks.graphs().empty());
    EXPECT_FALSE(graph->hasClient(2));
}

TEST_F(GraphManagerTest, ClientDepartureGivesUpTagsOneByOneAndPlainRights)
{
    build();
    clients.add(1, -1);
    CreateGraphParam first = memoryGraph("a", "a");
    first.deviceTag = "d1";
    VexaGraph* tagged = loaded(1, std::move(first));
    CreateGraphParam second = memoryGraph("a", "a");
    second.deviceTag = "d2";
    // Client 1 holds the "a" graph under tags "d1" and "d2", and the "b" graph without a tag.
    create(1, std::move(second));
    ASSERT_TRUE(devices.waitLoads(2));
    manager->enqueueNotifyLoadGraphDone(tagged, VEXA_OK);
    ASSERT_TRUE(responses.waitCount(Answer::CREATE, 2));
    VexaGraph* plain = loaded(1, memoryGraph("b", "b"));

    // Departure unloads each tag, then the whole tagged graph, then the plain graph: four unloads
    // and two cancel notices. No destroy answers are sent, since no request asked.
    manager->enqueueNotifyClientInDestroy(1);
    ASSERT_TRUE(devices.waitUnloads(4));
    ASSERT_TRUE(tasks.waitCount(2));
    flush();
    std::vector<LoadGraphParams> taggedUnloads;
    for (const FakeDevices::Call& call : devices.unloads()) {
        if (call.graph == tagged)
            taggedUnloads.push_back(call.params);
        else
            EXPECT_TRUE(call.params.empty());
    }
    EXPECT_EQ(taggedUnloads, (std::vector<LoadGraphParams>{{{"DeviceTag", "d1"}},
                                                           {{"DeviceTag", "d2"}},
                                                           {}}));
    // The cancel notices arrive plain graph first, then tagged graph, as this test expects.
    EXPECT_EQ(tasks.graphs(), (std::vector<VexaGraph*>{plain, tagged}));
    EXPECT_TRUE(destroys().empty());
    EXPECT_EQ(manager->getGraph(1), nullptr);
    EXPECT_EQ(manager->getGraph(2), nullptr);
}

TEST_F(GraphManagerTest, LoadsRefusedOnTheManagersOwnThreadNeverBlockIt)
{
    build();
    // Loads and task notices are answered by calling back into the manager from inside its own
    // calls, on its own thread.
    devices.answerLoads(manager.get(), VEXA_ERROR_NOT_AVAILABLE);
    tasks.answer(manager.get());
    clients.add(1, -1);
    // Far more than its queue holds, each refused from inside the create job. A create
    // that finds the queue full is handed back; this producer may wait and try again.
    const size_t count = 3 * GraphManager::kMaxQueuedJobs;
    for (size_t i = 0; i < count; ++i) {
        VexaMsgReqBase* request = newRequest();
        while (!manager->enqueueCreateGraph(1, memoryGraph("graph " + std::to_string(i), "g"), 3, request))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(responses.waitCount(Answer::CREATE, count));
    for (const Answer& a : creates())
        EXPECT_EQ(a.status, VEXA_ERROR_NOT_AVAILABLE);
    // Every failed first load is deleted once its task notice has come back, leaving no graph.
    EXPECT_TRUE(waitUntil([&]() { return manager->getGraphNum() == 0; }));
}

TEST_F(GraphManagerTest, RemoveAllGraphsWaitsForTheirDeletion)
{
    build();
    // Unloads and task notices are answered straight back to the manager, so loaded graphs are
    // deleted without the test stepping in.
    devices.answerUnloads(manager.get());
    tasks.answer(manager.get());
    clients.add(1, -1);
    loaded(1, memoryGraph("a", "a"));
    loaded(1, memoryGraph("b", "b"));
    VexaMsgReqBase* loading = create(1, memoryGraph("c", "c"));
    ASSERT_TRUE(devices.waitLoads(3));
    VexaGraph* c = devices.loads()[2].graph;

    // removeAllGraphs blocks, so it runs on another thread while the test watches it.
    std::future<void> stop = std::async(std::launch::async, [&]() { manager->removeAllGraphs(); });
    // The two loaded graphs are deleted. Graph c stays counted because its load is still out,
    // while all three ids are already gone from the registry.
    ASSERT_TRUE(waitUntil([&]() { return manager->getGraphNum() == 1; }));
    for (uint64_t id : {1, 2, 3})
        EXPECT_EQ(manager->getGraph(id), nullptr);
    // The create waiting on c is answered INVALID_GRAPH_ID.
    EXPECT_EQ(creates().back().request, loading);
    EXPECT_EQ(creates().back().status, VEXA_ERROR_INVALID_GRAPH_ID);
    // The loading one goes when its load has ended.
    EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    manager->enqueueNotifyLoadGraphDone(c, VEXA_ERROR_NOT_AVAILABLE);
    EXPECT_EQ(stop.wait_for(test::kWaitLimit), std::future_status::ready);
    EXPECT_EQ(manager->getGraphNum(), 0);
}

TEST_F(GraphManagerTest, RemoveAllGraphsGivesUpWaitingForSilentDevices)
{
    build();
    clients.add(1, -1);
    loaded(1, memoryGraph("a", "a"));
    const std::string out =
        captureStdout([&]() { manager->removeAllGraphs(std::chrono::milliseconds(20)); });
    EXPECT_NE(out.find("1 graph(s) not yet destroyed at stop"), std::string::npos);
    EXPECT_EQ(manager->getGraph(1), nullptr);
}

TEST_F(GraphManagerTest, DestructorDeletesTheLoadedGraphs)
{
    build();
    clients.add(1, -1);
    loaded(1, memoryGraph("a", "kept"));
    // Destroying the manager while a graph is loaded deletes it and prints its name, "kept".
    const std::string out = captureStdout([&]() { manager.reset(); });
    EXPECT_NE(out.find("[~GraphManager()][Graph: kept] delete graph("), std::string::npos);
}

// A graph file is read once, on a thread of its own: while it is being read, other
// requests and status queries are answered, and the graph keeps the one digest.
TEST_F(GraphManagerTest, AGraphFileIsReadOnceWhileOtherRequestsGoOn)
{
    HeldGraphFiles held;
    // Set before build, since build hands files to the manager.
    files = &held;
    build();
    clients.add(1, -1);
    const std::string path = dir.write("big.graph", "graph file bytes");
    VexaMsgReqBase* request = create(1, fileGraph(path, "big"));
    // The read has started and is now blocked in HeldGraphFiles.
    ASSERT_TRUE(held.waitReads(1));

    // flush and the status query are both answered while the read is held, so the manager's thread
    // is not stuck in the read.
    flush();
    auto status = std::make_shared<VexaStatusExtend>(1, 4, -1, nullptr);
    manager->enqueueQueryStatus(status);
    ASSERT_TRUE(printer.waitDone("query GraphManager"));
    EXPECT_TRUE(creates().empty());

    held.open();
    ASSERT_TRUE(devices.waitLoads(1));
    VexaGraph* graph = devices.loads()[0].graph;
    // The digest is computed over the file's bytes, and the recorded path is the one given.
    // reads() == 1 shows the file was read only once.
    EXPECT_EQ(graph->getHash(), sha1OfFile(path.c_str()));
    EXPECT_EQ(graph->getGraphPath(), path);
    EXPECT_EQ(held.reads(), 1);
    manager->enqueueNotifyLoadGraphDone(graph, VEXA_OK);
    ASSERT_TRUE(responses.waitCount(Answer::CREATE, 1));
    EXPECT_EQ(creates()[0].request, request);
    EXPECT_EQ(creates()[0].status, VEXA_OK);
}

// The client's own open is the only look at its path: a missing file and one it may
// not read take the same way, through the file source, and get the same answer.
TEST_F(GraphManagerTest, AMissingGraphFileTakesTheWayOfAnUnreadableOne)
{
    HeldGraphFiles held;
    held.open();
    files = &held;
    build();
    clients.add(1, -1);
    const std::string secret = dir.write("secret.graph", "bytes");
    // Owner-only permissions, and credentials offset by 4242 from this process's effective uid and
    // gid, so the stranger matches neither owner nor group.
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    PeerCredentials stranger;
    stranger.known = true;
    stranger.uid = ::geteuid() + 4242;
    stranger.gid = ::getegid() + 4242;
    for (const std::string& path : {dir.file("missing.graph"), secret}) {
        CreateGraphParam param = fileGraph(path, "g");
        param.peer = stranger;
        create(1, std::move(param));
    }
    ASSERT_TRUE(responses.waitCount(Answer::CREATE, 2));
    // Both creates went through the file source (two reads) and got the same INVALID_GRAPH_PATH
    // answer, with no load.
    EXPECT_EQ(held.reads(), 2);
    EXPECT_EQ(creates()[0].status, VEXA_ERROR_INVALID_GRAPH_PATH);
    EXPECT_EQ(creates()[1].status, VEXA_ERROR_INVALID_GRAPH_PATH);
    EXPECT_TRUE(devices.loads().empty());
}

// A graph file the client may read is charged to its user before it is read: one
// past the share is refused (-3) without being read, and a join by path needs room
// for its read while the join itself holds nothing more.
TEST_F(GraphManagerTest, GraphFilesAreChargedToTheirUserBeforeTheyAreRead)
{
    HeldGraphFiles held;
    held.open();
    files = &held;
    // Budget made before build, so the manager charges against it. usedBy reports one user's
    // charge.
    memory = std::make_shared<MemoryBudget>(1000, 100);
    build();
    clients.add(1, -1);
    PeerCredentials self;
    self.known = true;
    self.uid = ::geteuid();
    self.gid = ::getegid();
    auto byPath = [&](const std::string& name, size_t bytes) {
        // Each file is filled with its name's first letter repeated bytes times. Writing "a.graph"
        // twice with 40 bytes gives equal contents, which the second create joins.
        CreateGraphParam param = fileGraph(dir.write(name, std::string(bytes, name[0])), name);
        param.peer = self;
        return param;
    };

    create(1, byPath("big.graph", 150));
    ASSERT_TRUE(responses.waitCount(Answer::CREATE, 1));
    // The 150-byte file is refused at admission (first entry {150, false}) and leaves no charge.
    EXPECT_EQ(creates()[0].status, VEXA_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(memory->usedBy(self.uid), 0u);

    const VexaGraph* held40 = loaded(1, byPath("a.graph", 40));
    EXPECT_EQ(creates()[1].status, VEXA_OK);
    EXPECT_EQ(memory->usedBy(self.uid), 40u);
    // Admission is asked for again ({40, true}), but the join adds no charge: usage stays at 40.
    create(1, byPath("a.graph", 40));
    ASSERT_TRUE(responses.waitCount(Answer::CREATE, 3));
    EXPECT_EQ(creates()[2].status, VEXA_OK);
    EXPECT_EQ(creates()[2].graphId, held40->getGraphId());
    EXPECT_EQ(memory->usedBy(self.uid), 40u);

    // With 40 already charged, the 70-byte file is refused at admission ({70, false}).
    create(1, byPath("c.graph", 70));
    ASSERT_TRUE(responses.waitCount(Answer::CREATE, 4));
    // Bytes sent along with a path give way to the file, and their small charge too.
    CreateGraphParam both = byPath("e.graph", 150);
    both.graphData.reset(std::malloc(1));
    both.graphDataSize = 1;
    both.graphDataCharge = MemoryBudget::hold(memory, self.uid, 1);
    create(1, std::move(both));
    ASSERT_TRUE(responses.waitCount(Answer::CREATE, 5));
    EXPECT_EQ(creates()[3].status, VEXA_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(creates()[4].status, VEXA_ERROR_OUT_OF_MEMORY);
    // One admission per create, in order: 150 refused, 40 admitted, the join's 40 admitted, 70
    // refused, 150 refused.
    EXPECT_EQ(held.admissions(),
              (std::vector<std::pair<uint64_t, bool>>{{150, false}, {40, true}, {40, true}, {70, false}, {150, false}}));
    EXPECT_EQ(memory->usedBy(self.uid), 40u);
    EXPECT_EQ(devices.loads().size(), 1u);
}

// A create-graph record of a user's client, its bytes charged as they arrive.
CreateGraphParam chargedGraph(const std::shared_ptr<MemoryBudget>& memory, uid_t user, size_t bytes,
                              const std::string& deviceTag = "")
{
    // Bytes are bytes copies of one letter picked by bytes % 26: 30 gives 'e' and 50 gives 'y'.
    // Two calls of one size have equal bytes and join by hash.
    CreateGraphParam param = memoryGraph(std::string(bytes, static_cast<char>('a' + bytes % 26)), "g");
    param.peer = PeerCredentials();
    param.peer->known = true;
    param.peer->uid = user;
    // The charge is held from the moment the record is built, as for bytes received from a client.
    param.graphDataCharge = MemoryBudget::hold(memory, user, bytes);
    param.deviceTag = deviceTag;
    return param;
}

// A graph's bytes are charged only to a user that holds it: whichever way its creator
// lets go (its destroy, with or without a device tag, or its client's end), the charge
// passes at once to a user still holding it, and counts once in the whole budget; with
// nobody left, it goes once the graph is deleted.
TEST_F(GraphManagerTest, AGraphsChargePassesToAUserStillHoldingIt)
{
    constexpr uid_t kCreator = 60001;
    // Root (uid 0) is charged like any other user.
    constexpr uid_t kOther = 0; // root is charged like any user
    const struct {
        const char* way;
        const char* tag;
        std::function<void(uint64_t)> letGo;
    } ways[] = {
        {"destroy", "", [this](uint64_t id) { destroy(1, id); }},
        {"destroy its device tag", "t", [this](uint64_t id) { destroy(1, id, "t"); }},
        {"leave", "", [this](uint64_t) { manager->enqueueNotifyClientInDestroy(1); }},
        {"leave with a device tag", "t", [this](uint64_t) { manager->enqueueNotifyClientInDestroy(1); }},
    };
    // Each way of letting go gets a fresh budget and manager, and clients 1 to 3.
    for (const auto& way : ways) {
        SCOPED_TRACE(way.way);
        memory = std::make_shared<MemoryBudget>(1000, 100);
        rebuild();
        for (uint64_t id : {1, 2, 3})
            clients.add(id, -1);
        VexaGraph* graph = loaded(1, chargedGraph(memory, kCreator, 30, way.tag));
        const uint64_t graphId = graph->getGraphId();
        // The creator's second client keeps it on the creator's share.
        create(3, chargedGraph(memory, kCreator, 30));
        // Another user joins. It is not charged while the creator still holds the graph:
        // usedBy(kOther) stays 0.
        create(2, chargedGraph(memory, kOther, 30));
        ASSERT_TRUE(responses.waitCount(Answer::CREATE, 3));
        EXPECT_EQ(creates()[2].graphId, graphId);
        destroy(3, graphId);
        ASSERT_TRUE(responses.waitCount(Answer::DESTROY, 1));
        EXPECT_EQ(memory->usedBy(kCreator), 30u);
        EXPECT_EQ(memory->usedBy(kOther), 0u);

        // After the creator lets go, the 30 moves to the other user. The total is still 30,
        // counted once.
        way.letGo(graphId);
        flush();
        EXPECT_EQ(memory->usedBy(kCreator), 0u) << "the creator still carries a graph it let go";
        EXPECT_EQ(memory->usedBy(kOther), 30u);
        EXPECT_EQ(memory->used(), 30u);

        // The last holder carries it until the graph is deleted.
        destroy(2, graphId);
        ASSERT_TRUE(tasks.waitCount(1));
        flush();
        EXPECT_EQ(memory->usedBy(kOther), 30u);
        manager->enqueueNotifyAllTasksDone(graph);
        // One unload-done notice is posted per recorded unload, since the tagged ways unload the
        // tag and then the whole graph.
        for (size_t i = 0; i < devices.unloads().size(); ++i)
            manager->enqueueNotifyUnloadGraphDone(graph);
        flush();
        EXPECT_EQ(manager->getGraphNum(), 0);
        EXPECT_EQ(memory->used(), 0u);
    }
}

// A graph passed on is taken whatever room its new holder has, so no task of the
// graph fails: past its share, that user's own new graphs are refused (-3) until it is
// back within it, while the rest it is charged for (requests, answers) goes on.
TEST_F(GraphManagerTest, AUserPastItsShareByAGraphPassedOnHasOnlyItsNewGraphsRefused)
{
    constexpr uid_t kCreator = 60001;
    constexpr uid_t kHolder = 60002;
    memory = std::make_shared<MemoryBudget>(1000, 100);
    build();
    // Task and unload notices are answered straight back, so destroyed graphs are deleted without
    // the test stepping in.
    tasks.answer(manager.get());
    devices.answerUnloads(manager.get());
    for (uint64_t id : {1, 2})
        clients.add(id, -1);
    VexaGraph* passed = loaded(1, chargedGraph(memory, kCreator, 50));
    create(2, chargedGraph(memory, kHolder, 50));
    ASSERT_TRUE(responses.waitCount(Answer::CREATE, 2));
    VexaGraph* own = loaded(2, chargedGraph(memory, kHolder, 60));
    destroy(1, passed->getGraphId());
    ASSERT_TRUE(responses.waitCount(Answer::DESTROY, 1));
    // The holder carries the passed graph's 50 plus its own 60, which is 110. Nobody else is
    // charged.
    EXPECT_EQ(memory->usedBy(kHolder), 110u);
    EXPECT_EQ(memory->used(), 110u);

    // Past its share, the holder's new 5-byte graph is refused, and its charge is not added.
    create(2, chargedGraph(memory, kHolder, 5));
    ASSERT_TRUE(responses.waitCount(Answer::CREATE, 4));
    EXPECT_EQ(creates()[3].status, VEXA_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(memory->usedBy(kHolder), 110u);
    // A direct charge of 40 for the holder still succeeds at 110 used; it is released at once.
    EXPECT_TRUE(memory->charge(kHolder, 40)) << "the graph passed on took room from its holder's requests";
    memory->release(kHolder, 40);
    // The creator is charged nothing now, so its 95-byte graph is accepted.
    loaded(1, chargedGraph(memory, kCreator, 95));
    EXPECT_EQ(creates()[4].status, VEXA_OK);

    destroy(2, own->getGraphId());
    // Two graphs remain: the passed one and the creator's 95-byte one. The holder is back to 50,
    // so its 5-byte graph loads.
    ASSERT_TRUE(waitUntil([&] { return manager->getGraphNum() == 2; }));
    EXPECT_EQ(memory->usedBy(kHolder), 50u);
    loaded(2, chargedGraph(memory, kHolder, 5));
    EXPECT_EQ(creates()[5].status, VEXA_OK);
}

// A client that leaves while its graph file is read gets no graph: its departure has
// been handled and would not see it.
TEST_F(GraphManagerTest, AClientGoneWhileItsFileIsReadGetsNoGraph)
{
    HeldGraphFiles held;
    files = &held;
    build();
    clients.add(1, -1);
    create(1, fileGraph(dir.write("g.graph", "bytes"), "g"));
    ASSERT_TRUE(held.waitReads(1));
    // The client goes away while its read is held. flush makes sure the departure has been handled
    // before the read is released.
    clients.setAlive(1, false);
    manager->enqueueNotifyClientInDestroy(1);
    flush();
    held.open();
    ASSERT_TRUE(responses.waitCount(Answer::CREATE, 1));
    // The finished read finds the client gone: answered INVALID_CLIENT_ID, with no load and no
    // graph.
    EXPECT_EQ(creates()[0].status, VEXA_ERROR_INVALID_CLIENT_ID);
    EXPECT_TRUE(devices.loads().empty());
    EXPECT_EQ(manager->getGraphNum(), 0);
}

// A client that gives up a graph others keep has its tasks there cancelled, and only
// there; the graph's end cancels all of them.
TEST_F(GraphManagerTest, GivingUpASharedGraphCancelsOnlyTheClientsTasksOnIt)
{
    build();
    // Task and unload notices are answered straight back, so the destroyed graph is deleted
    // without the test stepping in.
    tasks.answer(manager.get());
    devices.answerUnloads(manager.get());
    for (uint64_t id : {1, 2})
        clients.add(id, -1);
    VexaGraph* shared = loaded(1, memoryGraph("shared", "s"));
    create(2, memoryGraph("shared", "s")); // joins it, answered at once
    ASSERT_TRUE(responses.waitCount(Answer::CREATE, 2));
    loaded(1, memoryGraph("other", "o"));

    // Client 2 still holds the shared graph, so only client 1's tasks on it are cancelled,
    // recorded as the pair (1, shared). No whole-graph cancel is sent.
    destroy(1, shared->getGraphId());
    ASSERT_TRUE(responses.waitCount(Answer::DESTROY, 1));
    EXPECT_EQ(destroys()[0].status, VEXA_OK);
    flush();
    EXPECT_EQ(tasks.clientsLeft(), (std::vector<std::pair<uint64_t, VexaGraph*>>{{1, shared}}));
    EXPECT_TRUE(tasks.graphs().empty());

    // The last holder's destroy cancels the whole graph. No further client notice is recorded.
    destroy(2, shared->getGraphId());
    ASSERT_TRUE(tasks.waitCount(1));
    EXPECT_EQ(tasks.graphs()[0], shared);
    EXPECT_EQ(tasks.clientsLeft().size(), 1u);
}

// The stop gives every graph up; a destroy that meets one on its way out is answered
// as for any graph in destruction.
TEST_F(GraphManagerTest, ADestroyDuringTheStopIsAnsweredAsDone)
{
    build();
    clients.add(1, -1);
    VexaGraph* graph = loaded(1, memoryGraph("a", "a"));
    const uint64_t id = graph->getGraphId();
    std::future<void> stop =
        std::async(std::launch::async, [&]() { manager->removeAllGraphs(std::chrono::seconds(30)); });
    ASSERT_TRUE(devices.waitUnloads(1));
    destroy(1, id);
    destroy(1, id + 100);
    ASSERT_TRUE(responses.waitCount(Answer::DESTROY, 2));
    // A destroy for the graph being stopped is answered OK. An unknown id is answered
    // INVALID_GRAPH_ID.
    EXPECT_EQ(destroys()[0].status, VEXA_OK);
    EXPECT_EQ(destroys()[1].status, VEXA_ERROR_INVALID_GRAPH_ID);
    // The two notices let the stop delete the graph and return.
    manager->enqueueNotifyUnloadGraphDone(graph);
    manager->enqueueNotifyAllTasksDone(graph);
    EXPECT_EQ(stop.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST_F(GraphManagerTest, StatusOutputShowsLoadedGraphsOnly)
{
    // With fps and snapshot output turned on, the manager registers itself as the printer's only
    // listener.
    build(graphConfig("", "\"info_printer\": {\"graph_fps\": \"on\", \"graph_snapshot_mode\": \"base\"}"));
    EXPECT_EQ(printer.listeners(), (std::vector<PrintInfoListener*>{manager.get()}));
    clients.add(1, -1);
    std::string out = captureStdout([&]() { manager->onPrintInfo(); });
    // With no graph, the fps block is printed with count 0 and no snapshot block.
    EXPECT_NE(out.find("GraphFps(count=0):\n"), std::string::npos);
    EXPECT_EQ(out.find("GraphSnapshot"), std::string::npos);

    VexaGraph* graph = loaded(1, memoryGraph("a", "twenty-characters-xx"));
    create(1, memoryGraph("b", "still-loading"));
    // A further load of a loaded graph does not hide it.
    CreateGraphParam further = memoryGraph("a", "twenty-characters-xx");
    further.deviceTag = "d";
    create(1, std::move(further));
    ASSERT_TRUE(devices.waitLoads(3));
    // Pending is set at 1000 ms and the clock moves on by 3725 s, shown as 01:02:05 (1 h, 2 min, 5
    // s).
    clock.setSteadyMs(1000);
    graph->setPending(true);
    clock.setSteadyMs(1000 + 3725 * 1000);
    out = captureStdout([&]() { manager->onPrintInfo(); });
    EXPECT_NE(out.find("GraphFps(count=1):\n [twenty-characters-xx] = (in) 0.00 (out) 0.00\n"),
              std::string::npos);
    EXPECT_EQ(out.find("still-loading"), std::string::npos);
    EXPECT_NE(out.find("GraphSnapshot(RegularPrint):\n| graphId      | 1                 |\n"),
              std::string::npos);
    // The 20-character name is shortened to its first 7 characters, "...", and its last 7
    // characters.
    EXPECT_NE(out.find("| graphName    | twenty-...ters-xx |\n"), std::string::npos);
    EXPECT_NE(out.find("| isPending    | True              |\n"), std::string::npos);
    EXPECT_NE(out.find("| pendingTime  | 01:02:05          |\n"), std::string::npos);
    EXPECT_NE(out.find("| deviceNum    | 0 / 0             |\n"), std::string::npos);
    EXPECT_NE(out.find("| streamId     |                   |\n+--------------+-------------------+"),
              std::string::npos);
    // Destroying the manager unregisters it from the printer.
    manager.reset();
    EXPECT_TRUE(printer.listeners().empty());
}

TEST_F(GraphManagerTest, StatusPartsCarryLoadedGraphsOnly)
{
    build();
    for (uint64_t id : {1, 2})
        clients.add(id, -1);
    // The package is shared with the manager's job. The reference lets the test read what the job
    // wrote into it.
    const auto held = std::make_shared<InfoPackage>();
    InfoPackage& package = *held;
    package.add_graph()->set_graph_name("stale");
    manager->enqueueUpdateInfoPackage(held);
    auto status = std::make_shared<VexaStatusExtend>(1, 4, -1, nullptr);
    manager->enqueueQueryStatus(status);
    ASSERT_TRUE(printer.waitDone("package GraphManager"));
    ASSERT_TRUE(printer.waitDone("query GraphManager"));
    // The stale entry is removed, and with no loaded graph the status lists no ids.
    EXPECT_EQ(package.graph_size(), 0);
    EXPECT_TRUE(status->graphIds.empty());

    // Loads are answered OK straight away, so each create below is answered without a notice.
    devices.answerLoads(manager.get(), VEXA_OK);
    const size_t count = GraphManager::kStatusGraphs + 7;
    for (size_t i = 0; i < count; ++i)
        create(1, memoryGraph("graph " + std::to_string(i), "g" + std::to_string(i)));
    ASSERT_TRUE(responses.waitCount(Answer::CREATE, count));
    // Forgets the recorded loads so waitLoads(1) sees only the still-loading graph's load.
    devices.clear();
    create(1, memoryGraph("still loading", "loading"));
    ASSERT_TRUE(devices.waitLoads(1));
    CreateGraphParam shared = memoryGraph("graph 0", "g0");
    // Equal bytes and name to graph 1, so client 2 joins it and is answered at once: count + 1
    // answers.
    create(2, std::move(shared));
    ASSERT_TRUE(responses.waitCount(Answer::CREATE, count + 1));
    // Ids run from 1 to count, so id count is the last loaded graph, named "g" + (count - 1).
    destroy(1, count); // the last loaded one goes
    ASSERT_TRUE(responses.waitCount(Answer::DESTROY, 1));
    
    const auto first = std::make_shared<VexaStatusExtend>(1, 4, -1, nullptr);
    manager->enqueueQueryStatus(first);
    manager->enqueueUpdateInfoPackage(held);
    flush();
    // Status lists stop at kStatusGraphs, while the package carries every loaded graph: count - 1,
    // after the destroy, leaving out the loading one.
    ASSERT_EQ(first->graphIds.size(), GraphManager::kStatusGraphs);
    EXPECT_EQ(first->graphNames.size(), GraphManager::kStatusGraphs);
    EXPECT_EQ(first->graphFpsIn.size(), GraphManager::kStatusGraphs);
    EXPECT_EQ(first->graphFpsOut.size(), GraphManager::kStatusGraphs);
    EXPECT_EQ(first->graphWaitingTasks.size(), GraphManager::kStatusGraphs);
    EXPECT_EQ(first->graphActiveDevices.size(), GraphManager::kStatusGraphs);
    ASSERT_EQ(package.graph_size(), static_cast<int>(count) - 1);
    std::set<std::string> names;
    for (const InfoGraph& entry : package.graph()) {
        names.insert(entry.graph_name());
        if (entry.graph_name() == "g0") {
            EXPECT_EQ(entry.graph_id(), 1u);
            EXPECT_EQ(std::vector<std::string>(entry.client_name().begin(), entry.client_name().end()),
                      (std::vector<std::string>{"client1", "client2"}));
        }
    }
    EXPECT_EQ(names.count("loading"), 0u);
    EXPECT_EQ(names.count("g" + std::to_string(count - 1)), 0u);
    EXPECT_EQ(names.count("g0"), 1u);

    // A client no longer registered is left out.
    clients.setAlive(2, false);
    manager->enqueueUpdateInfoPackage(held);
    flush();
    for (const InfoGraph& entry : package.graph()) {
        if (entry.graph_name() == "g0") {
            EXPECT_EQ(entry.client_name_size(), 1);
        }
    }
}

TEST(CreateGraphParamTest, TakesTheReceivedBytesOutOfTheRequest)
{
    VexaMsgReqBase request;
    VexaMsgReqCreateGraph* body = request.mutable_create_graph();
    // The request carries a malloc'd block as an integer address, which fromRequest takes over.
    void* block = std::malloc(5);
    std::memcpy(block, "bytes", 5);
    body->set_graph_data(reinterpret_cast<uintptr_t>(block));
    body->set_graph_data_size(5);
    body->set_graph_name("net");
    body->set_graph_path("");
    body->set_device_tag("d");
    body->set_match_device_tag(true);
    body->set_runtime_priority(-2);
    body->set_update_runtime_priority(true);
    body->set_use_sgad(true);
    body->set_subclass(3);
    body->set_expect_devices(2);
    body->set_group_tag("g");
    body->set_graph_tag("t");
    body->set_stream_id("s");

    CreateGraphParam param = CreateGraphParam::fromRequest(request);
    EXPECT_EQ(param.graphData.get(), block);
    EXPECT_EQ(param.graphDataSize, 5u);
    // The address is cleared from the request, so releaseGraphData finds nothing to free, and
    // param keeps the only pointer to the block.
    EXPECT_FALSE(request.create_graph().has_graph_data());
    // Nothing left for a later release to free.
    releaseGraphData(&request);
    EXPECT_EQ(param.graphName, "net");
    EXPECT_EQ(param.deviceTag, "d");
    EXPECT_TRUE(param.matchDeviceTag);
    EXPECT_EQ(param.runtimePriority, -2);
    EXPECT_TRUE(param.updateRuntimePriority);
    EXPECT_TRUE(param.sgad);
    EXPECT_EQ(param.subclass, 3);
    EXPECT_EQ(param.expectDevices, 2);
    EXPECT_EQ(param.groupTag + param.graphTag + param.streamId, "gts");

    VexaMsgReqBase noBytes;
    // A size with no data yields no bytes and a size of 0.
    noBytes.mutable_create_graph()->set_graph_data_size(100);
    CreateGraphParam empty = CreateGraphParam::fromRequest(noBytes);
    EXPECT_EQ(empty.graphData, nullptr);
    EXPECT_EQ(empty.graphDataSize, 0u);
}

} // namespace
} // namespace test
} // namespace vexa
