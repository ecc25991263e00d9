#include "protocol/vexa_message.pb.h"
#include "service/src/core/InfoPackagePart.h"
#include "service/src/core/VexaStatus.h"
#include "service/src/front/InfoPrinter.h"
#include "service/src/front/InfoPrinterLink.h"
#include "service/src/front/MemoryReporter.h"
#include "service/src/ports/StatusResponsePort.h"
#include "service/tests/support/DeviceTestSupport.h"
#include "utils/PrintInfoListener.h"
#include "utils/ProcessMemory.h"
#include "utils/ThreadPool.h"
#include "utils/tests/IpcTestSupport.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vexa {
namespace {

using vexa::test::DeviceConfig;
using vexa::test::waitUntil;

// A part that keeps the records it is asked to fill; the test reports them back.
class HeldPart : public InfoPackagePart {
public:
    explicit HeldPart(std::string name, size_t namePad = 0) : m_name(std::move(name)), m_pad(namePad, 'p') {}
    void enqueueQueryStatus(const std::shared_ptr<VexaStatusExtend>& status) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held.push_back(status);
    }
    // Fills its own field of the package on a pool of its own, as a manager does.
    void enqueueUpdateInfoPackage(std::shared_ptr<InfoPackage> package) override
    {
        m_pool.push(
            [this, package] {
                if (m_name == "clients")
                    package->add_client()->set_client_name("c" + std::to_string(++m_packages) + m_pad);
                else if (m_name == "graphs")
                    package->add_graph()->set_graph_name("g" + std::to_string(++m_packages));
                printer->enqueueUpdateInfoPackageDone(package, m_name);
            },
            false);
    }
    size_t held()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_held.size();
    }
    // Packages it was asked to fill.
    int packages() const { return m_packages.load(); }
    // Reports every held record as filled, from this part's own thread.
    void reportAll()
    {
        std::vector<std::shared_ptr<VexaStatusExtend>> held;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            held.swap(m_held);
        }
        m_pool.push(
            [this, held] {
                for (const auto& s : held) {
                    if (m_name == "clients")
                        s->clientNames.push_back("c");
                    printer->enqueueQueryStatusDone(s, m_name);
                }
            },
            false);
        m_pool.waitIdle();
    }

    StatusPartPort* printer = nullptr;

private:
    std::string m_name;
    const std::string m_pad; // of every client name
    std::mutex m_mutex;
    std::vector<std::shared_ptr<VexaStatusExtend>> m_held;
    std::atomic<int> m_packages{0};
    ThreadPool m_pool{"Part", 1, 100};
};

class HeldResultDispatcher : public StatusResponsePort {
public:
    struct Response {
        std::shared_ptr<VexaStatusExtend> status;
        int socket;
        std::unique_ptr<VexaMsgReqBase> request;
    };
    HeldPart service{"service"};
    void enqueueQueryStatus(const std::shared_ptr<VexaStatusExtend>& status) override
    {
        service.enqueueQueryStatus(status);
    }
    void enqueueSendQueryStatusResponse(const std::shared_ptr<VexaStatusExtend>& status,
                                        int socket, VexaMsgReqBase* request) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_responses.push_back(Response{status, socket, std::unique_ptr<VexaMsgReqBase>(request)});
    }
    size_t responses()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_responses.size();
    }
    Response& response(size_t i)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_responses.at(i);
    }

private:
    std::mutex m_mutex;
    std::vector<Response> m_responses;
};

class FixedMemorySource : public ProcessMemorySource {
public:
    ProcessMemory processMemory() const override
    {
        ProcessMemory m;
        m.virtualBytes = 2ull << 30;
        m.residentBytes = 1ull << 30;
        return m;
    }
    uint64_t totalMemory() const override { return 8ull << 30; }
};

// A printer with every part held by the test, in a runtime directory of its own.
struct PrinterFixture {
    explicit PrinterFixture(const std::string& json = "", size_t clientNamePad = 0)
        : config(json), clients("clients", clientNamePad)
    {
        InfoPrinterPorts ports;
        ports.resultDispatcher = &results;
        ports.deviceManagerCreator = &devices;
        ports.graphManager = &graphs;
        ports.clientManager = &clients;
        printer = std::make_unique<InfoPrinter>(config, ports);
        for (HeldPart* part : {&results.service, &devices, &graphs, &clients})
            part->printer = printer.get();
    }
    ~PrinterFixture() { printer->stop(); }

    IPC::test::RuntimeDir dir;
    DeviceConfig config;
    HeldResultDispatcher results;
    HeldPart devices{"devices"};
    HeldPart graphs{"graphs"};
    HeldPart clients;
    std::unique_ptr<InfoPrinter> printer;
};

