// The daemon program itself on simulated devices, reached by a client over its real
// socket, and stopped as a service manager stops it.

#include "service/src/core/VexaErrorCode.h"
#include "service/src/core/VexaStatus.h"
#include "service/tests/support/DaemonTestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace vexa {
namespace {

using test::FrontWorld;
using test::inferOf;
using test::ServiceTestClient;

// Two simulated devices; the daemon stays when its clients have gone.
constexpr const char* kTwoDevicesNeverLeaving =
    "{\"fake_device_settings\": {\"enable_fake_device\": true, \"fake_device_number\": 2},\n"
    " \"service_settings\": {\"wait_seconds_before_exit\": -1}}\n";

// One simulated device; the daemon leaves as soon as its last client has gone.
constexpr const char* kLeavesWithItsLastClient =
    "{\"fake_device_settings\": {\"enable_fake_device\": true, \"fake_device_number\": 1},\n"
    " \"service_settings\": {\"wait_seconds_before_exit\": 0}}\n";

// The daemon program itself, its output in a file of the test's world.
class Daemon : public test::DaemonProcess {
public:
    explicit Daemon(const FrontWorld& world, const std::string& logName = "vexad.log",
                    std::vector<std::string> args = {})
        : test::DaemonProcess(world, VEXAD_PROGRAM, world.path(logName), std::move(args))
    {
    }
    // Whether the output holds these texts in this order.
    ::testing::AssertionResult logged(const std::vector<std::string>& texts) const
    {
        const std::string log = output();
        size_t at = 0;
        for (const std::string& text : texts) {
            at = log.find(text, at);
            if (at == std::string::npos)
                return ::testing::AssertionFailure() << "\"" << text << "\" not in order in:\n" << log;
            at += text.size();
        }
        return ::testing::AssertionSuccess();
    }
};

// Running daemon programs of this world (by the runtime folder in their environment):
// the detached copies, which are no children of the test.
std::vector<pid_t> daemonsOf(const FrontWorld& world)
{
    const std::string program = boost::filesystem::canonical(VEXAD_PROGRAM).string();
    const std::string marker = "VEXA_RUNTIME_DIR=" + world.runtimeDir() + std::string(1, '\0');
    std::vector<pid_t> out;
    for (const auto& entry : boost::filesystem::directory_iterator("/proc")) {
        const std::string dir = entry.path().string();
        char target[4096];
        const ssize_t n = ::readlink((dir + "/exe").c_str(), target, sizeof target - 1);
        if (n <= 0 || std::string(target, static_cast<size_t>(n)) != program)
            continue;
        if (test::readText(dir + "/environ").find(marker) == std::string::npos)
            continue;
        const std::string stat = test::readText(dir + "/stat");
        const size_t close = stat.rfind(')');
        if (close != std::string::npos && stat.compare(close, 4, ") Z ") != 0)
            out.push_back(static_cast<pid_t>(std::stoi(entry.path().filename().string())));
    }
    return out;
}

size_t countOf(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

TEST(DaemonEndToEndTest, ClientRunsATaskAndTheDaemonStopsOnSigterm)
{
    FrontWorld world;
    world.writeServiceConfig(kTwoDevicesNeverLeaving);
    const std::string graphPath = world.write("net.graph", std::string(4096, 'g'));
    Daemon daemon(world);
    ASSERT_GT(daemon.pid(), 0);
    std::unique_ptr<ServiceTestClient> client = daemon.connect();
    ASSERT_NE(client, nullptr);

    // A second daemon finds the first one alive and leaves.
    Daemon second(world, "second.log");
    EXPECT_EQ(second.stop(0), 255);
    EXPECT_TRUE(second.logged({"## Vexa service is already running."}));

    VexaMsgReqBase reg = ServiceTestClient::request(VEXA_MESSAGE_REGISTER_REQ, 0, 1);
    reg.mutable_register_client()->set_client_name("e2e");
    reg.mutable_register_client()->set_api_major_version(1);
    ASSERT_TRUE(client->send(reg));
    VexaMsgRspBase rsp;
    ASSERT_TRUE(client->receive(rsp));
    EXPECT_EQ(rsp.header().msg_type(), VEXA_MESSAGE_REGISTER_RSP);
    EXPECT_EQ(rsp.status(), 0u);
    const uint64_t clientId = rsp.header().client_id();
    ASSERT_NE(clientId, 0u);

    VexaMsgReqBase create = ServiceTestClient::request(VEXA_MESSAGE_CREATE_GRAPH_REQ, clientId, 2);
    create.mutable_create_graph()->set_graph_path(graphPath);
    create.mutable_create_graph()->set_graph_name("net");
    ASSERT_TRUE(client->send(create));
    ASSERT_TRUE(client->receive(rsp));
    EXPECT_EQ(rsp.header().msg_type(), VEXA_MESSAGE_CREATE_GRAPH_RSP);
    ASSERT_EQ(rsp.status(), 0u);
    const uint64_t graphId = rsp.create_graph().graph_id();
    ASSERT_NE(graphId, 0u);

    test::ClientBlock input(256);
    test::ClientBlock output(256);
    test::ClientBlock aux(256);
    ASSERT_TRUE(client->send(inferOf(clientId, graphId, 3, input, output, &aux)));
    ASSERT_TRUE(client->receive(rsp));
    EXPECT_EQ(rsp.header().msg_type(), VEXA_MESSAGE_INFER_TASK_RSP);
    ASSERT_EQ(rsp.status(), 0u);
    const uint64_t taskId = rsp.infer_task().task_id();
    ASSERT_TRUE(client->receive(rsp));
    EXPECT_EQ(rsp.header().msg_type(), VEXA_MESSAGE_TASK_DONE_MSG);
    EXPECT_EQ(rsp.task_done().task_id(), taskId);
    EXPECT_EQ(rsp.task_done().req_seq_no(), 3u);
    EXPECT_EQ(rsp.task_done().status(), 0);

    // A graph path that names no readable file is refused with a line that says so.
    const std::string folder = world.path("home");
    create.mutable_create_graph()->set_graph_path(folder);
    create.set_req_seq_no(4);
    ASSERT_TRUE(client->send(create));
    ASSERT_TRUE(client->receive(rsp));
    EXPECT_NE(rsp.status(), 0u);

    ASSERT_TRUE(client->send(ServiceTestClient::request(VEXA_MESSAGE_UNREGISTER_REQ, clientId, 5)));
    ASSERT_TRUE(client->receive(rsp));
    EXPECT_EQ(rsp.header().msg_type(), VEXA_MESSAGE_UNREGISTER_RSP);
    EXPECT_EQ(rsp.status(), 0u);

    EXPECT_EQ(daemon.stop(SIGTERM), 0);
    EXPECT_TRUE(daemon.logged({"Message Dispatcher initialization finished", "SERVICE IS READY ...",
                               "Error: invalid graphPath '" + folder + "'",
                               "RECEIVE BREAK SIGNAL, EXIT SERVICE",
                               "Info: VEXA Service stops normally.",
                               "SERVICE EXITS QUIETLY, GOODBYE!"}));
    EXPECT_FALSE(daemon.logged({"sha256"})) << "no digest was ever computed";
    // No boot tool ran, so none of its lock files exists; the thread list is kept
    // beside the daemon's own lock files.
    for (const char* name : {"vexa_selvane_alive.mutex", "vexa_selvane_ready.mutex", "vexa_selvane_start_exit.mutex"})
        EXPECT_FALSE(boost::filesystem::exists(world.runtimeDir() + "/" + name)) << name;
    EXPECT_NE(test::readText(world.runtimeDir() + "/thread.info").find("threadName="), std::string::npos);
}

// One client registers and unregisters: the daemon's last client has gone.
void registerAndLeave(Daemon& daemon)
{
    std::unique_ptr<ServiceTestClient> client = daemon.connect();
    ASSERT_NE(client, nullptr);
    const uint64_t id = client->registerAs("only");
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(client->send(ServiceTestClient::request(VEXA_MESSAGE_UNREGISTER_REQ, id, 2)));
    VexaMsgRspBase rsp;
    ASSERT_TRUE(client->receive(rsp));
}

TEST(DaemonEndToEndTest, WithNoWaitBeforeExitTheDaemonLeavesWithItsLastClient)
{
    FrontWorld world;
    world.writeServiceConfig(kLeavesWithItsLastClient);
    Daemon daemon(world);
    ASSERT_NO_FATAL_FAILURE(registerAndLeave(daemon));
    EXPECT_EQ(daemon.stop(0), 0);
    EXPECT_TRUE(daemon.logged({"SERVICE IS READY ...", "Wait 0 seconds before main program exits",
                               "Info: VEXA Service stops normally.",
                               "SERVICE EXITS QUIETLY, GOODBYE!"}));
}

// A stop request while the daemon waits before leaving ends the wait: the stop is as
// orderly as any, long before its bound.
TEST(DaemonEndToEndTest, AStopDuringTheWaitBeforeExitEndsTheWait)
{
    FrontWorld world;
    world.writeServiceConfig("{\"fake_device_settings\": {\"enable_fake_device\": true, \"fake_device_number\": 1},\n"
                             " \"service_settings\": {\"wait_seconds_before_exit\": 600, \"stop_timeout_sec\": 5}}\n");
    Daemon daemon(world);
    ASSERT_NO_FATAL_FAILURE(registerAndLeave(daemon));
    ASSERT_TRUE(test::waitUntil([&] { return daemon.logged({"Wait 600 seconds before main program exits"}); }))
        << daemon.output();
    EXPECT_EQ(daemon.stop(SIGTERM), 0) << daemon.output();
    EXPECT_TRUE(daemon.logged({"RECEIVE BREAK SIGNAL, EXIT SERVICE", "Info: VEXA Service stops normally.",
                               "SERVICE EXITS QUIETLY, GOODBYE!"}))
        << daemon.output();
}

// A client that registered once, then sent register requests and closed its end before
// they were all taken: their clients leave with the connection, and the daemon, which
// waits for no one, leaves with them.
TEST(DaemonEndToEndTest, RegistersStillWaitingWhenTheirConnectionClosesLeaveNoClientBehind)
{
    FrontWorld world;
    world.writeServiceConfig(kLeavesWithItsLastClient);
    Daemon daemon(world);
    {
        std::unique_ptr<ServiceTestClient> client = daemon.connect();
        ASSERT_NE(client, nullptr);
        ASSERT_NE(client->registerAs("first"), 0u);
        // In one write, so that they are read, and the end after them, at once.
        std::string more;
        for (uint64_t seq = 2; seq < 300; ++seq) {
            VexaMsgReqBase reg = ServiceTestClient::request(VEXA_MESSAGE_REGISTER_REQ, 0, seq);
            reg.mutable_register_client()->set_client_name("more");
            more += ServiceTestClient::frameOf(reg.SerializeAsString());
        }
        VexaMsgReqBase reg = ServiceTestClient::request(VEXA_MESSAGE_REGISTER_REQ, 0, 300);
        reg.mutable_register_client()->set_client_name("more");
        ASSERT_TRUE(client->send(reg, more));
    }
    const bool left = test::waitUntil(
        [&] { return static_cast<bool>(daemon.logged({"SERVICE EXITS QUIETLY, GOODBYE!"})); },
        std::chrono::seconds(30));
    EXPECT_TRUE(left) << "clients are left behind";
    EXPECT_EQ(daemon.stop(left ? 0 : SIGKILL), left ? 0 : -SIGKILL);
}

TEST(DaemonEndToEndTest, ADispatcherThatFailsToStartEndsTheDaemonWithMinusOne)
{
    struct Case {
        std::string config;
        bool socketTaken;
        std::string logged;
    };
    const Case cases[] = {
        {"{\"fake_device_settings\": {\"enable_fake_device\": true, \"fake_device_number\": 1}}\n", true,
         "Please remove <run>/vexa_*, and then try again."},
        // A device class's configuration that cannot be used stops the start with its own text.
        {"{\"fake_device_settings\": {\"enable_fake_device\": true, \"fake_device_number\": 1},\n"
         " \"scheduler_config\": [{\"subclass\": 0, \"graph_tag_map\": {\"t\": -1}}]}\n",
         false, "Please check \"graph_tag_map\" configuration in vexa_service.config"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        FrontWorld world;
        world.writeServiceConfig(c.config);
        if (c.socketTaken)
            world.write(std::string("run/") + MessageDispatcher::kServicePipeName, "not a socket");
        Daemon daemon(world);
        EXPECT_EQ(daemon.stop(0), 255);
        std::string logged = c.logged;
        const size_t run = logged.find("<run>");
        if (run != std::string::npos)
            logged.replace(run, 5, world.runtimeDir());
        EXPECT_TRUE(daemon.logged({logged, "Error: Start Service failed, exits now."}));
        // A start that failed did not stop normally.
        EXPECT_FALSE(daemon.logged({"stops normally"}));
        EXPECT_FALSE(daemon.logged({"QUIETLY"}));
        EXPECT_FALSE(daemon.logged({"SERVICE IS READY ..."}));
    }
}

// However the daemon option is spelt, the program starts one detached copy, which
// serves instead of starting yet another.
TEST(DaemonEndToEndTest, EverySpellingOfTheDaemonOptionStartsExactlyOneCopy)
{
    for (const char* spelling : {"--daem", "-dc"}) {
        SCOPED_TRACE(spelling);
        FrontWorld world;
        world.writeServiceConfig(
            "{\"fake_device_settings\": {\"enable_fake_device\": true, \"fake_device_number\": 1}}\n");
        const std::string extra =
            world.write("extra.config", "{\"service_settings\": {\"wait_seconds_before_exit\": -1}}\n");
        const std::string log = world.path("vexad.log");
        const std::vector<std::string> args =
            std::string(spelling) == "-dc" ? std::vector<std::string>{VEXAD_PROGRAM, "-dc", extra}
                                           : std::vector<std::string>{VEXAD_PROGRAM, spelling, "-c", extra};
        EXPECT_EQ(test::waitExit(test::spawnProgram(args, log)), 0);
        const bool ready =
            test::waitUntil([&] { return test::readText(log).find("SERVICE IS READY ...") != std::string::npos; });
        const std::vector<pid_t> copies = daemonsOf(world);
        EXPECT_TRUE(ready) << test::readText(log);
        EXPECT_EQ(copies.size(), 1u);
        // The first program and its one copy each name the extra file once.
        EXPECT_EQ(countOf(test::readText(log), "## Specified config file: " + extra), 2u) << test::readText(log);
        // Copies are no children of ours: ended by their pids until none is left.
        EXPECT_TRUE(test::waitUntil([&] {
            const std::vector<pid_t> left = daemonsOf(world);
            for (pid_t pid : left)
                ::kill(pid, SIGKILL);
            return left.empty();
        }));
    }
}

TEST(DaemonEndToEndTest, ClientsActOnlyAsThemselvesAndNothingTheySendEndsTheDaemon)
{
    FrontWorld world;
    world.writeServiceConfig(
        "{\"fake_device_settings\": {\"enable_fake_device\": true, \"fake_device_number\": 1}}\n");
    const std::string graphPath = world.write("net.graph", std::string(4096, 'g'));
    Daemon daemon(world);
    std::unique_ptr<ServiceTestClient> owner = daemon.connect();
    ASSERT_NE(owner, nullptr);
    std::unique_ptr<ServiceTestClient> intruder = daemon.connect();
    const uint64_t ownerId = owner->registerAs("owner");
    ASSERT_NE(ownerId, 0u);
    ASSERT_NE(intruder->registerAs("intruder"), 0u);

    VexaMsgReqBase create = ServiceTestClient::request(VEXA_MESSAGE_CREATE_GRAPH_REQ, ownerId, 2);
    create.mutable_create_graph()->set_graph_path(graphPath);
    VexaMsgRspBase rsp;
    ASSERT_TRUE(owner->send(create));
    ASSERT_TRUE(owner->receive(rsp));
    ASSERT_EQ(rsp.status(), 0u);
    const uint64_t graphId = rsp.create_graph().graph_id();

    // Naming the owner, the intruder only gets its own refusals.
    const uint32_t invalidClient = static_cast<uint32_t>(-109);
    for (VexaMessageType type : {VEXA_MESSAGE_DESTROY_GRAPH_REQ, VEXA_MESSAGE_CANCEL_TASK_REQ,
                                 VEXA_MESSAGE_QUERY_STATUS_REQ, VEXA_MESSAGE_RESET_DEVICE_REQ,
                                 VEXA_MESSAGE_GROUP_DEVICE_REQ, VEXA_MESSAGE_UNGROUP_DEVICE_REQ,
                                 VEXA_MESSAGE_UNREGISTER_REQ}) {
        SCOPED_TRACE(type);
        VexaMsgReqBase r = ServiceTestClient::request(type, ownerId, 10 + type);
        if (type == VEXA_MESSAGE_DESTROY_GRAPH_REQ)
            r.mutable_destroy_graph()->set_graph_id(graphId);
        ASSERT_TRUE(intruder->send(r));
        ASSERT_TRUE(intruder->receive(rsp));
        EXPECT_EQ(rsp.header().msg_type(), type + 1);
        EXPECT_EQ(rsp.req_seq_no(), 10u + type);
        EXPECT_EQ(rsp.status(), invalidClient);
        EXPECT_EQ(rsp.header().client_id(), 0u);
    }

    // Before registering a client is told it is unknown; broken frames cost only their
    // own connection.
    {
        ServiceTestClient early(world.runtimeDir() + "/" + MessageDispatcher::kServicePipeName);
        // Unregister last: nothing is read after it.
        for (VexaMessageType type :
             {VEXA_MESSAGE_CREATE_GRAPH_REQ, VEXA_MESSAGE_DESTROY_GRAPH_REQ, VEXA_MESSAGE_INFER_TASK_REQ,
              VEXA_MESSAGE_CANCEL_TASK_REQ, VEXA_MESSAGE_QUERY_BUFFER_SIZE_REQ,
              VEXA_MESSAGE_QUERY_STATUS_REQ, VEXA_MESSAGE_RESET_DEVICE_REQ,
              VEXA_MESSAGE_GROUP_DEVICE_REQ, VEXA_MESSAGE_UNGROUP_DEVICE_REQ,
              VEXA_MESSAGE_UNREGISTER_REQ}) {
            SCOPED_TRACE(type);
            VexaMsgReqBase r = ServiceTestClient::request(type, 0, 20 + type);
            if (type == VEXA_MESSAGE_QUERY_BUFFER_SIZE_REQ)
                r.mutable_query_buffer_size()->set_graph_id(graphId);
            ASSERT_TRUE(early.send(r));
            ASSERT_TRUE(early.receive(rsp));
            EXPECT_EQ(rsp.header().msg_type(), type + 1);
            EXPECT_EQ(rsp.req_seq_no(), 20u + type);
            if (type != VEXA_MESSAGE_QUERY_STATUS_REQ) {
                EXPECT_NE(rsp.status(), 0u);
            }
        }
    }
    const auto length = [](int32_t n) {
        std::string out(4, '\0');
        for (int i = 0; i < 4; ++i)
            out[i] = static_cast<char>((static_cast<uint32_t>(n) >> (8 * i)) & 0xffu);
        return out;
    };
    const auto frameOf = [](VexaMessageType type) {
        return ServiceTestClient::frameOf(ServiceTestClient::request(type, 0, 6).SerializeAsString());
    };
    struct Broken {
        std::string bytes;
        bool clientCloses;
    };
    const Broken broken[] = {
        {length(-1), false},
        {length(0), false},
        {length(0x7fffffff), false},
        {ServiceTestClient::frameOf(std::string("\xff\xff\xff", 3)), false},
        {frameOf(VEXA_MESSAGE_TASK_DONE_MSG), false},
        {frameOf(static_cast<VexaMessageType>(22)), false},
        {length(100) + "mid-frame", true},
    };
    for (const Broken& b : broken) {
        ServiceTestClient bad(world.runtimeDir() + "/" + MessageDispatcher::kServicePipeName);
        ASSERT_TRUE(bad.raw().send(b.bytes));
        if (b.clientCloses)
            bad.raw().closeNow();
        else
            EXPECT_TRUE(bad.seesEnd());
    }

    // The owner is untouched: its graph still runs a task, nothing else came to it, and
    // it leaves as itself.
    test::ClientBlock input(256);
    test::ClientBlock output(256);
    ASSERT_TRUE(owner->send(inferOf(ownerId, graphId, 3, input, output, nullptr)));
    ASSERT_TRUE(owner->receive(rsp));
    EXPECT_EQ(rsp.header().msg_type(), VEXA_MESSAGE_INFER_TASK_RSP);
    EXPECT_EQ(rsp.status(), 0u);
    ASSERT_TRUE(owner->receive(rsp));
    EXPECT_EQ(rsp.header().msg_type(), VEXA_MESSAGE_TASK_DONE_MSG);
    EXPECT_EQ(rsp.task_done().status(), 0);
    ASSERT_TRUE(owner->send(ServiceTestClient::request(VEXA_MESSAGE_UNREGISTER_REQ, ownerId, 4)));
    ASSERT_TRUE(owner->receive(rsp));
    EXPECT_EQ(rsp.header().msg_type(), VEXA_MESSAGE_UNREGISTER_RSP);
    EXPECT_EQ(rsp.status(), 0u);
    EXPECT_EQ(rsp.header().client_id(), ownerId);

    EXPECT_EQ(daemon.stop(SIGTERM), 0);
}

// Clients that keep many tasks in flight on devices without latency, where task-done
// events come fast: each client gets its create-task responses in the order of its
// requests, each before the task's task-done event, and every task done once.
TEST(DaemonEndToEndTest, ManyTasksInFlightAreAnsweredInOrderPerClient)
{
    FrontWorld world;
    world.writeServiceConfig(
        "{\"fake_device_settings\": {\"enable_fake_device\": true, \"fake_device_number\": 3,"
        " \"alloc_graph_latency\": 0, \"load_tensor_latency\": 0, \"get_result_latency\": 0,"
        " \"latency_distribution_stddev\": 0}}\n");
    const std::string graphPath = world.write("net.graph", std::string(4096, 'g'));
    Daemon daemon(world);
    constexpr int kClients = 3;
    constexpr int kInFlight = 16;
    constexpr uint64_t kTasks = 300;

    const auto runClient = [&](int index) -> std::string {
        std::unique_ptr<ServiceTestClient> client = daemon.connect();
        if (client == nullptr)
            return "no connection";
        const uint64_t id = client->registerAs("flight" + std::to_string(index));
        VexaMsgReqBase create = ServiceTestClient::request(VEXA_MESSAGE_CREATE_GRAPH_REQ, id, 2);
        create.mutable_create_graph()->set_graph_path(graphPath);
        VexaMsgRspBase rsp;
        if (id == 0 || !client->send(create) || !client->receive(rsp) || rsp.status() != 0)
            return "no graph";
        const uint64_t graphId = rsp.create_graph().graph_id();
        std::vector<std::unique_ptr<test::ClientBlock>> blocks;
        for (int i = 0; i < 2 * kInFlight; ++i)
            blocks.push_back(std::make_unique<test::ClientBlock>(256));

        // Requests are numbered from 100; a task's slot is its number modulo kInFlight.
        const uint64_t first = 100;
        uint64_t next = first;
        const auto submit = [&]() {
            const size_t slot = (next - first) % kInFlight;
            return client->send(inferOf(id, graphId, next++, *blocks[2 * slot], *blocks[2 * slot + 1], nullptr));
        };
        std::set<uint64_t> answered;
        std::set<uint64_t> done;
        uint64_t lastAnswered = 0;
        for (int i = 0; i < kInFlight; ++i)
            if (!submit())
                return "send failed";
        while (done.size() < kTasks) {
            if (!client->receive(rsp))
                return "no answer after " + std::to_string(done.size()) + " tasks";
            if (rsp.header().msg_type() == VEXA_MESSAGE_INFER_TASK_RSP) {
                if (rsp.status() != 0 || rsp.req_seq_no() <= lastAnswered)
                    return "create-task response " + std::to_string(rsp.req_seq_no()) + " out of order";
                lastAnswered = rsp.req_seq_no();
                answered.insert(lastAnswered);
            } else if (rsp.header().msg_type() == VEXA_MESSAGE_TASK_DONE_MSG) {
                const uint64_t seq = rsp.task_done().req_seq_no();
                if (answered.count(seq) == 0)
                    return "task-done event of " + std::to_string(seq) + " before its create-task response";
                if (!done.insert(seq).second || rsp.task_done().status() != 0)
                    return "task " + std::to_string(seq) + " done twice or failed";
                if (next < first + kTasks && !submit())
                    return "send failed";
            } else {
                return "unexpected message " + std::to_string(rsp.header().msg_type());
            }
        }
        return std::string();
    };
    std::vector<std::string> failures(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&, i] { failures[i] = runClient(i); });
    for (std::thread& t : clients)
        t.join();
    for (int i = 0; i < kClients; ++i)
        EXPECT_EQ(failures[i], "") << "client " << i;
    EXPECT_EQ(daemon.stop(SIGTERM), 0);
}

// Three fake devices, two of them kept for groups.
constexpr const char* kTwoOfThreeDevicesReserved =
    "{\"fake_device_settings\": {\"enable_fake_device\": true, \"fake_device_number\": 3},\n"
    " \"scheduler_config\": [{\"subclass\": 0, \"vm_device_reserved\": 2}]}\n";

// Reset, group and ungroup requests reach the devices and are answered with what came
// of them; a reserved device serves only the group that takes it.
TEST(DaemonEndToEndTest, DeviceRequestsAreAnsweredWithTheirOutcome)
{
    FrontWorld world;
    world.writeServiceConfig(kTwoOfThreeDevicesReserved);
    Daemon daemon(world);
    std::unique_ptr<ServiceTestClient> client = daemon.connect();
    ASSERT_NE(client, nullptr);
    const uint64_t id = client->registerAs("devices");
    ASSERT_NE(id, 0u);
    uint64_t seq = 10;
    const auto call = [&](VexaMsgReqBase r) {
        r.set_req_seq_no(++seq);
        VexaMsgRspBase rsp;
        EXPECT_TRUE(client->send(r));
        EXPECT_TRUE(client->receive(rsp));
        EXPECT_EQ(rsp.header().msg_type(), r.header().msg_type() + 1);
        EXPECT_EQ(rsp.req_seq_no(), seq);
        return rsp;
    };
    const auto deviceIds = [&]() {
        VexaMsgReqBase query = ServiceTestClient::request(VEXA_MESSAGE_QUERY_STATUS_REQ, id, 0);
        query.mutable_query_status()->set_query_type(2);
        const VexaMsgRspQueryStatus status = call(query).query_status();
        EXPECT_EQ(status.attached_device_count(), 3u);
        return std::vector<uint32_t>(status.device_id().begin(), status.device_id().end());
    };
    const auto status = [](int code) { return static_cast<uint32_t>(code); };

    // Only the free device is opened until a group takes the reserved ones.
    const std::vector<uint32_t> free = deviceIds();
    ASSERT_EQ(free.size(), 1u);
    struct Reset {
        uint32_t deviceId;
        bool all;
        int expected;
    };
    for (const Reset& r : {Reset{free[0], false, 0}, Reset{free[0] + 1000, false, -4}, Reset{0, true, 0}}) {
        SCOPED_TRACE(r.deviceId);
        VexaMsgReqBase reset = ServiceTestClient::request(VEXA_MESSAGE_RESET_DEVICE_REQ, id, 0);
        reset.mutable_reset_device()->set_device_id(r.deviceId);
        reset.mutable_reset_device()->set_reset_all_devices(r.all);
        const VexaMsgRspBase rsp = call(reset);
        EXPECT_EQ(rsp.status(), status(r.expected));
        EXPECT_EQ(rsp.reset_device().device_id(), r.deviceId);
        EXPECT_EQ(rsp.reset_device().reset_all_devices(), r.all ? 1u : 0u);
    }

    struct Group {
        VexaMessageType type;
        std::string tag;
        uint32_t count;
        int expected;
    };
    const Group groups[] = {
        {VEXA_MESSAGE_GROUP_DEVICE_REQ, "vm", 0, -135},
        {VEXA_MESSAGE_GROUP_DEVICE_REQ, "vm", 3, -135},
        // A group no graph could ever name would only hold its devices away.
        {VEXA_MESSAGE_GROUP_DEVICE_REQ, "", 1, -134},
        {VEXA_MESSAGE_GROUP_DEVICE_REQ, "vm", 2, 0},
        {VEXA_MESSAGE_GROUP_DEVICE_REQ, "vm", 1, 0},
        {VEXA_MESSAGE_UNGROUP_DEVICE_REQ, "other", 0, -134},
    };
    for (const Group& g : groups) {
        SCOPED_TRACE(g.tag + " " + std::to_string(g.count));
        VexaMsgReqBase r = ServiceTestClient::request(g.type, id, 0);
        if (g.type == VEXA_MESSAGE_GROUP_DEVICE_REQ) {
            r.mutable_group_device()->set_group_tag(g.tag);
            r.mutable_group_device()->set_device_count(g.count);
        } else {
            r.mutable_ungroup_device()->set_group_tag(g.tag);
        }
        EXPECT_EQ(call(r).status(), status(g.expected));
    }

    // The group's devices are open and take resets; an ungroup closes them again.
    const std::vector<uint32_t> all = deviceIds();
    ASSERT_EQ(all.size(), 3u);
    VexaMsgReqBase reset = ServiceTestClient::request(VEXA_MESSAGE_RESET_DEVICE_REQ, id, 0);
    reset.mutable_reset_device()->set_device_id(all.back());
    EXPECT_EQ(call(reset).status(), 0u);
    VexaMsgReqBase ungroup = ServiceTestClient::request(VEXA_MESSAGE_UNGROUP_DEVICE_REQ, id, 0);
    ungroup.mutable_ungroup_device()->set_group_tag("vm");
    EXPECT_EQ(call(ungroup).status(), 0u);
    EXPECT_EQ(call(ungroup).status(), status(-134));
    EXPECT_EQ(deviceIds(), free);
    EXPECT_EQ(call(reset).status(), status(-4));

    EXPECT_EQ(daemon.stop(SIGTERM), 0);
}

// A client that leaves in the same write as its ungroup (or group) request: the daemon
// may delete it while the group's devices close (or open); the request still runs, and
// the daemon goes on serving and stops cleanly.
TEST(DaemonEndToEndTest, AClientLeavingWithItsGroupRequestLeavesTheDaemonWhole)
{
    FrontWorld world;
    world.writeServiceConfig(kTwoOfThreeDevicesReserved);
    Daemon daemon(world);
    std::unique_ptr<ServiceTestClient> keeper = daemon.connect();
    ASSERT_NE(keeper, nullptr);
    const uint64_t keeperId = keeper->registerAs("keeper");
    ASSERT_NE(keeperId, 0u);
    const auto groupRequest = [](VexaMessageType type, uint64_t clientId, uint64_t seq) {
        VexaMsgReqBase r = ServiceTestClient::request(type, clientId, seq);
        if (type == VEXA_MESSAGE_GROUP_DEVICE_REQ) {
            r.mutable_group_device()->set_group_tag("vm");
            r.mutable_group_device()->set_device_count(2);
        } else {
            r.mutable_ungroup_device()->set_group_tag("vm");
        }
        return r;
    };

    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        std::unique_ptr<ServiceTestClient> client = daemon.connect();
        ASSERT_NE(client, nullptr);
        const uint64_t id = client->registerAs("leaver");
        ASSERT_NE(id, 0u);
        const VexaMessageType last =
            round % 4 == 3 ? VEXA_MESSAGE_GROUP_DEVICE_REQ : VEXA_MESSAGE_UNGROUP_DEVICE_REQ;
        if (last == VEXA_MESSAGE_UNGROUP_DEVICE_REQ) {
            ASSERT_TRUE(client->send(groupRequest(VEXA_MESSAGE_GROUP_DEVICE_REQ, id, 2)));
            VexaMsgRspBase rsp;
            ASSERT_TRUE(client->receive(rsp));
            ASSERT_EQ(rsp.status(), 0u);
        }
        const VexaMsgReqBase leave = ServiceTestClient::request(VEXA_MESSAGE_UNREGISTER_REQ, id, 3);
        const std::string both = ServiceTestClient::frameOf(leave.SerializeAsString()) +
                                 ServiceTestClient::frameOf(groupRequest(last, id, 4).SerializeAsString());
        ASSERT_TRUE(client->raw().send(both));
        // The connection closes with the client; an answer to a client already gone is dropped.
        VexaMsgRspBase rsp;
        while (client->receive(rsp)) {
        }
        // Whatever group is left, another client can dissolve it.
        ASSERT_TRUE(keeper->send(groupRequest(VEXA_MESSAGE_UNGROUP_DEVICE_REQ, keeperId, 10 + round)))
            << daemon.output();
        ASSERT_TRUE(keeper->receive(rsp)) << daemon.output();
        EXPECT_TRUE(rsp.status() == 0u || rsp.status() == static_cast<uint32_t>(-134)) << rsp.status();
    }

    VexaMsgReqBase query = ServiceTestClient::request(VEXA_MESSAGE_QUERY_STATUS_REQ, keeperId, 100);
    query.mutable_query_status()->set_query_type(2);
    ASSERT_TRUE(keeper->send(query));
    VexaMsgRspBase rsp;
    ASSERT_TRUE(keeper->receive(rsp));
    EXPECT_EQ(rsp.header().msg_type(), VEXA_MESSAGE_QUERY_STATUS_RSP);
    EXPECT_EQ(rsp.query_status().attached_device_count(), 3u);
    EXPECT_EQ(daemon.stop(SIGTERM), 0);
}

// What an operator gets wrong stops the start with a line that names it: a command
// line that cannot be parsed, a configuration file given with -c that cannot be used
// (missing, a folder, broken JSON, nested too deeply), a group that does not exist,
// a runtime directory that cannot be used. None of it is "already running", and
// output that is no terminal carries no colour codes.
TEST(DaemonEndToEndTest, BadCommandLinesAndConfigurationsStopTheStartNamingTheProblem)
{
    FrontWorld world;
    world.writeServiceConfig(
        "{\"fake_device_settings\": {\"enable_fake_device\": true, \"fake_device_number\": 1}}\n");
    const std::string missing = world.path("missing.config");
    const std::string folder = world.path("run");
    const std::string broken = world.write("broken.config", "{\n  \"a\": {\"b\": 1}\n  \"c\": 2\n}\n");
    const std::string deep =
        world.write("deep.config", "{\"a\": " + std::string(40000, '[') + std::string(40000, ']') + "}\n");
    const std::string plainFile = world.write("plain", "not a directory");
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string runtimeDir; // "" for the world's
        std::string installConfig; // "" for the world's
        int exitCode;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"unknown option", {"--bogus"}, "", "", 2, "unrecognised option '--bogus'"},
        {"no version option", {"--version"}, "", "", 2, "unrecognised option '--version'"},
        {"option without its file", {"-c"}, "", "", 2,
         "the required argument for option '--config-file' is missing"},
        {"stray token", {"extra"}, "", "", 2, "Invalid commandline, detailed error:"},
        {"missing file", {"-c", missing}, "", "", 255,
         "Error: config file '" + missing + "' given with --config-file cannot be used, exits now."},
        {"a folder as file", {"-c", folder}, "", "", 255, "Error: failed to open '" + folder + "'"},
        {"broken JSON", {"-c", broken}, "", "", 255,
         "Error: config file '" + broken + "' is not in json format: line 3, column 3: expected '}' or ','"},
        {"nested too deeply", {"-c", deep}, "", "", 255,
         "Error: config file '" + deep + "' nests deeper than 100 levels"},
        {"unknown group", {}, "",
         "{\"fake_device_settings\": {\"enable_fake_device\": true},\n"
         " \"security_settings\": {\"user_group\": \"vexa-no-such-group\"}}\n",
         255, "Error: security_settings.user_group 'vexa-no-such-group' is not a group of this system"},
        {"missing runtime directory", {}, world.path("gone"), "", 255,
         "Error: runtime directory '" + world.path("gone") + "' cannot be used: No such file or directory"},
        {"runtime directory a file", {}, plainFile, "", 255,
         "Error: runtime directory '" + plainFile + "' is not a directory"},
        {"lock file planted as a folder", {}, world.path("planted"), "", 255,
         "Error: lock file '" + world.path("planted") + "/vexa_service_alive.mutex' cannot be used, exits now."},
    };
    ASSERT_EQ(::mkdir(world.path("planted").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(world.path("planted/vexa_service_alive.mutex").c_str(), 0755), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<test::ScopedEnv> runtime;
        if (!c.runtimeDir.empty())
            runtime = std::make_unique<test::ScopedEnv>("VEXA_RUNTIME_DIR", c.runtimeDir);
        std::string restore;
        if (!c.installConfig.empty()) {
            restore = test::readText(world.installDir() + "/config/vexa_service.config");
            world.writeServiceConfig(c.installConfig);
        }
        Daemon daemon(world, "refused.log", c.args);
        EXPECT_EQ(daemon.stop(0), c.exitCode) << daemon.output();
        const std::string out = daemon.output();
        EXPECT_NE(out.find(c.expected), std::string::npos) << out;
        EXPECT_EQ(out.find("already running"), std::string::npos) << out;
        EXPECT_EQ(out.find("SERVICE IS READY"), std::string::npos) << out;
        EXPECT_EQ(out.find('\x1b'), std::string::npos) << "colour codes in a file";
        if (!restore.empty())
            world.writeServiceConfig(restore);
    }
    // A runtime directory it may not write; root may write any.
    if (::geteuid() != 0) {
        const std::string locked = world.path("locked");
        ASSERT_EQ(::mkdir(locked.c_str(), 0555), 0);
        test::ScopedEnv runtime("VEXA_RUNTIME_DIR", locked);
        Daemon daemon(world, "locked.log");
        EXPECT_EQ(daemon.stop(0), 255);
        EXPECT_TRUE(daemon.logged({"Error: runtime directory '" + locked + "' is not writable"}));
    }
}

