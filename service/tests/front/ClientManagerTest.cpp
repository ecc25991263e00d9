/*
 * Tests for ClientManager, wired through ClientManagerPorts to fakes that record answers,
 * removals, notifications, status parts and main-loop events. Requests are enqueued onto the
 * manager's pool, and the tests wait on the fakes for their effects. A client that unregisters or
 * whose connection closes leaves at once, but it is removed only when both its unregister response
 * is sent (a closed connection counts) and all its tasks are done. The tests also cover id
 * assignment, kept credentials, group tags, status and info output, the deletion of connections on
 * their poller's thread, and a per-user client cap.
 */
#include "service/src/front/ClientManager.h"

#include "service/src/core/VexaErrorCode.h"
#include "service/tests/support/FrontendTestSupport.h"
#include "utils/Log.h"
#include "utils/Poller.h"
#include "utils/tests/IpcTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include <future>

namespace vexa {
namespace {

using IPC::test::FakeConnection;
using test::captureStdout;
using test::countOccurrences;
using test::FakeClientDestroy;
using test::FakeMainLoop;
using test::FakeStatusParts;
using test::FakeClientResponses;
using test::newRequest;
using test::DeviceConfig;

// A connection number that names no connection, so closing it does nothing.
constexpr int kStaleBase = 1 << 20;

// One pass of the poller: the connections handed to closeByFd are deleted.
void runCloses(IPC::Poller& poller)
{
    IPC::IpcEvent evt;
    // A zero timeout handles the closes already queued without blocking.
    poller.wait(&evt, 0);
}

class ClientManagerTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The manager goes first, so that its pool stops before the fakes it reports to are
        // touched again; the log mask is then set back to its default.
        m_manager.reset();
        Log::setLevelMask(kDefaultLogMask);
    }

    // Each call replaces and deletes any earlier manager, so a test can rebuild it with another
    // config.
    ClientManager& manager(const DeviceConfig& config)
    {
        ClientManagerPorts ports;
        ports.resultDispatcher = &responses;
        ports.graphManager = &graphs;
        ports.taskManager = &taskManager;
        ports.infoPrinter = &printer;
        ports.mainLoop = &mainLoop;
        ports.connections = connections;
        m_manager.reset(new ClientManager(ports, config));
        return *m_manager;
    }
    ClientManager& manager() { return manager(m_config); }

    // Registers and returns the id the response carries.
    uint64_t registerClient(const std::string& name, int socket, const PeerCredentials& peer = PeerCredentials())
    {
        // Waits for exactly one more answer and returns its client id, which is 0 when the
        // registration was refused. Versions 1 and 2 show up later as the client's API major and
        // minor versions.
        const size_t before = responses.answersSnapshot().size();
        m_manager->enqueueRegisterClient(name, 1, 2, socket,
                                         newRequest(VEXA_MESSAGE_REGISTER_REQ, 0, 1), peer);
        EXPECT_TRUE(responses.waitFor([&] { return responses.answers.size() > before; }));
        return responses.answersSnapshot().back().clientId;
    }

    // Once the jobs posted before have run on the manager's pool.
    bool drained()
    {
        // A status query joins the same queue; once its part reaches the printer, the jobs queued
        // before it have been handled.
        const size_t before = printer.statusParts.size();
        m_manager->enqueueQueryStatus(std::make_shared<VexaStatusExtend>(1, 8, -1, nullptr));
        return printer.waitFor([&] { return printer.statusParts.size() > before; });
    }

    void unregisterClient(uint64_t id, int socket)
    {
        const size_t before = responses.answersSnapshot().size();
        m_manager->enqueueUnregisterClient(id, socket,
                                           newRequest(VEXA_MESSAGE_UNREGISTER_REQ, id, 2));
        ASSERT_TRUE(responses.waitFor([&] { return responses.answers.size() > before; }));
    }

    bool waitRemoved(uint64_t id)
    {
        // Removal has to be recorded exactly once; a second record for the same id would fail the
        // wait.
        return responses.waitFor([&] {
            return std::count(responses.removed.begin(), responses.removed.end(), id) == 1;
        });
    }

