// The daemon program on emulated accelerators: it starts the boot tool from its
// install directory, the boot tool boots the devices, the daemon opens them once they
// are back on the bus, and a client runs a graph on them over the real socket while
// devices leave and come back. Stopping the daemon stops the boot tool.

#include "daxrt/EmuControl.h"
#include "daxrt/daxrt.h"
#include "service/src/core/VexaErrorCode.h"
#include "service/src/device/worker/JoinedResets.h"
#include "service/tests/support/DaemonTestSupport.h"
#include "service/tests/support/StrangerTestSupport.h"
#include "tools/selvane/BootDaemonHelper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <grp.h>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <pwd.h>
#include <sstream>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

namespace vexa {
namespace {

using test::ClientBlock;
using test::readText;
using test::resultsOf;
using test::runAsStranger;
using test::ServiceTestClient;
using test::waitUntil;

constexpr uint32_t kIn = 3000;
constexpr uint32_t kOut = 700;
constexpr int kSubclass = 10;
// A flood of resets, sent in batches.
constexpr uint64_t kFloodResets = 100000;
constexpr uint64_t kFloodBatch = 2000;

// The line of /proc/<pid>/status that starts with key, without the key.
std::string statusLine(pid_t pid, const std::string& key)
{
    std::istringstream lines(readText("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, key.size() + 1, key + ":") == 0)
            return key + line.substr(key.size() + 1);
    }
    return key + " unknown";
}

class AcceleratorDaemonTest : public ::testing::Test {
protected:
    AcceleratorDaemonTest()
        : m_usb(mkdir("usb")), m_tmp(mkdir("tmp")), m_envUsb("VEXA_USB_SYSFS_ROOT", m_usb),
          m_envTmp("TMPDIR", m_tmp)
    {
        EXPECT_EQ(::symlink(SELVANE_PROGRAM, (m_world.installDir() + "/bin/selvane").c_str()), 0);
        mkdir("install/lib");
        mkdir("install/lib/daxrt");
        const std::string image = daxemu::makeFirmware(daxemu::kDefaultModel);
        EXPECT_TRUE(daxemu::writeBytes(m_world.installDir() + "/lib/daxrt/usb-kr7310.zlpak", image.data(),
                                       image.size()));
        writeBootToolConfig("scan", 2, 5000);
        writeServiceConfig();
        useGraph(0);
    }

    // The daemon's configuration of these tests; moreSettings (", " and members) adds
    // to its service_settings, moreSections (", " and members) to the whole.
    void writeServiceConfig(const std::string& moreSettings = "", const std::string& moreSections = "")
    {
        m_world.writeServiceConfig(R"({"service_settings": {"selvane_boot_timeout_sec": 10)" + moreSettings +
                                   "},\n" R"( "scheduler_config": [{"subclass": 10, "device_schedule_interval": 200}])" +
                                   moreSections + "}\n");
    }

    // Each inference of the client's graph takes latencyUs on the device; the seed
    // makes another graph of the same shape, memoryMb its size on the device and
    // bodyBytes that of its file.
    void useGraph(uint32_t latencyUs, uint8_t seed = 7, uint32_t memoryMb = 0, size_t bodyBytes = 256)
    {
        daxemu::GraphSpec spec = daxemu::simpleGraph(kIn, kOut, latencyUs);
        spec.body.assign(bodyBytes, seed);
        if (memoryMb > 0)
            spec.memoryBytes = memoryMb << 20;
        m_graph = daxemu::buildGraph(spec);
    }

    // The boot tool boots every device it sees with the one image, the start-up waiting
    // for total devices (0: until no device was booted for timeoutMs).
    void writeBootToolConfig(const std::string& mode, int total, int timeoutMs)
    {
        m_world.write("install/config/vexa_selvane.config",
                      R"({"selvane_settings": {"work_mode": ")" + mode + R"(", "total_device_num": )" +
                          std::to_string(total) + R"(, "startup_wait_timeout": )" + std::to_string(timeoutMs) +
                          "},\n" + R"( "firmware_settings": [{"name": "default", "num": 0, "path": "default"}]})" +
                          "\n");
    }

    void addUnbootedDevice(const std::string& entry, uint32_t memoryMb = 512)
    {
        daxemu::DeviceSpec spec;
        spec.name = entry;
        spec.subclass = kSubclass;
        spec.memoryMb = memoryMb;
        ASSERT_EQ(daxemu::createDevice(m_usb, spec), DAX_OK) << entry;
    }

    size_t bootedDevices() const
    {
        size_t n = 0;
        for (const daxemu::DeviceEntry& d : daxemu::listDevices(m_usb))
            n += d.booted() ? 1 : 0;
        return n;
    }

    // The boot tool the daemon runs as its child; -1 when there is none.
    static pid_t bootToolOf(pid_t daemon)
    {
        for (const auto& entry : boost::filesystem::directory_iterator("/proc")) {
            const std::string stat = readText(entry.path().string() + "/stat");
            const size_t close = stat.rfind(')');
            if (close == std::string::npos || stat.find("(selvane)") == std::string::npos)
                continue;
            int ppid = 0;
            char state = 0;
            if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == daemon &&
                state != 'Z')
                return static_cast<pid_t>(std::stoi(entry.path().filename().string()));
        }
        return -1;
    }

    // Gone, or ended and waiting for its parent to collect it.
    static bool ended(pid_t pid)
    {
        const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
        const size_t close = stat.rfind(')');
        return close == std::string::npos || stat.compare(close, 4, ") Z ") == 0;
    }

    // Whether a process other than this one holds the boot tool's named mutex.
    bool bootToolHolds(const char* name) const { return !test::freeElsewhere(name); }

    // Whether the daemon or its boot tool wrote the text, waiting for it: a line from
    // another thread or process may come after the effect the test already saw.
    bool logged(const std::string& text) const
    {
        return waitUntil([&] { return m_daemon->output().find(text) != std::string::npos; });
    }

    // The client's request and its answer.
    VexaMsgRspBase call(const VexaMsgReqBase& request, const std::string& trailing = "")
    {
        VexaMsgRspBase rsp;
        EXPECT_TRUE(m_client->send(request, trailing));
        EXPECT_TRUE(m_client->receive(rsp));
        EXPECT_EQ(rsp.header().msg_type(), request.header().msg_type() + 1);
        EXPECT_EQ(rsp.req_seq_no(), request.req_seq_no());
        return rsp;
    }

    uint64_t registerClient()
    {
        VexaMsgReqBase reg = ServiceTestClient::request(VEXA_MESSAGE_REGISTER_REQ, 0, m_seq++);
        reg.mutable_register_client()->set_client_name("accel-e2e");
        reg.mutable_register_client()->set_api_major_version(1);
        const VexaMsgRspBase rsp = call(reg);
        EXPECT_EQ(rsp.status(), 0u);
        return rsp.header().client_id();
    }

    // The graph's bytes follow the request on the socket.
    VexaMsgRspBase createGraph(const std::string& groupTag = "", const std::string& name = "net")
    {
        VexaMsgReqBase create = ServiceTestClient::request(VEXA_MESSAGE_CREATE_GRAPH_REQ, m_clientId, m_seq++);
        create.mutable_create_graph()->set_graph_name(name);
        create.mutable_create_graph()->set_subclass(kSubclass);
        create.mutable_create_graph()->set_group_tag(groupTag);
        create.mutable_create_graph()->set_graph_data_size(m_graph.size());
        return call(create, std::string(m_graph.begin(), m_graph.end()));
    }

    // Everything (1), or the devices with their details (2).
    VexaMsgRspQueryStatus queryStatus(uint64_t type = 1)
    {
        VexaMsgReqBase query = ServiceTestClient::request(VEXA_MESSAGE_QUERY_STATUS_REQ, m_clientId, m_seq++);
        query.mutable_query_status()->set_query_type(type);
        const VexaMsgRspBase rsp = call(query);
        EXPECT_EQ(rsp.status(), 0u);
        return rsp.query_status();
    }

    std::set<std::string> deviceNames()
    {
        const VexaMsgRspQueryStatus status = queryStatus();
        return std::set<std::string>(status.device_name().begin(), status.device_name().end());
    }

    // The id the daemon gives the device; 0 when it does not list it.
    uint32_t deviceIdOf(const std::string& name)
    {
        const VexaMsgRspQueryStatus status = queryStatus(2);
        for (int i = 0; i < status.device_name_size() && i < status.device_id_size(); ++i) {
            if (status.device_name(i) == name)
                return status.device_id(i);
        }
        return 0;
    }

    // A reset request of the client for the device.
    VexaMsgReqBase resetOf(uint64_t clientId, uint32_t deviceId)
    {
        VexaMsgReqBase reset = ServiceTestClient::request(VEXA_MESSAGE_RESET_DEVICE_REQ, clientId, m_seq++);
        reset.mutable_reset_device()->set_device_id(deviceId);
        return reset;
    }

    // The client groups count reserved devices under the tag; the answer's status.
    uint32_t groupDevices(const std::string& tag, uint32_t count)
    {
        VexaMsgReqBase group = ServiceTestClient::request(VEXA_MESSAGE_GROUP_DEVICE_REQ, m_clientId, m_seq++);
        group.mutable_group_device()->set_group_tag(tag);
        group.mutable_group_device()->set_device_count(count);
        group.mutable_group_device()->set_subclass(kSubclass);
        group.mutable_group_device()->set_device_schedule_interval(200);
        return call(group).status();
    }

    VexaMsgReqBase ungroupOf(const std::string& tag)
    {
        VexaMsgReqBase ungroup = ServiceTestClient::request(VEXA_MESSAGE_UNGROUP_DEVICE_REQ, m_clientId, m_seq++);
        ungroup.mutable_ungroup_device()->set_group_tag(tag);
        return ungroup;
    }

    // Rounds of tasks of the graph, each round answered and done, until the time is
    // up; the longest round.
    std::chrono::milliseconds keepTasksFlowing(uint64_t graphId, std::chrono::milliseconds time)
    {
        std::chrono::milliseconds longest(0);
        const auto end = std::chrono::steady_clock::now() + time;
        while (std::chrono::steady_clock::now() < end && !::testing::Test::HasFatalFailure()) {
            const auto start = std::chrono::steady_clock::now();
            runTasks(graphId, 4);
            longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - start));
        }
        return longest;
    }

