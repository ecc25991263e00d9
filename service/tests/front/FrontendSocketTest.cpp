// The client manager and the result dispatcher behind a real request server: frames
// from a client socket in, framed responses and events back on the same socket.

#include "protocol/src/vexa_protocol.h"
#include "service/src/core/VexaErrorCode.h"
#include "service/src/core/VexaTask.h"
#include "service/src/front/ClientManager.h"
#include "service/src/front/ResultDispatcher.h"
#include "service/tests/support/FrontendTestSupport.h"
#include "service/tests/support/ServiceTestClient.h"
#include "utils/Log.h"
#include "utils/tests/IpcTestSupport.h"

#include <gtest/gtest.h>

namespace vexa {
namespace {

using IPC::test::RuntimeDir;
using IPC::test::TestServer;
using test::FakeClientDestroy;
using test::DeviceConfig;
using test::ServiceTestClient;

const char kPipe[] = "vexa_service_namedpipe";

VexaMsgReqBase registerRequest(const std::string& name, uint64_t seq)
{
    VexaMsgReqBase r = ServiceTestClient::request(VEXA_MESSAGE_REGISTER_REQ, 0, seq);
    r.mutable_register_client()->set_client_name(name);
    r.mutable_register_client()->set_api_major_version(2);
    return r;
}

// The task manager's part: a client leaving has no task left; tasks go when asked.
class Tasks : public ClientDestroyPort, public TaskDonePort {
public:
    void enqueueNotifyClientInDestroy(uint64_t clientId) override
    {
        clients->enqueueNotifyAllTasksDone(clientId);
    }
    void enqueueDestroyTask(VexaTask* task) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        destroyed.push_back(task);
    }
    void createTaskResponseDone(VexaTask*) override {}
    void finishTaskTrace(uint64_t) override {}
    size_t destroyedNum()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return destroyed.size();
    }

    ClientManager* clients = nullptr;

private:
    std::mutex m_mutex;
    std::vector<VexaTask*> destroyed;
};

// The client manager's answers go to the dispatcher, built after it.
class LateResponses : public ClientResponsePort {
public:
    void enqueueSendRegisterResponse(uint64_t id, int socket, int status,
                                     VexaMsgReqBase* request) override
    {
        target->enqueueSendRegisterResponse(id, socket, status, request);
    }
    void enqueueSendUnregisterResponse(uint64_t id, int socket, int status,
                                       VexaMsgReqBase* request) override
    {
        target->enqueueSendUnregisterResponse(id, socket, status, request);
    }
    void enqueueRemoveClient(uint64_t id) override { target->enqueueRemoveClient(id); }

    ResultDispatcher* target = nullptr;
};

// The request intake in miniature: register and unregister go to the client manager.
class Frontend {
public:
    Frontend()
        : dispatcher(dispatcherPorts(), config),
          clients(ports(), config),
          server(kPipe, [this](TestServer& s, IPC::ConnectionNamedPipe* conn) { onReadable(s, conn); })
    {
        responses.target = &dispatcher;
        tasks.clients = &clients;
    }
    ~Frontend() { server.stop(); }

    DeviceConfig config;
    FakeClientDestroy graphs;
    Tasks tasks;
    LateResponses responses;
    // The client manager goes first: what it still posts finds the dispatcher.
    ResultDispatcher dispatcher;
    ClientManager clients;
    TestServer server;

private:
    ClientManagerPorts ports()
    {
        ClientManagerPorts p;
        p.resultDispatcher = &responses;
        p.graphManager = &graphs;
        p.taskManager = &tasks;
        return p;
    }
    ResultDispatcherPorts dispatcherPorts()
    {
        ResultDispatcherPorts p;
        p.clientManager = &clients;
        p.taskManager = &tasks;
        return p;
    }

    void onReadable(TestServer&, IPC::ConnectionNamedPipe* conn)
    {
        const int fd = conn->fd();
        const int rc = vexaReceiveReqMessages(fd, [&](std::unique_ptr<VexaMsgReqBase> req) {
            switch (req->header().msg_type()) {
            case VEXA_MESSAGE_REGISTER_REQ: {
                const VexaMsgReqRegister& body = req->register_client();
                conn->setPeerName(body.client_name());
                clients.enqueueRegisterClient(body.client_name(), body.api_major_version(),
                                              body.api_minor_version(), fd, req.release());
                return true;
            }
            case VEXA_MESSAGE_UNREGISTER_REQ: {
                const uint64_t clientId = req->header().client_id();
                clients.enqueueUnregisterClient(clientId, fd, req.release());
                return true;
            }
            default:
                conn->pauseRead();
                clients.closeClient(fd);
                return false;
            }
        });
        if (rc != 0) {
            conn->pauseRead();
            clients.closeClient(fd);
        }
    }
};

