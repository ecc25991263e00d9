// The daemon program's front door under clients that try to take more than their
// share: memory held for graphs in flight and for output a reader does not take, and
// connections. A client that asks too much is refused or cut, with a log line naming
// it; every other client is served on.

#include "service/src/core/VexaStatus.h"
#include "service/src/front/InfoPrinter.h"
#include "service/tests/support/DaemonTestSupport.h"
#include "service/tests/support/StrangerTestSupport.h"
#include "utils/ProcessMemory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <vector>

namespace vexa {
namespace {

using test::resultsOf;
using test::ServiceTestClient;
using test::Stranger;

constexpr size_t kMiB = size_t(1) << 20;

// One simulated device; a small budget: 64 MiB in all, 48 MiB and 4 connections a user.
constexpr const char* kSmallBudget =
    "{\"fake_device_settings\": {\"enable_fake_device\": true, \"fake_device_number\": 1},\n"
    " \"service_settings\": {\"wait_seconds_before_exit\": -1},\n"
    " \"security_settings\": {\"memory_budget_mb\": 64, \"memory_share_per_user_mb\": 48,\n"
    "                         \"connections_per_user\": 4}}\n";

size_t countOf(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Whether the daemon ends the client's stream within the limit, without a byte first.
bool endsWithin(ServiceTestClient& client, std::chrono::milliseconds limit)
{
    pollfd p{client.raw().fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0)
        return false;
    return client.seesEnd();
}

// One snapshot frame taken whole; false when none comes within the limit.
bool takeSnapshotFrame(ServiceTestClient& reader, std::chrono::milliseconds limit)
{
    pollfd p{reader.raw().fd(), POLLIN, 0};
    std::string body;
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0 && reader.receiveFrame(body);
}

// Whether the daemon cut the reader: its stream ends once what was sent is read.
bool readerCut(ServiceTestClient& reader)
{
    char buffer[65536];
    for (;;) {
        pollfd p{reader.raw().fd(), POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0)
            return false;
        const ssize_t n = ::recv(reader.raw().fd(), buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return true;
        if (n < 0)
            return false;
    }
}

// A sanitizer's allocator holds freed memory back for a while, and its shadow of what
// was touched counts as resident too: resident figures are checked by the plain build.
constexpr bool kResidentFiguresHold = VEXA_SANITIZED == 0;

uint64_t residentBytes(pid_t pid)
{
    return parseProcessStatus(test::readText("/proc/" + std::to_string(pid) + "/status")).residentBytes;
}

// The answer to the request of that number, past any task-done events; false when none came.
bool answerTo(ServiceTestClient& client, uint64_t seq, VexaMsgRspBase& rsp)
{
    while (client.receive(rsp)) {
        if (rsp.header().msg_type() != VEXA_MESSAGE_TASK_DONE_MSG && rsp.req_seq_no() == seq)
            return true;
    }
    return false;
}

class FrontDoorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root, to run clients as other users";
        m_world.writeServiceConfig(kSmallBudget);
        // Strangers must be stopped by the daemon alone, not by the test's private folder.
        ::chmod(m_world.path("").c_str(), 0755);
        ::chmod(m_world.runtimeDir().c_str(), 0755);
        m_daemon = std::make_unique<test::DaemonProcess>(m_world, VEXAD_PROGRAM, m_world.path("vexad.log"));
        ASSERT_GT(m_daemon->pid(), 0);
        m_client = m_daemon->connect();
        ASSERT_NE(m_client, nullptr) << m_daemon->output();
        m_clientId = m_client->registerAs("steady", m_seq++);
        ASSERT_NE(m_clientId, 0u);
        struct stat st;
        ASSERT_EQ(::stat(socketPath().c_str(), &st), 0);
        m_group = st.st_gid;
    }

    std::string socketPath() const { return m_world.runtimeDir() + "/" + MessageDispatcher::kServicePipeName; }

    // The client is answered: a status query, and a graph sent with its request.
    void served(ServiceTestClient& client, uint64_t clientId)
    {
        VexaMsgReqBase query = ServiceTestClient::request(VEXA_MESSAGE_QUERY_STATUS_REQ, clientId, m_seq++);
        query.mutable_query_status()->set_query_type(1);
        VexaMsgRspBase rsp;
        ASSERT_TRUE(client.send(query) && client.receive(rsp)) << m_daemon->output();
        EXPECT_EQ(rsp.header().msg_type(), VEXA_MESSAGE_QUERY_STATUS_RSP);
        EXPECT_EQ(rsp.status(), 0u);

        const std::string graph(4096, static_cast<char>('a' + m_seq % 20));
        VexaMsgReqBase create = ServiceTestClient::request(VEXA_MESSAGE_CREATE_GRAPH_REQ, clientId, m_seq++);
        create.mutable_create_graph()->set_graph_name("small");
        create.mutable_create_graph()->set_graph_data_size(graph.size());
        ASSERT_TRUE(client.send(create, graph) && client.receive(rsp)) << m_daemon->output();
        EXPECT_EQ(rsp.header().msg_type(), VEXA_MESSAGE_CREATE_GRAPH_RSP);
        EXPECT_EQ(rsp.status(), 0u) << m_daemon->output();
    }

    test::FrontWorld m_world;
    std::unique_ptr<test::DaemonProcess> m_daemon;
    std::unique_ptr<ServiceTestClient> m_client;
    uint64_t m_clientId = 0;
    uint64_t m_seq = 1;
    gid_t m_group = 0;
};

// Graph bytes are held as they come, never at the size a request only announces, and
// no user holds more than its share: a graph announced past the share is refused at
// once, and of two sent together past it one is let go as it comes and answered -3.
// Others are served meanwhile.
TEST_F(FrontDoorTest, GraphsPastTheMemoryShareAreRefusedWhileOthersAreServed)
{
    const std::string path = socketPath();
    Stranger flood(m_group, 0, [&](const Stranger::Hooks& hooks) -> std::string {
        std::ostringstream out;
        ServiceTestClient huge(path);
        ServiceTestClient a(path);
        ServiceTestClient b(path);
        auto announce = [](ServiceTestClient& c, uint64_t size) {
            // A cut peer must not block the sender for good.
            timeval tv{20, 0};
            ::setsockopt(c.raw().fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            VexaMsgReqBase create = ServiceTestClient::request(VEXA_MESSAGE_CREATE_GRAPH_REQ, 0, 1);
            create.mutable_create_graph()->set_graph_name("big");
            create.mutable_create_graph()->set_graph_data_size(size);
            return c.send(create);
        };
        if (!announce(huge, uint64_t(1) << 30) || !announce(a, 40 * kMiB) || !announce(b, 40 * kMiB))
            return "announce -1\n";
        out << "hugeEnded " << (endsWithin(huge, std::chrono::seconds(10)) ? 1 : 0) << "\n";
        hooks.ready();
        const std::string piece(kMiB, 'x');
        bool aSending = true;
        bool bSending = true;
        for (int i = 0; i < 40; ++i) {
            aSending = aSending && a.raw().send(piece);
            bSending = bSending && b.raw().send(piece);
        }
        // A graph taken whole is answered as its client is not registered; one let go
        // is answered short of memory.
        int refused = 0;
        for (ServiceTestClient* c : {&a, &b}) {
            VexaMsgRspBase rsp;
            refused += c->receive(rsp) && static_cast<int32_t>(rsp.status()) == -3 ? 1 : 0;
        }
        out << "sent " << (aSending && bSending ? 1 : 0) << "\nrefused " << refused << "\n";
        return out.str();
    });
    ASSERT_TRUE(flood.waitReady()) << flood.finish();

    // A client that comes meanwhile, and one that was there before, are served.
    std::unique_ptr<ServiceTestClient> fresh = m_daemon->connect();
    ASSERT_NE(fresh, nullptr);
    const uint64_t freshId = fresh->registerAs("fresh", m_seq++);
    ASSERT_NE(freshId, 0u) << m_daemon->output();
    served(*fresh, freshId);
    served(*m_client, m_clientId);

    const std::map<std::string, int64_t> r = resultsOf(flood.finish());
    EXPECT_EQ(r.count("announce"), 0u);
    EXPECT_EQ(r.at("hugeEnded"), 1) << "a graph announced past the share was taken";
    EXPECT_EQ(r.at("sent"), 1) << "a graph past the share cut its connection";
    EXPECT_EQ(r.at("refused"), 1) << "two graphs past the share were both taken whole";
    const std::string log = m_daemon->output();
    const std::string peer = "of uid " + std::to_string(flood.uid()) + " pid ";
    EXPECT_NE(log.find(peer), std::string::npos) << log;
    EXPECT_EQ(countOf(log, "pass its share of the memory budget"), 2u) << log;

}

// The bytes of every graph held stay charged to the user who created it, root too,
// until the graph is deleted: one past the user's share or past the whole budget is
// refused (-3) with a log line naming the user, joining a held graph costs nothing,
// and another user is served all along.
TEST_F(FrontDoorTest, GraphsHeldCountAgainstTheBudgetUntilDeleted)
{
    // Distinct 10 MiB graphs by path, readable by everybody.
    std::vector<std::string> files;
    for (int i = 0; i < 8; ++i) {
        files.push_back(m_world.write("graph" + std::to_string(i) + ".bin", std::string(10 * kMiB, static_cast<char>('A' + i))));
        ::chmod(files.back().c_str(), 0644);
    }
    auto create = [&](ServiceTestClient& client, uint64_t clientId, const std::string& path, const std::string& bytes,
                      VexaMsgRspBase& rsp) {
        VexaMsgReqBase request = ServiceTestClient::request(VEXA_MESSAGE_CREATE_GRAPH_REQ, clientId, m_seq++);
        request.mutable_create_graph()->set_graph_name("held");
        request.mutable_create_graph()->set_graph_path(path);
        request.mutable_create_graph()->set_graph_data_size(bytes.size());
        return client.send(request, bytes) && client.receive(rsp);
    };

    // Root's share (48 MiB) holds four; the fifth is refused and its bytes let go.
    // A graph already held is joined at no cost: the file is charged only while it is
    // read, so a fifth join would still fit.
    std::vector<uint64_t> held;
    VexaMsgRspBase rsp;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(create(*m_client, m_clientId, files[i], "", rsp)) << i << m_daemon->output();
        if (i < 4) {
            ASSERT_EQ(rsp.status(), 0u) << i << m_daemon->output();
            held.push_back(rsp.create_graph().graph_id());
        } else {
            EXPECT_EQ(static_cast<int32_t>(rsp.status()), -3) << "the share did not count the graphs held";
        }
        if (i == 2) {
            ASSERT_TRUE(create(*m_client, m_clientId, files[0], "", rsp));
            EXPECT_EQ(rsp.status(), 0u) << m_daemon->output();
            EXPECT_EQ(rsp.create_graph().graph_id(), held[0]);
        }
    }
    // So is one sent with its request, on a connection that goes on.
    ASSERT_TRUE(create(*m_client, m_clientId, "", std::string(10 * kMiB, 'b'), rsp)) << m_daemon->output();
    EXPECT_EQ(static_cast<int32_t>(rsp.status()), -3);
    EXPECT_EQ(countOf(m_daemon->output(), "of uid 0 pid "), 2u) << m_daemon->output();

    // Another user is served and has its own share, but not past the whole budget
    // (64 MiB): by bytes 20 MiB fit, by path 10 MiB more do not.
    const std::string path = socketPath();
    const std::string other = test::runAsStranger(m_group, [&]() -> std::string {
        std::ostringstream out;
        ServiceTestClient client(path);
        const uint64_t id = client.registerAs("other");
        VexaMsgRspBase answer;
        out << "bytes " << (create(client, id, "", std::string(20 * kMiB, 'z'), answer) ? static_cast<int32_t>(answer.status()) : 1) << "\n";
        out << "path " << (create(client, id, files[5], "", answer) ? static_cast<int32_t>(answer.status()) : 1) << "\n";
        return out.str();
    });
    const std::map<std::string, int64_t> r = resultsOf(other);
    EXPECT_EQ(r.at("bytes"), 0) << other << m_daemon->output();
    EXPECT_EQ(r.at("path"), -3) << other << m_daemon->output();

    // A graph deleted gives its bytes back.
    VexaMsgReqBase destroy = ServiceTestClient::request(VEXA_MESSAGE_DESTROY_GRAPH_REQ, m_clientId, m_seq++);
    destroy.mutable_destroy_graph()->set_graph_id(held[1]);
    ASSERT_TRUE(m_client->send(destroy) && m_client->receive(rsp));
    ASSERT_EQ(rsp.status(), 0u);
    EXPECT_TRUE(test::waitUntil([&] {
        VexaMsgRspBase again;
        return create(*m_client, m_clientId, files[6], "", again) && again.status() == 0;
    })) << m_daemon->output();
    served(*m_client, m_clientId);
}

// A user's share holds only the graphs the user holds: once root has let go of a graph
// another user still holds, the graph is off root's share at once, and root has the
// whole share for its next graph while the other user goes on holding the graph.
class FrontDoorLetGoTest : public FrontDoorTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FrontDoorLetGoTest, AGraphAnotherUserStillHoldsLeavesTheShareOfTheUserThatLetItGo)
{
    const std::string graph(3 * kMiB, 'g');
    auto create = [&](ServiceTestClient& client, uint64_t clientId, const std::string& bytes, VexaMsgRspBase& rsp) {
        VexaMsgReqBase request = ServiceTestClient::request(VEXA_MESSAGE_CREATE_GRAPH_REQ, clientId, m_seq++);
        request.mutable_create_graph()->set_graph_name("shared");
        request.mutable_create_graph()->set_graph_data_size(bytes.size());
        return client.send(request, bytes) && client.receive(rsp);
    };
    std::unique_ptr<ServiceTestClient> creator = m_daemon->connect();
    ASSERT_NE(creator, nullptr);
    const uint64_t creatorId = creator->registerAs("creator", m_seq++);
    ASSERT_NE(creatorId, 0u);
    VexaMsgRspBase rsp;
    ASSERT_TRUE(create(*creator, creatorId, graph, rsp)) << m_daemon->output();
    ASSERT_EQ(rsp.status(), 0u) << m_daemon->output();
    const uint64_t graphId = rsp.create_graph().graph_id();