    // A client that comes now registers and is answered a status query of the devices.
    void freshClientRegistersAndQueriesStatus()
    {
        std::unique_ptr<ServiceTestClient> fresh = m_daemon->connect();
        ASSERT_NE(fresh, nullptr);
        const auto start = std::chrono::steady_clock::now();
        const uint64_t id = fresh->registerAs("fresh", m_seq++);
        ASSERT_NE(id, 0u) << m_daemon->output();
        const auto registered = std::chrono::steady_clock::now();
        VexaMsgReqBase query = ServiceTestClient::request(VEXA_MESSAGE_QUERY_STATUS_REQ, id, m_seq++);
        query.mutable_query_status()->set_query_type(2);
        VexaMsgRspBase status;
        ASSERT_TRUE(fresh->send(query));
        ASSERT_TRUE(fresh->receive(status)) << m_daemon->output();
        EXPECT_EQ(status.header().msg_type(), VEXA_MESSAGE_QUERY_STATUS_RSP);
        EXPECT_EQ(status.status(), 0u);
        // A device being reset may have left its scheduler.
        EXPECT_GE(status.query_status().device_name_size(), 1);
        std::cout << "[ figures  ] fresh register answered in "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(registered - start).count()
                  << " ms, its status query in "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                           registered)
                         .count()
                  << " ms" << std::endl;
        EXPECT_TRUE(fresh->send(ServiceTestClient::request(VEXA_MESSAGE_UNREGISTER_REQ, id, m_seq++)));
    }

    // The devices with the graph of that name in one of their slots.
    std::set<std::string> devicesHolding(const std::string& graphName)
    {
        const VexaMsgRspQueryStatus status = queryStatus(2);
        std::set<std::string> out;
        for (int i = 0; i < status.device_name_size() && i < status.graph_load_info_size(); ++i) {
            for (const std::string& name : status.graph_load_info(i).graph_name()) {
                if (name == graphName)
                    out.insert(status.device_name(i));
            }
        }
        return out;
    }

    // Sends count inference tasks at once, each with its own input, and checks that
    // every one is answered, then done, with the output the graph makes of its input.
    // meanwhile runs once the first task is done, while the others are still on their way.
    void runTasks(uint64_t graphId, int count,
                  const std::function<void()>& meanwhile = nullptr)
    {
        struct Task {
            std::unique_ptr<ClientBlock> in;
            std::unique_ptr<ClientBlock> out;
            std::vector<uint8_t> expected;
            uint64_t taskId = 0;
            bool done = false;
        };
        std::map<uint64_t, Task> tasks; // by request sequence number
        for (int i = 0; i < count; ++i) {
            const uint64_t seq = m_seq++;
            Task& t = tasks[seq];
            t.in = std::make_unique<ClientBlock>(kIn);
            t.out = std::make_unique<ClientBlock>(kOut);
            for (uint32_t k = 0; k < kIn; ++k)
                t.in->view()[k] = static_cast<char>(seq * 131 + k * 7 + (k >> 5));
            t.expected = daxemu::expectedOutput(m_graph.data(), m_graph.size(), t.in->view(), kIn, kOut);
            ASSERT_TRUE(m_client->send(test::inferOf(m_clientId, graphId, seq, *t.in, *t.out, nullptr)));
        }
        int doneCount = 0;
        for (int received = 0; received < 2 * count; ++received) {
            VexaMsgRspBase rsp;
            ASSERT_TRUE(m_client->receive(rsp)) << "after " << received << " messages";
            if (rsp.header().msg_type() == VEXA_MESSAGE_INFER_TASK_RSP) {
                ASSERT_EQ(tasks.count(rsp.req_seq_no()), 1u);
                Task& t = tasks[rsp.req_seq_no()];
                ASSERT_EQ(rsp.status(), 0u);
                ASSERT_EQ(t.taskId, 0u);
                t.taskId = rsp.infer_task().task_id();
                continue;
            }
            ASSERT_EQ(rsp.header().msg_type(), VEXA_MESSAGE_TASK_DONE_MSG);
            const uint64_t seq = rsp.task_done().req_seq_no();
            ASSERT_EQ(tasks.count(seq), 1u);
            Task& t = tasks[seq];
            EXPECT_NE(t.taskId, 0u) << "the task's answer comes before its task-done event";
            EXPECT_EQ(rsp.task_done().task_id(), t.taskId);
            EXPECT_EQ(rsp.task_done().status(), 0);
            EXPECT_FALSE(t.done);
            t.done = true;
            if (meanwhile && ++doneCount == 1)
                meanwhile();
            const auto* out = reinterpret_cast<const uint8_t*>(t.out->view());
            EXPECT_EQ(std::vector<uint8_t>(out, out + kOut), t.expected) << "task of request " << seq;
        }
    }

    // Starts the daemon on the devices present and registers a client with it.
    void startDaemonWithClient()
    {
        m_daemon = std::make_unique<test::DaemonProcess>(m_world, VEXAD_PROGRAM, m_world.path("vexad.out"));
        ASSERT_GT(m_daemon->pid(), 0);
        m_client = m_daemon->connect();
        ASSERT_NE(m_client, nullptr) << m_daemon->output();
        m_clientId = registerClient();
        ASSERT_NE(m_clientId, 0u);
    }

    // The client's graph, loaded on the devices (of the group); 0 when it was refused.
    uint64_t servedGraph(const std::string& groupTag = "")
    {
        const VexaMsgRspBase created = createGraph(groupTag);
        EXPECT_EQ(created.status(), 0u) << m_daemon->output();
        return created.status() == 0 ? created.create_graph().graph_id() : 0;
    }

    // Two booted devices and the client's graph, each inference latencyUs long, on
    // both of them.
    void startWithGraphOnBothDevices(uint32_t latencyUs, uint64_t& graphId)
    {
        addUnbootedDevice("1-3");
        addUnbootedDevice("1-4");
        useGraph(latencyUs);
        ASSERT_NO_FATAL_FAILURE(startDaemonWithClient());
        graphId = servedGraph();
        ASSERT_NE(graphId, 0u);
        ASSERT_TRUE(servedByBoth(graphId)) << m_daemon->output();
    }

    // A graph spreads as far as its demand asks, so tasks keep coming meanwhile.
    bool servedByBoth(uint64_t graphId)
    {
        return waitUntil([&] {
            runTasks(graphId, 6);
            return devicesHolding("net") == std::set<std::string>{"1.3-", "1.4-"};
        });
    }

    void destroyGraph(uint64_t graphId)
    {
        VexaMsgReqBase destroy = ServiceTestClient::request(VEXA_MESSAGE_DESTROY_GRAPH_REQ, m_clientId, m_seq++);
        destroy.mutable_destroy_graph()->set_graph_id(graphId);
        EXPECT_EQ(call(destroy).status(), 0u);
    }

    // After a device fault: a client that comes now creates a graph of its own, which
    // lands on every one of the devices, and every task it sends is answered and done.
    void freshClientIsServedOn(const std::set<std::string>& devices, uint8_t seed)
    {
        m_client = m_daemon->connect();
        ASSERT_NE(m_client, nullptr) << m_daemon->output();
        m_clientId = registerClient();
        ASSERT_NE(m_clientId, 0u);
        useGraph(2000, seed);
        const std::string name = "fresh" + std::to_string(seed);
        const VexaMsgRspBase created = createGraph("", name);
        ASSERT_EQ(created.status(), 0u) << m_daemon->output();
        const uint64_t graphId = created.create_graph().graph_id();
        // A graph spreads as far as its demand asks, so tasks keep coming meanwhile.
        EXPECT_TRUE(waitUntil([&] {
            runTasks(graphId, 6);
            return devicesHolding(name) == devices;
        })) << m_daemon->output();
        runTasks(graphId, 12);
    }

    // Two devices and a client; the next reset of device 1.4-, whose id is given,
    // hangs in the hardware for stallMs.
    void startWithAResetThatStalls(int stallMs, uint32_t& id)
    {
        addUnbootedDevice("1-3");
        addUnbootedDevice("1-4");
        ASSERT_NO_FATAL_FAILURE(startDaemonWithClient());
        id = deviceIdOf("1.4-");
        ASSERT_NE(id, 0u);
        ASSERT_EQ(daxemu::addFault(m_usb, "1.4-",
                                   "stall daxDeviceHWReset count=1 ms=" + std::to_string(stallMs)),
                  DAX_OK);
    }

    // The client's graph on one device, and a task of it whose device call hangs by
    // the rule.
    void startTaskWhoseCallHangs(const std::string& rule)
    {
        addUnbootedDevice("1-3");
        ASSERT_NO_FATAL_FAILURE(startDaemonWithClient());
        const uint64_t graphId = servedGraph();
        ASSERT_NE(graphId, 0u);
        ASSERT_EQ(daxemu::addFault(m_usb, "1.3-", rule), DAX_OK);
        m_hungIn = std::make_unique<ClientBlock>(kIn);
        m_hungOut = std::make_unique<ClientBlock>(kOut);
        ASSERT_TRUE(m_client->send(test::inferOf(m_clientId, graphId, m_seq++, *m_hungIn, *m_hungOut, nullptr)));
        // The rule is taken as the call enters the device.
        ASSERT_TRUE(waitUntil([&] { return daxemu::listFaults(m_usb, "1.3-").empty(); })) << m_daemon->output();
    }

    // A user at its share of two clients, a keeper and a leaver, both holding one graph.
    // Its only device leaves the bus; the leaver's tasks then wait on no device, and it
    // leaves by unregister, or by its connection cut when cut. What the user saw, as
    // "key value" lines.
    std::string leaveWhileTasksWaitOnNoDevice(bool cut)
    {
        writeServiceConfig("", R"(, "security_settings": {"clients_per_user": 2})");
        addUnbootedDevice("1-3");
        startDaemonWithClient();
        if (HasFatalFailure())
            return "";
        ::chmod(m_world.path("").c_str(), 0755);
        ::chmod(m_world.runtimeDir().c_str(), 0755);
        const std::string socketPath = m_world.runtimeDir() + "/" + MessageDispatcher::kServicePipeName;
        struct stat socketStat;
        EXPECT_EQ(::stat(socketPath.c_str(), &socketStat), 0);
        const std::vector<uint8_t> graph = m_graph;

        test::Stranger user(socketStat.st_gid, 0, [&](const test::Stranger::Hooks& hooks) -> std::string {
            std::ostringstream out;
            ServiceTestClient keeper(socketPath);
            auto leaver = std::make_unique<ServiceTestClient>(socketPath);
            const uint64_t keeperId = keeper.registerAs("keeper", 1);
            const uint64_t leaverId = leaver->registerAs("leaver", 1);
            auto create = [&](ServiceTestClient& client, uint64_t id) -> uint64_t {
                VexaMsgReqBase c = ServiceTestClient::request(VEXA_MESSAGE_CREATE_GRAPH_REQ, id, 2);
                c.mutable_create_graph()->set_graph_name("net");
                c.mutable_create_graph()->set_subclass(kSubclass);
                c.mutable_create_graph()->set_graph_data_size(graph.size());
                VexaMsgRspBase rsp;
                if (!client.send(c, std::string(graph.begin(), graph.end())) || !client.receive(rsp) ||
                    rsp.status() != 0)
                    return 0;
                return rsp.create_graph().graph_id();
            };
            const uint64_t graphId = keeperId != 0 && leaverId != 0 ? create(keeper, keeperId) : 0;
            out << "shared " << (graphId != 0 && create(*leaver, leaverId) == graphId ? 1 : 0) << "\n";
            hooks.ready();
            hooks.waitRelease(); // the device is gone

            std::vector<std::unique_ptr<ClientBlock>> blocks;
            for (uint64_t seq = 10; seq < 13; ++seq) {
                blocks.push_back(std::make_unique<ClientBlock>(kIn));
                blocks.push_back(std::make_unique<ClientBlock>(kOut));
                leaver->send(test::inferOf(leaverId, graphId, seq, *blocks[blocks.size() - 2], *blocks.back(), nullptr));
            }
            int accepted = 0;
            VexaMsgRspBase rsp;
            for (int i = 0; i < 3 && leaver->receive(rsp); ++i)
                accepted += rsp.header().msg_type() == VEXA_MESSAGE_INFER_TASK_RSP && rsp.status() == 0 ? 1 : 0;
            out << "accepted " << accepted << "\n";
            const auto left = std::chrono::steady_clock::now();
            if (cut) {
                leaver.reset();
            } else {
                int done = 0;
                int32_t unregistered = -1;
                leaver->send(ServiceTestClient::request(VEXA_MESSAGE_UNREGISTER_REQ, leaverId, 20));
                while (leaver->receive(rsp)) {
                    if (rsp.header().msg_type() == VEXA_MESSAGE_UNREGISTER_RSP) {
                        unregistered = static_cast<int32_t>(rsp.status());
                        break;
                    }
                    done += rsp.header().msg_type() == VEXA_MESSAGE_TASK_DONE_MSG ? 1 : 0;
                }
                out << "unregistered " << unregistered << "\ndone " << done << "\n";
                out << "closed " << (leaver->seesEnd() ? 1 : 0) << "\n";
            }
            out << "closedMs "
                << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - left)
                       .count()
                << "\n";
            // Its user registers again, at its share while the leaver is counted.
            ServiceTestClient again(socketPath);
            uint64_t againId = 0;
            const auto deadline = std::chrono::steady_clock::now() + test::kWaitLimit;
            while ((againId = again.registerAs("again", 1)) == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            out << "again " << (againId != 0 ? 1 : 0) << "\n";
            out << "againMs "
                << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - left)
                       .count()
                << "\n";
            const std::optional<std::vector<std::string>> names = test::listedClients(keeper, keeperId);
            out << "leaverListed " << (names ? std::count(names->begin(), names->end(), "leaver") : -1) << "\n";
            return out.str();
        });
        if (!user.waitReady())
            return user.finish();
        EXPECT_EQ(daxemu::removeDevice(m_usb, "1-3"), DAX_OK);
        const std::string name = daxemu::deviceNameOf("1-3");
        EXPECT_TRUE(waitUntil([&] { return deviceNames().count(name) == 0; })) << m_daemon->output();
        user.release();
        return user.finish();
    }

    std::string mkdir(const std::string& name) const
    {
        const std::string p = m_world.path(name);
        ::mkdir(p.c_str(), 0755);
        return p;
    }

    test::FrontWorld m_world;
    std::string m_usb;
    std::string m_tmp;
    test::ScopedEnv m_envUsb;
    test::ScopedEnv m_envTmp;
    std::vector<uint8_t> m_graph;
    uint64_t m_seq = 1;
    std::unique_ptr<test::DaemonProcess> m_daemon;
    std::unique_ptr<ServiceTestClient> m_client;
    uint64_t m_clientId = 0;
    // The blocks of the task whose device call hangs.
    std::unique_ptr<ClientBlock> m_hungIn;
    std::unique_ptr<ClientBlock> m_hungOut;
};

