/*
 * Drives a real MessageDispatcher over its Unix socket against FakeComponents, which turns every
 * component call into one text line plus the socket it came on. Tests then compare whole call
 * lists. The fixture's factory hands the dispatcher a fake it owns and keeps a raw pointer to it,
 * so m_fake is valid only while m_dispatcher lives. The tests cover routing of each request type
 * and closing on bad frames. They also cover reading after an unregister, the per-connection
 * release allowance, half-sent frames, the register time limit, client id and socket checks, the
 * stop order and construction failures.
 */
#include "protocol/src/vexa_protocol.h"
#include "service/src/core/TaskBufferSet.h"
#include "service/src/front/MessageDispatcher.h"
#include "service/src/ports/ServiceComponentsPort.h"
#include "service/tests/support/FrontTestSupport.h"
#include "service/tests/support/ServiceTestClient.h"
#include "utils/ConnectionBase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vexa {
namespace {

using test::captureStdout;
using test::FrontWorld;
using test::ServiceTestClient;

// Prints type/kind/name/fd/size/used, the form of the in=, out= and aux= parts in the createTask
// lines that tests expect.
std::string describe(const TaskBuffer& b)
{
    std::ostringstream s;
    s << b.bufferType << "/" << b.descriptorKind << "/" << b.name << "/" << b.fd << "/" << b.size
      << "/" << b.used;
    return s.str();
}

// Records every call as one line and frees the requests, as the components would.
// closeClient closes the connection, as the client manager does; a register gives the
// connection the next client id, from 5 on.
class FakeComponents : public ServiceComponentsPort {
public:
    // Maps the next id (5, 6, …) to the socket before recording, so isClientOfSocket already knows
    // the client when the dispatcher checks the requests that follow. The peer name is that of the
    // connection found by fd, or "?" when none is found.
    void enqueueRegisterClient(const std::string& clientName, uint32_t major, uint32_t minor,
                               int socket, VexaMsgReqBase* request, const PeerCredentials&) override
    {
        const IPC::ConnectionBase* conn = IPC::findConnectionOfFd(socket);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_socketOf[m_nextId++] = socket;
        }
        record("register " + clientName + " " + std::to_string(major) + "." + std::to_string(minor) +
                   " peer=" + (conn != nullptr ? conn->peerName() : "?"),
               socket, request);
    }
    // True only for an id registered on this very socket; an unknown id and an id of another
    // connection are both false.
    bool isClientOfSocket(uint64_t clientId, int socket) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_socketOf.find(clientId);
        return it != m_socketOf.end() && it->second == socket;
    }
    // Reads the header and create_graph before record deletes the request; graphData shows whether
    // graph bytes were still attached when it was refused.
    void refuseRequest(int status, int socket, VexaMsgReqBase* request) override
    {
        record("reject " + std::to_string(status) + " type=" +
                   std::to_string(request->header().msg_type()) + " client=" +
                   std::to_string(request->header().client_id()) +
                   " graphData=" + std::to_string(request->create_graph().has_graph_data()),
               socket, request);
    }
    // The inFlight token is kept only while releases are held. With closeOnUnregister, the socket
    // is closed before the call is recorded.
    void enqueueUnregisterClient(uint64_t clientId, int socket, VexaMsgReqBase* request,
                                 std::shared_ptr<void> inFlight) override
    {
        hold(std::move(inFlight));
        // As the client manager does once the connection's last client has gone.
        if (closeOnUnregister)
            IPC::closeByFd(socket);
        record("unregister " + std::to_string(clientId), socket, request);
    }
    void closeClient(int socket) override
    {
        record("close", socket, nullptr);
        IPC::closeByFd(socket);
    }
    // Sockets that carry a registered client are left open and unrecorded, so only idle
    // connections add "closeUnregistered".
    void closeUnregisteredConnection(int socket) override
    {
        bool registered = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const auto& entry : m_socketOf)
                registered = registered || entry.second == socket;
        }
        if (registered)
            return;
        record("closeUnregistered", socket, nullptr);
        IPC::closeByFd(socket);
    }
    void connectionDeleted(int) override {}
    bool hasClients() override { return false; }
    void removeAllClients() override { record("removeAllClients", -1, nullptr); }
    // Copies exactly graphDataSize bytes when data is attached; the by-path create has none and
    // prints "bytes=" with size 0.
    void enqueueCreateGraph(uint64_t clientId, CreateGraphParam param, int socket,
                            VexaMsgReqBase* request) override
    {
        std::string bytes;
        if (param.graphData)
            bytes.assign(static_cast<const char*>(param.graphData.get()), param.graphDataSize);
        record("createGraph " + std::to_string(clientId) + " path=" + param.graphPath + " name=" +
                   param.graphName + " bytes=" + bytes + " size=" +
                   std::to_string(param.graphDataSize) + " subclass=" +
                   std::to_string(param.subclass) + " expect=" + std::to_string(param.expectDevices),
               socket, request);
    }
    void enqueueDestroyGraph(uint64_t clientId, uint64_t graphId, const std::string& deviceTag,
                             int socket, VexaMsgReqBase* request, std::shared_ptr<void>) override
    {
        record("destroyGraph " + std::to_string(clientId) + " " + std::to_string(graphId) + " " +
                   deviceTag,
               socket, request);
    }
    void enqueueQueryBufferSize(uint64_t clientId, uint64_t graphId, int socket,
                                VexaMsgReqBase* request) override
    {
        record("queryBufferSize " + std::to_string(clientId) + " " + std::to_string(graphId), socket,
               request);
    }
    void removeAllGraphs() override { record("removeAllGraphs", -1, nullptr); }
    // All three buffers are dereferenced, so the set must carry each of them; an aux buffer the
    // request never set prints as zeros and an empty name.
    void enqueueCreateTask(uint64_t clientId, uint64_t graphId,
                           std::unique_ptr<TaskBufferSet> buffers, int socket,
                           VexaMsgReqBase* request) override
    {
        record("createTask " + std::to_string(clientId) + " " + std::to_string(graphId) + " in=" +
                   describe(*buffers->getInputBuffer()) + " out=" +
                   describe(*buffers->getOutputBuffer()) + " aux=" +
                   describe(*buffers->getAuxBuffer()),
               socket, request);
    }
    void enqueueCancelTask(uint64_t clientId, uint64_t taskId, int socket,
                           VexaMsgReqBase* request, std::shared_ptr<void> inFlight) override
    {
        hold(std::move(inFlight));
        record("cancelTask " + std::to_string(clientId) + " " + std::to_string(taskId), socket,
               request);
    }
    void enqueueResetDevice(uint64_t clientId, uint32_t deviceId, bool resetAll, int socket,
                            VexaMsgReqBase* request) override
    {
        record("resetDevice " + std::to_string(clientId) + " " + std::to_string(deviceId) + " " +
                   std::to_string(resetAll),
               socket, request);
    }
    // The expected line lists a before b, though b was set first, so the map must come out in key
    // order.
    void enqueueGroupDevice(uint64_t clientId, GroupDeviceRequest g, int socket,
                            VexaMsgReqBase* request) override
    {
        std::string tags;
        for (const auto& entry : g.graphTagMap)
            tags += entry.first + "=" + std::to_string(entry.second) + ",";
        record("groupDevice " + std::to_string(clientId) + " " + g.groupTag + " count=" +
                   std::to_string(g.deviceCount) + " subclass=" + std::to_string(g.subclass) +
                   " tags=" + tags + " numbers=" + std::to_string(g.streamDeviceNumber) + "/" +
                   std::to_string(g.bypassDeviceNumber) + "/" + std::to_string(g.sgadDeviceNumber) +
                   "/" + std::to_string(g.useSgadByDefault) + "/" +
                   std::to_string(g.deviceScheduleInterval) + "/" +
                   std::to_string(g.maxGraphPerDevice) + "/" + std::to_string(g.maxCycleSwitchOut) +
                   "/" + std::to_string(g.maxTaskNumberSwitchOut),
               socket, request);
    }
    void enqueueUngroupDevice(uint64_t clientId, const std::string& groupTag, int socket,
                              VexaMsgReqBase* request) override
    {
        record("ungroupDevice " + std::to_string(clientId) + " " + groupTag, socket, request);
    }
    void enqueueQueryStatus(uint64_t clientId, uint64_t queryType, int socket,
                            VexaMsgReqBase* request) override
    {
        record("queryStatus " + std::to_string(clientId) + " " + std::to_string(queryType), socket,
               request);
    }
    void startInfoPrinter() override { record("startInfoPrinter", -1, nullptr); }
    void stopInfoPrinter() override { record("stopInfoPrinter", -1, nullptr); }
    void stopResultDispatcher() override { record("stopResultDispatcher", -1, nullptr); }

    // Waits until n calls were recorded; false after kWaitLimit.
    bool waitCalls(size_t n)
    {
        // The predicate counts calls recorded before the wait began, so a fast dispatcher cannot
        // slip past it; the result is false only when kWaitLimit runs out.
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, test::kWaitLimit, [&] { return m_calls.size() >= n; });
    }
    std::vector<std::string> calls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    std::vector<int> sockets()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sockets;
    }
    // Releases held from now on stay in flight until letHeldGo.
    void holdReleases() { m_holding = true; }
    // The tokens are swapped out under the lock and destroyed when held goes out of scope, after
    // the lock is gone. Whatever their release sets off can then reach record without meeting
    // m_mutex held here.
    void letHeldGo()
    {
        std::vector<std::shared_ptr<void>> held;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_holding = false;
            held.swap(m_held);
        }
    }

    std::atomic<bool> closeOnUnregister{false};