    FakeClientResponses responses;
    FakeClientDestroy graphs;
    FakeClientDestroy taskManager;
    FakeStatusParts printer;
    FakeMainLoop mainLoop;
    test::OpenConnections openConnections;
    // What the manager asks whether a connection may take a client; null: the table.
    const ClientConnections* connections = &openConnections;

private:
    DeviceConfig m_config;
    std::unique_ptr<ClientManager> m_manager;
};

TEST_F(ClientManagerTest, IdsStartAtOneAndAreNeverReused)
{
    ClientManager& cm = manager();
    const std::string log = captureStdout([&] {
        // A refused register uses up no id: the first accepted client still gets 1.
        EXPECT_EQ(registerClient("", kStaleBase + 1), 0u);
    });
    EXPECT_EQ(countOccurrences(log, "Error: client name cannot be empty"), 1u);
    const auto refused = responses.answersSnapshot().back();
    EXPECT_EQ(refused.status, VEXA_ERROR_INVALID_CLIENT_NAME);
    EXPECT_EQ(refused.socket, kStaleBase + 1);
    EXPECT_FALSE(cm.hasClients());

    EXPECT_EQ(registerClient("cam", kStaleBase + 1), 1u);
    // Closing the connection counts as the response being sent, so the tasks-done notice alone
    // completes the removal.
    cm.closeClient(kStaleBase + 1);
    cm.enqueueNotifyAllTasksDone(1);
    ASSERT_TRUE(waitRemoved(1));
    // The next client gets 2, not the freed 1.
    EXPECT_EQ(registerClient("cam", kStaleBase + 2), 2u);
    EXPECT_EQ(responses.answersSnapshot().back().status, VEXA_OK);
}

TEST_F(ClientManagerTest, AClientKeepsWhoRegisteredIt)
{
    ClientManager& cm = manager();
    PeerCredentials peer;
    peer.known = true;
    peer.pid = 77;
    peer.uid = 1234;
    peer.gid = 99;
    peer.groups = {5, 6};
    // The credentials given at registration are kept on the client, groups included.
    cm.enqueueRegisterClient("cam", 1, 0, kStaleBase + 1, newRequest(VEXA_MESSAGE_REGISTER_REQ, 0, 1), peer);
    ASSERT_TRUE(responses.waitFor([&] { return responses.answers.size() == 1; }));
    VexaClient* client = cm.getClient(responses.answersSnapshot().back().clientId);
    ASSERT_NE(client, nullptr);
    const PeerCredentials& kept = client->getPeerCredentials();
    EXPECT_TRUE(kept.known);
    EXPECT_EQ(kept.pid, 77);
    EXPECT_EQ(kept.uid, 1234u);
    EXPECT_EQ(kept.gid, 99u);
    EXPECT_EQ(kept.groups, (std::vector<gid_t>{5, 6}));
}

TEST_F(ClientManagerTest, ConnectionNumbersFromZeroUpAreValid)
{
    ClientManager& cm = manager();
    EXPECT_EQ(registerClient("cam", 0), 1u);
    EXPECT_EQ(cm.getClientSocket(1), 0);

    const std::string log = captureStdout([&] {
        // -1 is refused and logged, while kStaleBase is accepted and gets id 2, since the refused
        // one took no id.
        cm.enqueueRegisterClient("cam", 1, 0, -1, newRequest(VEXA_MESSAGE_REGISTER_REQ, 0, 1));
        cm.enqueueRegisterClient("cam", 1, 0, kStaleBase, newRequest(VEXA_MESSAGE_REGISTER_REQ, 0, 2));
        ASSERT_TRUE(responses.waitFor([&] { return responses.answers.size() == 2; }));
    });
    EXPECT_EQ(countOccurrences(log, "Error: invalid connect socket (-1)"), 1u);
    EXPECT_EQ(responses.answersSnapshot().back().clientId, 2u);
}