class FrontendSocketTest : public ::testing::Test {
protected:
    RuntimeDir dir;
};

TEST_F(FrontendSocketTest, RegisterTaskAndUnregisterOverThePipe)
{
    Frontend fe;
    ServiceTestClient client(dir.file(kPipe));
    ASSERT_TRUE(client.connected());

    // Refused on the send pool, accepted on the client's own: two threads, either first.
    ASSERT_TRUE(client.send(registerRequest("", 1),
                            ServiceTestClient::frameOf(registerRequest("cam", 2).SerializeAsString())));
    VexaMsgRspBase refused;
    VexaMsgRspBase accepted;
    ASSERT_TRUE(client.receive(refused));
    ASSERT_TRUE(client.receive(accepted));
    if (refused.req_seq_no() == 2)
        std::swap(refused, accepted);
    EXPECT_EQ(refused.req_seq_no(), 1u);
    EXPECT_EQ(statusFromField(refused.status()), VEXA_ERROR_INVALID_CLIENT_NAME);
    EXPECT_EQ(refused.header().client_id(), 0u);
    EXPECT_EQ(accepted.req_seq_no(), 2u);
    EXPECT_EQ(statusFromField(accepted.status()), VEXA_OK);
    const uint64_t id = accepted.header().client_id();
    EXPECT_EQ(id, 1u);

    // A result that comes before the task's create response follows it on the wire.
    VexaClient* registered = fe.clients.getClient(id);
    ASSERT_NE(registered, nullptr);
    VexaMsgReqBase infer = ServiceTestClient::request(VEXA_MESSAGE_INFER_TASK_REQ, id, 3);
    auto task = std::make_unique<VexaTask>(9, registered, nullptr, nullptr, infer.req_seq_no());
    fe.dispatcher.enqueueSendTaskDoneResponse(task.get(), VEXA_OK);
    fe.dispatcher.enqueueSendCreateTaskResponse(task.get(), VEXA_OK, registered->getSocket(),
                                                new VexaMsgReqBase(infer));
    VexaMsgRspBase created;
    VexaMsgRspBase done;
    ASSERT_TRUE(client.receive(created));
    ASSERT_TRUE(client.receive(done));
    EXPECT_EQ(created.header().msg_type(), VEXA_MESSAGE_INFER_TASK_RSP);
    EXPECT_EQ(created.infer_task().task_id(), 9u);
    EXPECT_EQ(done.header().msg_type(), VEXA_MESSAGE_TASK_DONE_MSG);
    EXPECT_EQ(done.task_done().req_seq_no(), 3u);
    ASSERT_TRUE(test::waitUntil([&] { return fe.tasks.destroyedNum() == 1; }));
    // As the task manager does: the client's last task goes before the client.
    task.reset();

    // Unregistered: the response comes, then the client goes and its connection with it.
    ASSERT_TRUE(client.send(ServiceTestClient::request(VEXA_MESSAGE_UNREGISTER_REQ, id, 4)));
    VexaMsgRspBase unregistered;
    ASSERT_TRUE(client.receive(unregistered));
    EXPECT_EQ(unregistered.header().msg_type(), VEXA_MESSAGE_UNREGISTER_RSP);
    EXPECT_EQ(statusFromField(unregistered.status()), VEXA_OK);
    EXPECT_TRUE(client.seesEnd());
    EXPECT_TRUE(test::waitUntil([&] { return !fe.clients.hasClients(); }));
    // The dispatcher lets the client's pool go on its own pool, after the deletion.
    EXPECT_TRUE(test::waitUntil([&] { return fe.dispatcher.getClientPoolNum() == 0u; }));
}

TEST_F(FrontendSocketTest, ClientThatBreaksTheProtocolIsRemoved)
{
    Frontend fe;
    ServiceTestClient client(dir.file(kPipe));
    ASSERT_TRUE(client.send(registerRequest("cam", 1)));
    VexaMsgRspBase accepted;
    ASSERT_TRUE(client.receive(accepted));
    ASSERT_TRUE(fe.clients.hasClients());
    // A task-done event is no request.
    ASSERT_TRUE(client.send(ServiceTestClient::request(VEXA_MESSAGE_TASK_DONE_MSG, 1, 2)));
    EXPECT_TRUE(client.seesEnd());
    EXPECT_TRUE(test::waitUntil([&] { return !fe.clients.hasClients(); }));
}

} // namespace
} // namespace vexa