// Keys the daemon does not read, values of the wrong kind and values out of range
// are named once each, with the file and the value used instead, and the daemon
// starts on the rest.
TEST(DaemonEndToEndTest, UnusableConfigurationValuesAreNamedOnceAndTheDefaultsServe)
{
    FrontWorld world;
    const std::string install = world.writeServiceConfig(
        "{\"fake_device_settings\": {\"enable_fake_device\": true, \"fake_device_number\": \"three\",\n"
        "                          \"fake_device_numbr\": 2},\n"
        " \"service_settings\": {\"max_cached_graph_number\": 0, \"wait_seconds_before_exit\": -1},\n"
        " \"debug_settings\": {\"debug_process\": {\"task_manager\": true}}}\n");
    const std::string extra =
        world.write("extra.config", "{\"fake_device_settings\": {\"fake_device_number\": -2}}\n");
    Daemon daemon(world, "vexad.log", {"-c", extra});
    std::unique_ptr<ServiceTestClient> client = daemon.connect();
    ASSERT_NE(client, nullptr) << daemon.output();
    const uint64_t id = client->registerAs("counts");
    ASSERT_NE(id, 0u);
    VexaMsgReqBase query = ServiceTestClient::request(VEXA_MESSAGE_QUERY_STATUS_REQ, id, 2);
    query.mutable_query_status()->set_query_type(2);
    VexaMsgRspBase rsp;
    ASSERT_TRUE(client->send(query));
    ASSERT_TRUE(client->receive(rsp));
    EXPECT_EQ(rsp.query_status().attached_device_count(), 3u) << "neither \"three\" nor -2 counts";
    client.reset();
    EXPECT_EQ(daemon.stop(SIGTERM), 0);

    const std::string out = daemon.output();
    const std::string lines[] = {
        "Warning: config file '" + install +
            "': key 'fake_device_settings.fake_device_number' has value 'three', which is not a whole number of "
            "at least 0; '3' (the default) is used.",
        "Warning: config file '" + install + "': unknown key 'fake_device_settings.fake_device_numbr' (value '2') "
            "is ignored.",
        "Warning: config file '" + install + "': key 'service_settings.max_cached_graph_number' has value '0', "
            "which is not a whole number of at least 1; '4' (the default) is used.",
        "Warning: config file '" + install + "': key 'debug_settings.debug_process.task_manager' has value "
            "'true', which is not \"on\" or \"off\"; 'off' (the default) is used.",
        "Warning: config file '" + extra + "': key 'fake_device_settings.fake_device_number' has value '-2', "
            "which is not a whole number of at least 0; '3' (the default) is used.",
    };
    for (const std::string& line : lines)
        EXPECT_EQ(countOf(out, line), 1u) << line << "\nin:\n" << out;
    EXPECT_EQ(countOf(out, "]W["), 5u) << out;
}

