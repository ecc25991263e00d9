/*
 * Tests the request framing end to end: a client writes hand-built frames (a 4-byte little-endian
 * length, the serialized request, then any announced graph bytes), and the tests check what the
 * server received, answered and logged. FramingServer calls vexaReceiveReqMessages on each
 * readable event and answers every request with its type plus one, recording each one under the
 * test server's mutex. WaitingConnection instead lets a test call the receive itself once all the
 * client's bytes already wait, so holds and multi-frame reads can be checked call by call. Each
 * failure case uses a fresh client and then proves with a register round trip that the server
 * still serves. The last tests feed a RequestAssembler directly against a small memory budget, and
 * check the edges of the type-name table.
 */
#include "protocol/src/vexa_protocol.h"
#include "protocol/src/RequestAssembler.h"
#include "utils/Log.h"
#include "utils/tests/IpcTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace vexa {
namespace {

using IPC::test::RawClient;
using IPC::test::RuntimeDir;
using IPC::test::TestServer;

// The name the servers listen on; clients reach it through dir.file(kPipe).
const char kPipe[] = "vexa_service_namedpipe";

// Same byte order as the protocol's own encoder. A negative length goes through uint32_t, so -5
// becomes 0xFFFFFFFB and is sent as FB FF FF FF, a length no real encoder would produce.
std::string lengthPrefix(int32_t length)
{
    const uint32_t v = static_cast<uint32_t>(length);
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<char>((v >> (8 * i)) & 0xFFu);
    return out;
}

// The cast to int32_t is only sound because every body built here is far below 2^31 bytes.
std::string frameOf(const std::string& body)
{
    return lengthPrefix(static_cast<int32_t>(body.size())) + body;
}

// Only the frame itself: any graph bytes the request announces must be appended by the caller
// right after it.
std::string frameOf(const VexaMsgReqBase& request)
{
    return frameOf(request.SerializeAsString());
}

VexaMsgReqBase requestOf(VexaMessageType type, uint64_t seq)
{
    VexaMsgReqBase r;
    r.mutable_header()->set_msg_type(type);
    r.set_req_seq_no(seq);
    r.set_need_reply(true);
    return r;
}

// forgedAddress goes into graph_data as if a client could pass an address; the receive must never
// hand that value on, only a block of its own.
VexaMsgReqBase createGraphOf(uint64_t seq, uint64_t dataSize, uint64_t forgedAddress)
{
    VexaMsgReqBase r = requestOf(VEXA_MESSAGE_CREATE_GRAPH_REQ, seq);
    r.mutable_create_graph()->set_graph_name("g");
    r.mutable_create_graph()->set_graph_data_size(dataSize);
    r.mutable_create_graph()->set_graph_data(forgedAddress);
    return r;
}

// False when fewer than 4 bytes come (the server closed), or when the body is short or does not
// parse. The length is decoded as the exact reverse of lengthPrefix.
bool receiveResponse(RawClient& client, VexaMsgRspBase& response)
{
    const std::string prefix = client.receive(4);
    if (prefix.size() != 4)
        return false;
    const int32_t length = static_cast<int32_t>(
        static_cast<uint32_t>(static_cast<unsigned char>(prefix[0])) |
        static_cast<uint32_t>(static_cast<unsigned char>(prefix[1])) << 8 |
        static_cast<uint32_t>(static_cast<unsigned char>(prefix[2])) << 16 |
        static_cast<uint32_t>(static_cast<unsigned char>(prefix[3])) << 24);
    const std::string body = client.receive(static_cast<size_t>(length));
    return static_cast<int32_t>(body.size()) == length && response.ParseFromString(body);
}

// What the server saw of one received request.
struct Received {
    int type;
    uint64_t seq;
    // Whether the receive attached a block; graphData is then that block's address as seen by the
    // server.
    bool hasGraphData;
    uint64_t graphData;
    // Read from the block before it is released; empty when there was none.
    std::string graphBytes;
};

// The request server in miniature: every whole request that a readable event brings
// is received; a failed receive is logged and closes the connection, so does the end
// of the stream; every request is answered with its type + 1 and its number.
struct FramingServer {
    // The idle limit is set through runOnPoller, so the listener is touched only on the poller
    // thread that reads the connections.
    explicit FramingServer(int messageIdleMs = IPC::ConnectionNamedPipe::kDefaultMessageIdleMs)
        : server(kPipe, [this](TestServer& s, IPC::ConnectionNamedPipe* conn) { onReadable(s, conn); })
    {
        server.runOnPoller([&] { server.listener().setMessageIdleLimit(messageIdleMs); });
    }