TEST_F(ClientManagerTest, UnregisteredClientStaysUntilItsLastTaskIsDone)
{
    IPC::Poller poller;
    int deletions = 0;
    auto* conn = new FakeConnection(&poller, &deletions);
    ClientManager& cm = manager();
    const uint64_t id = registerClient("cam", conn->fd());
    EXPECT_TRUE(cm.isClientAlive(id));
    EXPECT_NE(cm.getClient(id), nullptr);

    unregisterClient(id, conn->fd());
    const auto answer = responses.answersSnapshot().back();
    EXPECT_EQ(answer.type, VEXA_MESSAGE_UNREGISTER_RSP);
    EXPECT_EQ(answer.clientId, id);
    EXPECT_EQ(answer.status, VEXA_OK);
    // The graph manager and task manager are each told once that the client is leaving.
    EXPECT_EQ(graphs.count(id), 1u);
    EXPECT_EQ(taskManager.count(id), 1u);
    // Leaving: no longer found, not yet gone.
    EXPECT_FALSE(cm.isClientAlive(id));
    EXPECT_EQ(cm.getClient(id), nullptr);
    EXPECT_EQ(cm.getClientSocket(id), -1);
    EXPECT_TRUE(cm.hasClients());

    cm.enqueueNotifyUnregisterResponseSent(id);
    cm.enqueueNotifyUnregisterResponseSent(id); // a second notice changes nothing
    // Its answer, the third, comes after the notices before it were handled.
    cm.enqueueRegisterClient("other", 1, 0, kStaleBase, newRequest(VEXA_MESSAGE_REGISTER_REQ, 0, 3));
    ASSERT_TRUE(responses.waitFor([&] { return responses.answers.size() == 3; }));
    EXPECT_TRUE(responses.removed.empty());
    runCloses(poller);
    // The response is sent but tasks are pending, so the client and its connection both stay.
    EXPECT_EQ(deletions, 0);

    cm.enqueueNotifyAllTasksDone(id);
    ASSERT_TRUE(waitRemoved(id));
    // The client's connection is closed with it, on its poller's thread.
    runCloses(poller);
    EXPECT_EQ(deletions, 1);
    // Another client remains: the main loop sleeps on.
    EXPECT_EQ(mainLoop.events, 0);
}

// The device side keeps a client's group tags by its id, never by a pointer the
// manager may delete meanwhile: a client on its way out or gone is left alone.
TEST_F(ClientManagerTest, GroupTagsReachOnlyAnAliveClient)
{
    ClientManager& cm = manager();
    const uint64_t id = registerClient("vm", kStaleBase);
    EXPECT_TRUE(cm.addClientGroupTag(id, "g1"));
    EXPECT_TRUE(cm.addClientGroupTag(id, "g2"));
    EXPECT_TRUE(cm.removeClientGroupTag(id, "g1"));
    EXPECT_EQ(cm.getClient(id)->getGroupTags(), std::set<std::string>{"g2"});
    // An id that was never given out gets false.
    EXPECT_FALSE(cm.addClientGroupTag(99, "g1"));

    unregisterClient(id, kStaleBase);
    // Once the client has unregistered, it refuses tags, and it still refuses them after removal.
    EXPECT_FALSE(cm.addClientGroupTag(id, "g3"));
    EXPECT_FALSE(cm.removeClientGroupTag(id, "g2"));
    cm.enqueueNotifyUnregisterResponseSent(id);
    cm.enqueueNotifyAllTasksDone(id);
    ASSERT_TRUE(waitRemoved(id));
    EXPECT_FALSE(cm.addClientGroupTag(id, "g3"));
    EXPECT_FALSE(cm.removeClientGroupTag(id, "g2"));
}

TEST_F(ClientManagerTest, ClosedPipeCountsAsTheSentResponse)
{
    ClientManager& cm = manager();
    const uint64_t first = registerClient("a", kStaleBase + 1);
    const uint64_t second = registerClient("b", kStaleBase + 2);
    cm.closeClient(kStaleBase + 1);
    EXPECT_FALSE(cm.isClientAlive(first));
    // The task manager is told from the pool, so the test waits until the notice has arrived.
    EXPECT_TRUE(test::waitUntil([&] { return taskManager.count(first) == 1u; }));
    cm.enqueueNotifyAllTasksDone(first);
    ASSERT_TRUE(waitRemoved(first));
    EXPECT_EQ(mainLoop.events, 0);

    // The removal ends on whichever event comes second.
    unregisterClient(second, kStaleBase + 2);
    cm.enqueueNotifyAllTasksDone(second);
    // The notice for an unknown id is ignored and does not disturb the removal of the other
    // client.
    cm.enqueueNotifyAllTasksDone(99); // never in removal
    cm.enqueueNotifyUnregisterResponseSent(second);
    ASSERT_TRUE(waitRemoved(second));
    EXPECT_FALSE(cm.hasClients());
    // Once the last client is removed, the main loop gets one event.
    EXPECT_TRUE(test::waitUntil([&] { return mainLoop.events == 1; }));
}