private:
    // When not holding, the token is dropped at the end of this call, so the release ends at once.
    void hold(std::shared_ptr<void> inFlight)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_holding)
            m_held.push_back(std::move(inFlight));
    }
    // The request, with any graph data, is freed before the lock is taken. m_calls and m_sockets
    // grow together, so index i of one matches index i of the other.
    void record(const std::string& call, int socket, VexaMsgReqBase* request)
    {
        if (request != nullptr)
            releaseGraphData(request);
        delete request;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(call);
        m_sockets.push_back(socket);
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_calls;
    std::vector<int> m_sockets;
    // The first register gets 5, the id the tests and leaveThenRegister send as client 5.
    uint64_t m_nextId = 5;
    std::map<uint64_t, int> m_socketOf;
    std::atomic<bool> m_holding{false};
    std::vector<std::shared_ptr<void>> m_held;
};

class MessageDispatcherTest : public ::testing::Test {
protected:
    MessageDispatcherTest() { start(FrontDoorLimits()); }

    // The old dispatcher is stopped and destroyed first, since the new one listens on the same
    // socket path. Its factory then replaces m_fake, so calls recorded by an earlier fake are
    // gone.
    void start(FrontDoorLimits limits)
    {
        if (m_dispatcher)
            m_dispatcher->stopService();
        m_dispatcher.reset();
        m_dispatcher = std::make_unique<MessageDispatcher>(
            "MsgDispatcher",
            [this](MessageDispatcher&) {
                auto fake = std::make_unique<FakeComponents>();
                m_fake = fake.get();
                return fake;
            },
            limits);
    }
    // stopService runs before the destruction, as in start, so the fake still exists while stop
    // calls into it.
    ~MessageDispatcherTest() override
    {
        m_dispatcher->stopService();
        m_dispatcher.reset();
    }