TEST(InfoPrinterTest, PrintIntervalIsWholeSecondsOfTheSetting)
{
    const struct {
        const char* value;
        int seconds;
    } cases[] = {{nullptr, 5}, {"1500", 1}, {"0", 5}, {"-20", 5}, {"999", 0}, {"1", 0}};
    for (const auto& c : cases) {
        const std::string json =
            c.value == nullptr
                ? ""
                : std::string(R"({"debug_settings": {"info_printer": {"print_interval": )") +
                      c.value + "}}}";
        SCOPED_TRACE(json);
        PrinterFixture f(json);
        EXPECT_EQ(c.seconds, f.printer->printInterval());
    }
}

class CountingListener : public PrintInfoListener {
public:
    explicit CountingListener(bool throws = false) : m_throws(throws) {}
    void onPrintInfo() override
    {
        ++calls;
        if (m_throws)
            throw std::runtime_error("listener broke");
    }
    std::atomic<int> calls{0};

private:
    bool m_throws;
};

TEST(InfoPrinterTest, ListenersAreCalledAfterStartAndAThrowingOneStopsNobody)
{
    // A sub-second setting: rounds follow each other without a pause.
    PrinterFixture f(R"({"debug_settings": {"info_printer": {"print_interval": 200}}})");
    CountingListener broken(true);
    CountingListener healthy;
    EXPECT_FALSE(f.printer->registerListener(nullptr));
    EXPECT_TRUE(f.printer->registerListener(&broken));
    EXPECT_TRUE(f.printer->registerListener(&healthy));
    EXPECT_FALSE(f.printer->registerListener(&healthy));

    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(0, healthy.calls.load()) << "called before start";

    testing::internal::CaptureStdout();
    f.printer->start();
    EXPECT_TRUE(waitUntil([&] { return healthy.calls >= 3; }));
    // Unregistering waits out a round in progress: afterwards nothing calls it.
    f.printer->unregisterListener(&broken);
    const int brokenCalls = broken.calls;
    const int before = healthy.calls;
    EXPECT_TRUE(waitUntil([&] { return healthy.calls >= before + 2; }));
    f.printer->stop();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(brokenCalls, broken.calls.load());
    EXPECT_NE(std::string::npos, out.find("onPrintInfo got an exception: listener broke"));
}

TEST(InfoPrinterTest, StopEndsAWaitingPrintThreadAtOnce)
{
    // A minute's interval, never started, then started: stop must not wait it out. The
    // margin is wide so that a loaded machine is never taken for a stop that waited.
    for (bool started : {false, true}) {
        PrinterFixture f(R"({"debug_settings": {"info_printer": {"print_interval": 60000}}})");
        if (started)
            f.printer->start();
        const auto t0 = std::chrono::steady_clock::now();
        f.printer->stop();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    }
}