TEST_F(ClientManagerTest, SecondUnregisterIsRefused)
{
    ClientManager& cm = manager();
    const uint64_t id = registerClient("cam", kStaleBase);
    unregisterClient(id, kStaleBase);
    const std::string log = captureStdout([&] { unregisterClient(id, kStaleBase); });
    const auto answer = responses.answersSnapshot().back();
    // The refusal carries client id 0 and is logged with the id it was asked for.
    EXPECT_EQ(answer.clientId, 0u);
    EXPECT_EQ(answer.status, VEXA_ERROR_INVALID_CLIENT_ID);
    EXPECT_EQ(countOccurrences(log, "Error: invalid clientId 1"), 1u);
    // Its managers were told once.
    EXPECT_EQ(taskManager.count(id), 1u);
    cm.closeClient(kStaleBase);
    // A later close of the connection does not tell the task manager a second time.
    EXPECT_EQ(taskManager.count(id), 1u);
}

TEST_F(ClientManagerTest, EveryClientOfAClosedConnectionLeaves)
{
    IPC::Poller poller;
    int deletions = 0;
    auto* conn = new FakeConnection(&poller, &deletions);
    ClientManager& cm = manager();
    const uint64_t first = registerClient("a", conn->fd());
    const uint64_t second = registerClient("b", conn->fd());
    const uint64_t third = registerClient("c", conn->fd());
    EXPECT_EQ(third, first + 2);

    // One leaves: the connection stays for the others.
    unregisterClient(first, conn->fd());
    cm.enqueueNotifyAllTasksDone(first);
    cm.enqueueNotifyUnregisterResponseSent(first);
    ASSERT_TRUE(waitRemoved(first));
    runCloses(poller);
    EXPECT_EQ(deletions, 0);
    EXPECT_EQ(cm.getClientSocket(second), conn->fd());

    // Closing the connection sends all its remaining clients on their way out together; each is
    // removed when its tasks are done.
    cm.closeClient(conn->fd());
    EXPECT_FALSE(cm.isClientAlive(second));
    EXPECT_FALSE(cm.isClientAlive(third));
    cm.enqueueNotifyAllTasksDone(second);
    cm.enqueueNotifyAllTasksDone(third);
    ASSERT_TRUE(waitRemoved(second) && waitRemoved(third));
    EXPECT_TRUE(test::waitUntil([&] { return mainLoop.events == 1; }));
    runCloses(poller);
    EXPECT_EQ(deletions, 1);

    // A connection without a client is simply closed.
    auto* bare = new FakeConnection(&poller, &deletions);
    // The hand-over may come later, so the poller pass is repeated until the deletion is seen.
    cm.closeClient(bare->fd());
    EXPECT_TRUE(test::waitUntil([&] {
        runCloses(poller);
        return deletions == 2;
    }));
}