    std::string socketPath() const
    {
        return m_world.runtimeDir() + "/" + MessageDispatcher::kServicePipeName;
    }

    // Frames of a client "leaving" that registers (as id 5) and unregisters, then of a
    // register of the name given, all in one go.
    static std::string leaveThenRegister(const std::string& next)
    {
        VexaMsgReqBase first = ServiceTestClient::request(VEXA_MESSAGE_REGISTER_REQ, 0, 1);
        first.mutable_register_client()->set_client_name("leaving");
        VexaMsgReqBase reg = ServiceTestClient::request(VEXA_MESSAGE_REGISTER_REQ, 0, 3);
        reg.mutable_register_client()->set_client_name(next);
        return ServiceTestClient::frameOf(first.SerializeAsString()) +
               ServiceTestClient::frameOf(ServiceTestClient::request(VEXA_MESSAGE_UNREGISTER_REQ, 5, 2).SerializeAsString()) +
               ServiceTestClient::frameOf(reg.SerializeAsString());
    }

    FrontWorld m_world;
    FakeComponents* m_fake = nullptr;
    std::unique_ptr<MessageDispatcher> m_dispatcher;
};

using Calls = std::vector<std::string>;

TEST_F(MessageDispatcherTest, EveryRequestTypeReachesItsComponentWithItsFields)
{
    ASSERT_TRUE(m_dispatcher->isInitialized());
    ServiceTestClient client(socketPath());
    ASSERT_TRUE(client.connected());

    VexaMsgReqBase reg = ServiceTestClient::request(VEXA_MESSAGE_REGISTER_REQ, 0, 1);
    reg.mutable_register_client()->set_client_name("cam");
    reg.mutable_register_client()->set_api_major_version(2);
    reg.mutable_register_client()->set_api_minor_version(7);
    VexaMsgReqBase create = ServiceTestClient::request(VEXA_MESSAGE_CREATE_GRAPH_REQ, 5, 2);
    create.mutable_create_graph()->set_graph_name("net");
    create.mutable_create_graph()->set_graph_data_size(5);
    create.mutable_create_graph()->set_subclass(3);
    create.mutable_create_graph()->set_expect_devices(2);
    VexaMsgReqBase createByPath = ServiceTestClient::request(VEXA_MESSAGE_CREATE_GRAPH_REQ, 5, 3);
    createByPath.mutable_create_graph()->set_graph_path("/h.bin");
    VexaMsgReqBase destroy = ServiceTestClient::request(VEXA_MESSAGE_DESTROY_GRAPH_REQ, 5, 4);
    destroy.mutable_destroy_graph()->set_graph_id(9);
    destroy.mutable_destroy_graph()->set_device_tag("tagA");
    VexaMsgReqBase infer = ServiceTestClient::request(VEXA_MESSAGE_INFER_TASK_REQ, 5, 5);
    infer.mutable_infer_task()->set_graph_id(9);
    VexaBufferMsg* in = infer.mutable_infer_task()->mutable_input_buffer();
    in->set_buffer_type(VexaBufferMsg::SHARE_MEMORY_BUFFER);
    in->set_name("in0");
    in->set_fd(11);
    in->set_size(64);
    VexaBufferMsg* out = infer.mutable_infer_task()->mutable_output_buffer();
    out->set_buffer_type(VexaBufferMsg::SHARE_MEMORY_BUFFER);
    out->set_buffer_attr(VexaBufferMsg::ATTR_ALL);
    out->set_name("out0");
    out->set_size(32);
    out->set_in_use(true);
    VexaMsgReqBase cancel = ServiceTestClient::request(VEXA_MESSAGE_CANCEL_TASK_REQ, 5, 6);
    cancel.mutable_cancel_task()->set_task_id(77);
    VexaMsgReqBase bufferSize = ServiceTestClient::request(VEXA_MESSAGE_QUERY_BUFFER_SIZE_REQ, 5, 7);
    bufferSize.mutable_query_buffer_size()->set_graph_id(9);
    VexaMsgReqBase status = ServiceTestClient::request(VEXA_MESSAGE_QUERY_STATUS_REQ, 5, 8);
    status.mutable_query_status()->set_query_type(6);
    VexaMsgReqBase reset = ServiceTestClient::request(VEXA_MESSAGE_RESET_DEVICE_REQ, 5, 9);
    reset.mutable_reset_device()->set_device_id(3);
    reset.mutable_reset_device()->set_reset_all_devices(1);
    VexaMsgReqBase group = ServiceTestClient::request(VEXA_MESSAGE_GROUP_DEVICE_REQ, 5, 10);
    VexaMsgReqGroupDevice* g = group.mutable_group_device();
    g->set_group_tag("g1");
    g->set_device_count(2);
    g->set_subclass(3);
    (*g->mutable_graph_tag_map())["b"] = 2;
    (*g->mutable_graph_tag_map())["a"] = 1;
    g->set_stream_device_number(4);
    g->set_bypass_device_number(5);
    g->set_sgad_device_number(6);
    g->set_use_sgad_by_default(true);
    g->set_device_schedule_interval(700);
    g->set_max_graph_per_device(8);
    g->set_max_cycle_switch_out(9);
    g->set_max_task_number_switch_out(10);
    VexaMsgReqBase ungroup = ServiceTestClient::request(VEXA_MESSAGE_UNGROUP_DEVICE_REQ, 5, 11);
    ungroup.mutable_ungroup_device()->set_group_tag("g1");

    ASSERT_TRUE(client.send(reg));
    // The five bytes "GRAPH" follow the request as its graph data; graph_data_size 5 matches them,
    // and they come out as bytes=GRAPH.
    ASSERT_TRUE(client.send(create, "GRAPH"));
    for (const VexaMsgReqBase* r :
         {&createByPath, &destroy, &infer, &cancel, &bufferSize, &status, &reset, &group, &ungroup})
        ASSERT_TRUE(client.send(*r));

    // Twelve calls: startInfoPrinter, recorded when the dispatcher starts, and the eleven
    // requests.
    ASSERT_TRUE(m_fake->waitCalls(12));
    EXPECT_EQ(m_fake->calls(),
              (Calls{"startInfoPrinter", "register cam 2.7 peer=cam",
                     "createGraph 5 path= name=net bytes=GRAPH size=5 subclass=3 expect=2",
                     "createGraph 5 path=/h.bin name= bytes= size=0 subclass=0 expect=0",
                     "destroyGraph 5 9 tagA",
                     "createTask 5 9 in=2/0/in0/11/64/0 out=2/7/out0/0/32/1 aux=0/0//0/0/0",
                     "cancelTask 5 77", "queryBufferSize 5 9", "queryStatus 5 6",
                     "resetDevice 5 3 1",
                     "groupDevice 5 g1 count=2 subclass=3 tags=a=1,b=2, numbers=4/5/6/1/700/8/9/10",
                     "ungroupDevice 5 g1"}));
    const std::vector<int> sockets = m_fake->sockets();
    // Entry 0 is startInfoPrinter with socket -1, so every request from entry 2 on is checked
    // against the register's socket.
    for (size_t i = 2; i < sockets.size(); ++i)
        EXPECT_EQ(sockets[i], sockets[1]);
}

