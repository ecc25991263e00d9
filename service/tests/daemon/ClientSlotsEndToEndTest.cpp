// The daemon program's client slots under clients that come and go as fast as they
// can, leave all at once, or register as many as they may: once every connection has
// closed no client is left, a release is never refused, and no user takes every slot.

#include "service/src/core/VexaErrorCode.h"
#include "service/src/core/VexaStatus.h"
#include "service/tests/support/DaemonTestSupport.h"
#include "service/tests/support/StrangerTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace vexa {
namespace {

using test::FrontWorld;
using test::resultsOf;
using test::ServiceTestClient;
using test::Stranger;

// One simulated device; few slots, so that any client left behind soon takes the last.
constexpr const char* kFewSlots =
    "{\"fake_device_settings\": {\"enable_fake_device\": true, \"fake_device_number\": 1},\n"
    " \"service_settings\": {\"wait_seconds_before_exit\": -1, \"max_clients\": 32},\n"
    " \"security_settings\": {\"clients_per_user\": 4}}\n";

class ClientSlotsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_world.writeServiceConfig(kFewSlots);
        m_daemon = std::make_unique<test::DaemonProcess>(m_world, VEXAD_PROGRAM, m_world.path("vexad.log"));
        ASSERT_GT(m_daemon->pid(), 0);
        ASSERT_NE(m_daemon->connect(), nullptr) << m_daemon->output();
    }

    std::string socketPath() const { return m_world.runtimeDir() + "/" + MessageDispatcher::kServicePipeName; }

    // A fresh client is registered, and soon is the only one the daemon lists.
    void onlyAFreshClientIsLeft()
    {
        std::unique_ptr<ServiceTestClient> fresh = m_daemon->connect();
        ASSERT_NE(fresh, nullptr);
        uint64_t freshId = 0;
        // Busy, at most, while the work of those that left drains; never out of slots.
        ASSERT_TRUE(test::waitUntil([&] { return (freshId = fresh->registerAs("fresh", 100)) != 0; }))
            << m_daemon->output();
        std::optional<std::vector<std::string>> names;
        EXPECT_TRUE(test::waitUntil([&] {
            names = test::listedClients(*fresh, freshId);
            return names == std::vector<std::string>{"fresh"};
        })) << (names ? names->size() : 0) << " clients listed";
    }

    FrontWorld m_world;
    std::unique_ptr<test::DaemonProcess> m_daemon;
};

// A register sent at once after the answer to a connection's last unregister once
// landed on the connection while it was being closed: the client was registered there
// for good, and a few seconds of this took every slot until a restart. Some
// connections are cut under their client instead.
TEST_F(ClientSlotsTest, ChurningClientsLeaveNoClientBehind)
{
    const std::string path = socketPath();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    std::vector<std::future<int>> churners;
    for (int c = 0; c < 4; ++c) {
        churners.push_back(std::async(std::launch::async, [&path, deadline, c] {
            int rounds = 0;
            while (std::chrono::steady_clock::now() < deadline) {
                ServiceTestClient client(path);
                const uint64_t id = client.registerAs("churn" + std::to_string(c), 1);
                if (id == 0)
                    continue;
                // Now and then cut: the connection closes under its client.
                if (++rounds % 5 == 0)
                    continue;
                VexaMsgReqBase unregister = ServiceTestClient::request(VEXA_MESSAGE_UNREGISTER_REQ, id, 2);
                VexaMsgRspBase rsp;
                if (!client.send(unregister) || !client.receive(rsp))
                    continue;
                VexaMsgReqBase again = ServiceTestClient::request(VEXA_MESSAGE_REGISTER_REQ, 0, 3);
                again.mutable_register_client()->set_client_name("again" + std::to_string(c));
                // Answered (it came before the close) or the connection ends; either way
                // the client goes with the connection.
                if (client.send(again))
                    client.receive(rsp);
            }
            return rounds;
        }));
    }
    int rounds = 0;
    for (auto& churner : churners)
        rounds += churner.get();
    EXPECT_GT(rounds, 20) << "no churn";
    onlyAFreshClientIsLeft();
}