    const std::string path = socketPath();
    Stranger holder(m_group, 0, [&](const Stranger::Hooks& hooks) -> std::string {
        std::ostringstream out;
        ServiceTestClient client(path);
        const uint64_t id = client.registerAs("holder");
        VexaMsgRspBase answer;
        out << "joined " << (create(client, id, graph, answer) && answer.status() == 0 ? answer.create_graph().graph_id() : 0)
            << "\n";
        hooks.ready();
        hooks.waitRelease();
        VexaMsgReqBase destroy = ServiceTestClient::request(VEXA_MESSAGE_DESTROY_GRAPH_REQ, id, 100);
        destroy.mutable_destroy_graph()->set_graph_id(answer.create_graph().graph_id());
        out << "destroyed " << (client.send(destroy) && client.receive(answer) ? static_cast<int32_t>(answer.status()) : 1)
            << "\n";
        return out.str();
    });
    ASSERT_TRUE(holder.waitReady()) << holder.finish();

    // The creator lets go by its destroy and unregister, or by its unregister alone.
    if (GetParam()) {
        VexaMsgReqBase destroy = ServiceTestClient::request(VEXA_MESSAGE_DESTROY_GRAPH_REQ, creatorId, m_seq++);
        destroy.mutable_destroy_graph()->set_graph_id(graphId);
        ASSERT_TRUE(creator->send(destroy) && creator->receive(rsp));
        ASSERT_EQ(rsp.status(), 0u);
    }
    ASSERT_TRUE(creator->send(ServiceTestClient::request(VEXA_MESSAGE_UNREGISTER_REQ, creatorId, m_seq++)) &&
                creator->receive(rsp));
    ASSERT_EQ(rsp.status(), 0u);