TEST_F(AcceleratorDaemonTest, BootsDevicesRunsAClientsGraphAndStopsTheBootToolOnSigterm)
{
    addUnbootedDevice("1-3");
    addUnbootedDevice("1-4");
    ASSERT_NO_FATAL_FAILURE(startDaemonWithClient());
    EXPECT_EQ(bootedDevices(), 2u) << "the daemon listens once the boot tool is ready";
    EXPECT_TRUE(bootToolHolds(BootDaemonHelper::kReadyMutexName));
    EXPECT_EQ(deviceNames(), (std::set<std::string>{"1.3-", "1.4-"})) << m_daemon->output();

    const VexaMsgRspBase created = createGraph();
    ASSERT_EQ(created.status(), 0u) << m_daemon->output();
    const uint64_t graphId = created.create_graph().graph_id();
    ASSERT_NE(graphId, 0u);
    EXPECT_EQ(created.create_graph().input_buffer_size(), kIn);
    EXPECT_EQ(created.create_graph().output_buffer_size(), kOut);

    runTasks(graphId, 12);

    const VexaMsgRspQueryStatus status = queryStatus();
    EXPECT_EQ(status.attached_device_count(), 2u);
    ASSERT_EQ(status.graph_id_size(), 1);
    EXPECT_EQ(status.graph_active_device_count(0), 2u) << "the graph is placed on both free devices";
    EXPECT_EQ(status.graph_id(0), graphId);
    EXPECT_EQ(status.graph_name(0), "net");
    ASSERT_EQ(status.client_name_size(), 1);
    EXPECT_EQ(status.client_name(0), "accel-e2e");

    VexaMsgReqBase destroy = ServiceTestClient::request(VEXA_MESSAGE_DESTROY_GRAPH_REQ, m_clientId, m_seq++);
    destroy.mutable_destroy_graph()->set_graph_id(graphId);
    EXPECT_EQ(call(destroy).status(), 0u);
    EXPECT_EQ(call(ServiceTestClient::request(VEXA_MESSAGE_UNREGISTER_REQ, m_clientId, m_seq++)).status(), 0u);

    EXPECT_EQ(m_daemon->stop(SIGTERM), 0) << m_daemon->output();
    EXPECT_TRUE(waitUntil([&] { return !bootToolHolds(BootDaemonHelper::kAliveMutexName); }))
        << "the boot tool outlived the daemon";
    // The boot tool may let go of its mutex before its last line reaches the output.
    EXPECT_TRUE(logged("Info: Selvane stops normally.")) << m_daemon->output();
    const std::string out = m_daemon->output();
    EXPECT_NE(out.find("Info: Selvane is running."), std::string::npos) << out;
    EXPECT_NE(out.find("SERVICE EXITS QUIETLY, GOODBYE!"), std::string::npos) << out;
    // The boot tool's normal end is no failure, and the stop waits for it.
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
    EXPECT_LT(out.find("Info: Selvane stops normally."), out.find("Info: VEXA Service stops normally.")) << out;
}

// With fewer devices than the boot tool wants, the daemon's start waits for it; the
// wait says how far it is, and a stop request during it ends both programs in order.
TEST_F(AcceleratorDaemonTest, TheBootWaitSaysHowFarItIsAndAStopDuringItEndsBothInOrder)
{
    addUnbootedDevice("1-3");
    writeBootToolConfig("scan", 2, 60000);
    for (const int sig : {SIGTERM, SIGQUIT}) {
        SCOPED_TRACE(sig);
        m_daemon = std::make_unique<test::DaemonProcess>(m_world, VEXAD_PROGRAM,
                                                         m_world.path("wait" + std::to_string(sig) + ".out"));
        ASSERT_TRUE(logged("Info: Selvane has booted 1 of 2 wanted devices and waits up to ")) << m_daemon->output();
        EXPECT_EQ(bootedDevices(), 1u);
        EXPECT_EQ(m_daemon->stop(sig), 0) << m_daemon->output();
        EXPECT_FALSE(bootToolHolds(BootDaemonHelper::kAliveMutexName)) << "the boot tool outlived the daemon";
        const std::string out = m_daemon->output();
        size_t at = 0;
        for (const char* line :
             {"RECEIVE BREAK SIGNAL, EXIT SERVICE", "Info: Service stops waiting for Selvane: a stop was requested.",
              "Info: The daemon stopped while Selvane waited for its devices.", "Info: Selvane stops normally.",
              "Info: VEXA Service stops normally.", "SERVICE EXITS QUIETLY, GOODBYE!"}) {
            at = out.find(line, at);
            ASSERT_NE(at, std::string::npos) << line << " not in order in:\n" << out;
        }
        EXPECT_EQ(out.find("SERVICE IS READY"), std::string::npos) << out;
        EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
    }
}

// The daemon runs as root and serves the socket's group. A client of another user
// reaches only what it could reach itself: root's blocks and root's graph file are
// refused and untouched, a file it may not read looks like a missing one, and its own
// copy of that file's bytes does not join the graph read from it.
TEST_F(AcceleratorDaemonTest, AClientOfAnotherUserReachesOnlyWhatItCouldReachItself)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to run a client as another user";
    addUnbootedDevice("1-3");
    addUnbootedDevice("1-4");
    ASSERT_NO_FATAL_FAILURE(startDaemonWithClient());
    // The stranger must be stopped by rights alone, not by the test's private folder.
    ::chmod(m_world.path("").c_str(), 0755);
    ::chmod(m_world.runtimeDir().c_str(), 0755);
    struct stat socketStat;
    ASSERT_EQ(::stat((m_world.runtimeDir() + "/" + MessageDispatcher::kServicePipeName).c_str(), &socketStat), 0);

    const std::string secret = m_world.path("secret.graph");
    ASSERT_TRUE(daxemu::writeBytes(secret, m_graph.data(), m_graph.size()));
    ::chmod(secret.c_str(), 0600);
    VexaMsgReqBase byPath = ServiceTestClient::request(VEXA_MESSAGE_CREATE_GRAPH_REQ, m_clientId, m_seq++);
    byPath.mutable_create_graph()->set_graph_name("net");
    byPath.mutable_create_graph()->set_subclass(kSubclass);
    byPath.mutable_create_graph()->set_graph_path(secret);
    const VexaMsgRspBase rootGraph = call(byPath);
    ASSERT_EQ(rootGraph.status(), 0u) << m_daemon->output();
    const uint64_t rootGraphId = rootGraph.create_graph().graph_id();

    ClientBlock rootIn(kIn);
    ClientBlock rootOut(kOut);
    std::memset(rootOut.view(), 0x5A, kOut);
    std::memset(rootIn.view(), 0x33, kIn);
    // Open to everyone by its mode bits, closed to the stranger by its access list.
    ClientBlock listedOut(kOut);
    std::memset(listedOut.view(), 0x5A, kOut);
    const std::string listedPath = "/dev/shm/" + listedOut.name();
    ASSERT_EQ(::chmod(listedPath.c_str(), 0666), 0);
    ASSERT_TRUE(test::denyUserByAccessList(listedPath, test::unusedId())) << std::strerror(errno);
    const std::string socketPath = m_world.runtimeDir() + "/" + MessageDispatcher::kServicePipeName;
    const std::string missing = m_world.path("missing.graph");
    const std::vector<uint8_t> graph = m_graph;

    const std::string text = runAsStranger(socketStat.st_gid, [&]() -> std::string {
        std::ostringstream out;
        ServiceTestClient client(socketPath);
        if (!client.connected())
            return "connect -1\n";
        uint64_t seq = 1;
        VexaMsgRspBase rsp;
        auto call = [&](const VexaMsgReqBase& request, const std::string& trailing = "") {
            rsp.Clear();
            return client.send(request, trailing) && client.receive(rsp);
        };
        VexaMsgReqBase reg = ServiceTestClient::request(VEXA_MESSAGE_REGISTER_REQ, 0, seq++);
        reg.mutable_register_client()->set_client_name("stranger");
        reg.mutable_register_client()->set_api_major_version(1);
        if (!call(reg) || rsp.status() != 0)
            return "register -1\n";
        const uint64_t id = rsp.header().client_id();

        auto create = [&](const std::string& path, bool inline_) {
            VexaMsgReqBase c = ServiceTestClient::request(VEXA_MESSAGE_CREATE_GRAPH_REQ, id, seq++);
            c.mutable_create_graph()->set_graph_name("net");
            c.mutable_create_graph()->set_subclass(kSubclass);
            c.mutable_create_graph()->set_graph_path(path);
            if (inline_)
                c.mutable_create_graph()->set_graph_data_size(graph.size());
            call(c, inline_ ? std::string(graph.begin(), graph.end()) : std::string());
        };
        create(secret, false);
        out << "secret " << static_cast<int32_t>(rsp.status()) << "\n";
        create(missing, false);
        out << "missing " << static_cast<int32_t>(rsp.status()) << "\n";
        create("", true);
        out << "inline " << static_cast<int32_t>(rsp.status()) << "\n";
        const uint64_t graphId = rsp.create_graph().graph_id();
        out << "inlineGraph " << graphId << "\n";

        // Each task's answer, then its done event; the done status is what counts.
        ClientBlock ownIn(kIn);
        ClientBlock ownOut(kOut);
        for (uint32_t k = 0; k < kIn; ++k)
            ownIn.view()[k] = static_cast<char>(k * 13);
        int stray = 0;
        auto infer = [&](const char* key, const ClientBlock& in, const ClientBlock& output,
                         uint64_t onGraph) {
            const uint64_t s = seq++;
            if (!client.send(test::inferOf(id, onGraph, s, in, output, nullptr)))
                return;
            while (client.receive(rsp)) {
                if (rsp.header().msg_type() == VEXA_MESSAGE_INFER_TASK_RSP && rsp.status() != 0) {
                    out << key << " " << static_cast<int32_t>(rsp.status()) << "\n";
                    return;
                }
                if (rsp.header().msg_type() == VEXA_MESSAGE_TASK_DONE_MSG) {
                    if (rsp.task_done().req_seq_no() != s) {
                        ++stray;
                        continue;
                    }
                    out << key << " " << rsp.task_done().status() << "\n";
                    return;
                }
            }
        };
        infer("rootOutput", ownIn, rootOut, graphId);
        infer("rootInput", rootIn, ownOut, graphId);
        infer("listedOutput", ownIn, listedOut, graphId);
        // Root's graph, read from a file the stranger may not read, with its own blocks.
        infer("rootGraph", ownIn, ownOut, rootGraphId);
        VexaMsgReqBase sizes = ServiceTestClient::request(VEXA_MESSAGE_QUERY_BUFFER_SIZE_REQ, id, seq++);
        sizes.mutable_query_buffer_size()->set_graph_id(rootGraphId);
        call(sizes);
        out << "rootGraphSizes " << static_cast<int32_t>(rsp.status()) << "\n";
        infer("own", ownIn, ownOut, graphId);
        out << "stray " << stray << "\n";
        const std::vector<uint8_t> expected =
            daxemu::expectedOutput(graph.data(), graph.size(), ownIn.view(), kIn, kOut);
        out << "ownOutputRight " << (std::memcmp(ownOut.view(), expected.data(), kOut) == 0 ? 1 : 0) << "\n";
        return out.str();
    });

    std::map<std::string, int64_t> r = resultsOf(text);
    ASSERT_EQ(r.count("ownOutputRight"), 1u) << text << m_daemon->output();
    EXPECT_EQ(r["missing"], VEXA_ERROR_INVALID_GRAPH_PATH);
    EXPECT_EQ(r["secret"], r["missing"]) << "an unreadable file answers like a missing one";
    EXPECT_EQ(r["inline"], 0);
    EXPECT_NE(r["inlineGraph"], static_cast<int64_t>(rootGraphId)) << "its bytes joined root's file graph";
    EXPECT_EQ(r["rootOutput"], VEXA_ERROR_MAP_OUTPUT_BUFFER);
    EXPECT_EQ(r["rootInput"], VEXA_ERROR_MAP_INPUT_BUFFER);
    EXPECT_EQ(r["listedOutput"], VEXA_ERROR_MAP_OUTPUT_BUFFER);
    EXPECT_EQ(static_cast<uint32_t>(std::count(listedOut.view(), listedOut.view() + kOut, '\x5A')), kOut)
        << "a block its access list closes to the client was written";
    EXPECT_EQ(r["rootGraph"], VEXA_ERROR_NO_RIGHTS) << "it ran root's graph";
    EXPECT_EQ(r["rootGraphSizes"], VEXA_ERROR_NO_RIGHTS);
    EXPECT_EQ(r["stray"], 0) << "a refused task got a task-done event";
    EXPECT_EQ(r["own"], 0);
    EXPECT_EQ(r["ownOutputRight"], 1);
    EXPECT_EQ(static_cast<uint32_t>(std::count(rootOut.view(), rootOut.view() + kOut, '\x5A')), kOut) << "root's block was written";
    EXPECT_EQ(static_cast<uint32_t>(std::count(rootIn.view(), rootIn.view() + kIn, '\x33')), kIn);
    EXPECT_NE(m_daemon->output().find("refused: client pid="), std::string::npos);
    // Both went the one way, the client's own open, and nothing told them apart.
    const std::string out = m_daemon->output();
    for (const std::string& path : {missing, secret})
        EXPECT_EQ(test::countOccurrences(out, "Error: invalid graphPath '" + path + "'"), 1u) << out;
    EXPECT_EQ(test::countOccurrences(out, "has no rights on graph(" + std::to_string(rootGraphId) + ")"), 2u) << out;
    EXPECT_EQ(out.find("no valid sha256 value"), std::string::npos) << out;
}