TEST_F(ClientManagerTest, AConnectionClosedBeforeItsRegisterRanLeavesNoClientBehind)
{
    // Holds the manager's pool until opened.
    struct GatedParts : test::FakeStatusParts {
        void enqueueQueryStatusDone(const std::shared_ptr<VexaStatusExtend>&,
                                    const std::string&) override
        {
            gate.wait();
        }
        std::shared_future<void> gate;
    };
    // Whether a client of the connection was registered before the close: the close
    // then finds one, and the late register's client must still leave.
    for (const bool clientBefore : {false, true}) {
        SCOPED_TRACE(clientBefore ? "with a client before" : "without a client before");
        // Ids start at 1 again with each manager; the previous one is gone.
        taskManager.notified.clear();
        responses.removed.clear();
        std::promise<void> open;
        GatedParts parts;
        parts.gate = open.get_future().share();
        IPC::Poller poller;
        int deletions = 0;
        auto* conn = new FakeConnection(&poller, &deletions);
        DeviceConfig config;
        ClientManagerPorts ports;
        ports.resultDispatcher = &responses;
        ports.graphManager = &graphs;
        ports.taskManager = &taskManager;
        ports.infoPrinter = &parts;
        // No main loop or connection table is passed for this local manager.
        ClientManager cm(ports, config);

        if (clientBefore) {
            cm.enqueueRegisterClient("first", 1, 0, conn->fd(), newRequest(VEXA_MESSAGE_REGISTER_REQ, 0, 1));
            ASSERT_TRUE(test::waitUntil([&] { return cm.isClientAlive(1); }));
        }
        const uint64_t late = clientBefore ? 2 : 1;
        // The status query blocks the pool, so the register queued after it runs only after
        // closeClient has already happened.
        cm.enqueueQueryStatus(std::make_shared<VexaStatusExtend>(1, 8, -1, nullptr));
        cm.enqueueRegisterClient("cam", 1, 0, conn->fd(), newRequest(VEXA_MESSAGE_REGISTER_REQ, 0, 1));
        cm.closeClient(conn->fd());
        open.set_value();

        // The late client is told to the task manager as leaving, which shows it was not left
        // registered on the closed connection.
        ASSERT_TRUE(test::waitUntil([&] { return taskManager.count(late) == 1; }));
        for (uint64_t id = 1; id <= late; ++id) {
            cm.enqueueNotifyAllTasksDone(id);
            ASSERT_TRUE(waitRemoved(id));
        }
        EXPECT_FALSE(cm.hasClients());
        // The connection is deleted exactly once, with or without a client from before.
        EXPECT_TRUE(test::waitUntil([&] {
            runCloses(poller);
            return deletions == 1;
        }));
    }
}

TEST_F(ClientManagerTest, StopStartsTheRemovalOfEveryClient)
{
    ClientManager& cm = manager();
    const uint64_t a = registerClient("a", kStaleBase + 1);
    const uint64_t b = registerClient("b", kStaleBase + 2);
    // Client a has unregistered but its response is not yet marked sent, so after tasks done it
    // still waits.
    unregisterClient(a, kStaleBase + 1); // its response is still on the way
    // The task manager is told once per client, including the one already leaving.
    cm.removeAllClients();
    EXPECT_EQ(taskManager.count(a), 1u);
    EXPECT_EQ(taskManager.count(b), 1u);
    cm.enqueueNotifyAllTasksDone(a);
    cm.enqueueNotifyAllTasksDone(b);
    ASSERT_TRUE(waitRemoved(b));
    // b is gone, but a still waits for its response notice.
    EXPECT_TRUE(cm.hasClients());
    cm.enqueueNotifyUnregisterResponseSent(a);
    ASSERT_TRUE(waitRemoved(a));
    EXPECT_TRUE(test::waitUntil([&] { return mainLoop.events == 1; }));
}

TEST_F(ClientManagerTest, StatusPartListsAtMost64ClientsAndThePackageAll)
{
    ClientManager& cm = manager();
    // 70 clients, more than the 64 that the status part lists.
    for (int i = 0; i < 70; ++i)
        registerClient("c" + std::to_string(i), kStaleBase + i);
    auto status = std::make_shared<VexaStatusExtend>(1, 8, -1, nullptr);
    cm.enqueueQueryStatus(status);
    const auto shared = std::make_shared<InfoPackage>();
    InfoPackage& package = *shared;
    // The three stale entries have to be replaced, not added to: the package ends with 70 clients.
    for (int i = 0; i < 3; ++i)
        package.add_client()->set_client_name("stale");
    cm.enqueueUpdateInfoPackage(shared);
    ASSERT_TRUE(printer.waitFor(
        [&] { return printer.statusParts.size() == 1 && printer.packageParts.size() == 1; }));
    EXPECT_EQ(printer.statusParts[0].second, "ClientManager");
    EXPECT_EQ(printer.packageParts[0], "ClientManager");
    // The status keeps the first 64 in id order, c0 to c63, while the package lists all 70.
    ASSERT_EQ(status->clientNames.size(), 64u);
    EXPECT_EQ(status->clientFps.size(), 64u);
    EXPECT_EQ(status->clientNames.front(), "c0");
    EXPECT_EQ(status->clientNames.back(), "c63");
    ASSERT_EQ(package.client_size(), 70);
    const InfoClient& first = package.client(0);
    EXPECT_EQ(first.client_id(), 1u);
    EXPECT_EQ(first.client_name(), "c0");
    EXPECT_EQ(first.api_major_version(), 1u);
    EXPECT_EQ(first.api_minor_version(), 2u);
    EXPECT_EQ(first.infer_times(), 0u);
    EXPECT_EQ(first.wait_num(), 0u);
}