    // Root's next graph fills its share (48 MiB) but for 1 MiB.
    std::unique_ptr<ServiceTestClient> again = m_daemon->connect();
    ASSERT_NE(again, nullptr);
    const uint64_t againId = again->registerAs("again", m_seq++);
    ASSERT_NE(againId, 0u);
    ASSERT_TRUE(create(*again, againId, std::string(47 * kMiB, 'h'), rsp)) << m_daemon->output();
    EXPECT_EQ(static_cast<int32_t>(rsp.status()), 0) << "the graph let go stayed on root's share";

    const std::map<std::string, int64_t> r = resultsOf(holder.finish());
    EXPECT_EQ(r.at("joined"), static_cast<int64_t>(graphId));
    EXPECT_EQ(r.at("destroyed"), 0) << "the holder lost the graph";
    served(*m_client, m_clientId);
}

INSTANTIATE_TEST_SUITE_P(ByDestroyOrUnregister, FrontDoorLetGoTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Destroyed" : "Unregistered";
                         });

// A reader that takes a little now and then while its output grows is cut once its
// oldest waiting byte has waited the stall limit; another client is served on.
TEST_F(FrontDoorTest, AReaderFarSlowerThanItsOutputIsCut)
{
    std::unique_ptr<ServiceTestClient> slow = m_daemon->connect();
    ASSERT_NE(slow, nullptr);
    const uint64_t slowId = slow->registerAs("slow", m_seq++);
    ASSERT_NE(slowId, 0u);
    // Answers (most of them "busy") that fill the socket's buffers many times over.
    std::string burst;
    for (int i = 0; i < 150000; ++i) {
        VexaMsgReqBase query = ServiceTestClient::request(VEXA_MESSAGE_QUERY_STATUS_REQ, slowId, m_seq++);
        query.mutable_query_status()->set_query_type(1);
        burst += ServiceTestClient::frameOf(query.SerializeAsString());
    }
    ASSERT_TRUE(slow->raw().send(burst));

    // 4 KiB every half second: some bytes always move, far slower than they came.
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    char buffer[4096];
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        const ssize_t n = ::recv(slow->raw().fd(), buffer, sizeof buffer, 0);
        ended = n == 0 || (n < 0 && errno == ECONNRESET);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_TRUE(ended) << "the slow reader was kept";
    const std::string log = m_daemon->output();
    EXPECT_NE(log.find("waiting bytes has waited 30000 ms; shut down"), std::string::npos) << log;
    served(*m_client, m_clientId);
}