TEST(InfoPrinterTest, QueryIsAnsweredOnceByTheLastPartWhateverTheOrder)
{
    const struct {
        uint64_t type;
        bool service, devices, graphs, clients;
    } cases[] = {{1, true, true, true, true},
                 {6, false, true, true, false},
                 {8, false, false, false, true},
                 {2 | 8, false, true, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        PrinterFixture f;
        auto* request = new VexaMsgReqBase();
        request->mutable_query_status()->set_query_type(c.type);
        f.printer->enqueueQueryStatus(7, c.type, 42, request);

        std::vector<HeldPart*> asked;
        const std::pair<HeldPart*, bool> parts[] = {{&f.results.service, c.service},
                                                    {&f.devices, c.devices},
                                                    {&f.graphs, c.graphs},
                                                    {&f.clients, c.clients}};
        for (const auto& p : parts) {
            if (p.second) {
                EXPECT_TRUE(waitUntil([&] { return p.first->held() == 1; }));
                asked.push_back(p.first);
            }
        }
        for (const auto& p : parts)
            EXPECT_EQ(p.second ? 1u : 0u, p.first->held());

        // Report in reverse order of asking: only the last one brings the response.
        for (size_t i = asked.size(); i-- > 0;) {
            asked[i]->reportAll();
            if (i > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                EXPECT_EQ(0u, f.results.responses());
            }
        }
        ASSERT_TRUE(waitUntil([&] { return f.results.responses() == 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(1u, f.results.responses());
        HeldResultDispatcher::Response& r = f.results.response(0);
        EXPECT_EQ(42, r.socket);
        EXPECT_EQ(request, r.request.get());
        EXPECT_EQ(7u, r.status->clientId);
        EXPECT_EQ(c.type, r.status->queryType);
        EXPECT_EQ(0, r.status->partsLeft.load());
        EXPECT_EQ(c.clients ? 1u : 0u, r.status->clientNames.size());
    }
}

TEST(InfoPrinterTest, QueryOfNoKnownPartIsAnsweredEmptyAtOnce)
{
    PrinterFixture f;
    f.printer->enqueueQueryStatus(3, 16, 9, new VexaMsgReqBase());
    ASSERT_TRUE(waitUntil([&] { return f.results.responses() == 1; }));
    EXPECT_EQ(0u, f.results.service.held() + f.devices.held() + f.graphs.held() +
                      f.clients.held());
    EXPECT_TRUE(f.results.response(0).status->clientNames.empty());
    EXPECT_NE(nullptr, f.results.response(0).request);
}

// A part whose queue is full after its first record: asking it again waits until the
// gate opens.
class GatedPart : public InfoPackagePart {
public:
    void enqueueQueryStatus(const std::shared_ptr<VexaStatusExtend>& status) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!first) {
            first = status;
            return;
        }
        ++waiting;
        m_cond.wait(lock, [this] { return open; });
    }
    void enqueueUpdateInfoPackage(std::shared_ptr<InfoPackage>) override {}
    void openGate()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        open = true;
        m_cond.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::shared_ptr<VexaStatusExtend> first;
    int waiting = 0;
    bool open = false;
};

TEST(InfoPrinterTest, PartReportsWhileThePrinterWaitsOnItsFullQueue)
{
    IPC::test::RuntimeDir dir;
    DeviceConfig config;
    HeldResultDispatcher results;
    GatedPart part;
    InfoPrinterPorts ports;
    ports.resultDispatcher = &results;
    ports.clientManager = &part;
    auto printer = std::make_unique<InfoPrinter>(config, ports);

    // The printer's worker is stuck asking the part; behind it the pool's queue is full.
    printer->enqueueQueryStatus(1, VEXA_QUERY_CLIENTS, 5, new VexaMsgReqBase());
    printer->enqueueQueryStatus(2, VEXA_QUERY_CLIENTS, 6, new VexaMsgReqBase());
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(part.m_mutex);
        return part.waiting == 1;
    }));
    // Each on a connection of its own, so none is held to a connection's allowance;
    // what finds the queue full is handed back.
    for (int i = 0; i < 100; ++i) {
        auto* request = new VexaMsgReqBase();
        if (!printer->enqueueQueryStatus(3, VEXA_QUERY_CLIENTS, 7 + i, request))
            delete request;
    }

    // The part reports its first record from its own thread: that must not wait for
    // room in the printer's queue, which only the part's own progress makes.
    std::thread reporter([&] { printer->enqueueQueryStatusDone(part.first, "clients"); });
    const bool answered = waitUntil([&] { return results.responses() == 1; });
    part.openGate();
    reporter.join();
    ASSERT_TRUE(answered);
    EXPECT_EQ(5, results.response(0).socket);
    EXPECT_EQ(1u, results.response(0).status->clientId);
    printer.reset();
}

// One snapshot frame: the little-endian length, then the package.
bool receivePackage(IPC::test::RawClient& client, InfoPackage* package)
{
    const std::string header = client.receive(4);
    if (header.size() != 4)
        return false;
    int32_t length = 0;
    for (int i = 3; i >= 0; --i)
        length = (length << 8) | static_cast<unsigned char>(header[i]);
    const std::string body = client.receive(static_cast<size_t>(length));
    return body.size() == static_cast<size_t>(length) && package->ParseFromString(body);
}

TEST(InfoPrinterTest, SnapshotClientsGetTheSamePackageOnConnectWithEveryPart)
{
    PrinterFixture f;
    FixedMemorySource source;
    MemoryReporter reporter(f.config, f.printer.get(), source);
    f.printer->setMemoryReporter(&reporter);

    IPC::test::RawClient first(f.dir.file(kSnapshotPipeName));
    ASSERT_TRUE(first.connected());
    InfoPackage package;
    // The accept is an event: the package comes at once, not after 5 seconds.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(receivePackage(first, &package));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    ASSERT_EQ(1, package.client_size());
    ASSERT_EQ(1, package.graph_size());
    EXPECT_EQ(0, package.device_size());
    EXPECT_EQ(1024u, package.memory().res());
    EXPECT_EQ(2048u, package.memory().virt());
    EXPECT_EQ(8192u, package.memory().total());

    // A second client's connect is another event: both get that next package.
    IPC::test::RawClient second(f.dir.file(kSnapshotPipeName));
    ASSERT_TRUE(second.connected());
    InfoPackage a;
    InfoPackage b;
    ASSERT_TRUE(receivePackage(first, &a));
    ASSERT_TRUE(receivePackage(second, &b));
    EXPECT_EQ(a.SerializeAsString(), b.SerializeAsString());
    // A new collection: one entry per part, freshly filled.
    ASSERT_EQ(1, a.client_size());
    EXPECT_NE(package.client(0).client_name(), a.client(0).client_name());

    // Bytes from a client and a client's departure disturb nobody else.
    ASSERT_TRUE(first.send("x"));
    first.closeNow();
    InfoPackage c;
    ASSERT_TRUE(receivePackage(second, &c));
    EXPECT_TRUE(c.has_memory());
    // The snapshot thread reads the reporter, which goes before the printer.
    f.printer->stop();
}

