#include "utils/tests/IpcTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace vexa {
namespace IPC {
namespace {

using test::RawClient;
using test::RuntimeDir;
using test::TableFiller;
using test::TestServer;

const char kPipe[] = "vexa_test_pipe";

// Reads messages of a fixed size and sends each one back; a failed read drops the
// connection, as the request server does.
struct EchoServer {
    explicit EchoServer(int messageSize, int ioTimeoutMs = ConnectionNamedPipe::kDefaultIoTimeoutMs)
        : server(kPipe,
                 [this, messageSize](TestServer& s, ConnectionNamedPipe* conn) {
                     std::string buf(static_cast<size_t>(messageSize), '\0');
                     try {
                         conn->read(&buf[0], messageSize);
                         {
                             std::lock_guard<std::mutex> lock(s.mutex());
                             received.push_back(buf);
                         }
                         conn->write(buf.data(), messageSize);
                     } catch (const std::exception& e) {
                         {
                             std::lock_guard<std::mutex> lock(s.mutex());
                             errors.push_back(e.what());
                         }
                         s.drop(conn);
                     }
                 },
                 ioTimeoutMs)
    {
    }

    std::vector<std::string> received; // under server.mutex()
    std::vector<std::string> errors;   // under server.mutex()
    TestServer server;
};

// The poller driven from the test's own thread, for what must be seen not to happen.
struct DrivenServer {
    DrivenServer() : listener(std::make_unique<ConnectionNamedPipe>(&poller))
    {
        listener->listen(kPipe, AccessAttribute{0660, "", ""});
        listener->wait_for_connection();
    }
    bool next(IpcEvent& evt)
    {
        for (int pass = 0; pass < 50; ++pass) {
            if (poller.wait(&evt, 100))
                return true;
        }
        return false;
    }
    // Passes that run the posted tasks and find nothing to report.
    bool quiet()
    {
        IpcEvent evt;
        for (int pass = 0; pass < 3; ++pass) {
            if (poller.wait(&evt, 20))
                return false;
        }
        return true;
    }
    ConnectionNamedPipe* acceptOne()
    {
        IpcEvent evt;
        if (!next(evt) || evt.conn != listener.get())
            return nullptr;
        return listener->acceptConnection();
    }