// Snapshot readers are charged to the same budget as service connections. A reader
// holds at most the package it is being sent and the newest one behind it: one that
// reads late gets the newest state, not a backlog, and readers that never read are cut
// once their user's share is taken, each with one log line. Another user is served.
TEST_F(FrontDoorTest, SnapshotReadersHoldOnlyTheNewestPackageWithinTheShare)
{
    // Packages of about 1 MiB: 64 clients of long names that all hold the same 64
    // graphs, each of which lists them all.
    std::unique_ptr<ServiceTestClient> names = m_daemon->connect();
    ASSERT_NE(names, nullptr);
    std::vector<uint64_t> named;
    for (int i = 0; i < 64; ++i) {
        named.push_back(names->registerAs(std::string(250, static_cast<char>('a' + i % 26)) + std::to_string(1000 + i), m_seq++));
        ASSERT_NE(named.back(), 0u);
    }
    for (int g = 0; g < 64; ++g) {
        const std::string graph(4096, static_cast<char>(1 + g));
        for (const uint64_t id : named) {
            VexaMsgReqBase create = ServiceTestClient::request(VEXA_MESSAGE_CREATE_GRAPH_REQ, id, m_seq++);
            create.mutable_create_graph()->set_graph_name("listed");
            create.mutable_create_graph()->set_graph_data_size(graph.size());
            VexaMsgRspBase rsp;
            ASSERT_TRUE(names->send(create, graph) && names->receive(rsp)) << m_daemon->output();
            ASSERT_EQ(rsp.status(), 0u) << g << m_daemon->output();
        }
    }
    const std::string snapshotPath = m_world.runtimeDir() + "/" + kSnapshotPipeName;
    const std::string servicePath = socketPath();
    ServiceTestClient late(snapshotPath);
    ASSERT_TRUE(late.connected());
    std::vector<std::unique_ptr<ServiceTestClient>> deaf;

    // Another user asks for packages one by one (each byte it sends is an event).
    Stranger asker(m_group, 0, [&](const Stranger::Hooks& hooks) -> std::string {
        std::ostringstream out;
        ServiceTestClient reader(snapshotPath);
        int got = takeSnapshotFrame(reader, std::chrono::seconds(10)) ? 1 : 0;
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < 30; ++i)
                got += reader.raw().send("?") && takeSnapshotFrame(reader, std::chrono::seconds(10)) ? 1 : 0;
            hooks.ready();
            hooks.waitRelease();
        }
        ServiceTestClient client(servicePath);
        out << "got " << got << "\nregistered " << (client.registerAs("asker") != 0 ? 1 : 0) << "\n";
        return out.str();
    });
    ASSERT_TRUE(asker.waitReady()) << asker.finish();
    // About 30 packages went out meanwhile; the late reader finds the first (in its
    // socket's buffers) and the newest, and perhaps one of the interval.
    int frames = 0;
    while (takeSnapshotFrame(late, std::chrono::milliseconds(1000)))
        ++frames;
    EXPECT_GE(frames, 1);
    EXPECT_LE(frames, 4) << "a reader was sent a backlog of packages";

    // Readers of root that never read, while packages go out.
    for (int i = 0; i < 60; ++i) {
        deaf.push_back(std::make_unique<ServiceTestClient>(snapshotPath));
        ASSERT_TRUE(deaf.back()->connected());
    }
    asker.release();
    ASSERT_TRUE(asker.waitReady()) << asker.finish();
    int cut = 0;
    for (auto& reader : deaf)
        cut += readerCut(*reader) ? 1 : 0;
    asker.release();
    const std::map<std::string, int64_t> r = resultsOf(asker.finish());
    EXPECT_EQ(r.at("got"), 61) << m_daemon->output();
    EXPECT_EQ(r.at("registered"), 1);

    // 60 readers of two packages each pass the 48 MiB share: some were cut, each once.
    EXPECT_GE(cut, 1);
    EXPECT_LT(cut, 60);
    const std::string log = m_daemon->output();
    EXPECT_EQ(countOf(log, "pass its user's share of the memory budget; shut down"), static_cast<size_t>(cut)) << log;
    EXPECT_EQ(countOf(log, "of uid 0 pid "), static_cast<size_t>(cut));
    EXPECT_EQ(countOf(log, "enqueueWrite()"), 0u);
    deaf.clear();
    served(*m_client, m_clientId);
}