TEST_F(MessageDispatcherTest, UnreadableOrUnknownRequestsCloseTheConnection)
{
    struct Case {
        const char* name;
        std::string bytes;
        const char* logged;
    };
    VexaMsgReqBase taskDone = ServiceTestClient::request(VEXA_MESSAGE_TASK_DONE_MSG, 1, 1);
    VexaMsgReqBase response = ServiceTestClient::request(VEXA_MESSAGE_REGISTER_RSP, 1, 1);
    // Each case runs on a fresh connection; the logged text names the offending type number.
    const Case cases[] = {
        {"task-done type", ServiceTestClient::frameOf(taskDone.SerializeAsString()),
         "Error: invalid message type (10)"},
        {"response type", ServiceTestClient::frameOf(response.SerializeAsString()),
         "Error: invalid message type (1)"},
        {"unparsable frame", ServiceTestClient::frameOf(std::string("\xff\xff\xff", 3)),
         "failed to receive vexa message from socket"},
    };
    // Counts startInfoPrinter; each case adds exactly one "close" from closeClient.
    size_t expected = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceTestClient client(socketPath());
        std::string out = captureStdout([&] {
            ASSERT_TRUE(client.raw().send(c.bytes));
            // The dispatcher closes the connection itself, so the client sees end of stream.
            EXPECT_TRUE(client.seesEnd());
            ASSERT_TRUE(m_fake->waitCalls(++expected));
        });
        EXPECT_EQ(m_fake->calls().back(), "close");
        EXPECT_NE(out.find(c.logged), std::string::npos) << out;
    }
}