TEST_F(ClientManagerTest, PeriodicOutput)
{
    DeviceConfig config(R"({"debug_settings": {"info_printer": {"client_fps": "on",
                                                              "client_snapshot_mode": "base"}}})");
    ClientManager& cm = manager(config);
    // The client_fps setting registers the manager as a print listener.
    EXPECT_EQ(printer.listeners, std::vector<PrintInfoListener*>{&cm});
    std::string log = captureStdout([&] { cm.onPrintInfo(); });
    EXPECT_EQ(countOccurrences(log, "ClientFps(count=0):"), 1u);
    // With no clients, the snapshot table is not printed at all.
    EXPECT_EQ(countOccurrences(log, "ClientSnapshot"), 0u);

    registerClient("cam", kStaleBase + 1);
    registerClient("a-much-longer-client-name", kStaleBase + 2);
    log = captureStdout([&] { cm.onPrintInfo(); });
    EXPECT_EQ(countOccurrences(log, "ClientFps(count=2):\n [cam] = 0.00\n"
                                    " [a-much-longer-client-name] = 0.00\n"),
              1u);
    // Each value column is padded to a fixed width; a longer name is printed whole and pushes its
    // row's closing bar out.
    const std::string table = "ClientSnapshot(RegularPrint):\n"
                              "| clientId     | 1                 | 2                 |\n"
                              "| clientName   | cam               | a-much-longer-client-name |\n"
                              "| clientFps    | 0.00              | 0.00              |\n"
                              "| inferTimes   | 0                 | 0                 |\n"
                              "| waitNum      | 0                 | 0                 |\n"
                              "+--------------+-------------------+-------------------+";
    EXPECT_EQ(countOccurrences(log, table), 1u) << log;

    DeviceConfig quiet;
    // The rebuilt manager without print settings leaves no listener, and the deleted one no longer
    // appears in the list.
    manager(quiet);
    EXPECT_TRUE(printer.listeners.empty());
}

TEST_F(ClientManagerTest, DestructionDeletesTheClientsLeftAndClosesTheirConnections)
{
    IPC::Poller poller;
    int deletions = 0;
    auto* conn = new FakeConnection(&poller, &deletions);
    ClientManager& cm = manager();
    registerClient("cam", conn->fd());
    // Queued without waiting, so it is still pending when the manager is destroyed.
    cm.enqueueUnregisterClient(1, conn->fd(), newRequest(VEXA_MESSAGE_UNREGISTER_REQ, 1, 2));
    TearDown();
    // The queued unregister ran before the clients went.
    EXPECT_EQ(responses.answersSnapshot().size(), 2u);
    runCloses(poller);
    EXPECT_EQ(deletions, 1);
}

} // namespace
} // namespace vexa

