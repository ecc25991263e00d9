// The daemon program on emulated accelerators: it starts the boot tool from its
// install directory, the boot tool boots the devices, the daemon opens them once they
// are back on the bus, and a client runs a graph on them over the real socket while
// devices leave and come back. Stopping the daemon stops the boot tool.

#include "daxrt/EmuControl.h"
#include "daxrt/daxrt.h"
#include "service/tests/DaemonTestSupport.h"
#include "tools/selvane/BootDaemonHelper.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vexa {
namespace {

using test::ClientBlock;
using test::ServiceTestClient;
using test::waitUntil;

// The input and output sizes of the emulated graph, in bytes; the first test checks that the
// daemon reports them back as the graph's buffer sizes.
constexpr uint32_t kIn = 3000;
constexpr uint32_t kOut = 700;
// Every emulated device and the client's graph use this subclass, and the service config gives it
// a device_schedule_interval of 200.
constexpr int kSubclass = 10;

class AcceleratorDaemonTest : public ::testing::Test {
protected:
    // The usb and tmp directories are made under the world first, then VEXA_USB_SYSFS_ROOT and
    // TMPDIR are set to them, so the daemon and boot tool started later see the emulated bus.
    AcceleratorDaemonTest()
        : m_usb(mkdir("usb")), m_tmp(mkdir("tmp")), m_envUsb("VEXA_USB_SYSFS_ROOT", m_usb),
          m_envTmp("TMPDIR", m_tmp)
    {
        // Links the boot tool program into the install directory's bin, where the daemon starts it
        // from; a failure is only recorded, and the test goes on.
        EXPECT_EQ(::symlink(SELVANE_PROGRAM, (m_world.installDir() + "/bin/selvane").c_str()), 0);
        mkdir("install/lib");
        mkdir("install/lib/daxrt");
        // The firmware image goes into install/lib/daxrt, the directory made just above.
        const std::string image = daxemu::makeFirmware(daxemu::kDefaultModel);
        EXPECT_TRUE(daxemu::writeBytes(m_world.installDir() + "/lib/daxrt/usb-kr7310.zlpak", image.data(),
                                       image.size()));
        // Boot tool config: scan mode with total_device_num 2, matching the two devices each test
        // adds.
        m_world.write("install/config/vexa_selvane.config",
                      R"({"selvane_settings": {"work_mode": "scan", "total_device_num": 2,)"
                      R"( "startup_wait_timeout": 5000},)"
                      "\n"
                      R"( "firmware_settings": [{"name": "default", "num": 0, "path": "default"}]})"
                      "\n");
        // Gives the daemon a selvane_boot_timeout_sec of 10 and a scheduling interval for subclass
        // 10.
        m_world.writeServiceConfig(
            R"({"service_settings": {"selvane_boot_timeout_sec": 10},)"
            "\n"
            R"( "scheduler_config": [{"subclass": 10, "device_schedule_interval": 200}]})"
            "\n");
        // By default inferences take no device time; a test calls useGraph again before starting
        // the daemon to slow them down.
        useGraph(0);
    }

    // Each inference of the client's graph takes latencyUs on the device.
    void useGraph(uint32_t latencyUs)
    {
        daxemu::GraphSpec spec = daxemu::simpleGraph(kIn, kOut, latencyUs);
        // m_graph holds the exact bytes that createGraph sends and that runTasks uses to compute
        // the expected outputs, so the two always agree.
        spec.body.assign(256, 7);
        m_graph = daxemu::buildGraph(spec);
    }

    void addUnbootedDevice(const std::string& entry)
    {
        daxemu::DeviceSpec spec;
        spec.name = entry;
        spec.subclass = kSubclass;
        ASSERT_EQ(daxemu::createDevice(m_usb, spec), DAX_OK) << entry;
    }

    // Counts booted entries on the emulated bus itself, not as the daemon sees them, so it shows
    // what the boot tool has done.
    size_t bootedDevices() const
    {
        size_t n = 0;
        for (const daxemu::DeviceEntry& d : daxemu::listDevices(m_usb))
            n += d.booted() ? 1 : 0;
        return n;
    }

    // Whether a process other than this one holds the boot tool's named mutex.
    bool bootToolHolds(const char* name) const { return !test::freeElsewhere(name); }