// The names of the clients the daemon lists; nullopt when the query is not answered.
using test::listedClients;

bool lists(const std::optional<std::vector<std::string>>& names, const std::string& name)
{
    return names && std::find(names->begin(), names->end(), name) != names->end();
}

TEST(DaemonEndToEndTest, NoClientHoldsUpLocksOutOrStrandsAnother)
{
    FrontWorld world;
    world.writeServiceConfig(kTwoDevicesNeverLeaving);
    const std::string graphPath = world.write("net.graph", std::string(4096, 'g'));
    Daemon daemon(world);
    ASSERT_GT(daemon.pid(), 0);
    std::unique_ptr<ServiceTestClient> first = daemon.connect();
    ASSERT_NE(first, nullptr);
    const std::string servicePath = world.runtimeDir() + "/" + MessageDispatcher::kServicePipeName;

    // Connections that send part of a frame and stop.
    VexaMsgReqBase lateReg = ServiceTestClient::request(VEXA_MESSAGE_REGISTER_REQ, 0, 1);
    lateReg.mutable_register_client()->set_client_name("late");
    const std::string lateFrame = ServiceTestClient::frameOf(lateReg.SerializeAsString());
    std::vector<std::unique_ptr<ServiceTestClient>> halfSent;
    for (int i = 0; i < 8; ++i) {
        halfSent.push_back(std::make_unique<ServiceTestClient>(servicePath));
        ASSERT_TRUE(halfSent.back()->raw().send(lateFrame.substr(0, 6)));
    }
    // A snapshot client that floods bytes and reads nothing.
    IPC::test::RawClient snapshot(world.runtimeDir() + "/vexa_snapshot_namedpipe");
    ASSERT_TRUE(snapshot.connected());
    ASSERT_TRUE(snapshot.send(std::string(20000, 's')));
    // A client that asks far more than its socket holds and never reads the answers.
    ServiceTestClient deaf(servicePath);
    const uint64_t deafId = deaf.registerAs("deaf");
    ASSERT_NE(deafId, 0u);
    std::string asks;
    for (int i = 0; i < 40000; ++i) {
        VexaMsgReqBase q = ServiceTestClient::request(VEXA_MESSAGE_QUERY_BUFFER_SIZE_REQ, deafId, i);
        q.mutable_query_buffer_size()->set_graph_id(999);
        asks += ServiceTestClient::frameOf(q.SerializeAsString());
    }
    ASSERT_TRUE(deaf.raw().send(asks));

    // Meanwhile another client registers, creates a graph and runs a task.
    const uint64_t clientId = first->registerAs("busy");
    ASSERT_NE(clientId, 0u);
    VexaMsgReqBase create = ServiceTestClient::request(VEXA_MESSAGE_CREATE_GRAPH_REQ, clientId, 2);
    create.mutable_create_graph()->set_graph_path(graphPath);
    create.mutable_create_graph()->set_graph_name("net");
    VexaMsgRspBase rsp;
    ASSERT_TRUE(first->send(create));
    ASSERT_TRUE(first->receive(rsp));
    ASSERT_EQ(rsp.status(), 0u);
    const uint64_t graphId = rsp.create_graph().graph_id();
    test::ClientBlock input(256);
    test::ClientBlock output(256);
    ASSERT_TRUE(first->send(inferOf(clientId, graphId, 3, input, output, nullptr)));
    ASSERT_TRUE(first->receive(rsp));
    ASSERT_EQ(rsp.status(), 0u);
    ASSERT_TRUE(first->receive(rsp));
    EXPECT_EQ(rsp.header().msg_type(), VEXA_MESSAGE_TASK_DONE_MSG);
    EXPECT_EQ(rsp.task_done().status(), 0);

    // A half-sent frame that is finished later is served.
    ASSERT_TRUE(halfSent[0]->raw().send(lateFrame.substr(6)));
    ASSERT_TRUE(halfSent[0]->receive(rsp));
    EXPECT_EQ(rsp.header().msg_type(), VEXA_MESSAGE_REGISTER_RSP);
    EXPECT_EQ(rsp.status(), 0u);

    // A refused unregister leaves its connection served, and its close is noticed.
    {
        ServiceTestClient refused(servicePath);
        ASSERT_TRUE(refused.send(ServiceTestClient::request(VEXA_MESSAGE_UNREGISTER_REQ, 0, 1)));
        ASSERT_TRUE(refused.receive(rsp));
        EXPECT_EQ(rsp.header().msg_type(), VEXA_MESSAGE_UNREGISTER_RSP);
        EXPECT_NE(rsp.status(), 0u);
        ASSERT_NE(refused.registerAs("refused"), 0u);
        EXPECT_TRUE(lists(listedClients(*first, clientId), "refused"));
    }
    EXPECT_TRUE(test::waitUntil([&] { return !lists(listedClients(*first, clientId), "refused"); }));

    // Two clients on one connection: one leaves, the other is still served.
    {
        ServiceTestClient shared(servicePath);
        const uint64_t a = shared.registerAs("twoA");
        const uint64_t b = shared.registerAs("twoB");
        ASSERT_NE(a, 0u);
        ASSERT_NE(b, 0u);
        ASSERT_TRUE(shared.send(ServiceTestClient::request(VEXA_MESSAGE_UNREGISTER_REQ, a, 7)));
        ASSERT_TRUE(shared.receive(rsp));
        EXPECT_EQ(rsp.status(), 0u);
        EXPECT_TRUE(test::waitUntil([&] {
            const auto names = listedClients(shared, b);
            return lists(names, "twoB") && !lists(names, "twoA");
        }));
    }
    EXPECT_TRUE(test::waitUntil([&] { return !lists(listedClients(*first, clientId), "twoB"); }));

    EXPECT_EQ(daemon.stop(SIGTERM), 0);
    EXPECT_TRUE(daemon.logged({"open-file limit", "SERVICE IS READY ..."}));
}