    RuntimeDir dir;
    Poller poller;
    std::unique_ptr<ConnectionNamedPipe> listener; // closed before the poller goes
};

TEST(ConnectionNamedPipeTest, ListenPublishesTheSocketWithItsAccessAttribute)
{
    RuntimeDir dir;
    Poller poller;
    ConnectionNamedPipe listener(&poller);
    testing::internal::CaptureStdout();
    listener.listen(kPipe, AccessAttribute{0660, "", "users"});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Set file:" + dir.file(kPipe)), std::string::npos) << out;
    EXPECT_EQ(listener.state(), LISTEN);

    struct stat st;
    ASSERT_EQ(::lstat(dir.file(kPipe).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    const group* users = ::getgrnam("users");
    ASSERT_NE(users, nullptr);
    EXPECT_EQ(st.st_gid, users->gr_gid);
    // Nothing of the private directory it was made in is left.
    EXPECT_EQ(std::distance(boost::filesystem::directory_iterator(dir.path()),
                            boost::filesystem::directory_iterator()),
              1);

    listener.close();
    EXPECT_EQ(listener.state(), EMPTY);
    EXPECT_NE(::lstat(dir.file(kPipe).c_str(), &st), 0);
}

TEST(ConnectionNamedPipeTest, AttributeThatCannotBeAppliedLeavesTheSocketOwnerOnly)
{
    RuntimeDir dir;
    Poller poller;
    ConnectionNamedPipe listener(&poller);
    const mode_t oldMask = ::umask(0); // would otherwise publish it to everybody
    const std::string out = vexa::test::captureStdout(
        [&] { listener.listen(kPipe, AccessAttribute{0666, "", "no_such_group_for_vexa"}); });
    ::umask(oldMask);
    EXPECT_NE(out.find("group 'no_such_group_for_vexa' does not exist"), std::string::npos) << out;
    struct stat st;
    ASSERT_EQ(::lstat(dir.file(kPipe).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(listener.state(), LISTEN);
}

TEST(ConnectionNamedPipeTest, ListenReplacesOnlyAStaleSocket)
{
    RuntimeDir dir;
    Poller poller;
    const std::string outside = dir.file("outside");
    std::ofstream(outside) << "keep";

    // A socket nobody listens on any more.
    {
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, dir.file("stale").c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(s);
    }
    std::ofstream(dir.file("regular")) << "keep";
    ASSERT_EQ(::symlink(outside.c_str(), dir.file("link").c_str()), 0);
    ConnectionNamedPipe live(&poller);
    live.listen("live", AccessAttribute{0660, "", ""});

    struct Case {
        const char* name;
        const char* refusal; // null: listen succeeds
    };
    const Case cases[] = {
        {"stale", nullptr},
        {"regular", "exists and is not a socket"},
        {"link", "exists and is not a socket"},
        {"live", "is in use"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionNamedPipe listener(&poller);
        testing::internal::CaptureStderr();
        try {
            listener.listen(c.name, AccessAttribute{0660, "", ""});
            EXPECT_EQ(c.refusal, nullptr);
            EXPECT_EQ(listener.state(), LISTEN);
            EXPECT_TRUE(RawClient(dir.file(c.name)).connected());
        } catch (const std::runtime_error& e) {
            ASSERT_NE(c.refusal, nullptr) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
            EXPECT_EQ(listener.state(), EMPTY);
        }
        testing::internal::GetCapturedStderr();
    }
    // What was refused is untouched.
    std::string content;
    std::ifstream(dir.file("regular")) >> content;
    EXPECT_EQ(content, "keep");
    struct stat st;
    ASSERT_EQ(::lstat(dir.file("link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_TRUE(RawClient(dir.file("live")).connected());
}

TEST(ConnectionNamedPipeTest, ClientConnectsAndExchangesMessages)
{
    RuntimeDir dir;
    EchoServer echo(8);
    Poller clientPoller;
    ConnectionNamedPipe client(&clientPoller);
    ASSERT_TRUE(client.connect(kPipe));
    EXPECT_TRUE(client.isConnected());
    for (const std::string msg : {"12345678", "abcdefgh"}) {
        client.write(msg.data(), 8);
        char reply[8];
        client.read(reply, 8);
        EXPECT_EQ(std::string(reply, 8), msg);
    }

    ConnectionNamedPipe nowhere(&clientPoller);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(nowhere.connect("no_such_pipe"));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Error: NamedPipe is busy for a long time."), std::string::npos) << out;
    EXPECT_FALSE(nowhere.isConnected());
}

TEST(ConnectionNamedPipeTest, BackToBackMessagesGiveOneEventEach)
{
    RuntimeDir dir;
    EchoServer echo(8);
    RawClient client(dir.file(kPipe));
    ASSERT_TRUE(client.send("firstmsgsecondms"));
    EXPECT_EQ(client.receive(16), "firstmsgsecondms");
    std::lock_guard<std::mutex> lock(echo.server.mutex());
    EXPECT_EQ(echo.received, (std::vector<std::string>{"firstmsg", "secondms"}));
    EXPECT_EQ(echo.server.readableEvents, 2);
}

TEST(ConnectionNamedPipeTest, PausedConnectionReportsNothingUntilResumed)
{
    DrivenServer server;
    RawClient client(server.dir.file(kPipe));
    ConnectionNamedPipe* conn = server.acceptOne();
    ASSERT_NE(conn, nullptr);

    // Paused with the first byte already taken: neither it nor later data is reported.
    ASSERT_TRUE(client.send("abcdefgh"));
    IpcEvent evt;
    ASSERT_TRUE(server.next(evt));
    EXPECT_EQ(evt.type, IPC_EVENT_READABLE);
    conn->pauseRead();
    ASSERT_TRUE(client.send("ijklmnop"));
    EXPECT_TRUE(server.quiet());
    conn->resumeRead();
    ASSERT_TRUE(server.next(evt));
    EXPECT_EQ(evt.type, IPC_EVENT_READABLE);
    EXPECT_EQ(evt.conn, conn);
    char buf[16];
    conn->read(buf, 16);
    EXPECT_EQ(std::string(buf, 16), "abcdefghijklmnop");

    // Paused with nothing taken.
    conn->pauseRead();
    ASSERT_TRUE(client.send("qrstuvwx"));
    EXPECT_TRUE(server.quiet());
    conn->resumeRead();
    ASSERT_TRUE(server.next(evt));
    EXPECT_EQ(evt.conn, conn);
    conn->read(buf, 8);
    EXPECT_EQ(std::string(buf, 8), "qrstuvwx");
}

TEST(ConnectionNamedPipeTest, PeerGoneIsReportedOnceAsClosed)
{
    struct Case {
        const char* name;
        bool unreadData; // the peer leaves with our bytes unread: a reset
    };
    for (const Case c : {Case{"orderly close", false}, Case{"reset", true}}) {
        SCOPED_TRACE(c.name);
        DrivenServer server;
        RawClient client(server.dir.file(kPipe));
        ConnectionNamedPipe* conn = server.acceptOne();
        ASSERT_NE(conn, nullptr);
        if (c.unreadData)
            conn->write("unread!!", 8);
        client.closeNow();
        IpcEvent evt;
        ASSERT_TRUE(server.next(evt));
        EXPECT_EQ(evt.type, IPC_EVENT_CLOSED);
        EXPECT_EQ(evt.conn, conn);
        EXPECT_TRUE(server.quiet());
        const int number = conn->fd();
        closeByFd(number);
        EXPECT_TRUE(server.quiet());
        EXPECT_EQ(findConnectionOfFd(number), nullptr);
    }
}

TEST(ConnectionNamedPipeTest, ReusedNumberNeverReachesTheNewOwner)
{
    RuntimeDir dir;
    EchoServer echo(8);
    TestServer& server = echo.server;
    int first = -1;
    {
        RawClient a(dir.file(kPipe));
        ASSERT_TRUE(server.waitUntil([&] { return server.accepted.size() == 1; }));
        first = server.accepted[0];
    }
    ASSERT_TRUE(server.waitUntil([&] { return server.closed.size() == 1; }));
    server.runOnPoller([] {}); // the pass that ran this deleted the closed connection
    EXPECT_EQ(findConnectionOfFd(first), nullptr);

    RawClient b(dir.file(kPipe));
    ASSERT_TRUE(server.waitUntil([&] { return server.accepted.size() == 2; }));
    const int second = server.accepted[1];
    EXPECT_EQ(second & (IPC_CONN_FD_MAX - 1), first & (IPC_CONN_FD_MAX - 1));
    EXPECT_NE(second, first);

    closeByFd(first); // the old owner's number closes nothing
    server.runOnPoller([] {});
    EXPECT_NE(findConnectionOfFd(second), nullptr);
    ASSERT_TRUE(b.send("stillher"));
    EXPECT_EQ(b.receive(8), "stillher");
}

TEST(ConnectionNamedPipeTest, FullTableRefusesAClientAndKeepsListening)
{
    RuntimeDir dir;
    EchoServer echo(8);
    TestServer& server = echo.server;
    TableFiller filler(&server.poller());

    RawClient refused(dir.file(kPipe));
    ASSERT_TRUE(refused.connected());
    EXPECT_TRUE(refused.seesEnd());
    ASSERT_TRUE(server.waitUntil([&] { return server.acceptFailures == 1; }));

    filler.release();
    RawClient later(dir.file(kPipe));
    ASSERT_TRUE(later.send("welcome!"));
    EXPECT_EQ(later.receive(8), "welcome!");
}

TEST(ConnectionNamedPipeTest, StalledPeerIsTimedOutAndOthersAreServed)
{
    RuntimeDir dir;
    EchoServer echo(100, 200);
    TestServer& server = echo.server;

    RawClient stalled(dir.file(kPipe));
    ASSERT_TRUE(stalled.send(std::string(10, 's'))); // a tenth of a message, then nothing
    ASSERT_TRUE(server.waitUntil([&] { return server.dropped.size() == 1; }));
    EXPECT_NE(echo.errors.at(0).find("read() timed out after 200 ms"), std::string::npos)
        << echo.errors.at(0);
    EXPECT_TRUE(stalled.seesEnd());

    RawClient next(dir.file(kPipe));
    const std::string msg(100, 'n');
    ASSERT_TRUE(next.send(msg));
    EXPECT_EQ(next.receive(100), msg);
}

// Everything the peer receives until the stream ends (or kWaitLimit passes).
std::string drain(RawClient& client)
{
    std::string all;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(client.fd(), buf, sizeof buf, 0);
        if (n <= 0)
            return all;
        all.append(buf, static_cast<size_t>(n));
    }
}

// Writes the bytes as responses are written: from another thread than the poller's,
// holding the connection.
void enqueueTo(int number, const std::string& bytes)
{
    ConnectionUse use(number);
    ASSERT_NE(use.get(), nullptr);
    use.get()->enqueueWrite(bytes.data(), static_cast<int>(bytes.size()));
}

TEST(ConnectionNamedPipeTest, OutputWaitsInItsConnectionAndOnlyAPeerThatDoesNotReadIsCut)
{
    RuntimeDir dir;
    EchoServer echo(8);
    TestServer& server = echo.server;
    server.runOnPoller([&] {
        server.listener().setWriteStallLimit(2000); // the reader is never that slow
        server.listener().setOutputCap(size_t(4) << 20);
    });
    RawClient idle(dir.file(kPipe));
    RawClient flooded(dir.file(kPipe));
    RawClient reader(dir.file(kPipe));
    ASSERT_TRUE(server.waitUntil([&] { return server.accepted.size() == 3; }));
    const int idleNumber = server.accepted[0];
    const int floodedNumber = server.accepted[1];
    const int readerNumber = server.accepted[2];

    // More than any socket buffer takes: the rest waits, and the writer goes on.
    const std::string big(size_t(3) << 20, 'b');
    testing::internal::CaptureStdout();
    enqueueTo(idleNumber, big);
    enqueueTo(floodedNumber, big);
    std::string rest;
    try {
        enqueueTo(floodedNumber, big);
        ADD_FAILURE() << "output past the cap was taken";
    } catch (const std::runtime_error& e) {
        rest = e.what();
    }
    enqueueTo(readerNumber, big);
    enqueueTo(readerNumber, "and more");
    EXPECT_EQ(reader.receive(big.size() + 8), big + "and more");

    // The idle one is cut after the stall limit, the flooded one at once; both come
    // back to the owner as closed connections, and the reader is served on.
    EXPECT_TRUE(server.waitUntil([&] { return server.closed.size() == 2; }));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_LT(drain(flooded).size(), 2 * big.size());
    EXPECT_LT(drain(idle).size(), big.size());
    EXPECT_NE(rest.find("pass the cap of 4194304; connection shut down."), std::string::npos) << rest;
    EXPECT_NE(log.find("waiting bytes has waited 2000 ms; shut down"), std::string::npos) << log;
    ASSERT_TRUE(reader.send("stillhere"));
    EXPECT_EQ(reader.receive(8), "stillher");
}

// Waiting output is charged to its peer's user in the listener's budget, and every
// byte of it comes back: as it is read, when the peer is cut, and when its connection
// goes. A user past its share is cut; nothing of another connection is touched.
TEST(ConnectionNamedPipeTest, WaitingOutputIsChargedToItsUserAndAllComesBack)
{
    RuntimeDir dir;
    EchoServer echo(8);
    TestServer& server = echo.server;
    const size_t share = size_t(3) << 20;
    auto budget = std::make_shared<MemoryBudget>(2 * share, share);
    server.runOnPoller([&] { server.listener().setMemoryBudget(budget); });
    RawClient reader(dir.file(kPipe));
    RawClient flooded(dir.file(kPipe));
    RawClient lingering(dir.file(kPipe));
    ASSERT_TRUE(server.waitUntil([&] { return server.accepted.size() == 3; }));
    const uid_t self = ::geteuid();

    const std::string big(size_t(1) << 20, 'm');
    testing::internal::CaptureStdout();
    enqueueTo(server.accepted[0], big);
    EXPECT_GT(budget->usedBy(self), 0u); // more than the socket takes at once
    EXPECT_EQ(reader.receive(big.size()), big);
    EXPECT_TRUE(vexa::test::waitUntil([&] { return budget->usedBy(self) == 0; }));

    enqueueTo(server.accepted[2], big);
    const size_t lingeringHeld = budget->usedBy(self);
    std::string refusal;
    try {
        for (int i = 0; i < 8; ++i)
            enqueueTo(server.accepted[1], big);
        ADD_FAILURE() << "output past the user's share was taken";
    } catch (const std::runtime_error& e) {
        refusal = e.what();
    }
    testing::internal::GetCapturedStdout();
    EXPECT_NE(refusal.find("of uid " + std::to_string(self) + " pid "), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("pass its user's share of the memory budget"), std::string::npos) << refusal;
    EXPECT_LT(drain(flooded).size(), 8 * big.size()); // then the end
    EXPECT_EQ(budget->usedBy(self), lingeringHeld) << "the cut one gave back what it held, and only that";

    closeByFd(server.accepted[2]);
    lingering.closeNow();
    EXPECT_TRUE(vexa::test::waitUntil([&] { return budget->used() == 0; }));
}

// A frame of which only the newest matters waits behind at most the one being
// written: a newer one takes the waiting one's place and its charge, so a peer that
// reads late gets the first and the newest, whole; past its share it is cut once.
TEST(ConnectionNamedPipeTest, ALatestFrameReplacesTheOneWaiting)
{
    RuntimeDir dir;
    EchoServer echo(8);
    TestServer& server = echo.server;
    const size_t frame = size_t(1) << 20;
    auto budget = std::make_shared<MemoryBudget>(8 * frame, 4 * frame);
    server.runOnPoller([&] { server.listener().setMemoryBudget(budget); });
    RawClient late(dir.file(kPipe));
    RawClient deaf(dir.file(kPipe));
    ASSERT_TRUE(server.waitUntil([&] { return server.accepted.size() == 2; }));
    const uid_t self = ::geteuid();
    auto offer = [](int number, char fill, size_t size) {
        ConnectionUse use(number);
        auto* conn = dynamic_cast<ConnectionNamedPipe*>(use.get());
        return conn != nullptr && conn->enqueueLatest(std::make_shared<const std::string>(size, fill));
    };

    for (char fill = 'a'; fill <= 'j'; ++fill)
        ASSERT_TRUE(offer(server.accepted[0], fill, frame));
    EXPECT_LE(budget->usedBy(self), 2 * frame);
    EXPECT_EQ(late.receive(frame), std::string(frame, 'a'));
    EXPECT_EQ(late.receive(frame), std::string(frame, 'j'));
    EXPECT_TRUE(vexa::test::waitUntil([&] { return budget->usedBy(self) == 0; }));

    // Two frames of three quarters of the share each do not fit beside each other.
    testing::internal::CaptureStdout();
    bool taken = true;
    for (int i = 0; i < 4 && taken; ++i)
        taken = offer(server.accepted[1], 'x', 3 * frame);
    EXPECT_FALSE(taken);
    EXPECT_FALSE(offer(server.accepted[1], 'y', frame)) << "a cut connection took a frame";
    const std::string log = testing::internal::GetCapturedStdout();
    const std::string line = "pass its user's share of the memory budget; shut down";
    const size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
    EXPECT_EQ(budget->usedBy(self), 0u);
    EXPECT_LT(drain(deaf).size(), 3 * frame); // then the end
}

TEST(ConnectionNamedPipeTest, AClosedConnectionWritesItsWaitingOutputFirst)
{
    RuntimeDir dir;
    EchoServer echo(8);
    TestServer& server = echo.server;
    RawClient slow(dir.file(kPipe));
    ASSERT_TRUE(server.waitUntil([&] { return server.accepted.size() == 1; }));
    const int number = server.accepted[0];
    const std::string big(size_t(2) << 20, 'c');
    enqueueTo(number, big);
    enqueueTo(number, "last");
    closeByFd(number);
    // Read only now: everything comes, then the end.
    EXPECT_EQ(drain(slow), big + "last");
    server.runOnPoller([] {});
    EXPECT_EQ(findConnectionOfFd(number), nullptr);
}

TEST(ConnectionNamedPipeTest, ListenerRetriesWhenItCannotAccept)
{
    RuntimeDir dir;
    EchoServer echo(8);
    TestServer& server = echo.server;
    RawClient client; // its socket exists before descriptors run out

    testing::internal::CaptureStderr(); // opens its file while it still can
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowestFree = ::dup(0);
    ::close(lowestFree);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree); // no new descriptor anywhere
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const bool connected = client.connectTo(dir.file(kPipe));
    const bool failed = server.waitUntil([&] { return server.acceptFailures >= 1; });
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(connected);
    EXPECT_TRUE(failed);

    // Once descriptors are back, the same waiting client is taken.
    ASSERT_TRUE(client.send("retried!"));
    EXPECT_EQ(client.receive(8), "retried!");
}

TEST(ConnectionNamedPipeTest, ReadAndWriteEdges)
{
    DrivenServer server;
    RawClient client(server.dir.file(kPipe));
    ConnectionNamedPipe* conn = server.acceptOne();
    ASSERT_NE(conn, nullptr);

    char buf[8];
    int count = -1;
    conn->read(buf, 8, &count); // nothing there: returns at once
    EXPECT_EQ(count, 0);

    ASSERT_TRUE(client.send("x"));
    IpcEvent evt;
    ASSERT_TRUE(server.next(evt));
    conn->read(buf, 8, &count); // only the byte the event took
    EXPECT_EQ(count, 1);
    EXPECT_EQ(buf[0], 'x');

    testing::internal::CaptureStderr();
    try {
        conn->read(buf, 0);
        ADD_FAILURE() << "a read of 0 bytes was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("read() invalid argument m_oshd=", 0), 0u) << e.what();
    }

    // A peer that is gone makes a write fail, never a signal that ends the process.
    client.closeNow();
    EXPECT_THROW(conn->write("too late", 8), std::runtime_error);
    testing::internal::GetCapturedStderr();
    struct sigaction current {};
    ::sigaction(SIGPIPE, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_IGN);
}

TEST(ConnectionNamedPipeTest, PassesADescriptorToThePeer)
{
    DrivenServer server;
    Poller clientPoller;
    ConnectionNamedPipe client(&clientPoller);
    ASSERT_TRUE(client.connect(kPipe));
    ConnectionNamedPipe* conn = server.acceptOne();
    ASSERT_NE(conn, nullptr);

    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    client.write(pipeFds[1]);
    ::close(pipeFds[1]);
    IpcEvent evt;
    ASSERT_TRUE(server.next(evt));
    OS_HANDLE received = INVALID_OS_HANDLE;
    conn->read(received);
    ASSERT_NE(received, INVALID_OS_HANDLE);
    ASSERT_EQ(::write(received, "y", 1), 1);
    ::close(received);
    char c = 0;
    ASSERT_EQ(::read(pipeFds[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    ::close(pipeFds[0]);
}

} // namespace
} // namespace IPC
} // namespace vexa