    // Only fits requests that get exactly one reply with no event in between: it checks that the
    // reply type is the request type plus one and that the sequence number matches.
    VexaMsgRspBase call(ServiceTestClient& client, const VexaMsgReqBase& request, const std::string& trailing = "")
    {
        VexaMsgRspBase rsp;
        EXPECT_TRUE(client.send(request, trailing));
        EXPECT_TRUE(client.receive(rsp));
        EXPECT_EQ(rsp.header().msg_type(), request.header().msg_type() + 1);
        EXPECT_EQ(rsp.req_seq_no(), request.req_seq_no());
        return rsp;
    }

    // Registers with client id 0 and returns the id the daemon assigns; each request takes the
    // next m_seq, so every sequence number in a test is unique.
    uint64_t registerClient(ServiceTestClient& client)
    {
        VexaMsgReqBase reg = ServiceTestClient::request(VEXA_MESSAGE_REGISTER_REQ, 0, m_seq++);
        reg.mutable_register_client()->set_client_name("accel-e2e");
        reg.mutable_register_client()->set_api_major_version(1);
        const VexaMsgRspBase rsp = call(client, reg);
        EXPECT_EQ(rsp.status(), 0u);
        return rsp.header().client_id();
    }

    // The graph's bytes follow the request on the socket.
    VexaMsgRspBase createGraph(ServiceTestClient& client, uint64_t clientId)
    {
        VexaMsgReqBase create = ServiceTestClient::request(VEXA_MESSAGE_CREATE_GRAPH_REQ, clientId, m_seq++);
        create.mutable_create_graph()->set_graph_name("net");
        create.mutable_create_graph()->set_subclass(kSubclass);
        create.mutable_create_graph()->set_graph_data_size(m_graph.size());
        return call(client, create, std::string(m_graph.begin(), m_graph.end()));
    }

    VexaMsgRspQueryStatus queryStatus(ServiceTestClient& client, uint64_t clientId)
    {
        VexaMsgReqBase query = ServiceTestClient::request(VEXA_MESSAGE_QUERY_STATUS_REQ, clientId, m_seq++);
        query.mutable_query_status()->set_query_type(1);
        const VexaMsgRspBase rsp = call(client, query);
        EXPECT_EQ(rsp.status(), 0u);
        return rsp.query_status();
    }

    // A set, so the check does not depend on the order the daemon lists its devices in.
    std::set<std::string> deviceNames(ServiceTestClient& client, uint64_t clientId)
    {
        const VexaMsgRspQueryStatus status = queryStatus(client, clientId);
        return std::set<std::string>(status.device_name().begin(), status.device_name().end());
    }

    // Sends count inference tasks at once, each with its own input, and checks that
    // every one is answered, then done, with the output the graph makes of its input.
    // meanwhile runs once the first task is done, while the others are still on their way.
    void runTasks(ServiceTestClient& client, uint64_t clientId, uint64_t graphId, int count,
                  const std::function<void()>& meanwhile = nullptr)
    {
        // taskId stays 0 until the task's answer arrives; done flips once, when its task-done
        // event arrives.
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
            // Each byte depends on the sequence number and the position, so no two tasks share an
            // input. For example, seq 1 and k 32 give 131 + 224 + 1 = 356, whose low 8 bits are
            // 100.
            for (uint32_t k = 0; k < kIn; ++k)
                t.in->view()[k] = static_cast<char>(seq * 131 + k * 7 + (k >> 5));
            t.expected = daxemu::expectedOutput(m_graph.data(), m_graph.size(), t.in->view(), kIn, kOut);
            // All tasks are sent before anything is read, so they are queued at the daemon
            // together.
            ASSERT_TRUE(client.send(test::inferOf(clientId, graphId, seq, *t.in, *t.out, nullptr)));
        }
        int doneCount = 0;
        // Each task yields exactly two messages, its answer and its task-done event. Those of
        // different tasks may interleave in any order, hence 2 * count reads keyed by sequence
        // number.
        for (int received = 0; received < 2 * count; ++received) {
            VexaMsgRspBase rsp;
            ASSERT_TRUE(client.receive(rsp)) << "after " << received << " messages";
            if (rsp.header().msg_type() == VEXA_MESSAGE_INFER_TASK_RSP) {
                ASSERT_EQ(tasks.count(rsp.req_seq_no()), 1u);
                Task& t = tasks[rsp.req_seq_no()];
                ASSERT_EQ(rsp.status(), 0u);
                // A second answer for the same task fails here.
                ASSERT_EQ(t.taskId, 0u);
                t.taskId = rsp.infer_task().task_id();
                continue;
            }
            // Any message that is not an answer must be a task-done event; anything else ends the
            // run.
            ASSERT_EQ(rsp.header().msg_type(), VEXA_MESSAGE_TASK_DONE_MSG);
            const uint64_t seq = rsp.task_done().req_seq_no();
            ASSERT_EQ(tasks.count(seq), 1u);
            Task& t = tasks[seq];
            EXPECT_NE(t.taskId, 0u) << "the task's answer comes before its task-done event";
            EXPECT_EQ(rsp.task_done().task_id(), t.taskId);
            EXPECT_EQ(rsp.task_done().status(), 0);
            EXPECT_FALSE(t.done);
            t.done = true;
            // meanwhile runs just once, after the first task is done and before that task's output
            // is checked, while the rest may still be queued or running.
            if (meanwhile && ++doneCount == 1)
                meanwhile();
            // The output is read from the task's own client block, which the daemon fills before
            // it sends task-done.
            const auto* out = reinterpret_cast<const uint8_t*>(t.out->view());
            EXPECT_EQ(std::vector<uint8_t>(out, out + kOut), t.expected) << "task of request " << seq;
        }
    }