namespace vexa {
namespace {

// A client that registers at once after its connection's last client left lands on a
// connection handed for closing: it is not registered (it would outlive the
// connection), and a client that is on a connection when the connection goes leaves.
TEST_F(ClientManagerTest, NoClientOutlivesItsConnection)
{
    IPC::Poller poller;
    int deletions = 0;
    // With no table given, the manager keeps its own record of connections, fed by the poller's
    // close observer below.
    connections = nullptr;
    ClientManager& cm = manager();
    // Each connection the poller deletes is reported to the manager.
    poller.setCloseObserver([&](int fd) { cm.connectionDeleted(fd); });

    auto* conn = new FakeConnection(&poller, &deletions);
    const uint64_t id = registerClient("cam", conn->fd());
    unregisterClient(id, conn->fd());
    cm.enqueueNotifyUnregisterResponseSent(id);
    cm.enqueueNotifyAllTasksDone(id);
    ASSERT_TRUE(waitRemoved(id));
    // Handed for closing, not yet deleted: the poller's thread has not come round.
    const size_t answers = responses.answersSnapshot().size();
    const std::string log = captureStdout([&] {
        // The connection has been handed for closing but not yet deleted, so this register is
        // dropped with a log and gets no answer.
        cm.enqueueRegisterClient("again", 1, 0, conn->fd(), newRequest(VEXA_MESSAGE_REGISTER_REQ, 0, 3));
        ASSERT_TRUE(drained());
    });
    EXPECT_EQ(countOccurrences(log, "register of client again dropped: connection " +
                                        std::to_string(conn->fd()) + " (pid=0 uid=0) is closing"),
              1u)
        << log;
    EXPECT_FALSE(cm.hasClients());
    EXPECT_EQ(responses.answersSnapshot().size(), answers);
    runCloses(poller);
    EXPECT_EQ(deletions, 1);

    // However a connection goes, its clients go with it.
    auto* other = new FakeConnection(&poller, &deletions);
    const uint64_t stays = registerClient("stays", other->fd());
    // A close made straight through the poller also makes the connection's client leave, through
    // the observer.
    IPC::closeByFd(other->fd());
    runCloses(poller);
    EXPECT_EQ(deletions, 2);
    EXPECT_FALSE(cm.isClientAlive(stays));
    EXPECT_TRUE(test::waitUntil([&] { return taskManager.count(stays) == 1; }));
    cm.enqueueNotifyAllTasksDone(stays);
    ASSERT_TRUE(waitRemoved(stays));
    EXPECT_FALSE(cm.hasClients());
}

PeerCredentials userPeer(uid_t uid, pid_t pid)
{
    PeerCredentials peer;
    peer.known = true;
    peer.uid = uid;
    peer.pid = pid;
    return peer;
}

// One user holds at most its share of the clients, over all its connections; others,
// and root, go on registering; a client that left gives its place back.
TEST_F(ClientManagerTest, AUserPastItsClientShareIsRefusedWhileOthersRegister)
{
    // Each uid may hold at most 2 clients at a time, counted across all its connections.
    DeviceConfig config(R"({"security_settings": {"clients_per_user": 2}})");
    ClientManager& cm = manager(config);
    const PeerCredentials alice = userPeer(1000, 41);
    const PeerCredentials bob = userPeer(1001, 42);
    const PeerCredentials root = userPeer(0, 43);
    const uint64_t first = registerClient("a1", kStaleBase + 1, alice);
    EXPECT_NE(first, 0u);
    EXPECT_NE(registerClient("a2", kStaleBase + 2, alice), 0u);
    // Alice's third is refused with VEXA_ERROR_TOO_MANY_CLIENT, and the log gives the uid, pid and
    // both counts.
    std::string log = captureStdout([&] { EXPECT_EQ(registerClient("a3", kStaleBase + 1, alice), 0u); });
    EXPECT_EQ(responses.answersSnapshot().back().status, VEXA_ERROR_TOO_MANY_CLIENT);
    EXPECT_EQ(countOccurrences(log, "register of client a3 refused: user uid=1000 (pid=41) has 2 clients "
                                    "of at most 2"),
              1u)
        << log;
    EXPECT_NE(registerClient("b1", kStaleBase + 3, bob), 0u);
    // Root registers three clients, past the cap of 2, without refusal, and Bob's count is kept
    // apart from Alice's.
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(registerClient("r" + std::to_string(i), kStaleBase + 4, root), 0u);

    // A leaving client still counts; a removed one no longer.
    unregisterClient(first, kStaleBase + 1);
    // A client that has unregistered but is not yet removed still counts toward the cap.
    EXPECT_EQ(registerClient("a3", kStaleBase + 1, alice), 0u);
    cm.enqueueNotifyUnregisterResponseSent(first);
    cm.enqueueNotifyAllTasksDone(first);
    ASSERT_TRUE(waitRemoved(first));
    EXPECT_NE(registerClient("a3", kStaleBase + 1, alice), 0u);
}

} // namespace
} // namespace vexa