TEST_F(MessageDispatcherTest, PeerClosingStartsTheClientsRemoval)
{
    {
        ServiceTestClient client(socketPath());
        ASSERT_TRUE(client.connected());
    }
    // Two calls, startInfoPrinter and the close that the peer's departure causes.
    ASSERT_TRUE(m_fake->waitCalls(2));
    EXPECT_EQ(m_fake->calls().back(), "close");
}

TEST_F(MessageDispatcherTest, AConnectionIsReadOnAfterAnUnregisterUntilItCloses)
{
    {
        // Another client may still use the connection, and the unregister may be refused.
        ServiceTestClient shared(socketPath());
        ASSERT_TRUE(shared.raw().send(leaveThenRegister("staying")));
        // The four calls are startInfoPrinter and the three from leaveThenRegister.
        ASSERT_TRUE(m_fake->waitCalls(4));
        // Client 6 is the second register on this same connection. The recorded "destroyGraph 6 0
        // " shows that the unset graph id reads as 0 and the unset tag as empty.
        ASSERT_TRUE(shared.send(ServiceTestClient::request(VEXA_MESSAGE_DESTROY_GRAPH_REQ, 6, 4)));
        ASSERT_TRUE(m_fake->waitCalls(5));
    }
    // Its close is noticed.
    ASSERT_TRUE(m_fake->waitCalls(6));
    EXPECT_EQ(m_fake->calls(),
              (Calls{"startInfoPrinter", "register leaving 0.0 peer=leaving", "unregister 5",
                     "register staying 0.0 peer=staying", "destroyGraph 6 0 ", "close"}));
}