// One user holding its share of connections keeps them, its further connections are
// refused (logged once for the burst), and another user still gets in.
TEST_F(FrontDoorTest, AUserHoldingItsShareOfConnectionsLeavesRoomForOthers)
{
    const std::string path = socketPath();
    Stranger holder(m_group, 0, [&](const Stranger::Hooks& hooks) -> std::string {
        std::ostringstream out;
        std::vector<std::unique_ptr<ServiceTestClient>> held;
        int registered = 0;
        for (int i = 0; i < 4; ++i) {
            held.push_back(std::make_unique<ServiceTestClient>(path));
            registered += held.back()->registerAs("holder" + std::to_string(i)) != 0 ? 1 : 0;
        }
        out << "registered " << registered << "\n";
        int refused = 0;
        for (int i = 0; i < 6; ++i) {
            ServiceTestClient extra(path);
            refused += extra.connected() && endsWithin(extra, std::chrono::seconds(5)) ? 1 : 0;
        }
        out << "refused " << refused << "\n";
        hooks.ready();
        hooks.waitRelease();
        // The ones held are still served.
        VexaMsgReqBase query = ServiceTestClient::request(VEXA_MESSAGE_QUERY_STATUS_REQ, 0, 99);
        query.mutable_query_status()->set_query_type(1);
        VexaMsgRspBase rsp;
        out << "stillServed " << (held[0]->send(query) && held[0]->receive(rsp) ? 1 : 0) << "\n";
        return out.str();
    });
    ASSERT_TRUE(holder.waitReady()) << holder.finish();

    const std::string other = test::runAsStranger(
        m_group,
        [&]() -> std::string {
            ServiceTestClient client(path);
            return "registered " + std::to_string(client.registerAs("other") != 0 ? 1 : 0) + "\n";
        },
        1);
    EXPECT_EQ(resultsOf(other)["registered"], 1) << other << m_daemon->output();
    // Root's own tools are not held to a share.
    std::vector<std::unique_ptr<ServiceTestClient>> rootTools;
    for (int i = 0; i < 6; ++i) {
        rootTools.push_back(m_daemon->connect());
        ASSERT_NE(rootTools.back(), nullptr);
        EXPECT_NE(rootTools.back()->registerAs("tool" + std::to_string(i), m_seq++), 0u);
    }

    holder.release();
    std::map<std::string, int64_t> r = resultsOf(holder.finish());
    EXPECT_EQ(r["registered"], 4);
    EXPECT_EQ(r["refused"], 6);
    EXPECT_EQ(r["stillServed"], 1);
    // The burst's first refusal names the user; the rest are counted once it is over.
    const std::string first = "refused a client of vexa_service_namedpipe: uid " + std::to_string(holder.uid());
    EXPECT_TRUE(test::waitUntil([&] { return m_daemon->output().find("5 more clients") != std::string::npos; }))
        << m_daemon->output();
    const std::string log = m_daemon->output();
    EXPECT_EQ(countOf(log, first), 1u) << log;
    EXPECT_EQ(countOf(log, "refused a client"), 1u) << log;
    EXPECT_EQ(countOf(log, "Accept new connection failed"), 0u) << log;
}

// A user registering clients under names of several MiB is refused (-107) with one log
// line each that names the field, its length and the user, never the name: nothing of
// them is kept, so the daemon's resident memory stays flat and another client's status
// answer stays small enough to be sent.
TEST_F(FrontDoorTest, AClientNameOfSeveralMiBIsRefusedAndNothingOfItKept)
{
    constexpr int kClients = 5;
    constexpr size_t kNameBytes = 16 * kMiB;
    const uint64_t rssBefore = residentBytes(m_daemon->pid());
    const std::string path = socketPath();
    Stranger namer(m_group, 0, [&](const Stranger::Hooks& hooks) -> std::string {
        std::ostringstream out;
        ServiceTestClient client(path);
        int refused = 0;
        for (int i = 0; i < kClients; ++i) {
            VexaMsgReqBase reg = ServiceTestClient::request(VEXA_MESSAGE_REGISTER_REQ, 0, 1 + i);
            reg.mutable_register_client()->set_client_name(std::string(kNameBytes, static_cast<char>('n' + i)));
            VexaMsgRspBase rsp;
            refused += client.send(reg) && client.receive(rsp) && static_cast<int32_t>(rsp.status()) == -107 &&
                               rsp.header().client_id() == 0
                           ? 1
                           : 0;
        }
        out << "refused " << refused << "\n";
        // Its connection stays while the others look.
        hooks.ready();
        hooks.waitRelease();
        out << "registered " << (client.registerAs("short") != 0 ? 1 : 0) << "\n";
        return out.str();
    });
    ASSERT_TRUE(namer.waitReady()) << namer.finish();
    const uint64_t rssAfter = residentBytes(m_daemon->pid());
    std::cout << "vexad resident: " << (rssBefore >> 20) << " MiB before, " << (rssAfter >> 20) << " MiB after"
              << std::endl;

    const auto listed = test::listedClients(*m_client, m_clientId);
    EXPECT_TRUE(listed.has_value()) << "another client's status query was not answered";
    if (listed) {
        EXPECT_EQ(*listed, std::vector<std::string>{"steady"});
    }
    namer.release();
    const std::map<std::string, int64_t> r = resultsOf(namer.finish());
    EXPECT_EQ(r.at("refused"), kClients) << m_daemon->output();
    EXPECT_EQ(r.at("registered"), 1) << "a refused register held up its connection";

    // Kept, the names made it grow by some 290 MiB; frames in passing take a few tens.
    if (kResidentFiguresHold) {
        EXPECT_LT(rssAfter, rssBefore + 2 * kClients * kNameBytes)
            << "resident " << (rssBefore >> 20) << " MiB before, " << (rssAfter >> 20) << " MiB after";
    }
    const std::string log = m_daemon->output();
    EXPECT_EQ(countOf(log, "refused: register_client.client_name of " + std::to_string(kNameBytes) + " bytes"),
              static_cast<size_t>(kClients))
        << log.substr(0, 4096);
    EXPECT_GE(countOf(log, "uid " + std::to_string(namer.uid()) + " pid "), static_cast<size_t>(kClients));
    EXPECT_EQ(log.find(std::string(256, 'n')), std::string::npos) << "a refused name was logged whole";
    EXPECT_LT(log.size(), kNameBytes) << "the log grew by the names";
}