    // The result of ::mkdir is ignored, so an existing directory is simply reused; the full path
    // under the world is returned.
    std::string mkdir(const std::string& name) const
    {
        const std::string p = m_world.path(name);
        ::mkdir(p.c_str(), 0755);
        return p;
    }

    // Members are built in declaration order: m_world must come before m_usb and m_tmp, whose
    // initializers call mkdir on it, and the paths before the ScopedEnv members that use them.
    test::FrontWorld m_world;
    std::string m_usb;
    std::string m_tmp;
    test::ScopedEnv m_envUsb;
    test::ScopedEnv m_envTmp;
    std::vector<uint8_t> m_graph;
    uint64_t m_seq = 1;
};

TEST_F(AcceleratorDaemonTest, BootsDevicesRunsAClientsGraphAndStopsTheBootToolOnSigterm)
{
    // Both devices start unbooted, so the daemon can reach them only after the boot tool boots
    // them.
    addUnbootedDevice("1-3");
    addUnbootedDevice("1-4");
    test::DaemonProcess daemon(m_world, VEXAD_PROGRAM, m_world.path("vexad.out"));
    ASSERT_GT(daemon.pid(), 0);
    std::unique_ptr<ServiceTestClient> client = daemon.connect();
    ASSERT_NE(client, nullptr) << daemon.output();
    EXPECT_EQ(bootedDevices(), 2u) << "the daemon listens once the boot tool is ready";
    EXPECT_TRUE(bootToolHolds(BootDaemonHelper::kReadyMutexName));

    const uint64_t clientId = registerClient(*client);
    ASSERT_NE(clientId, 0u);
    // The daemon lists both booted devices under these names.
    EXPECT_EQ(deviceNames(*client, clientId), (std::set<std::string>{"1.3-", "1.4-"})) << daemon.output();

    const VexaMsgRspBase created = createGraph(*client, clientId);
    ASSERT_EQ(created.status(), 0u) << daemon.output();
    const uint64_t graphId = created.create_graph().graph_id();
    ASSERT_NE(graphId, 0u);
    EXPECT_EQ(created.create_graph().input_buffer_size(), kIn);
    EXPECT_EQ(created.create_graph().output_buffer_size(), kOut);

    // With zero latency, the 12 tasks mostly test that outputs are correct and that every answer
    // is paired with its task-done event.
    runTasks(*client, clientId, graphId, 12);

    const VexaMsgRspQueryStatus status = queryStatus(*client, clientId);
    EXPECT_EQ(status.attached_device_count(), 2u);
    ASSERT_EQ(status.graph_id_size(), 1);
    EXPECT_EQ(status.graph_active_device_count(0), 2u) << "the graph is placed on both free devices";
    EXPECT_EQ(status.graph_id(0), graphId);
    EXPECT_EQ(status.graph_name(0), "net");
    ASSERT_EQ(status.client_name_size(), 1);
    EXPECT_EQ(status.client_name(0), "accel-e2e");

    // The graph is destroyed and the client unregistered before the daemon is stopped, so shutdown
    // starts from an idle service.
    VexaMsgReqBase destroy = ServiceTestClient::request(VEXA_MESSAGE_DESTROY_GRAPH_REQ, clientId, m_seq++);
    destroy.mutable_destroy_graph()->set_graph_id(graphId);
    EXPECT_EQ(call(*client, destroy).status(), 0u);
    EXPECT_EQ(call(*client, ServiceTestClient::request(VEXA_MESSAGE_UNREGISTER_REQ, clientId, m_seq++)).status(), 0u);

    // SIGTERM must end the daemon with exit status 0.
    EXPECT_EQ(daemon.stop(SIGTERM), 0) << daemon.output();
    // The boot tool exits after the daemon, so its alive mutex is polled until no other process
    // holds it.
    EXPECT_TRUE(waitUntil([&] { return !bootToolHolds(BootDaemonHelper::kAliveMutexName); }))
        << "the boot tool outlived the daemon";
    const std::string out = daemon.output();
    // These log lines show that the boot tool ran, that it stopped normally, and that the daemon
    // shut down in order.
    EXPECT_NE(out.find("Info: Selvane is running."), std::string::npos) << out;
    EXPECT_NE(out.find("Info: Selvane stops normally."), std::string::npos) << out;
    EXPECT_NE(out.find("SERVICE EXITS QUIETLY, GOODBYE!"), std::string::npos) << out;
}