// A register sent at once after the unregister that closed the connection is never
// handed on: its client would outlive the connection.
TEST_F(MessageDispatcherTest, NothingIsReadFromAConnectionHandedForClosing)
{
    // The fake now closes the socket inside the unregister, so the register sent behind it in the
    // same write must find the connection closed and yield no call.
    m_fake->closeOnUnregister = true;
    ServiceTestClient client(socketPath());
    ASSERT_TRUE(client.raw().send(leaveThenRegister("again")));
    EXPECT_TRUE(client.seesEnd());
    EXPECT_EQ(m_fake->calls(), (Calls{"startInfoPrinter", "register leaving 0.0 peer=leaving", "unregister 5"}));
}

// Releases are never refused: a connection with its allowance in flight is read no
// further until one is done, and then from where it stopped.
TEST_F(MessageDispatcherTest, AConnectionWithItsReleasesInFlightWaitsForRoom)
{
    m_fake->holdReleases();
    ServiceTestClient client(socketPath());
    VexaMsgReqBase reg = ServiceTestClient::request(VEXA_MESSAGE_REGISTER_REQ, 0, 1);
    reg.mutable_register_client()->set_client_name("cam");
    std::string frames = ServiceTestClient::frameOf(reg.SerializeAsString());
    // Four more cancels than the allowance, so some of them must wait.
    const int count = MessageDispatcher::kReleasesInFlight + 4;
    for (int i = 0; i < count; ++i) {
        VexaMsgReqBase cancel = ServiceTestClient::request(VEXA_MESSAGE_CANCEL_TASK_REQ, 5, 2 + i);
        cancel.mutable_cancel_task()->set_task_id(100 + i);
        frames += ServiceTestClient::frameOf(cancel.SerializeAsString());
    }
    ASSERT_TRUE(client.raw().send(frames));
    // startInfoPrinter, the register and one cancel per allowed release; the 200 ms pause checks
    // that nothing past that count gets through.
    const size_t upToTheAllowance = 2 + MessageDispatcher::kReleasesInFlight;
    ASSERT_TRUE(m_fake->waitCalls(upToTheAllowance));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(m_fake->calls().size(), upToTheAllowance);

    // Once the held tokens go, the remaining four cancels are read in order, and their own
    // releases now end at once.
    m_fake->letHeldGo();
    ASSERT_TRUE(m_fake->waitCalls(2 + count));
    const Calls calls = m_fake->calls();
    EXPECT_EQ(calls.back(), "cancelTask 5 " + std::to_string(100 + count - 1));
    EXPECT_EQ(calls.size(), static_cast<size_t>(2 + count));
}