// A client leaves while its tasks wait on a graph another client keeps and no device
// serves: its record, its connection and its user's client slot go at once, not when a
// device comes back; no task-done event comes to it.
TEST_F(AcceleratorDaemonTest, AClientThatUnregistersWithTasksWaitingOnNoDeviceGoesAtOnce)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to run clients as another user";
    const std::string text = leaveWhileTasksWaitOnNoDevice(false);
    std::map<std::string, int64_t> r = resultsOf(text);
    ASSERT_EQ(r["shared"], 1) << text << m_daemon->output();
    EXPECT_EQ(r["accepted"], 3) << text;
    EXPECT_EQ(r["unregistered"], 0) << text;
    EXPECT_EQ(r["done"], 0) << text;
    EXPECT_EQ(r["closed"], 1) << text;
    EXPECT_EQ(r["again"], 1) << text << m_daemon->output();
    EXPECT_EQ(r["leaverListed"], 0) << text;
    std::cout << "[ figures  ] connection closed " << r["closedMs"] << " ms after the unregister, user registered again after "
              << r["againMs"] << " ms" << std::endl;
    EXPECT_EQ(m_daemon->stop(SIGTERM), 0) << m_daemon->output();
}

// The same client, its connection cut instead.
TEST_F(AcceleratorDaemonTest, AClientCutWithTasksWaitingOnNoDeviceGivesBackItsSlotAtOnce)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to run clients as another user";
    const std::string text = leaveWhileTasksWaitOnNoDevice(true);
    std::map<std::string, int64_t> r = resultsOf(text);
    ASSERT_EQ(r["shared"], 1) << text << m_daemon->output();
    EXPECT_EQ(r["accepted"], 3) << text;
    EXPECT_EQ(r["again"], 1) << text << m_daemon->output();
    EXPECT_EQ(r["leaverListed"], 0) << text;
    std::cout << "[ figures  ] user registered again " << r["againMs"] << " ms after the cut" << std::endl;
    EXPECT_EQ(m_daemon->stop(SIGTERM), 0) << m_daemon->output();
}

// A client names a FIFO it made in the shared-memory folder as its task's input. The
// task fails with its input's mapping error instead of holding the device: the tasks
// of another client on the same device go on, and the daemon stops on request.
TEST_F(AcceleratorDaemonTest, AFifoAsATasksInputHoldsUpNoDevice)
{
    addUnbootedDevice("1-3");
    ASSERT_NO_FATAL_FAILURE(startDaemonWithClient());
    const uint64_t graphId = servedGraph();
    ASSERT_NE(graphId, 0u);
    const std::string fifo = "vexa-test-fifo-" + std::to_string(::getpid());
    const std::string fifoPath = "/dev/shm/" + fifo;
    ::unlink(fifoPath.c_str());
    ASSERT_EQ(::mkfifo(fifoPath.c_str(), 0666), 0) << std::strerror(errno);
    const std::shared_ptr<void> removeFifo(nullptr, [&](void*) { ::unlink(fifoPath.c_str()); });

    std::unique_ptr<ServiceTestClient> culprit = m_daemon->connect();
    ASSERT_NE(culprit, nullptr);
    const uint64_t culpritId = culprit->registerAs("culprit", m_seq++);
    ASSERT_NE(culpritId, 0u);
    // Its bytes join the graph, so its task runs on the same worker.
    VexaMsgReqBase create = ServiceTestClient::request(VEXA_MESSAGE_CREATE_GRAPH_REQ, culpritId, m_seq++);
    create.mutable_create_graph()->set_graph_name("net");
    create.mutable_create_graph()->set_subclass(kSubclass);
    create.mutable_create_graph()->set_graph_data_size(m_graph.size());
    VexaMsgRspBase rsp;
    ASSERT_TRUE(culprit->send(create, std::string(m_graph.begin(), m_graph.end())));
    ASSERT_TRUE(culprit->receive(rsp));
    ASSERT_EQ(rsp.create_graph().graph_id(), graphId);

    ClientBlock unused(kIn);
    ClientBlock out(kOut);
    VexaMsgReqBase infer = test::inferOf(culpritId, graphId, m_seq++, unused, out, nullptr);
    infer.mutable_infer_task()->mutable_input_buffer()->set_name(fifo);
    ASSERT_TRUE(culprit->send(infer));
    ASSERT_TRUE(culprit->receive(rsp));
    ASSERT_EQ(rsp.status(), 0u);

    runTasks(graphId, 6);
    ASSERT_TRUE(culprit->receive(rsp)) << m_daemon->output();
    ASSERT_EQ(rsp.header().msg_type(), VEXA_MESSAGE_TASK_DONE_MSG);
    EXPECT_EQ(rsp.task_done().status(), VEXA_ERROR_MAP_INPUT_BUFFER);
    EXPECT_EQ(m_daemon->stop(SIGTERM, test::kWaitLimit), 0) << m_daemon->output();
}

// The daemon is stopped while a device call of a task hangs: the stop ends the device's
// worker before it deletes the task, so the call's late return touches no deleted task
// (which the sanitizer build catches).
TEST_F(AcceleratorDaemonTest, AStopWhileATasksDeviceCallHangsEndsTheWorkerBeforeTheTask)
{
    // The call returns within the stop's bound, however slow the machine.
    m_world.writeServiceConfig(
        R"({"service_settings": {"selvane_boot_timeout_sec": 10, "stop_timeout_sec": 300},)"
        "\n"
        R"( "scheduler_config": [{"subclass": 10, "device_schedule_interval": 200}],)"
        "\n"
        R"( "log_level": {"log_process": "on"}, "debug_settings": {"debug_process": {"device_manager": "on"}}})"
        "\n");
    ASSERT_NO_FATAL_FAILURE(startTaskWhoseCallHangs("stall daxFifoWriteElem count=1 ms=120000"));

    ASSERT_EQ(::kill(m_daemon->pid(), SIGTERM), 0);
    EXPECT_TRUE(logged("to destruct device manager")) << m_daemon->output();
    ASSERT_EQ(daxemu::releaseStalls(m_usb), DAX_OK);
    EXPECT_EQ(m_daemon->stop(0, test::kWaitLimit), 0) << m_daemon->output();
}

// The daemon is stopped while a task's result read hangs in the device for far longer
// than any wait of the test: the stop gives up on the call once its time is up, names
// the call and the device that held it, and the daemon exits.
TEST_F(AcceleratorDaemonTest, AStopHeldByADeviceCallThatNeverReturnsEndsAtItsBound)
{
    writeServiceConfig(R"(, "stop_timeout_sec": 2)");
    ASSERT_NO_FATAL_FAILURE(startTaskWhoseCallHangs("stall daxFifoReadElem count=1 ms=3600000"));

    const pid_t bootTool = bootToolOf(m_daemon->pid());
    ASSERT_GT(bootTool, 0);
    EXPECT_EQ(m_daemon->stop(SIGTERM, test::kWaitLimit), 255) << m_daemon->output();
    const std::string output = m_daemon->output();
    EXPECT_NE(output.find("stop held past 2 s by daxFifoReadElem on device 1.3-"), std::string::npos) << output;
    EXPECT_TRUE(waitUntil([&] { return ended(bootTool); })) << "the boot tool goes with the daemon";
}

// A device leaves the bus while the daemon runs: tasks go on on the other one. It
// comes back unbooted, the boot tool boots it, and the daemon takes it up again.
TEST_F(AcceleratorDaemonTest, APluggedOutDeviceComesBackWhileTasksGoOn)
{
    addUnbootedDevice("1-3");
    addUnbootedDevice("1-4");
    useGraph(10000);
    ASSERT_NO_FATAL_FAILURE(startDaemonWithClient());
    const uint64_t graphId = servedGraph();
    ASSERT_NE(graphId, 0u);
    runTasks(graphId, 4);

    for (const char* gone : {"1-4", "1-3"}) {
        SCOPED_TRACE(gone);
        const std::string name = daxemu::deviceNameOf(gone);
        // It leaves with tasks queued and, where the graph runs on it, in flight.
        runTasks(graphId, 16, [&] { ASSERT_EQ(daxemu::removeDevice(m_usb, gone), DAX_OK); });
        EXPECT_TRUE(waitUntil([&] { return deviceNames().count(name) == 0; })) << m_daemon->output();
        runTasks(graphId, 6);

        addUnbootedDevice(gone);
        EXPECT_TRUE(waitUntil([&] { return deviceNames().count(name) == 1; })) << m_daemon->output();
        EXPECT_EQ(bootedDevices(), 2u);
        runTasks(graphId, 6);
    }

    EXPECT_EQ(m_daemon->stop(SIGTERM), 0) << m_daemon->output();
    EXPECT_TRUE(waitUntil([&] { return !bootToolHolds(BootDaemonHelper::kAliveMutexName); }));
}

// A boot tool that dies is started again with --recover; the new one leaves the
// devices in use alone, gives a device that comes back the image its predecessor
// recorded, and the daemon's stop ends it as it would have ended the first.
TEST_F(AcceleratorDaemonTest, ABootToolThatDiesIsRestartedAndBootsDevicesThatComeBack)
{
    addUnbootedDevice("1-3");
    addUnbootedDevice("1-4");
    ASSERT_NO_FATAL_FAILURE(startDaemonWithClient());
    const pid_t first = bootToolOf(m_daemon->pid());
    ASSERT_GT(first, 0);
    const uint64_t graphId = servedGraph();
    ASSERT_NE(graphId, 0u);
    const std::string image = m_world.installDir() + "/lib/daxrt/usb-kr7310.zlpak";
    const std::string map = m_tmp + "/" + BootDaemonHelper::kDeviceMapFileName;
    EXPECT_EQ(readText(map), "1.3-kr7310|default|" + image + "\n1.4-kr7310|default|" + image + "\n");

    ASSERT_EQ(::kill(first, SIGKILL), 0);
    pid_t second = -1;
    EXPECT_TRUE(waitUntil(
        [&] {
            second = bootToolOf(m_daemon->pid());
            return second > 0 && second != first && bootToolHolds(BootDaemonHelper::kReadyMutexName);
        }))
        << m_daemon->output();
    EXPECT_NE(readText("/proc/" + std::to_string(second) + "/cmdline").find("--recover"), std::string::npos);
    EXPECT_EQ(bootedDevices(), 2u) << "a recovering boot tool resets nothing";
    runTasks(graphId, 6);

    ASSERT_EQ(daxemu::removeDevice(m_usb, "1-4"), DAX_OK);
    EXPECT_TRUE(waitUntil([&] { return deviceNames().count("1.4-") == 0; })) << m_daemon->output();
    addUnbootedDevice("1-4");
    EXPECT_TRUE(waitUntil([&] { return deviceNames().count("1.4-") == 1; })) << m_daemon->output();
    runTasks(graphId, 6);
    EXPECT_TRUE(logged("Device 1.4-kr7310 reload success."))
        << "the restarted boot tool gives the device its recorded image\n" << m_daemon->output();
    EXPECT_EQ(readText(map), "1.3-kr7310|default|" + image + "\n1.4-kr7310|default|" + image + "\n");

    EXPECT_EQ(m_daemon->stop(SIGTERM), 0) << m_daemon->output();
    EXPECT_TRUE(waitUntil([&] { return !bootToolHolds(BootDaemonHelper::kAliveMutexName); }))
        << m_daemon->output();
    EXPECT_TRUE(waitUntil([&] { return ended(second); })) << "the restarted boot tool outlived the daemon";
}

// In hot-plug mode a device seen for the first time is booted and joins the devices
// that run the graph; a stop with tasks still on the devices ends in order.
TEST_F(AcceleratorDaemonTest, InHotplugModeANewDeviceJoinsAndAStopEndsTasksInFlight)
{
    writeBootToolConfig("hotplug", 0, 800);
    addUnbootedDevice("1-3");
    addUnbootedDevice("1-4");
    useGraph(10000);
    ASSERT_NO_FATAL_FAILURE(startDaemonWithClient());
    const uint64_t graphId = servedGraph();
    ASSERT_NE(graphId, 0u);
    runTasks(graphId, 4);

    addUnbootedDevice("2-1");
    // A graph spreads as far as its demand asks, so tasks keep coming meanwhile.
    EXPECT_TRUE(waitUntil([&] {
        runTasks(graphId, 4);
        return queryStatus().graph_active_device_count(0) == 3;
    })) << m_daemon->output();
    EXPECT_EQ(deviceNames(), (std::set<std::string>{"1.3-", "1.4-", "2.1-"}));
    runTasks(graphId, 12);

    std::vector<std::unique_ptr<ClientBlock>> blocks;
    for (uint64_t seq = 1000; seq < 1030; ++seq) {
        blocks.push_back(std::make_unique<ClientBlock>(kIn));
        blocks.push_back(std::make_unique<ClientBlock>(kOut));
        const ClientBlock& input = *blocks[blocks.size() - 2];
        ASSERT_TRUE(m_client->send(test::inferOf(m_clientId, graphId, seq, input, *blocks.back(), nullptr)));
    }
    VexaMsgRspBase rsp;
    do {
        ASSERT_TRUE(m_client->receive(rsp));
    } while (rsp.header().msg_type() != VEXA_MESSAGE_TASK_DONE_MSG);
    EXPECT_EQ(m_daemon->stop(SIGTERM), 0) << m_daemon->output();
    EXPECT_TRUE(waitUntil([&] { return !bootToolHolds(BootDaemonHelper::kAliveMutexName); }));
}