// A device leaves the bus while the daemon runs: tasks go on on the other one. It
// comes back unbooted, the boot tool boots it, and the daemon takes it up again.
TEST_F(AcceleratorDaemonTest, APluggedOutDeviceComesBackWhileTasksGoOn)
{
    addUnbootedDevice("1-3");
    addUnbootedDevice("1-4");
    // With 10000 per inference, tasks stay queued and on the device long enough for a removal to
    // catch some of them.
    useGraph(10000);
    test::DaemonProcess daemon(m_world, VEXAD_PROGRAM, m_world.path("vexad.out"));
    std::unique_ptr<ServiceTestClient> client = daemon.connect();
    ASSERT_NE(client, nullptr) << daemon.output();
    const uint64_t clientId = registerClient(*client);
    const VexaMsgRspBase created = createGraph(*client, clientId);
    ASSERT_EQ(created.status(), 0u) << daemon.output();
    const uint64_t graphId = created.create_graph().graph_id();
    // Warm-up on both devices before either one leaves.
    runTasks(*client, clientId, graphId, 4);

    // One device at a time: 1-4 leaves and comes back, then 1-3, so there is always one device
    // left to run the tasks.
    for (const char* gone : {"1-4", "1-3"}) {
        SCOPED_TRACE(gone);
        // The name the daemon reports for this bus entry, used to follow it in the status query.
        const std::string name = daxemu::deviceNameOf(gone);
        // It leaves with tasks queued and, where the graph runs on it, in flight.
        runTasks(*client, clientId, graphId, 16,
                 [&] { ASSERT_EQ(daxemu::removeDevice(m_usb, gone), DAX_OK); });
        // Removal is seen by the daemon only later, so the status query is polled until the device
        // is gone.
        EXPECT_TRUE(waitUntil([&] { return deviceNames(*client, clientId).count(name) == 0; }))
            << daemon.output();
        // These six tasks can only run on the remaining device.
        runTasks(*client, clientId, graphId, 6);

        // The device comes back as a fresh unbooted entry, so the boot tool has to boot it again
        // before the daemon can open it.
        addUnbootedDevice(gone);
        EXPECT_TRUE(waitUntil([&] { return deviceNames(*client, clientId).count(name) == 1; }))
            << daemon.output();
        // Once the daemon lists the device again, both emulated devices must be booted.
        EXPECT_EQ(bootedDevices(), 2u);
        // Tasks run with both devices in use again before the next device is removed.
        runTasks(*client, clientId, graphId, 6);
    }

    // Stopping after the plug cycles still exits with 0 and takes the boot tool down with the
    // daemon.
    EXPECT_EQ(daemon.stop(SIGTERM), 0) << daemon.output();
    EXPECT_TRUE(waitUntil([&] { return !bootToolHolds(BootDaemonHelper::kAliveMutexName); }));
}

} // namespace
} // namespace vexa