    // rc 0 leaves the connection open for the next readable event; 1 (end of stream) and -1 both
    // drop it, but only -1 logs and counts as a failure. The handler always returns true, so the
    // receive never stops for a hold here.
    void onReadable(TestServer& s, IPC::ConnectionNamedPipe* conn)
    {
        const int fd = conn->fd();
        const int rc = vexaReceiveReqMessages(fd, [&](std::unique_ptr<VexaMsgReqBase> request) {
            onRequest(s, fd, std::move(request));
            return true;
        });
        if (rc == 0)
            return;
        if (rc < 0)
            LOG_INFO("failed to receive vexa message from socket (%d)", fd);
        s.drop(conn);
        std::lock_guard<std::mutex> lock(s.mutex());
        failures += rc < 0 ? 1 : 0;
    }

    void onRequest(TestServer& s, int fd, std::unique_ptr<VexaMsgReqBase> request)
    {
        // graph_data is read before releaseGraphData, which frees the block and clears the field.
        Received r{static_cast<int>(request->header().msg_type()), request->req_seq_no(),
                   request->create_graph().has_graph_data(), request->create_graph().graph_data(),
                   ""};
        // The bytes are copied while the block is still allocated; after the release the address
        // would point at freed memory.
        if (r.hasGraphData)
            r.graphBytes.assign(reinterpret_cast<const char*>(static_cast<uintptr_t>(r.graphData)),
                                request->create_graph().graph_data_size());
        releaseGraphData(request.get());
        {
            std::lock_guard<std::mutex> lock(s.mutex());
            received.push_back(r);
        }
        VexaMsgRspBase response;
        // Type plus one pairs each request with its response in the enum order shown by
        // messageTypeName: REGISTER_REQ (0) is answered with REGISTER_RSP (1).
        response.mutable_header()->set_msg_type(static_cast<VexaMessageType>(r.type + 1));
        response.set_req_seq_no(r.seq);
        const int rc = vexaSendRspMessage(fd, &response);
        std::lock_guard<std::mutex> lock(s.mutex());
        // Only sends that returned 0 count, so waitAnswered fails if any answer could not be
        // handed over.
        answered += rc == 0 ? 1 : 0;
    }

    bool waitAnswered(int n)
    {
        // Waits for exactly n answers, read under the server's mutex by waitUntil.
        return server.waitUntil([&] { return answered == n; });
    }

    // Under server.mutex().
    std::vector<Received> received;
    int failures = 0;
    int answered = 0;
    TestServer server;
};

class FramingTest : public testing::Test {
protected:
    // DEBUG is added so the "-->" and "<--" message lines are printed and can be found in captured
    // stdout.
    void SetUp() override { Log::setLevelMask(kDefaultLogMask | DEBUG); }

    // A register round trip on a fresh client: the server still serves.
    void expectServing(uint64_t seq)
    {
        RawClient client(dir.file(kPipe));
        // A new client each time, so a connection dropped by an earlier case cannot affect the
        // check.
        ASSERT_TRUE(client.send(frameOf(requestOf(VEXA_MESSAGE_REGISTER_REQ, seq))));
        VexaMsgRspBase response;
        ASSERT_TRUE(receiveResponse(client, response));
        EXPECT_EQ(response.header().msg_type(), VEXA_MESSAGE_REGISTER_RSP);
        EXPECT_EQ(response.req_seq_no(), seq);
    }