TEST_F(MessageDispatcherTest, HalfSentFramesHoldNobodyUpAndAreServedWhenTheyEnd)
{
    VexaMsgReqBase reg = ServiceTestClient::request(VEXA_MESSAGE_REGISTER_REQ, 0, 1);
    reg.mutable_register_client()->set_client_name("late");
    const std::string frame = ServiceTestClient::frameOf(reg.SerializeAsString());
    std::vector<std::unique_ptr<ServiceTestClient>> halfSent;
    // Eight connections each stop five bytes into a register frame; the other client's complete
    // register must still be served.
    for (int i = 0; i < 8; ++i) {
        halfSent.push_back(std::make_unique<ServiceTestClient>(socketPath()));
        ASSERT_TRUE(halfSent.back()->raw().send(frame.substr(0, 5)));
    }
    ServiceTestClient other(socketPath());
    VexaMsgReqBase otherReg = ServiceTestClient::request(VEXA_MESSAGE_REGISTER_REQ, 0, 1);
    otherReg.mutable_register_client()->set_client_name("other");
    ASSERT_TRUE(other.send(otherReg));
    ASSERT_TRUE(m_fake->waitCalls(2));
    EXPECT_EQ(m_fake->calls().back(), "register other 0.0 peer=other");
    for (auto& client : halfSent)
        ASSERT_TRUE(client->raw().send(frame.substr(5)));
    // The eight registers finish after their rest arrives: 2 + 8 = 10 calls.
    ASSERT_TRUE(m_fake->waitCalls(10));
    EXPECT_EQ(m_fake->calls().back(), "register late 0.0 peer=late");
}

TEST_F(MessageDispatcherTest, ConnectionsWithoutAClientAreClosedAfterTheRegisterLimit)
{
    FrontDoorLimits limits;
    limits.registerMs = 1000;
    // Rebuilds the dispatcher with a fresh fake, so the count starts again from startInfoPrinter.
    start(limits);
    ServiceTestClient registered(socketPath());
    VexaMsgReqBase reg = ServiceTestClient::request(VEXA_MESSAGE_REGISTER_REQ, 0, 1);
    reg.mutable_register_client()->set_client_name("known");
    ASSERT_TRUE(registered.send(reg));
    ASSERT_TRUE(m_fake->waitCalls(2));
    std::vector<std::unique_ptr<ServiceTestClient>> idle;
    for (int i = 0; i < 3; ++i)
        idle.push_back(std::make_unique<ServiceTestClient>(socketPath()));
    for (auto& client : idle)
        EXPECT_TRUE(client->seesEnd());
    // startInfoPrinter, the register and three "closeUnregistered", one per idle connection.
    ASSERT_TRUE(m_fake->waitCalls(5));

    // The registered one stays, and a newcomer gets in.
    ASSERT_TRUE(registered.send(ServiceTestClient::request(VEXA_MESSAGE_DESTROY_GRAPH_REQ, 5, 2)));
    ServiceTestClient newcomer(socketPath());
    reg.mutable_register_client()->set_client_name("new");
    ASSERT_TRUE(newcomer.send(reg));
    // The registered client's request and the newcomer's register bring the count to 7.
    ASSERT_TRUE(m_fake->waitCalls(7));
    const Calls calls = m_fake->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "closeUnregistered"), 3);
    EXPECT_NE(std::find(calls.begin(), calls.end(), "destroyGraph 5 0 "), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "register new 0.0 peer=new"), calls.end());
}

TEST_F(MessageDispatcherTest, AClientIdOfAnotherConnectionIsRefusedAndReachesNoComponent)
{
    const auto registered = [&](ServiceTestClient& client, const char* name, size_t calls) {
        VexaMsgReqBase reg = ServiceTestClient::request(VEXA_MESSAGE_REGISTER_REQ, 0, 1);
        reg.mutable_register_client()->set_client_name(name);
        return client.send(reg) && m_fake->waitCalls(calls);
    };
    ServiceTestClient owner(socketPath());
    ASSERT_TRUE(registered(owner, "owner", 2)); // client 5
    ServiceTestClient other(socketPath());
    ASSERT_TRUE(registered(other, "other", 3)); // client 6

    VexaMsgReqBase create = ServiceTestClient::request(VEXA_MESSAGE_CREATE_GRAPH_REQ, 5, 2);
    create.mutable_create_graph()->set_graph_data_size(5);
    // The request names client 5 from the other connection; its graph bytes are still read, so the
    // frames behind it stay aligned.
    ASSERT_TRUE(other.send(create, "GRAPH")); // the bytes are read all the same
    for (VexaMessageType type : {VEXA_MESSAGE_DESTROY_GRAPH_REQ, VEXA_MESSAGE_CANCEL_TASK_REQ,
                                 VEXA_MESSAGE_QUERY_STATUS_REQ, VEXA_MESSAGE_UNREGISTER_REQ})
        ASSERT_TRUE(other.send(ServiceTestClient::request(type, 5, 3)));
    // An id nobody has is refused too; its own id and no id at all go on.
    for (uint64_t id : {99, 6, 0})
        ASSERT_TRUE(other.send(ServiceTestClient::request(VEXA_MESSAGE_DESTROY_GRAPH_REQ, id, 4)));

    // Three calls before the refusals, then eight results: six refusals, for client 5 and the
    // unknown 99, and two destroyGraph calls, for ids 6 and 0.
    ASSERT_TRUE(m_fake->waitCalls(11));
    const Calls calls = m_fake->calls();
    EXPECT_EQ(Calls(calls.begin() + 3, calls.end()),
              (Calls{"reject -109 type=4 client=5 graphData=0", "reject -109 type=6 client=5 graphData=0",
                     "reject -109 type=11 client=5 graphData=0", "reject -109 type=15 client=5 graphData=0",
                     "reject -109 type=2 client=5 graphData=0", "reject -109 type=6 client=99 graphData=0",
                     "destroyGraph 6 0 ", "destroyGraph 0 0 "}));
    // From entry 3 on, every call came on the other client's socket, the one its register (entry
    // 2) used.
    const std::vector<int> sockets = m_fake->sockets();
    for (size_t i = 3; i < sockets.size(); ++i)
        EXPECT_EQ(sockets[i], sockets[2]);
}