// Every other string of a request that the daemon keeps, logs or sends back is bounded
// the same way: a name or tag at 255 bytes, a graph path at the system's path limit, a
// shared-memory block name at the system's name limit. One past it is refused with the
// status of its request, logged by field, length and user, and nothing of it is kept.
TEST_F(FrontDoorTest, EveryKeptStringPastItsBoundIsRefused)
{
    constexpr size_t kLong = 8 * kMiB;
    constexpr int kRepeats = 3;
    // A graph the client holds, and blocks to name (the simulated device opens none).
    VexaMsgRspBase rsp;
    VexaMsgReqBase create = ServiceTestClient::request(VEXA_MESSAGE_CREATE_GRAPH_REQ, m_clientId, m_seq++);
    create.mutable_create_graph()->set_graph_name("held");
    create.mutable_create_graph()->set_graph_data_size(4096);
    ASSERT_TRUE(m_client->send(create, std::string(4096, 'h')) && answerTo(*m_client, create.req_seq_no(), rsp));
    ASSERT_EQ(rsp.status(), 0u) << m_daemon->output();
    const uint64_t graphId = rsp.create_graph().graph_id();

    // What one request of the case holds: the value goes where the field is.
    using Fill = std::function<void(VexaMsgReqBase&, const std::string&)>;
    auto onCreate = [](void (VexaMsgReqCreateGraph::*set)(const std::string&)) -> Fill {
        return [set](VexaMsgReqBase& r, const std::string& value) {
            (r.mutable_create_graph()->*set)(value);
            r.mutable_create_graph()->set_graph_data_size(4096);
        };
    };
    auto block = [](VexaBufferMsg* buffer, const std::string& name) {
        buffer->set_buffer_type(VexaBufferMsg::SHARE_MEMORY_BUFFER);
        buffer->set_name(name);
        buffer->set_size(65536);
    };
    auto onInfer = [&, graphId](int which) -> Fill {
        return [&, graphId, which](VexaMsgReqBase& r, const std::string& value) {
            VexaMsgReqInferTask* infer = r.mutable_infer_task();
            infer->set_graph_id(graphId);
            block(infer->mutable_input_buffer(), which == 0 ? value : "/in");
            block(infer->mutable_output_buffer(), which == 1 ? value : "/out");
            block(infer->mutable_aux_buffer(), which == 2 ? value : "/aux");
            infer->mutable_aux_buffer()->set_in_use(true);
        };
    };
    struct Case {
        const char* field;
        VexaMessageType type;
        Fill fill;
        int32_t status;
    };
    const std::vector<Case> cases = {
        {"create_graph.graph_name", VEXA_MESSAGE_CREATE_GRAPH_REQ, onCreate(&VexaMsgReqCreateGraph::set_graph_name), -121},
        {"create_graph.group_tag", VEXA_MESSAGE_CREATE_GRAPH_REQ, onCreate(&VexaMsgReqCreateGraph::set_group_tag), -134},
        {"create_graph.graph_tag", VEXA_MESSAGE_CREATE_GRAPH_REQ, onCreate(&VexaMsgReqCreateGraph::set_graph_tag), -121},
        {"create_graph.stream_id", VEXA_MESSAGE_CREATE_GRAPH_REQ, onCreate(&VexaMsgReqCreateGraph::set_stream_id), -121},
        {"create_graph.device_tag", VEXA_MESSAGE_CREATE_GRAPH_REQ, onCreate(&VexaMsgReqCreateGraph::set_device_tag), -121},
        {"create_graph.graph_path", VEXA_MESSAGE_CREATE_GRAPH_REQ,
         [](VexaMsgReqBase& r, const std::string& value) { r.mutable_create_graph()->set_graph_path("/" + value); }, -110},
        {"destroy_graph.device_tag", VEXA_MESSAGE_DESTROY_GRAPH_REQ,
         [graphId](VexaMsgReqBase& r, const std::string& value) {
             r.mutable_destroy_graph()->set_graph_id(graphId);
             r.mutable_destroy_graph()->set_device_tag(value);
         },
         -131},
        {"infer_task.input_buffer.name", VEXA_MESSAGE_INFER_TASK_REQ, onInfer(0), -118},
        {"infer_task.output_buffer.name", VEXA_MESSAGE_INFER_TASK_REQ, onInfer(1), -119},
        {"infer_task.aux_buffer.name", VEXA_MESSAGE_INFER_TASK_REQ, onInfer(2), -120},
        {"group_device.group_tag", VEXA_MESSAGE_GROUP_DEVICE_REQ,
         [](VexaMsgReqBase& r, const std::string& value) {
             r.mutable_group_device()->set_group_tag(value);
             r.mutable_group_device()->set_device_count(1);
         },
         -134},
        {"group_device.graph_tag_map", VEXA_MESSAGE_GROUP_DEVICE_REQ,
         [](VexaMsgReqBase& r, const std::string& value) {
             r.mutable_group_device()->set_group_tag("g");
             r.mutable_group_device()->set_device_count(1);
             (*r.mutable_group_device()->mutable_graph_tag_map())["short"] = 1;
             (*r.mutable_group_device()->mutable_graph_tag_map())[value] = 1;
         },
         -134},
        {"ungroup_device.group_tag", VEXA_MESSAGE_UNGROUP_DEVICE_REQ,
         [](VexaMsgReqBase& r, const std::string& value) { r.mutable_ungroup_device()->set_group_tag(value); }, -134},
    };

    const uint64_t rssBefore = residentBytes(m_daemon->pid());
    int round = 0;
    for (const Case& c : cases) {
        for (int i = 0; i < kRepeats; ++i, ++round) {
            // Each value its own, so that no two requests would share a graph.
            const std::string value = std::to_string(round) + std::string(kLong, 'q');
            VexaMsgReqBase request = ServiceTestClient::request(c.type, m_clientId, m_seq++);
            c.fill(request, value);
            const std::string bytes = request.has_create_graph() ? std::string(request.create_graph().graph_data_size(), static_cast<char>(round)) : "";
            ASSERT_TRUE(m_client->send(request, bytes) && answerTo(*m_client, request.req_seq_no(), rsp))
                << c.field << "\n" << m_daemon->output().substr(0, 8192);
            EXPECT_EQ(static_cast<int32_t>(rsp.status()), c.status) << c.field;
            EXPECT_EQ(static_cast<int>(rsp.header().msg_type()), c.type + 1) << c.field;
        }
        // The client is still served, and lists nothing of the value.
        const auto listed = test::listedClients(*m_client, m_clientId);
        ASSERT_TRUE(listed.has_value()) << c.field;
    }
    const uint64_t rssAfter = residentBytes(m_daemon->pid());
    std::cout << "vexad resident: " << (rssBefore >> 20) << " MiB before, " << (rssAfter >> 20) << " MiB after"
              << std::endl;

    VexaMsgReqBase status = ServiceTestClient::request(VEXA_MESSAGE_QUERY_STATUS_REQ, m_clientId, m_seq++);
    status.mutable_query_status()->set_query_type(VEXA_QUERY_ALL);
    ASSERT_TRUE(m_client->send(status) && answerTo(*m_client, status.req_seq_no(), rsp));
    EXPECT_EQ(rsp.status(), 0u);
    EXPECT_LT(rsp.ByteSizeLong(), 64 * 1024u) << "a refused value came back in the status";
    // Kept, the values made it grow by some 320 MiB.
    if (kResidentFiguresHold) {
        EXPECT_LT(rssAfter, rssBefore + 4 * kLong)
            << "resident " << (rssBefore >> 20) << " MiB before, " << (rssAfter >> 20) << " MiB after";
    }
    const std::string log = m_daemon->output();
    for (const Case& c : cases)
        EXPECT_EQ(countOf(log, "refused: " + std::string(c.field) + " of "), static_cast<size_t>(kRepeats)) << c.field;
    EXPECT_EQ(log.find(std::string(256, 'q')), std::string::npos) << "a refused value was logged whole";
    served(*m_client, m_clientId);
}