// Room a reader makes in its socket is no reason for a package: one that takes a
// large package slowly is sent no more than the events and the interval call for.
TEST(InfoPrinterTest, AReaderMakingRoomIsSentNoMorePackages)
{
    PrinterFixture f("", size_t(4) << 20);
    IPC::test::RawClient reader(f.dir.file(kSnapshotPipeName));
    ASSERT_TRUE(reader.connected());
    // About 1 MiB a second, for two seconds: well inside the 5-second interval.
    char buffer[64 * 1024];
    for (int i = 0; i < 40; ++i) {
        pollfd p{reader.fd(), POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            ASSERT_GT(::recv(reader.fd(), buffer, sizeof buffer, 0), 0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(f.clients.packages(), 1) << "packages were collected as the reader made room";
}

// A part that keeps its package jobs, each holding its package as a manager's queued
// job does; the test runs them when it likes.
class LatePart : public InfoPackagePart {
public:
    void enqueueQueryStatus(const std::shared_ptr<VexaStatusExtend>&) override {}
    void enqueueUpdateInfoPackage(std::shared_ptr<InfoPackage> package) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.push_back(std::move(package));
    }
    bool waitJobs(size_t count)
    {
        return waitUntil([&] {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_jobs.size() == count;
        });
    }
    // The oldest job fills in one client and reports.
    void runOldest(const std::string& clientName)
    {
        std::shared_ptr<InfoPackage> package;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            package = m_jobs.front();
            m_jobs.erase(m_jobs.begin());
        }
        package->add_client()->set_client_name(clientName);
        printer->enqueueUpdateInfoPackageDone(package, "late");
    }

    StatusPartPort* printer = nullptr;

private:
    std::mutex m_mutex;
    std::vector<std::shared_ptr<InfoPackage>> m_jobs;
};

TEST(InfoPrinterTest, AJobLaterThanTheStoppedPrinterFillsItsOwnPackageAndIsNotCountedAnew)
{
    IPC::test::RuntimeDir dir;
    DeviceConfig config;
    LatePart part;
    InfoPrinterLink link;
    part.printer = &link;
    InfoPrinterPorts ports;
    ports.clientManager = &part;
    auto printer = std::make_unique<InfoPrinter>(config, ports);
    link.attach(printer.get());
    {
        IPC::test::RawClient client(dir.file(kSnapshotPipeName));
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(part.waitJobs(1));
        // The stopping printer gives up on the part once its wait runs out.
        printer->stop();
    }
    link.detach();
    printer.reset();

    // The next printer's collection waits for its own job: the late job writes into
    // the gone printer's package, and its report is not this collection's.
    printer = std::make_unique<InfoPrinter>(config, ports);
    link.attach(printer.get());
    IPC::test::RawClient client(dir.file(kSnapshotPipeName));
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(part.waitJobs(2));
    part.runOldest("late");
    // Were the late report counted, the package would leave now, before its own job;
    // a short look cannot fail a sound printer, only miss an unsound one.
    pollfd early{client.fd(), POLLIN, 0};
    EXPECT_EQ(0, ::poll(&early, 1, 500));
    part.runOldest("fresh");
    InfoPackage package;
    ASSERT_TRUE(receivePackage(client, &package));
    ASSERT_EQ(1, package.client_size());
    EXPECT_EQ("fresh", package.client(0).client_name());
    printer->stop();
    link.detach();
}

TEST(InfoPrinterTest, AFloodOfBytesAsksForACollectionOrTwoNotOnePerByte)
{
    PrinterFixture f;
    IPC::test::RawClient flooder(f.dir.file(kSnapshotPipeName));
    InfoPackage package;
    ASSERT_TRUE(receivePackage(flooder, &package));
    ASSERT_TRUE(flooder.send(std::string(20000, 'x')));
    IPC::test::RawClient watcher(f.dir.file(kSnapshotPipeName));
    ASSERT_TRUE(receivePackage(watcher, &package));
    // What the flood asked for has come within two seconds; the package says how many
    // collections there were.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    timeval tv{0, 200 * 1000};
    ::setsockopt(watcher.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (std::chrono::steady_clock::now() < until)
        (void)receivePackage(watcher, &package);
    ASSERT_EQ(1, package.client_size());
    EXPECT_LE(std::stoi(package.client(0).client_name().substr(1)), 6)
        << package.client(0).client_name();
}

} // namespace
} // namespace vexa