TEST(DaemonEndToEndTest, ACreateGraphWhoseBytesComeSlowlyIsAnswered)
{
    FrontWorld world;
    world.writeServiceConfig(
        "{\"fake_device_settings\": {\"enable_fake_device\": true, \"fake_device_number\": 1},\n"
        " \"service_settings\": {\"wait_seconds_before_exit\": -1}}\n");
    Daemon daemon(world);
    ASSERT_GT(daemon.pid(), 0);
    std::unique_ptr<ServiceTestClient> client = daemon.connect();
    ASSERT_NE(client, nullptr);
    const uint64_t clientId = client->registerAs("slow");
    ASSERT_NE(clientId, 0u);

    // 300 MB over more than 10 s, far past the time one whole message used to get.
    constexpr size_t kPiece = 10 << 20;
    constexpr int kPieces = 30;
    VexaMsgReqBase create = ServiceTestClient::request(VEXA_MESSAGE_CREATE_GRAPH_REQ, clientId, 2);
    create.mutable_create_graph()->set_graph_name("big");
    create.mutable_create_graph()->set_graph_data_size(uint64_t(kPiece) * kPieces);
    ASSERT_TRUE(client->send(create));
    const std::string piece(kPiece, 'g');
    for (int i = 0; i < kPieces; ++i) {
        ASSERT_TRUE(client->raw().send(piece)) << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    // Loading 300 MB onto the device takes seconds of its own on a busy machine.
    timeval tv{120, 0};
    ::setsockopt(client->raw().fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    VexaMsgRspBase rsp;
    ASSERT_TRUE(client->receive(rsp));
    EXPECT_EQ(rsp.header().msg_type(), VEXA_MESSAGE_CREATE_GRAPH_RSP);
    EXPECT_EQ(rsp.status(), 0u);
    EXPECT_EQ(daemon.stop(SIGTERM), 0);
}

TEST(DaemonEndToEndTest, WithoutAnInstallDirectoryTheDaemonLeaves)
{
    FrontWorld world;
    test::ScopedEnv noInstall("VEXA_INSTALL_DIR", nullptr);
    Daemon daemon(world);
    EXPECT_EQ(daemon.stop(0) & 0xff, 255);
}

// ---- Graphs and requests that careless clients leave behind ------------------------

// A registered client of a daemon under test, with its own request numbers.
class Peer {
public:
    Peer(test::DaemonProcess& daemon, const std::string& name) : m_client(daemon.connect()), m_name(name)
    {
        if (m_client)
            m_id = m_client->registerAs(name);
    }
    bool ready() const { return m_id != 0; }
    uint64_t id() const { return m_id; }
    ServiceTestClient& socket() { return *m_client; }
    void disconnect() { m_client.reset(); }

    VexaMsgReqBase request(VexaMessageType type) { return ServiceTestClient::request(type, m_id, ++m_seq); }
    bool sendCreate(const std::string& path, const std::string& name)
    {
        VexaMsgReqBase create = request(VEXA_MESSAGE_CREATE_GRAPH_REQ);
        create.mutable_create_graph()->set_graph_path(path);
        create.mutable_create_graph()->set_graph_name(name);
        return m_client->send(create);
    }
    // The next message of that type; the others met on the way are counted by type.
    bool receive(VexaMessageType type, VexaMsgRspBase& rsp)
    {
        while (m_client->receive(rsp)) {
            note(rsp);
            if (rsp.header().msg_type() == type)
                return true;
            ++seen[rsp.header().msg_type()];
        }
        return false;
    }
    // Reads on until the infer requests sent have their answers and every accepted task
    // its task-done event; false when one is missing.
    bool receiveAllDone(size_t sent)
    {
        VexaMsgRspBase rsp;
        while (inferAnswers < sent || doneOf.size() < accepted.size()) {
            if (!m_client->receive(rsp))
                return false;
            note(rsp);
            ++seen[rsp.header().msg_type()];
        }
        return true;
    }
    // The graph id, or 0 with the failing status in status.
    uint64_t createGraph(const std::string& path, const std::string& name, int* status = nullptr)
    {
        VexaMsgRspBase rsp;
        if (!sendCreate(path, name) || !receive(VEXA_MESSAGE_CREATE_GRAPH_RSP, rsp))
            return 0;
        if (status != nullptr)
            *status = static_cast<int>(rsp.status());
        return rsp.status() == 0 ? rsp.create_graph().graph_id() : 0;
    }
    int simple(VexaMsgReqBase r, VexaMessageType answer)
    {
        VexaMsgRspBase rsp;
        if (!m_client->send(r) || !receive(answer, rsp))
            return 1;
        return static_cast<int>(rsp.status());
    }
    int destroyGraph(uint64_t graphId)
    {
        VexaMsgReqBase destroy = request(VEXA_MESSAGE_DESTROY_GRAPH_REQ);
        destroy.mutable_destroy_graph()->set_graph_id(graphId);
        return simple(destroy, VEXA_MESSAGE_DESTROY_GRAPH_RSP);
    }
    int unregister() { return simple(request(VEXA_MESSAGE_UNREGISTER_REQ), VEXA_MESSAGE_UNREGISTER_RSP); }
    VexaMsgRspQueryStatus status()
    {
        VexaMsgReqBase query = request(VEXA_MESSAGE_QUERY_STATUS_REQ);
        query.mutable_query_status()->set_query_type(1);
        VexaMsgRspBase rsp;
        EXPECT_TRUE(m_client->send(query) && receive(VEXA_MESSAGE_QUERY_STATUS_RSP, rsp));
        return rsp.query_status();
    }
    bool sendTask(uint64_t graphId, const test::ClientBlock& in, const test::ClientBlock& out)
    {
        return m_client->send(inferOf(m_id, graphId, ++m_seq, in, out, nullptr));
    }
    // One task of the graph, run to its task-done event.
    bool runTask(uint64_t graphId)
    {
        test::ClientBlock in(256);
        test::ClientBlock out(256);
        VexaMsgRspBase rsp;
        return sendTask(graphId, in, out) && receive(VEXA_MESSAGE_TASK_DONE_MSG, rsp) && rsp.task_done().status() == 0;
    }

    std::map<int, int> seen;
    size_t inferAnswers = 0;
    std::set<uint64_t> accepted;
    std::map<uint64_t, int> doneOf;   // task id -> its task-done events
    std::map<int32_t, int> doneStatus; // status -> task-done events

private:
    void note(const VexaMsgRspBase& rsp)
    {
        if (rsp.header().msg_type() == VEXA_MESSAGE_INFER_TASK_RSP) {
            ++inferAnswers;
            if (rsp.status() == 0)
                accepted.insert(rsp.infer_task().task_id());
        } else if (rsp.header().msg_type() == VEXA_MESSAGE_TASK_DONE_MSG) {
            ++doneOf[rsp.task_done().task_id()];
            ++doneStatus[rsp.task_done().status()];
        }
    }

    std::unique_ptr<ServiceTestClient> m_client;
    std::string m_name;
    uint64_t m_id = 0;
    uint64_t m_seq = 0;
};

std::set<std::string> namesOf(const google::protobuf::RepeatedPtrField<std::string>& names)
{
    return std::set<std::string>(names.begin(), names.end());
}

// What a status query shows once everything settled: these graphs and clients only.
::testing::AssertionResult settlesTo(Peer& asker, const std::set<std::string>& graphs,
                                     const std::set<std::string>& clients)
{
    VexaMsgRspQueryStatus status;
    const bool settled = test::waitUntil([&] {
        status = asker.status();
        return namesOf(status.graph_name()) == graphs && namesOf(status.client_name()) == clients;
    });
    if (settled)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << status.graph_name_size() << " graph(s), "
                                         << status.client_name_size() << " client(s) listed";
}

// A client that goes right after create-graph, while the device scheduler is busy:
// the load and its cancelling unload meet in one batch. The graph is still deleted,
// the graph limit is free again and the stop does not wait for it.
TEST(DaemonEndToEndTest, AGraphWhoseLoadIsCancelledByItsClientsDepartureIsDeleted)
{
    FrontWorld world;
    world.writeServiceConfig(
        "{\"fake_device_settings\": {\"enable_fake_device\": true, \"fake_device_number\": 1,"
        " \"alloc_graph_latency\": 2000},\n"
        " \"service_settings\": {\"wait_seconds_before_exit\": -1, \"max_graph_number\": 2},\n"
        " \"log_level\": {\"log_process\": \"on\"},\n"
        " \"debug_settings\": {\"debug_process\": {\"graph_manager\": \"on\", \"device_scheduler\": \"on\"}}}\n");
    const std::string slow = world.write("slow.graph", std::string(4096, 's'));
    const std::string careless = world.write("careless.graph", std::string(4096, 'c'));
    Daemon daemon(world);
    Peer keeper(daemon, "keeper");
    ASSERT_TRUE(keeper.ready());

    // The scheduler loads the keeper's graph for 2 s.
    ASSERT_TRUE(keeper.sendCreate(slow, "slow"));
    ASSERT_TRUE(test::waitUntil([&] { return daemon.output().find("NEW LoadGraphOperation(graph=slow") != std::string::npos; }))
        << daemon.output();
    {
        Peer gone(daemon, "gone");
        ASSERT_TRUE(gone.ready());
        ASSERT_TRUE(gone.sendCreate(careless, "careless"));
        ASSERT_TRUE(test::waitUntil(
            [&] { return daemon.output().find("graphName=careless userParam") != std::string::npos; }))
            << daemon.output();
    }
    VexaMsgRspBase rsp;
    ASSERT_TRUE(keeper.receive(VEXA_MESSAGE_CREATE_GRAPH_RSP, rsp));
    ASSERT_EQ(rsp.status(), 0u);
    const uint64_t slowId = rsp.create_graph().graph_id();
    EXPECT_TRUE(test::waitUntil([&] { return daemon.output().find("graph(2) destroyed") != std::string::npos; }))
        << daemon.output();
    EXPECT_TRUE(settlesTo(keeper, {"slow"}, {"keeper"}));
    EXPECT_EQ(keeper.destroyGraph(slowId), 0);
    EXPECT_EQ(keeper.unregister(), 0);

    Peer fresh(daemon, "fresh");
    ASSERT_TRUE(fresh.ready());
    EXPECT_TRUE(settlesTo(fresh, {}, {"fresh"}));
    // Both places of the limit are free.
    const uint64_t first = fresh.createGraph(world.write("a.graph", std::string(4096, 'a')), "a");
    const uint64_t second = fresh.createGraph(world.write("b.graph", std::string(4096, 'b')), "b");
    EXPECT_NE(first, 0u);
    EXPECT_NE(second, 0u);
    EXPECT_TRUE(fresh.runTask(second));

    EXPECT_EQ(daemon.stop(SIGTERM), 0);
    EXPECT_EQ(daemon.output().find("not yet destroyed at stop"), std::string::npos) << daemon.output();
}

// The peer queues tasks on its graph, gives the graph up after the first task-done
// event and reads on: each accepted task had exactly one event, most of them -111
// (the task had not run when its graph went), the rest 0.
::testing::AssertionResult queueThenGiveUp(Peer& peer, uint64_t graphId, size_t tasks)
{
    test::ClientBlock in(256);
    test::ClientBlock out(256);
    for (size_t i = 0; i < tasks; ++i) {
        if (!peer.sendTask(graphId, in, out))
            return ::testing::AssertionFailure() << "task " << i << " not sent";
    }
    VexaMsgRspBase rsp;
    if (!peer.receive(VEXA_MESSAGE_TASK_DONE_MSG, rsp) || peer.destroyGraph(graphId) != 0)
        return ::testing::AssertionFailure() << "no first event, or the destroy failed";
    if (!peer.receiveAllDone(tasks))
        return ::testing::AssertionFailure() << peer.doneOf.size() << " of " << peer.accepted.size()
                                             << " accepted tasks had their event";
    if (peer.accepted.size() != tasks)
        return ::testing::AssertionFailure() << peer.accepted.size() << " of " << tasks << " accepted";
    for (uint64_t task : peer.accepted) {
        const auto it = peer.doneOf.find(task);
        if (it == peer.doneOf.end() || it->second != 1)
            return ::testing::AssertionFailure() << "task " << task << " had "
                                                 << (it == peer.doneOf.end() ? 0 : it->second) << " events";
    }
    const int ran = peer.doneStatus.count(0) != 0 ? peer.doneStatus.at(0) : 0;
    const int ended = peer.doneStatus.count(VEXA_ERROR_INVALID_GRAPH_ID) != 0
                          ? peer.doneStatus.at(VEXA_ERROR_INVALID_GRAPH_ID)
                          : 0;
    if (static_cast<size_t>(ran + ended) != tasks || static_cast<size_t>(ended) <= tasks / 2)
        return ::testing::AssertionFailure() << ran << " ran, " << ended << " ended of " << tasks;
    return ::testing::AssertionSuccess();
}

// A client queues tasks on its slow graph and destroys it: every accepted task still
// gets its one task-done event, those that never ran with -111.
TEST(DaemonEndToEndTest, EveryTaskOfADestroyedGraphGetsItsTaskDoneEvent)
{
    FrontWorld world;
    world.writeServiceConfig(
        "{\"fake_device_settings\": {\"enable_fake_device\": true, \"fake_device_number\": 1,"
        " \"get_result_latency\": 50},\n"
        " \"service_settings\": {\"wait_seconds_before_exit\": -1}}\n");
    Daemon daemon(world);
    Peer owner(daemon, "owner");
    ASSERT_TRUE(owner.ready());
    const uint64_t graphId = owner.createGraph(world.write("slow.graph", std::string(4096, 's')), "slow");
    ASSERT_NE(graphId, 0u);

    constexpr size_t kTasks = 30;
    EXPECT_TRUE(queueThenGiveUp(owner, graphId, kTasks));
    EXPECT_EQ(owner.unregister(), 0);
    EXPECT_EQ(owner.seen[VEXA_MESSAGE_TASK_DONE_MSG] + 1, static_cast<int>(kTasks)) << "an event came twice";
    EXPECT_EQ(daemon.stop(SIGTERM), 0);
}

// A client gives up a graph another client keeps: its own tasks there stop, each
// answered once, the other's go on, and the graph goes with its last client.
TEST(DaemonEndToEndTest, AClientGivingUpASharedGraphGetsNoMoreOfItsTasks)
{
    FrontWorld world;
    world.writeServiceConfig(
        "{\"fake_device_settings\": {\"enable_fake_device\": true, \"fake_device_number\": 1,"
        " \"get_result_latency\": 100},\n"
        " \"service_settings\": {\"wait_seconds_before_exit\": -1, \"max_graph_number\": 1}}\n");
    const std::string path = world.write("shared.graph", std::string(4096, 'g'));
    Daemon daemon(world);
    Peer leaving(daemon, "leaving");
    Peer staying(daemon, "staying");
    ASSERT_TRUE(leaving.ready() && staying.ready());
    const uint64_t graphId = leaving.createGraph(path, "shared");
    ASSERT_NE(graphId, 0u);
    ASSERT_EQ(staying.createGraph(path, "shared"), graphId);

    constexpr size_t kTasks = 20;
    EXPECT_TRUE(queueThenGiveUp(leaving, graphId, kTasks)) << "the given-up tasks went on";
    // Once none waits, the leaving client's tasks have all been met.
    EXPECT_TRUE(test::waitUntil([&] {
        const VexaMsgRspQueryStatus status = staying.status();
        return status.graph_wait_num_size() == 1 && status.graph_wait_num(0) == 0;
    }));
    EXPECT_TRUE(settlesTo(staying, {"shared"}, {"leaving", "staying"}));
    // The unregister is answered once the client's last task is gone, so every
    // task-done event it gets comes before.
    EXPECT_EQ(leaving.unregister(), 0);
    EXPECT_EQ(leaving.seen[VEXA_MESSAGE_INFER_TASK_RSP], static_cast<int>(kTasks));
    EXPECT_EQ(leaving.seen[VEXA_MESSAGE_TASK_DONE_MSG] + 1, static_cast<int>(kTasks)) << "an event came twice";
    EXPECT_TRUE(staying.runTask(graphId));

    EXPECT_EQ(staying.destroyGraph(graphId), 0);
    EXPECT_EQ(staying.unregister(), 0);
    Peer fresh(daemon, "fresh");
    ASSERT_TRUE(fresh.ready());
    EXPECT_TRUE(settlesTo(fresh, {}, {"fresh"}));
    uint64_t freshId = 0;
    EXPECT_TRUE(test::waitUntil([&] {
        freshId = fresh.createGraph(world.write("fresh.graph", std::string(4096, 'f')), "fresh");
        return freshId != 0;
    })) << "the graph limit stays taken";
    EXPECT_TRUE(fresh.runTask(freshId));
    EXPECT_EQ(daemon.stop(SIGTERM), 0);
}

// One client runs a pipeline of models: one task at a time through its graphs in turn,
// on three simulated devices with the default placement settings. With three graphs
// each keeps its device: nothing is loaded or unloaded once they are created. With a
// fourth, a task whose graph is on no device is answered after the one placement pass
// it starts, not after passes at the placement interval.
TEST(DaemonEndToEndTest, APipelineThroughItsGraphsNeverWaitsForThePlacementInterval)
{
    FrontWorld world;
    world.writeServiceConfig(
        "{\"fake_device_settings\": {\"enable_fake_device\": true, \"fake_device_number\": 3},\n"
        " \"service_settings\": {\"wait_seconds_before_exit\": -1},\n"
        " \"log_level\": {\"log_process\": \"on\"},\n"
        " \"debug_settings\": {\"debug_process\": {\"graph_mapper\": \"on\", \"device_scheduler\": \"on\"}}}\n");
    Daemon daemon(world);
    Peer client(daemon, "pipeline");
    ASSERT_TRUE(client.ready());
    std::vector<uint64_t> graphs;
    auto create = [&](const std::string& name) {
        const uint64_t id = client.createGraph(world.write(name + ".graph", name + std::string(4096, 'g')), name);
        ASSERT_NE(id, 0u);
        graphs.push_back(id);
    };
    for (const char* name : {"a", "b", "c"})
        create(name);

    // Every placement pass maps anew or finds nothing changed.
    auto passes = [&] {
        const std::string log = daemon.output();
        return countOf(log, "Graph mapping - Device Number") + countOf(log, "Not need map graph due to no changed");
    };
    // The passes made while the task ran.
    auto runTask = [&](uint64_t graphId) {
        const size_t before = passes();
        EXPECT_TRUE(client.runTask(graphId));
        return passes() - before;
    };

    const size_t created = daemon.output().size();
    for (int round = 0; round < 2; ++round) {
        for (uint64_t graphId : graphs)
            EXPECT_LE(runTask(graphId), 1u) << "round " << round << ", graph " << graphId;
    }
    const std::string threeGraphs = daemon.output().substr(created);
    EXPECT_EQ(countOf(threeGraphs, "NEW UnloadGraphOperation"), 0u) << threeGraphs;
    EXPECT_EQ(countOf(threeGraphs, "NEW LoadGraphOperation"), 0u) << threeGraphs;

    create("d");
    for (int round = 0; round < 3; ++round) {
        for (uint64_t graphId : graphs)
            EXPECT_LE(runTask(graphId), 1u) << "round " << round << ", graph " << graphId;
    }
    const std::string log = daemon.output();
    EXPECT_GT(countOf(log, "waiting work announced: a pass now"), 0u);
    EXPECT_EQ(countOf(log, "Graph reaches max pending cycle number"), 0u);

    EXPECT_EQ(client.unregister(), 0);
    EXPECT_EQ(daemon.stop(SIGTERM), 0);
}

// A client takes a lease on its own graph file, then names the file again, by its bytes
// and by its path. The daemon's opens of the file are refused at once instead of
// waiting out the lease's break time: another client's task, status query and a new
// client's register are answered meanwhile, and the holder gets its own answers.
TEST(DaemonEndToEndTest, ALeasedGraphFileHoldsUpNobody)
{
    const int breakSeconds = std::atoi(test::readText("/proc/sys/fs/lease-break-time").c_str());
    if (std::chrono::seconds(breakSeconds) <= test::kWaitLimit)
        GTEST_SKIP() << "leases break within the time a client waits for an answer";
    FrontWorld world;
    world.writeServiceConfig(kTwoDevicesNeverLeaving);
    const std::string bytes(4096, 'l');
    const std::string leasedPath = world.write("leased.graph", bytes);
    Daemon daemon(world);
    Peer holder(daemon, "holder");
    Peer bystander(daemon, "bystander");
    ASSERT_TRUE(holder.ready() && bystander.ready());
    const uint64_t leasedId = holder.createGraph(leasedPath, "leased");
    const uint64_t otherId = bystander.createGraph(world.write("other.graph", std::string(4096, 'o')), "other");
    ASSERT_NE(leasedId, 0u);
    ASSERT_NE(otherId, 0u);

    test::ScopedLease lease(leasedPath);
    ASSERT_TRUE(lease.held()) << std::strerror(errno);
    // Its bytes first: whether it may join the graph read from the file is asked of
    // the file; then the path itself.
    VexaMsgReqBase byBytes = holder.request(VEXA_MESSAGE_CREATE_GRAPH_REQ);
    byBytes.mutable_create_graph()->set_graph_name("again");
    byBytes.mutable_create_graph()->set_graph_data_size(bytes.size());
    ASSERT_TRUE(holder.socket().send(byBytes, bytes));
    ASSERT_TRUE(holder.sendCreate(leasedPath, "again"));
    ASSERT_TRUE(test::waitUntil([&] { return lease.breaking(); })) << daemon.output();

    EXPECT_TRUE(bystander.runTask(otherId)) << daemon.output();
    EXPECT_GE(bystander.status().graph_name_size(), 2);
    Peer newcomer(daemon, "newcomer");
    EXPECT_TRUE(newcomer.ready());

    // A refused path is answered from the read, ahead of the other.
    std::map<uint64_t, VexaMsgRspBase> answers;
    for (int i = 0; i < 2; ++i) {
        VexaMsgRspBase rsp;
        ASSERT_TRUE(holder.receive(VEXA_MESSAGE_CREATE_GRAPH_RSP, rsp)) << daemon.output();
        answers[rsp.req_seq_no()] = rsp;
    }
    const VexaMsgRspBase& joined = answers[byBytes.req_seq_no()];
    EXPECT_EQ(joined.status(), 0u);
    EXPECT_NE(joined.create_graph().graph_id(), leasedId) << "joined a file it could not open";
    EXPECT_EQ(static_cast<int32_t>(answers[byBytes.req_seq_no() + 1].status()), VEXA_ERROR_INVALID_GRAPH_PATH);
    EXPECT_EQ(daemon.stop(SIGTERM, test::kWaitLimit), 0);
}

// A field of /proc/<pid>/status as a number (kB for the sizes); -1 when missing.
long procStatus(pid_t pid, const std::string& key)
{
    for (const std::string& line : test::readLines("/proc/" + std::to_string(pid) + "/status")) {
        if (line.compare(0, key.size() + 1, key + ":") == 0)
            return std::stol(line.substr(key.size() + 1));
    }
    return -1;
}

// Caps the daemon's address space at what it maps now plus room: a thread's stack
// (8 MiB here) that does not fit cannot be had.
bool limitAddressSpace(pid_t pid, long roomKb)
{
    const rlim_t bytes = roomKb < 0 ? RLIM_INFINITY : static_cast<rlim_t>(procStatus(pid, "VmSize") + roomKb) * 1024;
    const rlimit limit{bytes, RLIM_INFINITY};
    return ::prlimit(pid, RLIMIT_AS, &limit, nullptr) == 0;
}

// The answer to a create-graph request of the file: status and graph id.
std::pair<int, uint64_t> createGraph(ServiceTestClient& client, uint64_t clientId, uint64_t seq,
                                     const std::string& path, const std::string& name)
{
    VexaMsgReqBase create = ServiceTestClient::request(VEXA_MESSAGE_CREATE_GRAPH_REQ, clientId, seq);
    create.mutable_create_graph()->set_graph_path(path);
    create.mutable_create_graph()->set_graph_name(name);
    VexaMsgRspBase rsp;
    if (!client.send(create) || !client.receive(rsp))
        return {1, 0};
    return {statusFromField(rsp.status()), rsp.create_graph().graph_id()};
}

// The status of the task's done event; 1 when the task was refused or never done.
int runTask(ServiceTestClient& client, uint64_t clientId, uint64_t graphId, uint64_t seq)
{
    test::ClientBlock input(256);
    test::ClientBlock output(256);
    VexaMsgRspBase rsp;
    if (!client.send(inferOf(clientId, graphId, seq, input, output, nullptr)) || !client.receive(rsp) ||
        rsp.status() != 0 || !client.receive(rsp) || rsp.header().msg_type() != VEXA_MESSAGE_TASK_DONE_MSG)
        return 1;
    return rsp.task_done().status();
}

// Registers sent on one connection at once: how many were taken and how many refused
// for the limits; answers that never came count in neither.
std::pair<int, int> registerFlood(ServiceTestClient& client, const std::string& name, int count)
{
    std::string frames;
    for (int i = 0; i < count; ++i) {
        VexaMsgReqBase reg = ServiceTestClient::request(VEXA_MESSAGE_REGISTER_REQ, 0, i + 1);
        reg.mutable_register_client()->set_client_name(name + std::to_string(i));
        frames += ServiceTestClient::frameOf(reg.SerializeAsString());
    }
    std::pair<int, int> taken{0, 0};
    if (!client.raw().send(frames))
        return taken;
    VexaMsgRspBase rsp;
    for (int i = 0; i < count && client.receive(rsp); ++i) {
        if (rsp.status() == 0)
            ++taken.first;
        else if (statusFromField(rsp.status()) == VEXA_ERROR_TOO_MANY_CLIENT)
            ++taken.second;
    }
    return taken;
}

constexpr const char* kBoundedClients =
    "{\"fake_device_settings\": {\"enable_fake_device\": true, \"fake_device_number\": 2},\n"
    " \"service_settings\": {\"wait_seconds_before_exit\": -1, \"max_clients_per_connection\": 16,\n"
    "                       \"max_clients\": 40}}\n";

// A connection registering without end once took a thread per client until none was
// left: registers went unanswered and the next graph load ended the daemon. Now each
// register past a limit is refused and an idle client costs no thread.
TEST(DaemonEndToEndTest, RegistersPastTheLimitsAreRefusedWhileOthersAreServed)
{
    FrontWorld world;
    world.writeServiceConfig(kBoundedClients);
    // Each graph its own bytes: the same bytes would be the same graph, loaded once.
    auto graphPath = [&](const std::string& name) { return world.write(name + ".graph", std::string(4096, name[0])); };
    Daemon daemon(world);
    ASSERT_GT(daemon.pid(), 0);
    std::unique_ptr<ServiceTestClient> existing = daemon.connect();
    ASSERT_NE(existing, nullptr);
    const uint64_t existingId = existing->registerAs("existing");
    ASSERT_NE(existingId, 0u);
    const auto first = createGraph(*existing, existingId, 2, graphPath("first"), "first");
    ASSERT_EQ(first.first, 0);

    // Room for a few threads, not for one per client.
    ASSERT_TRUE(limitAddressSpace(daemon.pid(), 160 * 1024));
    const long threadsBefore = procStatus(daemon.pid(), "Threads");
    const std::string servicePath = world.runtimeDir() + "/" + MessageDispatcher::kServicePipeName;
    struct Flood {
        int count;
        std::pair<int, int> answered; // taken, refused
    };
    // 1 client so far; 16 on a connection, 40 in all.
    const Flood floods[] = {{100, {16, 84}}, {16, {16, 0}}, {16, {7, 9}}};
    std::vector<std::unique_ptr<ServiceTestClient>> flooding;
    for (size_t i = 0; i < sizeof floods / sizeof floods[0]; ++i) {
        SCOPED_TRACE(i);
        flooding.push_back(std::make_unique<ServiceTestClient>(servicePath));
        EXPECT_EQ(registerFlood(*flooding.back(), "flood" + std::to_string(i) + "-", floods[i].count),
                  floods[i].answered);
    }
    const long threadsAfter = procStatus(daemon.pid(), "Threads");
    std::cout << "threads of the daemon: " << threadsBefore << " with 1 client, " << threadsAfter
              << " with 39 idle clients" << std::endl;
    EXPECT_LE(threadsAfter - threadsBefore, 2);
    EXPECT_TRUE(daemon.logged({"register of client flood0-16 refused: connection",
                               "(pid=" + std::to_string(::getpid())}));

    // Those served meanwhile see no change, once a client has left.
    flooding[2].reset();
    EXPECT_TRUE(test::waitUntil([&] { return !lists(listedClients(*existing, existingId), "flood2-0"); }));
    std::unique_ptr<ServiceTestClient> fresh = daemon.connect();
    ASSERT_NE(fresh, nullptr);
    const uint64_t freshId = fresh->registerAs("fresh");
    ASSERT_NE(freshId, 0u);
    const auto second = createGraph(*fresh, freshId, 2, graphPath("second"), "second");
    ASSERT_EQ(second.first, 0);
    EXPECT_EQ(runTask(*fresh, freshId, second.second, 3), 0);
    EXPECT_EQ(runTask(*existing, existingId, first.second, 3), 0);
    EXPECT_EQ(createGraph(*existing, existingId, 4, graphPath("third"), "third").first, 0);

    EXPECT_EQ(daemon.stop(SIGTERM, test::kWaitLimit), 0);
}

// Eight connections that never register send thousands of status queries for all and
// read nothing. That once filled the queues of the status answer's way until its own
// threads waited on each other and the listen thread on them, for good.
TEST(DaemonEndToEndTest, AStatusQueryBurstThatIsNeverReadHoldsUpNoOne)
{
    FrontWorld world;
    world.writeServiceConfig(kTwoDevicesNeverLeaving);
    Daemon daemon(world);
    ASSERT_GT(daemon.pid(), 0);
    // 256 clients with long names make every answer long (about 64 KiB).
    std::vector<std::unique_ptr<ServiceTestClient>> named;
    for (int c = 0; c < 4; ++c) {
        named.push_back(daemon.connect());
        ASSERT_NE(named.back(), nullptr);
        for (int i = 0; i < 64; ++i)
            ASSERT_NE(named.back()->registerAs(std::string(250, 'n') + std::to_string(c * 64 + i), i + 1), 0u);
    }

    VexaMsgReqBase query = ServiceTestClient::request(VEXA_MESSAGE_QUERY_STATUS_REQ, 0, 1);
    query.mutable_query_status()->set_query_type(VEXA_QUERY_ALL);
    const std::string frame = ServiceTestClient::frameOf(query.SerializeAsString());
    std::string chunk;
    for (int i = 0; i < 500; ++i)
        chunk += frame;
    const std::string servicePath = world.runtimeDir() + "/" + MessageDispatcher::kServicePipeName;
    std::vector<std::unique_ptr<ServiceTestClient>> burst;
    std::vector<std::future<int>> sent;
    for (int c = 0; c < 8; ++c) {
        burst.push_back(std::make_unique<ServiceTestClient>(servicePath));
        ServiceTestClient* conn = burst.back().get();
        // A daemon that stops reading lets a send end after a while instead of for good.
        const timeval tv{5, 0};
        ::setsockopt(conn->raw().fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sent.push_back(std::async(std::launch::async, [conn, &chunk] {
            int n = 0;
            for (int i = 0; i < 14 && conn->raw().send(chunk); ++i)
                n += 500;
            return n;
        }));
    }
    int queries = 0;
    for (auto& s : sent)
        queries += s.get();
    std::cout << "status queries sent: " << queries << std::endl;

    // A fresh client is served while those connections stay, and after they have gone.
    std::unique_ptr<ServiceTestClient> fresh = daemon.connect();
    ASSERT_NE(fresh, nullptr);
    const uint64_t freshId = fresh->registerAs("fresh", 100);
    EXPECT_NE(freshId, 0u);
    burst.clear();
    // Answered at once, if busy while the queries of the burst still drain.
    EXPECT_TRUE(test::waitUntil([&] { return listedClients(*fresh, freshId).has_value(); }));
    EXPECT_EQ(daemon.stop(SIGTERM, test::kWaitLimit), 0);
}

} // namespace
} // namespace vexa