    RuntimeDir dir;
};

TEST_F(FramingTest, RegisterRoundTripWithItsLogLines)
{
    FramingServer fs;
    RawClient client(dir.file(kPipe));
    const std::string out = vexa::test::captureStdout([&] {
        ASSERT_TRUE(client.send(frameOf(requestOf(VEXA_MESSAGE_REGISTER_REQ, 7))));
        VexaMsgRspBase response;
        ASSERT_TRUE(receiveResponse(client, response));
        EXPECT_EQ(response.header().msg_type(), VEXA_MESSAGE_REGISTER_RSP);
        EXPECT_EQ(response.req_seq_no(), 7u);
        ASSERT_TRUE(fs.waitAnswered(1));
    });
    // accepted lists connection numbers in accept order; this test's only client is the first.
    std::lock_guard<std::mutex> lock(fs.server.mutex());
    const std::string fd = std::to_string(fs.server.accepted.at(0));
    for (const std::string& line :
         {"--> Receiving Msg (fd = " + fd + ")",
          "--> Received Msg (fd = " + fd + "): VEXA_MESSAGE_REGISTER_REQ [ReqSeq = 7]",
          "<-- Send Msg (fd = " + fd + "): VEXA_MESSAGE_REGISTER_RSP [ReqSeq = 7]",
          "<-- Send Msg (fd = " + fd + "): VEXA_MESSAGE_REGISTER_RSP [ReqSeq = 7] DONE"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

// All three frames go in one send, so the receive must find each boundary itself: five graph bytes
// after the first frame, none after the second, which announces size 0.
TEST_F(FramingTest, BackToBackFramesWithGraphBytesAndForgedAddresses)
{
    FramingServer fs;
    const uint64_t forged = 0xDEADBEEF;
    VexaMsgReqBase group = requestOf(VEXA_MESSAGE_GROUP_DEVICE_REQ, 3);
    group.mutable_group_device()->set_group_tag("t");
    // Graph bytes follow their frame; the next frame starts right after them.
    const std::string stream = frameOf(createGraphOf(1, 5, forged)) + "GRAPH" +
                               frameOf(createGraphOf(2, 0, forged)) + frameOf(group);

    RawClient client(dir.file(kPipe));
    const std::string out = vexa::test::captureStdout([&] {
        ASSERT_TRUE(client.send(stream));
        for (uint64_t seq : {1u, 2u, 3u}) {
            VexaMsgRspBase response;
            ASSERT_TRUE(receiveResponse(client, response));
            EXPECT_EQ(response.req_seq_no(), seq);
        }
        ASSERT_TRUE(fs.waitAnswered(3));
    });

    std::lock_guard<std::mutex> lock(fs.server.mutex());
    ASSERT_EQ(fs.received.size(), 3u);
    // The bytes came in a block of the daemon's own, never at the address sent.
    EXPECT_TRUE(fs.received[0].hasGraphData);
    // The address the server saw differs from the one sent, so the block can only be one the
    // receive allocated.
    EXPECT_NE(fs.received[0].graphData, forged);
    EXPECT_EQ(fs.received[0].graphBytes, "GRAPH");
    // Without graph bytes the forged value is simply gone.
    EXPECT_FALSE(fs.received[1].hasGraphData);
    // A type without a name is still received, and logged with an empty one.
    EXPECT_EQ(fs.received[2].type, VEXA_MESSAGE_GROUP_DEVICE_REQ);
    const std::string fd = std::to_string(fs.server.accepted.at(0));
    // messageTypeName returns "" for this type, which leaves two spaces between the colon and
    // "[ReqSeq".
    EXPECT_NE(out.find("--> Received Msg (fd = " + fd + "):  [ReqSeq = 3]"), std::string::npos)
        << out;
}

TEST_F(FramingTest, FailedReceivesCloseTheConnectionAndTheServerGoesOn)
{
    FramingServer fs;
    // All three buffers are made shared memory first, then only the chosen one is switched to ION,
    // so each case fails on a single member.
    const auto ionRequest = [](int which) {
        VexaMsgReqBase r = requestOf(VEXA_MESSAGE_INFER_TASK_REQ, 9);
        VexaMsgReqInferTask* infer = r.mutable_infer_task();
        VexaBufferMsg* buffers[] = {infer->mutable_input_buffer(), infer->mutable_output_buffer(),
                                    infer->mutable_aux_buffer()};
        for (VexaBufferMsg* b : buffers)
            b->set_buffer_type(VexaBufferMsg::SHARE_MEMORY_BUFFER);
        buffers[which]->set_buffer_type(VexaBufferMsg::ION_BUFFER);
        return frameOf(r);
    };
    VexaMsgReqBase noHeader;
    noHeader.set_req_seq_no(4);
    // header { msg_type: 23 }: not a type, so it parses as absent.
    const std::string typeOutOfRange = frameOf(std::string("\x0a\x02\x08\x17\x10\x04", 6));
    const std::string ionText = "CR_ASSERT(message.infer_task().%s().buffer_type() != "
                                "VexaBufferMsg::ION_BUFFER) failed. ";
    // Fills the member name into the expected report text.
    const auto ion = [&](const char* member) {
        std::string t = ionText;
        return t.replace(t.find("%s"), 2, member);
    };

    struct Case {
        const char* name;
        std::string bytes;
        bool thenClose; // the client stops sending after these bytes
        std::string log;
    };
    // Worked limits: the oversized case is 64 * 1024 * 1024 + 1 = 67108865; the graph case is 2^31
    // = 2147483648, one past kMaxGraphDataSize. The unparsable body gives no expected log text, so
    // only the generic failure line is checked for it.
    const Case cases[] = {
        {"zero length", lengthPrefix(0), false, "request frame length 0 is outside 1.."},
        {"negative length", lengthPrefix(-5), false, "request frame length -5 is outside 1.."},
        {"oversized length", lengthPrefix(kMaxRequestFrameLength + 1), false,
         "request frame length 67108865 is outside 1.."},
        {"unparsable body", frameOf(std::string("\xff\xff\xff", 3)), false, ""},
        {"no header", frameOf(noHeader), false, "request without a message type refused"},
        {"type out of range", typeOutOfRange, false, "request without a message type refused"},
        {"ION input buffer", ionRequest(0), false, ion("input_buffer")},
        {"ION output buffer", ionRequest(1), false, ion("output_buffer")},
        {"ION aux buffer", ionRequest(2), false, ion("aux_buffer")},
        {"graph data of 2^31 bytes", frameOf(createGraphOf(5, uint64_t(1) << 31, 0)), false,
         "graph data size 2147483648 refused"},
        // The end may come with the last bytes (a failed receive) or after them (a close).
        {"peer closes mid-frame", lengthPrefix(100) + std::string(10, 'x'), true, ""},
        {"peer closes in the graph bytes", frameOf(createGraphOf(6, 100, 0)) + "0123456789", true,
         ""},
    };
    uint64_t seq = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer& server = fs.server;
        // Taken before the client connects, so the next accepted number is known to be this
        // client's.
        size_t acceptedBefore = 0;
        {
            std::lock_guard<std::mutex> lock(server.mutex());
            acceptedBefore = server.accepted.size();
        }
        RawClient client(dir.file(kPipe));
        ASSERT_TRUE(server.waitUntil([&] { return server.accepted.size() == acceptedBefore + 1; }));
        const int number = server.accepted.back();
        // The connection has ended when FramingServer dropped it after a receive or when it was
        // closed some other way; either list counts.
        const auto ended = [&] {
            const auto in = [&](const std::vector<int>& v) {
                return std::find(v.begin(), v.end(), number) != v.end();
            };
            return in(server.dropped) || in(server.closed);
        };
        // Whatever the reports write to stderr is captured here only to be thrown away at the
        // matching GetCapturedStderr.
        testing::internal::CaptureStderr(); // the reports' own lines
        const std::string out = vexa::test::captureStdout([&] {
            ASSERT_TRUE(client.send(c.bytes));
            if (c.thenClose)
                ::shutdown(client.fd(), SHUT_WR);
            ASSERT_TRUE(server.waitUntil(ended));
        });
        testing::internal::GetCapturedStderr();
        if (!c.thenClose) {
            EXPECT_NE(out.find("failed to receive vexa message from socket ("), std::string::npos)
                << out;
        }
        if (!c.log.empty()) {
            EXPECT_NE(out.find(c.log), std::string::npos) << out;
        }
        // The server closed its side of this client's connection.
        EXPECT_TRUE(client.seesEnd());
        // seq grows per case, so each register answer is matched to its own request.
        expectServing(++seq);
    }
    std::lock_guard<std::mutex> lock(fs.server.mutex());
    // Each case adds exactly one received request, its register check; none of the refused frames
    // reached the handler.
    EXPECT_EQ(fs.received.size(), sizeof cases / sizeof cases[0]); // the register checks only
}

TEST_F(FramingTest, ATrickledFrameIsServedAndOneThatStopsMovingIsCut)
{
    // Each pause is well within the idle limit, the whole frame is not: still served.
    FramingServer fs(2000);
    // An 8-byte graph follows the frame, sent as "GRAPH" then "DAT", so the graph bytes also
    // arrive across reads.
    const std::string frame = frameOf(createGraphOf(7, 8, 0));
    // The prefix is split after 1 byte, so even the length arrives over two reads before the body.
    const std::string pieces[] = {frame.substr(0, 1), frame.substr(1, 3), frame.substr(4),
                                  "GRAPH", "DAT"};
    RawClient trickler(dir.file(kPipe));
    const std::string log = vexa::test::captureStdout([&] {
        for (const std::string& piece : pieces) {
            ASSERT_TRUE(trickler.send(piece));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        VexaMsgRspBase response;
        ASSERT_TRUE(receiveResponse(trickler, response));
        EXPECT_EQ(response.req_seq_no(), 7u);

        // Half a frame, then nothing: cut after the idle limit, while others are served.
        RawClient stalled(dir.file(kPipe));
        // Six bytes are the length prefix plus two body bytes, so the connection stays in the
        // middle of a message and its idle limit runs.
        ASSERT_TRUE(stalled.send(frame.substr(0, 6)));
        // Served while the stalled client still waits, so the stall blocks no other connection.
        expectServing(8);
        EXPECT_TRUE(stalled.seesEnd());
    });
    EXPECT_NE(log.find("no byte of a started message for 2000 ms; shut down"), std::string::npos)
        << log;
    std::lock_guard<std::mutex> lock(fs.server.mutex());
    // The trickled request and the register check; the stalled frame never completes, so it is
    // never received.
    ASSERT_EQ(fs.received.size(), 2u);
    EXPECT_EQ(fs.received[0].graphBytes, "GRAPHDAT");
}

// One client's connection on a poller driven from the test: whatever the client sent
// waits in full before the connection is read.
class WaitingConnection {
public:
    // The poller is never run on its own thread; accept() drives it, so the client's bytes are all
    // written before anything is read.
    explicit WaitingConnection(const std::string& socketPath) : m_listener(&m_poller)
    {
        // The access mode 0600 limits the listening socket to the owner.
        m_listener.listen(kPipe, IPC::AccessAttribute{0600, "", ""});
        m_listener.wait_for_connection();
        m_client = std::make_unique<RawClient>(socketPath);
    }
    ~WaitingConnection() { m_listener.close(); }
    WaitingConnection(const WaitingConnection&) = delete;
    WaitingConnection& operator=(const WaitingConnection&) = delete;

    RawClient& client() { return *m_client; }

    // The connection's number once it is accepted and readable, -1 when it is not.
    int accept()
    {
        IPC::IpcEvent evt;
        if (!m_poller.wait(&evt, 5000))
            return -1;
        IPC::ConnectionNamedPipe* conn = m_listener.acceptConnection();
        // The second wait must be this connection's own readable event; any other event means the
        // setup went wrong.
        if (conn == nullptr || !m_poller.wait(&evt, 5000) || evt.conn != conn)
            return -1;
        return conn->fd();
    }

private:
    IPC::Poller m_poller;
    IPC::ConnectionNamedPipe m_listener;
    std::unique_ptr<RawClient> m_client;
};

TEST_F(FramingTest, OneReceiveHandsOnEveryWholeFrameThatWaits)
{
    WaitingConnection waiting(dir.file(kPipe));
    RawClient& client = waiting.client();
    // 3 * 65536 + 5 = 196613 bytes, more than three reads of the buffer's starting size, so the
    // graph block must grow across reads.
    const std::string graph(RequestAssembler::kReadChunk * 3 + 5, 'g'); // several reads
    // The last frame is cut to its 4-byte length and one body byte, so it stays held and the call
    // still returns 0.
    ASSERT_TRUE(client.send(frameOf(requestOf(VEXA_MESSAGE_REGISTER_REQ, 1)) +
                            frameOf(createGraphOf(2, graph.size(), 0)) + graph +
                            frameOf(requestOf(VEXA_MESSAGE_QUERY_STATUS_REQ, 3)) +
                            frameOf(requestOf(VEXA_MESSAGE_REGISTER_REQ, 4)).substr(0, 5)));
    const int fd = waiting.accept();
    ASSERT_GE(fd, 0);
    std::vector<uint64_t> seqs;
    std::string bytes;
    EXPECT_EQ(vexaReceiveReqMessages(fd,
                                     [&](std::unique_ptr<VexaMsgReqBase> request) {
                                         seqs.push_back(request->req_seq_no());
                                         // Without a charge pointer the block's charge is released
                                         // at once; the caller still owns the block and frees it.
                                         if (void* block = takeGraphData(request.get())) {
                                             bytes.assign(static_cast<const char*>(block), graph.size());
                                             std::free(block);
                                         }
                                         return true;
                                     }),
              0);
    EXPECT_EQ(seqs, (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(bytes, graph);
}

// A handler that holds the connection after each request gets the frames already read
// first when it resumes, before anything more is read: so the end of the stream that
// follows them loses none of them.
TEST_F(FramingTest, FramesLeftByAHoldAreHandedOnBeforeTheNextRead)
{
    WaitingConnection waiting(dir.file(kPipe));
    std::string frames;
    for (uint64_t seq = 1; seq <= 5; ++seq)
        frames += frameOf(requestOf(VEXA_MESSAGE_CANCEL_TASK_REQ, seq));
    ASSERT_TRUE(waiting.client().send(frames));
    // The write side is shut before accept, so the end of stream already waits behind the five
    // frames.
    ASSERT_EQ(::shutdown(waiting.client().fd(), SHUT_WR), 0);
    const int fd = waiting.accept();
    ASSERT_GE(fd, 0);
    std::vector<uint64_t> seqs;
    const auto holdAfterEach = [&](std::unique_ptr<VexaMsgReqBase> request) {
        seqs.push_back(request->req_seq_no());
        return false;
    };
    // Each call hands on one frame and the handler holds; the next call hands on the frames
    // already read before reading more, so each call returns 0.
    for (int call = 0; call < 5; ++call)
        EXPECT_EQ(vexaReceiveReqMessages(fd, holdAfterEach), 0) << call;
    // Only the sixth call, with nothing left, reads the end of the stream, and it returns 1 since
    // no frame was cut.
    EXPECT_EQ(seqs, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
    // Only now is the end of the stream read: a clean one.
    EXPECT_EQ(vexaReceiveReqMessages(fd, holdAfterEach), 1);
}

TEST_F(FramingTest, SendFailuresAreResults)
{
    FramingServer fs;
    IPC::Poller clientPoller;
    IPC::ConnectionNamedPipe client(&clientPoller);
    ASSERT_TRUE(client.connect(kPipe));

    VexaMsgRspBase full;
    full.mutable_header()->set_msg_type(VEXA_MESSAGE_REGISTER_RSP);
    VexaMsgRspBase empty;
    struct Case {
        const char* name;
        int fd;
        const VexaMsgRspBase* response;
        std::string log;
    };
    const int unused = client.fd() + IPC::IPC_CONN_FD_MAX; // same slot, another generation
    const Case cases[] = {
        {"number without a connection", unused, &full,
         "Can't find connection for fd(" + std::to_string(unused) + ")"},
        {"nothing to frame", client.fd(), &empty, "response of 0 bytes cannot be framed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        int rc = 0;
        const std::string out = vexa::test::captureStdout([&] { rc = vexaSendRspMessage(c.fd, c.response); });
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, -1);
        EXPECT_NE(out.find(c.log), std::string::npos) << out;
    }
}

// Graph bytes are charged as they arrive, never at the size announced; a block's charge
// goes on with it and comes back once it is let go, and a size past the share is
// refused before any byte, with its reason for the caller's log line.
TEST(RequestAssemblerTest, GraphBytesAreChargedAsTheyArriveAndComeBack)
{
    constexpr size_t kMiB = size_t(1) << 20;
    auto budget = std::make_shared<MemoryBudget>(16 * kMiB, 8 * kMiB);
    MemoryBudget::Account account;
    account.bind(budget, 1000);
    // A create-graph frame with only a type and a graph size, no name or sequence number.
    const auto frameOf = [](uint64_t graphSize) {
        VexaMsgReqBase create;
        create.mutable_header()->set_msg_type(VEXA_MESSAGE_CREATE_GRAPH_REQ);
        create.mutable_create_graph()->set_graph_data_size(graphSize);
        const std::string body = create.SerializeAsString();
        std::string frame(4, '\0');
        for (int i = 0; i < 4; ++i)
            frame[static_cast<size_t>(i)] = static_cast<char>((body.size() >> (8 * i)) & 0xFF);
        return frame + body;
    };
    {
        RequestAssembler assembler(7, &account);
        // Copies no more than each space offers, asserting there is always room.
        const auto feed = [&](const std::string& bytes) {
            for (size_t at = 0; at < bytes.size();) {
                const RequestAssembler::Space space = assembler.space();
                ASSERT_GT(space.size, 0u) << assembler.refusal();
                const size_t n = std::min(space.size, bytes.size() - at);
                std::memcpy(space.data, bytes.data() + at, n);
                assembler.commit(n);
                at += n;
            }
        };
        std::unique_ptr<VexaMsgReqBase> request;
        // 6 MiB announced but only 100 KiB sent: the use staying under 2 MiB shows the charge
        // follows the arrived bytes.
        feed(frameOf(6 * kMiB) + std::string(100 * 1024, 'g'));
        EXPECT_EQ(assembler.next(request), 0);
        EXPECT_LT(budget->used(), 2 * kMiB) << "the announced size was taken at once";
        // 6 MiB - 100 KiB more completes the graph exactly, so next gives the request.
        feed(std::string(6 * kMiB - 100 * 1024, 'g'));
        ASSERT_EQ(assembler.next(request), 1);
        // The block's charge goes on with it, until its consumer lets it go.
        std::shared_ptr<MemoryBudget::Charge> charge = assembler.takeHandedCharge();
        ASSERT_NE(charge, nullptr);
        const size_t withGraph = budget->used();
        EXPECT_GE(withGraph, 6 * kMiB);
        // The charge was taken straight from the assembler, not through a receive, so it stays
        // with the local charge until its reset below.
        void* held = takeGraphData(request.get());

        // A second graph does not fit beside it once its bytes come: they are let go
        // as they come, and the request still comes out, without them, in step.
        VexaMsgReqBase query;
        query.mutable_header()->set_msg_type(VEXA_MESSAGE_QUERY_STATUS_REQ);
        const std::string queryBody = query.SerializeAsString();
        // 1 MiB now and 5 MiB after; the refusal text names the announced 6 * 1048576 = 6291456
        // bytes.
        feed(frameOf(6 * kMiB) + std::string(kMiB, 'h'));
        EXPECT_EQ(assembler.next(request), 0);
        feed(std::string(5 * kMiB, 'h'));
        ASSERT_EQ(assembler.next(request), 1);
        EXPECT_TRUE(assembler.graphRefused());
        EXPECT_FALSE(request->create_graph().has_graph_data());
        EXPECT_EQ(assembler.takeHandedCharge(), nullptr);
        EXPECT_NE(assembler.refusal().find("6291456 bytes of graph data pass its share"), std::string::npos)
            << assembler.refusal();
        // The refused bytes were let go as they came, so nothing beyond the first block stays
        // charged.
        EXPECT_LE(budget->used(), withGraph);
        // The length prefix is built by hand as one size byte and three zeros, which holds only
        // while the body is shorter than 256 bytes.
        feed(std::string(1, static_cast<char>(queryBody.size())) + std::string(3, '\0') + queryBody);
        ASSERT_EQ(assembler.next(request), 1);
        // graphRefused describes only the last request, so it is false again for this one.
        EXPECT_FALSE(assembler.graphRefused());
        EXPECT_EQ(request->header().msg_type(), VEXA_MESSAGE_QUERY_STATUS_REQ);
        // Freeing the block and dropping its charge gives the bytes back; what stays charged is
        // under 1 MiB.
        std::free(held);
        charge.reset();
        const size_t afterHandOn = budget->used();
        EXPECT_LT(afterHandOn, kMiB);

        // 9 MiB = 9437184 bytes announced is refused before any graph byte, and the budget does
        // not move.
        feed(frameOf(9 * kMiB));
        EXPECT_EQ(assembler.next(request), -1);
        EXPECT_NE(assembler.refusal().find("9437184 bytes of graph data announced pass its share"), std::string::npos)
            << assembler.refusal();
        EXPECT_EQ(budget->used(), afterHandOn);
    }
    // Destroying the assembler releases every charge it still held.
    EXPECT_EQ(budget->used(), 0u);
}

TEST(MessageTypeNameTest, NamesAndGaps)
{
    // The table holds 19 names, indices 0 to 18: 19 is the first past the end, 22 is further out,
    // and -1 is below the start.
    const std::pair<int, const char*> cases[] = {
        {0, "VEXA_MESSAGE_REGISTER_REQ"},   {10, "VEXA_MESSAGE_TASK_DONE_MSG"},
        {18, "VEXA_MESSAGE_RESET_DEVICE_RSP"}, {19, ""}, {22, ""}, {-1, ""},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(messageTypeName(c.first), c.second) << c.first;
}

} // namespace
} // namespace vexa