// A device whose firmware load hangs at start-up keeps neither the boot tool from
// getting ready nor the daemon from serving the device that did boot, and the map
// records that one. The daemon's stop ends the boot tool though its load still hangs.
TEST_F(AcceleratorDaemonTest, ABootThatHangsAtStartLeavesTheBootedDeviceServed)
{
    // A scan boots in bus order, so 1-3 is booted before the load of 1-4 hangs; the
    // start-up wait outlasts the first scan.
    writeBootToolConfig("scan", 0, 3000);
    addUnbootedDevice("1-3");
    addUnbootedDevice("1-4");
    ASSERT_EQ(daxemu::addFault(m_usb, "1-4", "stall daxDeviceLoadFirmwareWithPath ms=120000"), DAX_OK);
    ASSERT_NO_FATAL_FAILURE(startDaemonWithClient());
    EXPECT_TRUE(logged("Start boot device 1.4-kr7310")) << m_daemon->output();
    EXPECT_EQ(deviceNames(), (std::set<std::string>{"1.3-"})) << m_daemon->output();
    const uint64_t graphId = servedGraph();
    ASSERT_NE(graphId, 0u);
    runTasks(graphId, 6);
    const std::string image = m_world.installDir() + "/lib/daxrt/usb-kr7310.zlpak";
    EXPECT_EQ(readText(m_tmp + "/" + BootDaemonHelper::kDeviceMapFileName), "1.3-kr7310|default|" + image + "\n");
    EXPECT_EQ(m_daemon->output().find("Device 1.4-kr7310 boot failed"), std::string::npos)
        << "the load hung for the whole test";

    const pid_t bootTool = bootToolOf(m_daemon->pid());
    ASSERT_GT(bootTool, 0);
    EXPECT_EQ(m_daemon->stop(SIGTERM), 0) << m_daemon->output();
    EXPECT_TRUE(waitUntil([&] { return ended(bootTool); })) << m_daemon->output();
}

// A reserved device is served only in a client's group: the group's graph runs on it
// alone, the device comes back to the group after a replug, and an ungroup gives it
// back to the reserve once the graph is gone.
TEST_F(AcceleratorDaemonTest, AGroupOfAReservedDeviceRunsItsGraphAndKeepsTheDeviceAcrossAReplug)
{
    m_world.writeServiceConfig(
        R"({"scheduler_config": [{"subclass": 10, "device_schedule_interval": 200, "vm_device_reserved": 1}]})");
    addUnbootedDevice("1-3");
    addUnbootedDevice("1-4");
    ASSERT_NO_FATAL_FAILURE(startDaemonWithClient());
    EXPECT_EQ(deviceNames(), (std::set<std::string>{"1.4-"}));

    VexaMsgReqBase group = ServiceTestClient::request(VEXA_MESSAGE_GROUP_DEVICE_REQ, m_clientId, m_seq++);
    group.mutable_group_device()->set_group_tag("vm");
    group.mutable_group_device()->set_device_count(1);
    group.mutable_group_device()->set_subclass(kSubclass);
    group.mutable_group_device()->set_device_schedule_interval(200);
    ASSERT_EQ(call(group).status(), 0u) << m_daemon->output();
    EXPECT_EQ(queryStatus().grouped_device_count(), 1u);

    const uint64_t graphId = servedGraph("vm");
    ASSERT_NE(graphId, 0u);
    runTasks(graphId, 8);
    EXPECT_EQ(devicesHolding("net"), (std::set<std::string>{"1.3-"}));

    VexaMsgReqBase ungroup = ServiceTestClient::request(VEXA_MESSAGE_UNGROUP_DEVICE_REQ, m_clientId, m_seq++);
    ungroup.mutable_ungroup_device()->set_group_tag("vm");
    EXPECT_EQ(call(ungroup).status(), 2u) << "the group's graph is still loaded";

    ASSERT_EQ(daxemu::removeDevice(m_usb, "1-3"), DAX_OK);
    EXPECT_TRUE(waitUntil([&] { return deviceNames().count("1.3-") == 0; })) << m_daemon->output();
    addUnbootedDevice("1-3");
    runTasks(graphId, 8);
    EXPECT_EQ(devicesHolding("net"), (std::set<std::string>{"1.3-"}));

    VexaMsgReqBase destroy = ServiceTestClient::request(VEXA_MESSAGE_DESTROY_GRAPH_REQ, m_clientId, m_seq++);
    destroy.mutable_destroy_graph()->set_graph_id(graphId);
    EXPECT_EQ(call(destroy).status(), 0u);
    // The graph leaves its device after the answer.
    EXPECT_TRUE(waitUntil([&] {
        ungroup.set_req_seq_no(m_seq++);
        return call(ungroup).status() == 0;
    }));
    EXPECT_EQ(deviceNames(), (std::set<std::string>{"1.4-"}));
    EXPECT_EQ(m_daemon->stop(SIGTERM), 0) << m_daemon->output();
}

// Devices of unequal memory. A graph that fits only the larger one is placed there,
// and the smaller one is not asked again; a graph no device can hold is answered with
// the memory error at once and released. Nothing is left behind: a fresh client gets
// the one graph the limit allows and runs its tasks.
TEST_F(AcceleratorDaemonTest, GraphsTooBigForADeviceAreAnsweredAndReleased)
{
    m_world.writeServiceConfig(
        R"({"service_settings": {"selvane_boot_timeout_sec": 10, "max_graph_number": 1},)"
        "\n"
        R"( "scheduler_config": [{"subclass": 10, "device_schedule_interval": 200}]})"
        "\n");
    addUnbootedDevice("1-3", 16);
    addUnbootedDevice("1-4", 32);
    ASSERT_NO_FATAL_FAILURE(startDaemonWithClient());
    const auto allocFailures = [&] {
        return test::countOccurrences(m_daemon->output(), "daxGraphAllocate() failed");
    };

    useGraph(0, 7, 24);
    const uint64_t graphId = servedGraph();
    ASSERT_NE(graphId, 0u);
    runTasks(graphId, 6);
    EXPECT_EQ(devicesHolding("net"), (std::set<std::string>{"1.4-"}));
    // Ten passes later the small device has still been asked once only.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    EXPECT_LE(allocFailures(), 1u) << m_daemon->output();
    VexaMsgReqBase destroy = ServiceTestClient::request(VEXA_MESSAGE_DESTROY_GRAPH_REQ, m_clientId, m_seq++);
    destroy.mutable_destroy_graph()->set_graph_id(graphId);
    EXPECT_EQ(call(destroy).status(), 0u);

    // Larger than any device before it is loaded anywhere.
    useGraph(0, 7, 1, 48u << 20);
    const size_t failuresBefore = allocFailures();
    EXPECT_EQ(createGraph().status(), static_cast<uint32_t>(-3)) << m_daemon->output();
    EXPECT_EQ(allocFailures(), failuresBefore);
    EXPECT_EQ(call(ServiceTestClient::request(VEXA_MESSAGE_UNREGISTER_REQ, m_clientId, m_seq++)).status(), 0u);

    m_client = m_daemon->connect();
    ASSERT_NE(m_client, nullptr);
    m_clientId = registerClient();
    useGraph(0, 7, 1);
    uint64_t freshId = 0;
    EXPECT_TRUE(waitUntil([&] {
        const VexaMsgRspQueryStatus status = queryStatus();
        return status.graph_name_size() == 0 && status.client_name_size() == 1;
    }));
    EXPECT_TRUE(waitUntil([&] {
        const VexaMsgRspBase created = createGraph();
        freshId = created.status() == 0 ? created.create_graph().graph_id() : 0;
        return freshId != 0;
    })) << "the graph limit stays taken";
    runTasks(freshId, 6);
    EXPECT_EQ(m_daemon->stop(SIGTERM), 0) << m_daemon->output();
}

// An all-devices graph too big for one of the two devices is loaded on the other; its
// destroy also unloads it from the device that never held it, which must leave that
// device serving.
TEST_F(AcceleratorDaemonTest, AnUnloadOfAGraphADeviceNeverHeldLeavesTheDeviceServing)
{
    m_world.writeServiceConfig(
        R"({"service_settings": {"selvane_boot_timeout_sec": 10},)"
        "\n"
        R"( "scheduler_config": [{"subclass": 10, "sgad_device_number": 2, "use_sgad_by_default": true}]})"
        "\n");
    addUnbootedDevice("1-3");
    addUnbootedDevice("1-4", 64);
    ASSERT_NO_FATAL_FAILURE(startDaemonWithClient());
    useGraph(0, 9, 100);
    const uint64_t big = servedGraph();
    ASSERT_NE(big, 0u);
    EXPECT_EQ(devicesHolding("net"), (std::set<std::string>{"1.3-"})) << "too big for the small device";
    destroyGraph(big);
    EXPECT_TRUE(waitUntil([&] { return queryStatus().graph_id_size() == 0; })) << m_daemon->output();

    freshClientIsServedOn({"1.3-", "1.4-"}, 11);
    EXPECT_EQ(bootedDevices(), 2u) << "nothing was reset";
    EXPECT_EQ(m_daemon->stop(SIGTERM), 0) << m_daemon->output();
}

// A device fails with its reset failing too, so it never leaves the bus: its worker
// leaves the scheduler, the tasks that were on it run elsewhere, and the device is
// opened again and serves.
TEST_F(AcceleratorDaemonTest, AWorkerLatchedOnADeviceErrorIsReplacedAndItsTasksRunElsewhere)
{
    uint64_t graphId = 0;
    ASSERT_NO_FATAL_FAILURE(startWithGraphOnBothDevices(5000, graphId));

    ASSERT_EQ(daxemu::addFault(m_usb, "1.4-", "fail daxDeviceHWReset -2 count=1"), DAX_OK);
    ASSERT_EQ(daxemu::addFault(m_usb, "1.4-", "fail daxFifoReadElem -2 count=1"), DAX_OK);
    // Every task is answered and done, the one that met the fault included.
    runTasks(graphId, 24);
    EXPECT_TRUE(waitUntil([&] { return daxemu::listFaults(m_usb, "1.4-").empty(); }));
    EXPECT_TRUE(logged("Error: device(1.4-) is broken: reset after daxFifoReadElem failed, rc=-2"))
        << m_daemon->output();
    // The device manager hears of the failure on its own thread, after the tasks are answered.
    EXPECT_TRUE(logged("Error: worker(Wt1.4-) leaves its scheduler: device(1.4-) failed")) << m_daemon->output();
    runTasks(graphId, 12);

    freshClientIsServedOn({"1.3-", "1.4-"}, 12);
    EXPECT_EQ(m_daemon->stop(SIGTERM), 0) << m_daemon->output();
}