// Every string at its bound is taken as before: names of 255 bytes, and a path
// of the system's path limit (a file that is not there: -110, as any such path).
TEST_F(FrontDoorTest, StringsAtTheirBoundAreTaken)
{
    const std::string name(255, 'm');
    std::unique_ptr<ServiceTestClient> client = m_daemon->connect();
    ASSERT_NE(client, nullptr);
    const uint64_t clientId = client->registerAs(name, m_seq++);
    ASSERT_NE(clientId, 0u) << m_daemon->output();
    const auto listed = test::listedClients(*client, clientId);
    ASSERT_TRUE(listed.has_value());
    EXPECT_NE(std::find(listed->begin(), listed->end(), name), listed->end());

    VexaMsgRspBase rsp;
    VexaMsgReqBase create = ServiceTestClient::request(VEXA_MESSAGE_CREATE_GRAPH_REQ, clientId, m_seq++);
    create.mutable_create_graph()->set_graph_name(std::string(255, 'g'));
    create.mutable_create_graph()->set_graph_data_size(4096);
    ASSERT_TRUE(client->send(create, std::string(4096, 'b')) && answerTo(*client, create.req_seq_no(), rsp));
    EXPECT_EQ(rsp.status(), 0u) << m_daemon->output();

    VexaMsgReqBase byPath = ServiceTestClient::request(VEXA_MESSAGE_CREATE_GRAPH_REQ, clientId, m_seq++);
    byPath.mutable_create_graph()->set_graph_path("/" + std::string(PATH_MAX - 2, 'p'));
    ASSERT_TRUE(client->send(byPath) && answerTo(*client, byPath.req_seq_no(), rsp));
    EXPECT_EQ(static_cast<int32_t>(rsp.status()), -110);
    EXPECT_EQ(countOf(m_daemon->output(), " bytes passes its bound"), 0u) << m_daemon->output();
}

// A request is refused whole when its body is not the one its type names (a group
// request carrying a create's 8 MiB name: the connection is closed, as for an unknown
// type), when its group names more graph tags than a group could use (-134), and when a
// name holds a control byte, which would write lines of its own into the log.
TEST_F(FrontDoorTest, MismatchedBodiesManyTagsAndControlBytesAreRefused)
{
    constexpr int32_t kClosed = 1;
    struct Case {
        const char* what;
        VexaMessageType type;
        std::function<void(VexaMsgReqBase&)> fill;
        int32_t status;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"a body of another type", VEXA_MESSAGE_GROUP_DEVICE_REQ,
         [](VexaMsgReqBase& r) { r.mutable_create_graph()->set_graph_name(std::string(8 * kMiB, 'b')); }, kClosed,
         "carries the body of another type"},
        {"many graph tags", VEXA_MESSAGE_GROUP_DEVICE_REQ,
         [](VexaMsgReqBase& r) {
             r.mutable_group_device()->set_group_tag("g");
             r.mutable_group_device()->set_device_count(1);
             for (int i = 0; i < 100000; ++i)
                 (*r.mutable_group_device()->mutable_graph_tag_map())[std::to_string(i)] = 1;
         },
         -134, "refused: group_device.graph_tag_map of 100000 entries passes its bound of 64"},
        {"a control byte in a client name", VEXA_MESSAGE_REGISTER_REQ,
         [](VexaMsgReqBase& r) { r.mutable_register_client()->set_client_name("name\nERROR forged"); }, -107,
         "refused: register_client.client_name holds the control byte 0x0a at 4"},
        {"a control byte in a graph name", VEXA_MESSAGE_CREATE_GRAPH_REQ,
         [](VexaMsgReqBase& r) {
             r.mutable_create_graph()->set_graph_name("g\rERROR forged");
             r.mutable_create_graph()->set_graph_data_size(4096);
         },
         -121, "refused: create_graph.graph_name holds the control byte 0x0d at 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<ServiceTestClient> client = m_daemon->connect();
        ASSERT_NE(client, nullptr);
        const uint64_t clientId = c.type == VEXA_MESSAGE_REGISTER_REQ ? 0 : client->registerAs("row", m_seq++);
        ASSERT_TRUE(c.type == VEXA_MESSAGE_REGISTER_REQ || clientId != 0) << m_daemon->output();
        VexaMsgReqBase request = ServiceTestClient::request(c.type, clientId, m_seq++);
        c.fill(request);
        const std::string bytes =
            c.type == VEXA_MESSAGE_CREATE_GRAPH_REQ ? std::string(request.create_graph().graph_data_size(), 'c') : "";
        ASSERT_TRUE(client->send(request, bytes));
        VexaMsgRspBase rsp;
        if (c.status == kClosed) {
            EXPECT_TRUE(endsWithin(*client, std::chrono::seconds(10))) << m_daemon->output().substr(0, 8192);
        } else {
            ASSERT_TRUE(answerTo(*client, request.req_seq_no(), rsp)) << m_daemon->output().substr(0, 8192);
            EXPECT_EQ(static_cast<int32_t>(rsp.status()), c.status);
            EXPECT_EQ(static_cast<int>(rsp.header().msg_type()), c.type + 1);
        }
        EXPECT_TRUE(test::waitUntil([&] { return countOf(m_daemon->output(), c.logged) == 1; }))
            << m_daemon->output().substr(0, 8192);
    }
    const std::string log = m_daemon->output();
    EXPECT_EQ(log.find("\nERROR forged"), std::string::npos) << "a client wrote a line of its own into the log";
    EXPECT_EQ(log.find("\rERROR forged"), std::string::npos) << "a client wrote a line of its own into the log";
    EXPECT_EQ(log.find(std::string(256, 'b')), std::string::npos);
    served(*m_client, m_clientId);
}