TEST_F(MessageDispatcherTest, StopRunsItsStepsInOrderAndClosesTheListener)
{
    m_dispatcher->stopService();
    // After the startup entry, stop calls stopInfoPrinter, stopResultDispatcher, removeAllClients
    // and removeAllGraphs in that order, and connecting afterwards fails.
    EXPECT_EQ(m_fake->calls(), (Calls{"startInfoPrinter", "stopInfoPrinter", "stopResultDispatcher",
                                      "removeAllClients", "removeAllGraphs"}));
    ServiceTestClient late(socketPath());
    EXPECT_FALSE(late.connected());
}

TEST(MessageDispatcherInitTest, FailuresLeaveItUninitialised)
{
    struct Case {
        const char* name;
        std::function<void(const FrontWorld&)> prepare;
        std::function<std::unique_ptr<ServiceComponentsPort>()> build;
        const char* logged;
        bool pleaseRemove;
    };
    // Builds a working fake, so in that case only the file at the socket path can make
    // construction fail.
    auto fine = [] { return std::unique_ptr<ServiceComponentsPort>(new FakeComponents()); };
    // Only std::invalid_argument is logged without the hint to remove the runtime files; every
    // other failure, including a throw of a non-exception type, ends with it.
    const Case cases[] = {
        {"invalid argument", [](const FrontWorld&) {},
         []() -> std::unique_ptr<ServiceComponentsPort> {
             throw std::invalid_argument("graph_tag_map of subclass 2 is not valid");
         },
         "graph_tag_map of subclass 2 is not valid", false},
        {"other exception", [](const FrontWorld&) {},
         []() -> std::unique_ptr<ServiceComponentsPort> { throw std::runtime_error("no devices"); },
         "no devices", true},
        {"not an exception class", [](const FrontWorld&) {},
         []() -> std::unique_ptr<ServiceComponentsPort> { throw 42; }, "ERROR", true},
        {"socket name taken by a file",
         [](const FrontWorld& w) { w.write(std::string("run/") + MessageDispatcher::kServicePipeName, "x"); },
         fine, "exists and is not a socket", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrontWorld world;
        c.prepare(world);
        std::unique_ptr<MessageDispatcher> dispatcher;
        const std::string out = captureStdout([&] {
            // The constructor must not let the factory's throw escape, since dispatcher is used
            // right after; failure shows only through isInitialized and the log.
            dispatcher = std::make_unique<MessageDispatcher>(
                "MsgDispatcher", [&](MessageDispatcher&) { return c.build(); });
        });
        EXPECT_FALSE(dispatcher->isInitialized());
        EXPECT_NE(out.find(c.logged), std::string::npos) << out;
        EXPECT_EQ(out.find("Please remove " + world.runtimeDir() + "/vexa_*, and then try again.") !=
                      std::string::npos,
                  c.pleaseRemove)
            << out;
        EXPECT_EQ(out.find("Message Dispatcher initialization finished"), std::string::npos);
    }
}

} // namespace
} // namespace vexa