// An out-of-memory failure between a task's input and its result leaves an element in
// one of the graph's queues on a device. No task may be answered with another's
// output: the device is reset, its tasks run on the other one, and once booted again
// it takes the graph back.
TEST_F(AcceleratorDaemonTest, AnElementLeftInADevicesQueueGivesNoTaskAnothersOutput)
{
    uint64_t graphId = 0;
    ASSERT_NO_FATAL_FAILURE(startWithGraphOnBothDevices(5000, graphId));

    const struct {
        const char* device;
        const char* rule;
        const char* line;
    } cases[] = {
        {"1.4-", "fail daxGraphQueueInference -3 count=1",
         "Error: device(1.4-) is broken: reset after daxGraphQueueInference failed, rc=-3"},
        {"1.3-", "fail daxFifoReadElem -3 count=1",
         "Error: device(1.3-) is broken: reset after daxFifoReadElem failed, rc=-3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        ASSERT_EQ(daxemu::addFault(m_usb, c.device, c.rule), DAX_OK);
        runTasks(graphId, 24);
        EXPECT_TRUE(waitUntil([&] { return daxemu::listFaults(m_usb, c.device).empty(); }));
        EXPECT_TRUE(logged(c.line)) << m_daemon->output();
        EXPECT_TRUE(servedByBoth(graphId)) << m_daemon->output();
    }
    EXPECT_EQ(m_daemon->output().find("unmatched task sequence"), std::string::npos) << m_daemon->output();
    EXPECT_EQ(m_daemon->stop(SIGTERM), 0) << m_daemon->output();
}

// A second client's graph without exactly one input and one output tensor passes the
// format check and is refused by the devices: one inference moves one element each
// way, so the rest of what its sizes cover would be ignored. That is the client's
// fault: it gets an error, while the first client's graph stays on both devices and
// no device is taken out of service.
TEST_F(AcceleratorDaemonTest, AClientsGraphWithoutOneInputAndOutputIsRefusedAndTakesNoDeviceOutOfService)
{
    uint64_t graphId = 0;
    ASSERT_NO_FATAL_FAILURE(startWithGraphOnBothDevices(5000, graphId));
    const std::vector<uint8_t> good = m_graph;
    const uint64_t goodClient = m_clientId;
    std::unique_ptr<ServiceTestClient> first = std::move(m_client);

    m_client = m_daemon->connect();
    ASSERT_NE(m_client, nullptr);
    m_clientId = registerClient();
    const struct {
        const char* name;
        size_t inputs;
        size_t outputs;
    } cases[] = {{"noinputs", 0, 1}, {"twoinputs", 2, 1}, {"twooutputs", 1, 2}};
    for (const auto& c : cases) {
        daxemu::GraphSpec spec = daxemu::simpleGraph(kIn, kOut);
        spec.inputs.assign(c.inputs, spec.inputs[0]);
        spec.outputs.assign(c.outputs, spec.outputs[0]);
        m_graph = daxemu::buildGraph(spec);
        EXPECT_EQ(createGraph("", c.name).status(), static_cast<uint32_t>(VEXA_ERROR_INVALID_GRAPH))
            << c.name << "\n" << m_daemon->output();
    }

    m_client = std::move(first);
    m_clientId = goodClient;
    m_graph = good;
    // The scheduler may have made room for the refused graph: the good one is back on
    // both devices at a later pass.
    EXPECT_TRUE(servedByBoth(graphId)) << m_daemon->output();
    EXPECT_EQ(bootedDevices(), 2u) << "nothing was reset";
    EXPECT_EQ(m_daemon->output().find("leaves its scheduler"), std::string::npos) << m_daemon->output();
    EXPECT_EQ(m_daemon->stop(SIGTERM), 0) << m_daemon->output();
}

// A client's reset of one device hangs in the hardware for longer than a client waits
// for an answer: the tasks of a graph on both devices keep being answered and done
// meanwhile, and the reset is answered once the hardware gives up.
TEST_F(AcceleratorDaemonTest, TasksGoOnWhileAResetOfOneDeviceHangsInTheHardware)
{
    uint64_t graphId = 0;
    ASSERT_NO_FATAL_FAILURE(startWithGraphOnBothDevices(2000, graphId));
    const uint32_t id = deviceIdOf("1.4-");
    ASSERT_NE(id, 0u);

    // Longer than any wait of the client's below.
    const auto stall = test::kWaitLimit + std::chrono::seconds(10);
    ASSERT_EQ(daxemu::addFault(m_usb, "1.4-",
                               "stall daxDeviceHWReset count=1 ms=" +
                                   std::to_string(std::chrono::milliseconds(stall).count())),
              DAX_OK);
    std::unique_ptr<ServiceTestClient> resetter = m_daemon->connect();
    ASSERT_NE(resetter, nullptr);
    const uint64_t resetterId = resetter->registerAs("resetter", m_seq++);
    ASSERT_NE(resetterId, 0u);
    const VexaMsgReqBase reset = resetOf(resetterId, id);
    ASSERT_TRUE(resetter->send(reset));
    // The rule is taken as the call enters the hardware.
    ASSERT_TRUE(waitUntil([&] { return daxemu::listFaults(m_usb, "1.4-").empty(); })) << m_daemon->output();

    runTasks(graphId, 24);
    EXPECT_EQ(queryStatus().graph_id_size(), 1);
    // Seen what goes on meanwhile: the hardware gives up now rather than at its time.
    ASSERT_EQ(daxemu::releaseStalls(m_usb), DAX_OK);

    VexaMsgRspBase answer;
    EXPECT_TRUE(waitUntil([&] { return resetter->receive(answer); })) << m_daemon->output();
    EXPECT_EQ(answer.header().msg_type(), VEXA_MESSAGE_RESET_DEVICE_RSP);
    EXPECT_EQ(answer.req_seq_no(), reset.req_seq_no());
    EXPECT_EQ(m_daemon->stop(SIGTERM), 0) << m_daemon->output();
}

// One client pipelines a thousand resets of one device, the first of them slow, and
// reads nothing until it has sent them all: every one is answered, another client is
// served, and the daemon stops on request.
TEST_F(AcceleratorDaemonTest, AFloodOfResetsOfOneDeviceIsAnsweredAndTheDaemonKeepsServing)
{
    uint32_t id = 0;
    ASSERT_NO_FATAL_FAILURE(startWithAResetThatStalls(1000, id));

    constexpr int kResets = 1000;
    std::set<uint64_t> unanswered;
    std::string burst;
    for (int i = 0; i < kResets; ++i) {
        const VexaMsgReqBase reset = resetOf(m_clientId, id);
        unanswered.insert(reset.req_seq_no());
        burst += ServiceTestClient::frameOf(reset.SerializeAsString());
    }
    ASSERT_TRUE(m_client->raw().send(burst));

    std::unique_ptr<ServiceTestClient> other = m_daemon->connect();
    ASSERT_NE(other, nullptr);
    const uint64_t otherId = other->registerAs("other", m_seq++);
    ASSERT_NE(otherId, 0u) << m_daemon->output();
    VexaMsgReqBase query = ServiceTestClient::request(VEXA_MESSAGE_QUERY_STATUS_REQ, otherId, m_seq++);
    query.mutable_query_status()->set_query_type(1);
    VexaMsgRspBase status;
    ASSERT_TRUE(other->send(query));
    ASSERT_TRUE(other->receive(status)) << m_daemon->output();
    EXPECT_EQ(status.header().msg_type(), VEXA_MESSAGE_QUERY_STATUS_RSP);
    EXPECT_EQ(status.status(), 0u);

    while (!unanswered.empty()) {
        VexaMsgRspBase rsp;
        ASSERT_TRUE(m_client->receive(rsp)) << unanswered.size() << " unanswered\n" << m_daemon->output();
        ASSERT_EQ(rsp.header().msg_type(), VEXA_MESSAGE_RESET_DEVICE_RSP);
        EXPECT_EQ(unanswered.erase(rsp.req_seq_no()), 1u);
    }
    EXPECT_EQ(m_daemon->stop(SIGTERM), 0) << m_daemon->output();
}

// A client sends resets of one device in a loop while a reset of it hangs in the
// hardware: the resets that join the hanging one are parked only up to a bound, the
// rest are answered busy at once, and once the hardware gives up every reset has had
// its answer.
TEST_F(AcceleratorDaemonTest, ResetsThatJoinAHangingResetAreAnsweredBusyPastABound)
{
    uint32_t id = 0;
    ASSERT_NO_FATAL_FAILURE(startWithAResetThatStalls(3600000, id));
    const std::string rssBefore = statusLine(m_daemon->pid(), "VmRSS");

    // The answers are read as they come, so that unsent output is not what grows.
    std::atomic<uint64_t> busy{0};
    std::atomic<uint64_t> answered{0};
    std::thread reader([&] {
        VexaMsgRspBase rsp;
        while (m_client->receive(rsp)) {
            if (rsp.header().msg_type() != VEXA_MESSAGE_RESET_DEVICE_RSP)
                break;
            if (static_cast<int32_t>(rsp.status()) == VEXA_ERROR_SERVICE_BUSY)
                ++busy;
            if (++answered == kFloodResets)
                break;
        }
    });
    const VexaMsgReqBase first = resetOf(m_clientId, id);
    bool sent = m_client->send(first);
    // The rule is taken as the call enters the hardware.
    EXPECT_TRUE(waitUntil([&] { return daxemu::listFaults(m_usb, "1.4-").empty(); })) << m_daemon->output();
    for (uint64_t i = 1; sent && i < kFloodResets; i += kFloodBatch) {
        std::string burst;
        for (uint64_t k = 0; k < kFloodBatch && i + k < kFloodResets; ++k)
            burst += ServiceTestClient::frameOf(resetOf(m_clientId, id).SerializeAsString());
        sent = m_client->raw().send(burst);
    }
    EXPECT_TRUE(sent);
    // All but the parked ones are answered busy while the reset hangs.
    const uint64_t parked = JoinedResets::kLimit;
    EXPECT_TRUE(waitUntil([&] { return answered.load() >= kFloodResets - parked; }))
        << answered.load() << " answered\n" << m_daemon->output();
    EXPECT_EQ(busy.load(), kFloodResets - parked);
    std::cout << "[ figures  ] " << kFloodResets << " resets of a device whose reset hangs: " << answered.load()
              << " answered (" << busy.load() << " busy) meanwhile; daemon " << rssBefore << " before, "
              << statusLine(m_daemon->pid(), "VmRSS") << ", " << statusLine(m_daemon->pid(), "VmHWM")
              << " after" << std::endl;

    ASSERT_EQ(daxemu::releaseStalls(m_usb), DAX_OK);
    reader.join();
    EXPECT_EQ(answered.load(), kFloodResets) << m_daemon->output();
    EXPECT_EQ(m_daemon->stop(SIGTERM), 0) << m_daemon->output();
}

// The thermal read of a grouped device hangs in the library for longer than any wait
// of the clients. Meanwhile another client asks to reset that device and others ask
// for the status of every device: a steady client on the other device keeps its tasks
// flowing, and a fresh client registers and gets its status answer, all while the
// read still hangs.
TEST_F(AcceleratorDaemonTest, AnOptionReadThatHangsInOneDeviceHoldsUpNoOtherClient)
{
    m_world.writeServiceConfig(
        R"({"service_settings": {"selvane_boot_timeout_sec": 10, "update_thermal_interval": 300},)"
        "\n"
        R"( "scheduler_config": [{"subclass": 10, "device_schedule_interval": 200, "vm_device_reserved": 1}]})"
        "\n");
    addUnbootedDevice("1-3");
    addUnbootedDevice("1-4");
    ASSERT_NO_FATAL_FAILURE(startDaemonWithClient());
    ASSERT_EQ(groupDevices("vm", 1), 0u) << m_daemon->output();
    const uint64_t graphId = servedGraph();
    ASSERT_NE(graphId, 0u);
    runTasks(graphId, 6);
    EXPECT_EQ(devicesHolding("net"), (std::set<std::string>{"1.4-"}));
    const uint32_t grouped = deviceIdOf("1.3-");
    ASSERT_NE(grouped, 0u);

    const auto stall = 3 * test::kWaitLimit;
    ASSERT_EQ(daxemu::addFault(m_usb, "1.3-",
                               "stall daxDeviceGetOption count=1 ms=" +
                                   std::to_string(std::chrono::milliseconds(stall).count())),
              DAX_OK);
    // The rule is taken as the read enters the library.
    ASSERT_TRUE(waitUntil([&] { return daxemu::listFaults(m_usb, "1.3-").empty(); })) << m_daemon->output();
    const auto stalled = std::chrono::steady_clock::now();

    std::unique_ptr<ServiceTestClient> other = m_daemon->connect();
    ASSERT_NE(other, nullptr);
    const uint64_t otherId = other->registerAs("other", m_seq++);
    ASSERT_NE(otherId, 0u);
    const VexaMsgReqBase reset = resetOf(otherId, grouped);
    std::string burst = ServiceTestClient::frameOf(reset.SerializeAsString());
    constexpr int kQueries = 40;
    for (int i = 0; i < kQueries; ++i) {
        VexaMsgReqBase query = ServiceTestClient::request(VEXA_MESSAGE_QUERY_STATUS_REQ, otherId, m_seq++);
        query.mutable_query_status()->set_query_type(2);
        burst += ServiceTestClient::frameOf(query.SerializeAsString());
    }
    ASSERT_TRUE(other->raw().send(burst));

    const std::chrono::milliseconds longest = keepTasksFlowing(graphId, std::chrono::seconds(4));
    ASSERT_NO_FATAL_FAILURE(freshClientRegistersAndQueriesStatus());
    std::cout << "[ figures  ] longest round of 4 tasks of the steady client during the stall: "
              << longest.count() << " ms" << std::endl;
    // The status queries are answered from what the workers keep; the reset waits for
    // its device.
    for (int i = 0; i < kQueries; ++i) {
        VexaMsgRspBase rsp;
        ASSERT_TRUE(other->receive(rsp)) << i << "\n" << m_daemon->output();
        EXPECT_EQ(rsp.header().msg_type(), VEXA_MESSAGE_QUERY_STATUS_RSP);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - stalled, stall) << "all of that came after the read";

    ASSERT_EQ(daxemu::releaseStalls(m_usb), DAX_OK);
    VexaMsgRspBase answer;
    EXPECT_TRUE(other->receive(answer)) << m_daemon->output();
    EXPECT_EQ(answer.header().msg_type(), VEXA_MESSAGE_RESET_DEVICE_RSP);
    EXPECT_EQ(answer.req_seq_no(), reset.req_seq_no());
    EXPECT_EQ(m_daemon->stop(SIGTERM), 0) << m_daemon->output();
}

// A reset of one device and a reset of every device both hang in the library, and a
// client sends 250 more resets of that device behind them. Tasks go on on both
// devices, a reset of an unknown device is answered at once and a fresh client is
// served, all while the resets hang; once they end, every reset is answered.
TEST_F(AcceleratorDaemonTest, ResetsBehindOnesThatHangHoldUpNoOtherClient)
{
    uint64_t graphId = 0;
    ASSERT_NO_FATAL_FAILURE(startWithGraphOnBothDevices(2000, graphId));
    const uint32_t id = deviceIdOf("1.4-");
    ASSERT_NE(id, 0u);
    const auto stall = 3 * test::kWaitLimit;
    const std::string ms = std::to_string(std::chrono::milliseconds(stall).count());
    ASSERT_EQ(daxemu::addFault(m_usb, "1.4-", "stall daxDeviceHWReset count=1 ms=" + ms), DAX_OK);
    ASSERT_EQ(daxemu::addFault(m_usb, "", "stall daxDeviceResetAll count=1 ms=" + ms), DAX_OK);

    std::unique_ptr<ServiceTestClient> resetter = m_daemon->connect();
    ASSERT_NE(resetter, nullptr);
    const uint64_t resetterId = resetter->registerAs("resetter", m_seq++);
    ASSERT_NE(resetterId, 0u);
    std::set<uint64_t> unanswered;
    const VexaMsgReqBase first = resetOf(resetterId, id);
    unanswered.insert(first.req_seq_no());
    ASSERT_TRUE(resetter->send(first));
    ASSERT_TRUE(waitUntil([&] { return daxemu::listFaults(m_usb, "1.4-").empty(); })) << m_daemon->output();
    const auto stalled = std::chrono::steady_clock::now();
    VexaMsgReqBase all = resetOf(resetterId, 0);
    all.mutable_reset_device()->set_reset_all_devices(1);
    unanswered.insert(all.req_seq_no());
    ASSERT_TRUE(resetter->send(all));
    ASSERT_TRUE(waitUntil([&] { return daxemu::listFaults(m_usb, "").empty(); })) << m_daemon->output();

    constexpr int kResets = 250;
    std::string burst;
    for (int i = 0; i < kResets; ++i) {
        const VexaMsgReqBase reset = resetOf(resetterId, id);
        unanswered.insert(reset.req_seq_no());
        burst += ServiceTestClient::frameOf(reset.SerializeAsString());
    }
    const VexaMsgReqBase unknown = resetOf(resetterId, 0x7fff0001);
    burst += ServiceTestClient::frameOf(unknown.SerializeAsString());
    ASSERT_TRUE(resetter->raw().send(burst));

    const std::chrono::milliseconds longest = keepTasksFlowing(graphId, std::chrono::seconds(4));
    ASSERT_NO_FATAL_FAILURE(freshClientRegistersAndQueriesStatus());
    std::cout << "[ figures  ] longest round of 4 tasks of the steady client behind the hung resets: "
              << longest.count() << " ms" << std::endl;
    VexaMsgRspBase rsp;
    ASSERT_TRUE(resetter->receive(rsp)) << m_daemon->output();
    EXPECT_EQ(rsp.req_seq_no(), unknown.req_seq_no()) << "the hung resets were answered";
    EXPECT_EQ(static_cast<int32_t>(rsp.status()), VEXA_ERROR_DEVICE_NOT_FOUND);
    EXPECT_LT(std::chrono::steady_clock::now() - stalled, stall) << "all of that came after the resets";

    ASSERT_EQ(daxemu::releaseStalls(m_usb), DAX_OK);
    while (!unanswered.empty()) {
        ASSERT_TRUE(resetter->receive(rsp)) << unanswered.size() << " unanswered\n" << m_daemon->output();
        ASSERT_EQ(rsp.header().msg_type(), VEXA_MESSAGE_RESET_DEVICE_RSP);
        EXPECT_EQ(unanswered.erase(rsp.req_seq_no()), 1u);
    }
    EXPECT_EQ(m_daemon->stop(SIGTERM), 0) << m_daemon->output();
}

// A client groups a reserved device, creates a graph of the group and ungroups at once,
// round after round. The group goes only when none of its loads is left: never are
// both the create and the ungroup answered 0 while the graph stays, and every task
// of a created graph is done.
TEST_F(AcceleratorDaemonTest, AnUngroupRacingAGroupsGraphLeavesNoTaskUnanswered)
{
    m_world.writeServiceConfig(
        R"({"scheduler_config": [{"subclass": 10, "device_schedule_interval": 200, "vm_device_reserved": 1}]})");
    addUnbootedDevice("1-3");
    addUnbootedDevice("1-4");
    ASSERT_NO_FATAL_FAILURE(startDaemonWithClient());
    int raced = 0;
    for (int round = 0; round < 30 && !HasFatalFailure(); ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(groupDevices("vm", 1), 0u) << m_daemon->output();
        VexaMsgReqBase create = ServiceTestClient::request(VEXA_MESSAGE_CREATE_GRAPH_REQ, m_clientId, m_seq++);
        create.mutable_create_graph()->set_graph_name("net");
        create.mutable_create_graph()->set_subclass(kSubclass);
        create.mutable_create_graph()->set_group_tag("vm");
        create.mutable_create_graph()->set_graph_data_size(m_graph.size());
        const VexaMsgReqBase ungroup = ungroupOf("vm");
        ASSERT_TRUE(m_client->raw().send(ServiceTestClient::frameOf(create.SerializeAsString()) +
                                         std::string(m_graph.begin(), m_graph.end()) +
                                         ServiceTestClient::frameOf(ungroup.SerializeAsString())));
        std::map<uint32_t, VexaMsgRspBase> answers; // by message type
        for (int i = 0; i < 2; ++i) {
            VexaMsgRspBase rsp;
            ASSERT_TRUE(m_client->receive(rsp)) << m_daemon->output();
            answers[rsp.header().msg_type()] = rsp;
        }
        const VexaMsgRspBase& created = answers[VEXA_MESSAGE_CREATE_GRAPH_RSP];
        const uint32_t ungrouped = answers[VEXA_MESSAGE_UNGROUP_DEVICE_RSP].status();
        if (created.status() != 0) {
            EXPECT_EQ(ungrouped, 0u) << "a graph refused for a group that stays";
            continue;
        }
        ++raced;
        EXPECT_EQ(ungrouped, static_cast<uint32_t>(VEXA_ERROR_GROUP_IN_USE)) << "the graph lost its group";
        const uint64_t graphId = created.create_graph().graph_id();
        runTasks(graphId, 4);
        destroyGraph(graphId);
        // The graph leaves its device after the answer.
        EXPECT_TRUE(waitUntil([&] { return call(ungroupOf("vm")).status() == 0; })) << m_daemon->output();
    }
    std::cout << "[ figures  ] rounds whose graph was created before the ungroup: " << raced << " of 30"
              << std::endl;
    EXPECT_EQ(m_daemon->stop(SIGTERM), 0) << m_daemon->output();
}

// A group's only device leaves the bus, so its graph is on no device and the ungroup
// goes through. A task of that graph is then answered with an error rather than left
// waiting for a device that no longer serves it: one sent after the ungroup, one that
// waited in the queue when the ungroup came, and one sent once the tag is grouped
// again on the device come back (a manager that never loaded the graph).
TEST_F(AcceleratorDaemonTest, ATaskOfAGraphWhoseGroupIsGoneIsAnsweredWithAnError)
{
    enum class When { AfterUngroup, QueuedBeforeUngroup, TagGroupedAgain };
    const struct {
        const char* name;
        When when;
    } cases[] = {
        {"a new task after the ungroup", When::AfterUngroup},
        {"a task queued before the ungroup", When::QueuedBeforeUngroup},
        {"a task once the tag is grouped again", When::TagGroupedAgain},
    };
    m_world.writeServiceConfig(
        R"({"scheduler_config": [{"subclass": 10, "device_schedule_interval": 200, "vm_device_reserved": 1}]})");
    addUnbootedDevice("1-3");
    addUnbootedDevice("1-4");
    ASSERT_NO_FATAL_FAILURE(startDaemonWithClient());
    bool first = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case groups under a tag of its own the device the one before took away.
        const std::string tag = std::string("vm") + std::to_string(static_cast<int>(c.when));
        if (!first)
            addUnbootedDevice("1-3");
        first = false;
        EXPECT_TRUE(waitUntil([&] { return groupDevices(tag, 1) == 0; })) << m_daemon->output();
        const uint64_t graphId = servedGraph(tag);
        ASSERT_NE(graphId, 0u);
        runTasks(graphId, 4);
        ASSERT_EQ(daxemu::removeDevice(m_usb, "1-3"), DAX_OK);
        EXPECT_TRUE(waitUntil([&] { return devicesHolding("net").empty(); })) << m_daemon->output();

        ClientBlock in(kIn);
        ClientBlock out(kOut);
        const uint64_t seq = m_seq++;
        // The task's answers (refused at once, or accepted and then done with an error)
        // may come before or after the ungroup's.
        int32_t status = 0;
        bool ungrouped = false;
        const auto receive = [&] {
            VexaMsgRspBase rsp;
            ASSERT_TRUE(m_client->receive(rsp)) << "the task was left unanswered\n" << m_daemon->output();
            const uint32_t type = rsp.header().msg_type();
            if (type == VEXA_MESSAGE_UNGROUP_DEVICE_RSP) {
                ungrouped = rsp.status() == 0;
            } else if (type == VEXA_MESSAGE_INFER_TASK_RSP) {
                EXPECT_EQ(rsp.req_seq_no(), seq);
                status = static_cast<int32_t>(rsp.status());
            } else {
                ASSERT_EQ(type, VEXA_MESSAGE_TASK_DONE_MSG);
                EXPECT_EQ(rsp.task_done().req_seq_no(), seq);
                status = rsp.task_done().status();
                ASSERT_NE(status, 0) << "done on no device";
            }
        };
        if (c.when == When::QueuedBeforeUngroup) {
            ASSERT_TRUE(m_client->send(test::inferOf(m_clientId, graphId, seq, in, out, nullptr)));
            ASSERT_NO_FATAL_FAILURE(receive());
            ASSERT_EQ(status, 0) << "accepted while its group stays\n" << m_daemon->output();
        }
        // The device's leaving may still hold the group for a moment, longer on a busy machine.
        const auto giveUp = std::chrono::steady_clock::now() + test::kWaitLimit;
        for (int tries = 0; !ungrouped && std::chrono::steady_clock::now() < giveUp && !HasFatalFailure(); ++tries) {
            if (tries > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_TRUE(m_client->send(ungroupOf(tag)));
            const bool wasDone = status != 0;
            ASSERT_NO_FATAL_FAILURE(receive());
            if (status != 0 && !wasDone) {
                ASSERT_NO_FATAL_FAILURE(receive()); // the ungroup's answer behind the task's
            }
        }
        ASSERT_TRUE(ungrouped) << m_daemon->output();
        if (c.when == When::TagGroupedAgain) {
            addUnbootedDevice("1-3");
            EXPECT_TRUE(waitUntil([&] { return groupDevices(tag, 1) == 0; })) << m_daemon->output();
        }
        if (c.when != When::QueuedBeforeUngroup) {
            ASSERT_TRUE(m_client->send(test::inferOf(m_clientId, graphId, seq, in, out, nullptr)));
        }
        while (status == 0 && !HasFatalFailure()) {
            ASSERT_NO_FATAL_FAILURE(receive());
        }
        EXPECT_EQ(status, VEXA_ERROR_NOT_AVAILABLE) << m_daemon->output();
    }
    EXPECT_EQ(m_daemon->stop(SIGTERM), 0) << m_daemon->output();
}

// A device whose graph allocation always fails: each failure resets it, and it comes
// back booted at once. It is opened again after a growing pause, not at every return.
TEST_F(AcceleratorDaemonTest, ADeviceThatKeepsFailingInUseIsOpenedAfterGrowingPauses)
{
    addUnbootedDevice("1-3");
    addUnbootedDevice("1-4");
    useGraph(2000);
    ASSERT_NO_FATAL_FAILURE(startDaemonWithClient());
    ASSERT_EQ(daxemu::addFault(m_usb, "1.4-", "fail daxGraphAllocate -2"), DAX_OK);
    const auto opens = [&] {
        return test::countOccurrences(m_daemon->output(), "try to create worker on device(1.4-)");
    };
    const auto failures = [&] {
        return test::countOccurrences(m_daemon->output(), "Error: device(1.4-) is broken: reset after daxGraphAllocate");
    };
    const uint64_t graphId = servedGraph();
    ASSERT_NE(graphId, 0u);
    const size_t opensBefore = opens();
    const auto window = std::chrono::seconds(40);
    keepTasksFlowing(graphId, window);
    const size_t opened = opens() - opensBefore;
    std::cout << "[ figures  ] device failing in use: " << opened << " opens and " << failures()
              << " failures in " << window.count() << " s" << std::endl;
    EXPECT_GE(failures(), 2u) << "the device did not keep failing\n" << m_daemon->output();
    // Pauses of 2, 4, 8 and 16 s leave room for five opens in the window, the first
    // included; one more for a pass that lands between.
    EXPECT_LE(opened, 6u) << m_daemon->output();
    EXPECT_TRUE(logged("Error: device(1.4-) failed in use; it is opened again in 8000 ms")) << m_daemon->output();
    EXPECT_EQ(m_daemon->stop(SIGTERM), 0) << m_daemon->output();
}

// A booted device that is busy when the daemon opens it is tried again until it opens.
TEST_F(AcceleratorDaemonTest, ADeviceThatFailsToOpenAtStartIsTakenUpLater)
{
    addUnbootedDevice("1-3");
    addUnbootedDevice("1-4");
    ASSERT_EQ(daxemu::addFault(m_usb, "1-4", "fail daxDeviceOpenBooted -10 count=3"), DAX_OK);
    ASSERT_NO_FATAL_FAILURE(startDaemonWithClient());
    EXPECT_TRUE(waitUntil([&] { return deviceNames().count("1.4-") == 1; })) << m_daemon->output();
    EXPECT_EQ(m_daemon->output().find("please restart service"), std::string::npos);

    freshClientIsServedOn({"1.3-", "1.4-"}, 13);
    EXPECT_EQ(m_daemon->stop(SIGTERM), 0) << m_daemon->output();
}

// One of two devices hangs in its open at start, far longer than any wait of the test:
// the start waits for it only up to the open bound, says which call holds it, and the
// daemon serves on the other device. Once the open returns (failed, here) the device
// is tried again and joins.
TEST_F(AcceleratorDaemonTest, ADeviceThatHangsInItsOpenAtStartHoldsUpOnlyItself)
{
    writeServiceConfig(R"(, "device_open_timeout_sec": 3)");
    addUnbootedDevice("1-3");
    addUnbootedDevice("1-4");
    // The boot tool never opens a booted device: the daemon's open takes the rule.
    ASSERT_EQ(daxemu::addFault(m_usb, "1-3", "stall daxDeviceOpenBooted count=1 ms=3600000"), DAX_OK);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(startDaemonWithClient());
    std::cout << "[ figures  ] ready for clients "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                     .count()
              << " ms after the start, boot included" << std::endl;
    const std::string hung = "Error: device(1.3-) still in daxDeviceOpenBooted at the open bound";
    const std::string out = m_daemon->output();
    EXPECT_EQ(test::countOccurrences(out, hung), 1u) << out;
    EXPECT_LT(out.find(hung), out.find("SERVICE IS READY")) << out;
    EXPECT_TRUE(daxemu::listFaults(m_usb, "1.3-").empty()) << "the open of 1.3- is still under way";
    EXPECT_EQ(deviceNames(), std::set<std::string>{"1.4-"});

    const uint64_t graphId = servedGraph();
    ASSERT_NE(graphId, 0u);
    runTasks(graphId, 8);
    EXPECT_EQ(devicesHolding("net"), std::set<std::string>{"1.4-"});

    ASSERT_EQ(daxemu::releaseStalls(m_usb), DAX_OK);
    EXPECT_TRUE(waitUntil([&] { return deviceNames().count("1.3-") == 1; })) << m_daemon->output();
    EXPECT_TRUE(servedByBoth(graphId)) << m_daemon->output();
    EXPECT_EQ(m_daemon->stop(SIGTERM), 0) << m_daemon->output();
}

// The daemon is stopped while its only device still hangs in the open it began at the
// start: the stop's bound ends it and names the call.
TEST_F(AcceleratorDaemonTest, AStopWhileADeviceStillHangsInItsOpenEndsAtItsBound)
{
    writeServiceConfig(R"(, "device_open_timeout_sec": 1, "stop_timeout_sec": 2)");
    addUnbootedDevice("1-3");
    ASSERT_EQ(daxemu::addFault(m_usb, "1-3", "stall daxDeviceOpenBooted count=1 ms=3600000"), DAX_OK);
    ASSERT_NO_FATAL_FAILURE(startDaemonWithClient());
    EXPECT_TRUE(deviceNames().empty());
    EXPECT_EQ(m_daemon->stop(SIGTERM, test::kWaitLimit), 255) << m_daemon->output();
    const std::string output = m_daemon->output();
    EXPECT_NE(output.find("stop held past 2 s by daxDeviceOpenBooted on device 1.3-"), std::string::npos) << output;
}

// A device plugged in while a client's tasks run on another hangs in its open: the
// tasks go on, a fresh client is served with its status, and a third device plugged
// meanwhile is opened and takes work. The hung device joins once its open returns.
TEST_F(AcceleratorDaemonTest, APlugInThatHangsInItsOpenHoldsUpNoOtherDeviceOrClient)
{
    writeBootToolConfig("hotplug", 0, 800);
    addUnbootedDevice("1-3");
    useGraph(2000);
    ASSERT_NO_FATAL_FAILURE(startDaemonWithClient());
    const uint64_t graphId = servedGraph();
    ASSERT_NE(graphId, 0u);
    const std::chrono::milliseconds before = keepTasksFlowing(graphId, std::chrono::seconds(2));

    // The rule is in place before the boot tool has booted the device.
    addUnbootedDevice("1-4");
    ASSERT_EQ(daxemu::addFault(m_usb, "1-4", "stall daxDeviceOpenBooted count=1 ms=3600000"), DAX_OK);
    // The rule is taken as the open enters the device.
    ASSERT_TRUE(waitUntil([&] { return daxemu::listFaults(m_usb, "1.4-").empty(); })) << m_daemon->output();
    const std::chrono::milliseconds during = keepTasksFlowing(graphId, std::chrono::seconds(2));
    ASSERT_NO_FATAL_FAILURE(freshClientRegistersAndQueriesStatus());
    std::cout << "[ figures  ] longest round of 4 tasks: " << before.count() << " ms before the hung open, "
              << during.count() << " ms during it" << std::endl;

    addUnbootedDevice("2-1");
    EXPECT_TRUE(waitUntil([&] {
        runTasks(graphId, 6);
        return devicesHolding("net") == std::set<std::string>{"1.3-", "2.1-"};
    })) << m_daemon->output();
    EXPECT_EQ(deviceNames(), (std::set<std::string>{"1.3-", "2.1-"}));

    ASSERT_EQ(daxemu::releaseStalls(m_usb), DAX_OK);
    EXPECT_TRUE(waitUntil([&] { return deviceNames().count("1.4-") == 1; })) << m_daemon->output();
    runTasks(graphId, 6);
    EXPECT_EQ(m_daemon->stop(SIGTERM), 0) << m_daemon->output();
}

// The reserved device a client groups hangs in its open: the group is answered once
// the open bound is up, an ungroup meanwhile is refused at once rather than waiting
// for the open, and tasks on the other device go on. The device joins the group once
// its open returns, and the ungroup then gives it back.
TEST_F(AcceleratorDaemonTest, AGroupWhoseDeviceHangsInItsOpenHoldsUpNoOtherRequest)
{
    m_world.writeServiceConfig(
        R"({"service_settings": {"selvane_boot_timeout_sec": 10, "device_open_timeout_sec": 3},)"
        "\n"
        R"( "scheduler_config": [{"subclass": 10, "device_schedule_interval": 200, "vm_device_reserved": 1}]})"
        "\n");
    addUnbootedDevice("1-3");
    addUnbootedDevice("1-4");
    ASSERT_EQ(daxemu::addFault(m_usb, "1-3", "stall daxDeviceOpenBooted count=1 ms=3600000"), DAX_OK);
    ASSERT_NO_FATAL_FAILURE(startDaemonWithClient());
    const uint64_t graphId = servedGraph();
    ASSERT_NE(graphId, 0u);

    ASSERT_EQ(groupDevices("vm", 1), 0u) << m_daemon->output();
    EXPECT_TRUE(daxemu::listFaults(m_usb, "1.3-").empty()) << "the open of 1.3- is still under way";
    EXPECT_EQ(call(ungroupOf("vm")).status(), static_cast<uint32_t>(VEXA_ERROR_GROUP_IN_USE));
    runTasks(graphId, 6);
    EXPECT_EQ(queryStatus().grouped_device_count(), 1u);
    EXPECT_EQ(deviceNames(), std::set<std::string>{"1.4-"});

    ASSERT_EQ(daxemu::releaseStalls(m_usb), DAX_OK);
    EXPECT_TRUE(waitUntil([&] { return deviceNames().count("1.3-") == 1; })) << m_daemon->output();
    EXPECT_EQ(call(ungroupOf("vm")).status(), 0u) << m_daemon->output();
    EXPECT_EQ(deviceNames(), std::set<std::string>{"1.4-"});
    runTasks(graphId, 6);
    EXPECT_EQ(m_daemon->stop(SIGTERM), 0) << m_daemon->output();
}

// The daemon comes up before any device is booted: devices booted later, of a class
// it had no manager for, are taken up.
TEST_F(AcceleratorDaemonTest, DevicesBootedAfterADaemonStartedWithoutAnyAreTakenUp)
{
    writeBootToolConfig("hotplug", 0, 800);
    ASSERT_NO_FATAL_FAILURE(startDaemonWithClient());
    EXPECT_TRUE(deviceNames().empty());
    addUnbootedDevice("1-3");
    addUnbootedDevice("1-4");
    EXPECT_TRUE(waitUntil([&] { return deviceNames() == std::set<std::string>{"1.3-", "1.4-"}; }))
        << m_daemon->output();

    freshClientIsServedOn({"1.3-", "1.4-"}, 14);
    EXPECT_EQ(m_daemon->stop(SIGTERM), 0) << m_daemon->output();
}

// Two installs whose bin/selvane link to the very same program file: a daemon ends a
// boot tool left over in its own runtime folder (its earlier daemon died while that
// boot tool was stuck), and only that one; the other install's boot tool runs on.
TEST_F(AcceleratorDaemonTest, TwoInstallsSharingOneBootToolFileEachKeepTheirOwn)
{
    writeBootToolConfig("hotplug", 0, 300);
    ASSERT_NO_FATAL_FAILURE(startDaemonWithClient());
    const pid_t mine = bootToolOf(m_daemon->pid());
    ASSERT_GT(mine, 0) << m_daemon->output();

    test::FrontWorld other;
    const std::string otherTmp = other.path("tmp");
    ::mkdir(otherTmp.c_str(), 0755);
    test::ScopedEnv otherTmpEnv("TMPDIR", otherTmp);
    ASSERT_EQ(::symlink(SELVANE_PROGRAM, (other.installDir() + "/bin/selvane").c_str()), 0);
    other.write("install/config/vexa_selvane.config", readText(m_world.installDir() + "/config/vexa_selvane.config"));
    other.writeServiceConfig(readText(m_world.installDir() + "/config/vexa_service.config"));

    auto first = std::make_unique<test::DaemonProcess>(other, VEXAD_PROGRAM, other.path("first.out"));
    ASSERT_NE(first->connect(), nullptr) << first->output();
    const pid_t stuck = bootToolOf(first->pid());
    ASSERT_GT(stuck, 0) << first->output();
    ASSERT_EQ(::kill(stuck, SIGSTOP), 0);
    first->stop(SIGKILL);

    test::DaemonProcess second(other, VEXAD_PROGRAM, other.path("second.out"));
    ASSERT_NE(second.connect(), nullptr) << second.output();
    EXPECT_TRUE(waitUntil([&] { return ended(stuck); })) << "the leftover boot tool was kept\n" << second.output();
    EXPECT_GT(bootToolOf(second.pid()), 0) << second.output();
    EXPECT_FALSE(ended(mine)) << "the other install's daemon ended this install's boot tool";
    EXPECT_EQ(bootToolOf(m_daemon->pid()), mine);

    EXPECT_EQ(second.stop(SIGTERM), 0) << second.output();
    EXPECT_EQ(m_daemon->stop(SIGTERM), 0) << m_daemon->output();
}

} // namespace
} // namespace vexa