// Field 99, length-delimited: a field the schema does not know.
std::string unknownField(const std::string& value)
{
    std::string field("\x9a\x06", 2);
    for (size_t n = value.size();; n >>= 7) {
        field += static_cast<char>((n & 0x7f) | (n >= 0x80 ? 0x80 : 0));
        if (n < 0x80)
            break;
    }
    return field + value;
}

// Texts and fields of a request that no handler reads go at intake: requests waiting
// for their answer (creates joining a graph the device takes seconds to load) hold
// nothing of them, so the daemon's resident memory does not grow by them, and the
// requests are answered as without them.
TEST(FrontDoorIntakeTest, WhatNoHandlerReadsIsNotKeptWhileTheRequestWaits)
{
    constexpr int kWaiting = 8;
    constexpr size_t kUnread = 8 * kMiB;
    using Add = std::function<void(VexaMsgReqBase&, const std::string&)>;
    const std::vector<std::pair<const char*, Add>> cases = {
        {"a header text", [](VexaMsgReqBase& r, const std::string& v) { r.mutable_header()->set_reserved_text_2(v); }},
        {"an unknown field of the envelope",
         [](VexaMsgReqBase& r, const std::string& v) { r.mutable_unknown_fields()->append(unknownField(v)); }},
        {"an unknown field of the body",
         [](VexaMsgReqBase& r, const std::string& v) {
             r.mutable_create_graph()->mutable_unknown_fields()->append(unknownField(v));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        // A daemon of its own: memory another case freed may stay resident.
        test::FrontWorld world;
        world.writeServiceConfig(
            "{\"fake_device_settings\": {\"enable_fake_device\": true, \"fake_device_number\": 1,"
            " \"alloc_graph_latency\": 4000, \"latency_distribution_stddev\": 0},\n"
            " \"service_settings\": {\"wait_seconds_before_exit\": -1}}\n");
        test::DaemonProcess daemon(world, VEXAD_PROGRAM, world.path("vexad.log"));
        ASSERT_GT(daemon.pid(), 0);
        std::unique_ptr<ServiceTestClient> client = daemon.connect();
        ASSERT_NE(client, nullptr) << daemon.output();
        const uint64_t clientId = client->registerAs("parker", 1);
        ASSERT_NE(clientId, 0u) << daemon.output();
        uint64_t seq = 2;
        // Loaded for 4 s: every create of it waits for that.
        const std::string graph(4096, 'p');
        auto create = [&](const std::string& unread) {
            VexaMsgReqBase r = ServiceTestClient::request(VEXA_MESSAGE_CREATE_GRAPH_REQ, clientId, seq++);
            r.mutable_create_graph()->set_graph_name("parked");
            r.mutable_create_graph()->set_graph_data_size(graph.size());
            if (!unread.empty())
                c.second(r, unread);
            return client->send(r, graph);
        };
        ASSERT_TRUE(create(""));
        const uint64_t rssBefore = residentBytes(daemon.pid());
        for (int i = 0; i < kWaiting; ++i)
            ASSERT_TRUE(create(std::string(kUnread, 'u')));
        // Answered once every create was read, and, unless the build is slowed, before
        // any create is.
        VexaMsgReqBase query = ServiceTestClient::request(VEXA_MESSAGE_QUERY_STATUS_REQ, clientId, seq++);
        query.mutable_query_status()->set_query_type(1);
        ASSERT_TRUE(client->send(query));
        VexaMsgRspBase rsp;
        int creates = 0;
        int createsBeforeStatus = -1;
        uint64_t rssWaiting = 0;
        while (creates <= kWaiting || createsBeforeStatus < 0) {
            ASSERT_TRUE(client->receive(rsp)) << daemon.output();
            if (rsp.header().msg_type() == VEXA_MESSAGE_QUERY_STATUS_RSP) {
                rssWaiting = residentBytes(daemon.pid());
                createsBeforeStatus = creates;
                continue;
            }
            // Each create is answered as it would be without them.
            EXPECT_EQ(rsp.header().msg_type(), VEXA_MESSAGE_CREATE_GRAPH_RSP);
            EXPECT_EQ(rsp.status(), 0u);
            ++creates;
        }
        std::cout << c.first << ": vexad resident " << (rssBefore >> 20) << " MiB before, " << (rssWaiting >> 20)
                  << " MiB with " << kWaiting << " requests waiting" << std::endl;
        // Kept, they made it grow by some 80 MiB.
        if (kResidentFiguresHold) {
            EXPECT_EQ(createsBeforeStatus, 0) << "the graph loaded before every create was read";
            EXPECT_LT(rssWaiting, rssBefore + kWaiting * kUnread / 2);
        }
    }
}

} // namespace
} // namespace vexa