// Every client of 200 connections unregisters at once: each is answered 0, none busy.
// A release once found its component's queue full and was refused; its client stayed.
TEST_F(ClientSlotsTest, ManyUnregistersAtOnceAreAllAnswered)
{
    m_daemon.reset();
    m_world.writeServiceConfig(
        "{\"fake_device_settings\": {\"enable_fake_device\": true, \"fake_device_number\": 1},\n"
        " \"service_settings\": {\"wait_seconds_before_exit\": -1}}\n");
    m_daemon = std::make_unique<test::DaemonProcess>(m_world, VEXAD_PROGRAM, m_world.path("vexad2.log"));
    const std::string path = socketPath();
    std::vector<std::unique_ptr<ServiceTestClient>> clients;
    std::vector<uint64_t> ids;
    ASSERT_NE(m_daemon->connect(), nullptr);
    for (int i = 0; i < 200; ++i) {
        clients.push_back(std::make_unique<ServiceTestClient>(path));
        ids.push_back(clients.back()->registerAs("leaving" + std::to_string(i), 1));
        ASSERT_NE(ids.back(), 0u) << i;
    }
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(clients[i]->send(ServiceTestClient::request(VEXA_MESSAGE_UNREGISTER_REQ, ids[i], 2)));
    std::map<int, int> statuses;
    for (int i = 0; i < 200; ++i) {
        VexaMsgRspBase rsp;
        ASSERT_TRUE(clients[i]->receive(rsp)) << i;
        EXPECT_EQ(rsp.header().msg_type(), VEXA_MESSAGE_UNREGISTER_RSP);
        ++statuses[statusFromField(rsp.status())];
    }
    EXPECT_EQ(statuses, (std::map<int, int>{{VEXA_OK, 200}}));
    clients.clear();

    // Far more cancels and destroy-graphs than a connection may have in flight, in one
    // go: the connection waits for room instead, and each is answered, none busy.
    ServiceTestClient burst(path);
    uint64_t burstId = 0;
    // A register may be busy while the leaving clients' work drains.
    ASSERT_TRUE(test::waitUntil([&] { return (burstId = burst.registerAs("burst", 1)) != 0; }));
    std::string frames;
    for (uint64_t i = 0; i < 600; ++i) {
        const bool cancel = i % 3 != 0;
        VexaMsgReqBase r = ServiceTestClient::request(
            cancel ? VEXA_MESSAGE_CANCEL_TASK_REQ : VEXA_MESSAGE_DESTROY_GRAPH_REQ, burstId, 10 + i);
        if (cancel)
            r.mutable_cancel_task()->set_task_id(1000 + i);
        else
            r.mutable_destroy_graph()->set_graph_id(1000 + i);
        frames += ServiceTestClient::frameOf(r.SerializeAsString());
    }
    ASSERT_TRUE(burst.raw().send(frames));
    int answered = 0;
    int busy = 0;
    VexaMsgRspBase rsp;
    while (answered < 600 && burst.receive(rsp)) {
        ++answered;
        busy += statusFromField(rsp.status()) == VEXA_ERROR_SERVICE_BUSY ? 1 : 0;
    }
    EXPECT_EQ(answered, 600);
    EXPECT_EQ(busy, 0);
    EXPECT_TRUE(burst.send(ServiceTestClient::request(VEXA_MESSAGE_UNREGISTER_REQ, burstId, 2)) &&
                burst.receive(rsp) && rsp.status() == 0);
    onlyAFreshClientIsLeft();
}

// One user registers past its share over two connections: the registers past it are
// refused with a line naming the user, while another user registers.
TEST_F(ClientSlotsTest, AUserPastItsClientShareIsRefusedWhileAnotherRegisters)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to run clients as other users";
    ::chmod(m_world.path("").c_str(), 0755);
    ::chmod(m_world.runtimeDir().c_str(), 0755);
    struct stat st;
    ASSERT_EQ(::stat(socketPath().c_str(), &st), 0);
    const std::string path = socketPath();
    // Registers six clients, three on each of two connections; holds them until released.
    Stranger greedy(st.st_gid, 0, [&](const Stranger::Hooks& hooks) -> std::string {
        ServiceTestClient a(path);
        ServiceTestClient b(path);
        int registered = 0;
        int refused = 0;
        for (int i = 0; i < 6; ++i) {
            ServiceTestClient& on = i % 2 == 0 ? a : b;
            VexaMsgReqBase reg = ServiceTestClient::request(VEXA_MESSAGE_REGISTER_REQ, 0, i + 1);
            reg.mutable_register_client()->set_client_name("greedy" + std::to_string(i));
            VexaMsgRspBase rsp;
            if (!on.send(reg) || !on.receive(rsp))
                return "unanswered 1\n";
            registered += rsp.status() == 0 ? 1 : 0;
            refused += statusFromField(rsp.status()) == VEXA_ERROR_TOO_MANY_CLIENT ? 1 : 0;
        }
        hooks.ready();
        hooks.waitRelease();
        return "registered " + std::to_string(registered) + "\nrefused " + std::to_string(refused) + "\n";
    });
    ASSERT_TRUE(greedy.waitReady()) << greedy.finish();

    const std::string other = test::runAsStranger(
        st.st_gid,
        [&]() -> std::string {
            ServiceTestClient client(path);
            return "registered " + std::to_string(client.registerAs("other") != 0 ? 1 : 0) + "\n";
        },
        1);
    EXPECT_EQ(resultsOf(other)["registered"], 1) << other << m_daemon->output();
    std::map<std::string, int64_t> r = resultsOf(greedy.finish());
    EXPECT_EQ(r["registered"], 4);
    EXPECT_EQ(r["refused"], 2);
    const std::string log = m_daemon->output();
    const std::string line = "user uid=" + std::to_string(greedy.uid()) + " (pid=";
    size_t lines = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
        ++lines;
    EXPECT_EQ(lines, 2u) << log;
}

} // namespace
} // namespace vexa
