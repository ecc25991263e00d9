/*
 * Checks the connection table and the poller that owns its connections. A connection's number
 * keeps its table slot in the low bits, and the upper bits change each time the slot is reused, so
 * an old number finds nothing. closeByFd only marks a connection; the next Poller::wait deletes
 * it, unless a ConnectionUse still holds it, in which case deletion waits for the first pass after
 * the last holder lets go. Holders of one connection take turns, and a full table makes the
 * constructor throw.
 */
#include "utils/tests/IpcTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vexa {
namespace IPC {
namespace {

using test::FakeConnection;

// The slot is the bits below IPC_CONN_FD_MAX, so two numbers that differ only above them name the
// same slot.
int slotOf(int fd)
{
    return fd & (IPC_CONN_FD_MAX - 1);
}

// Gives a real open descriptor, the read end of a pipe whose write end is closed at once, so that
// the poller has a native handle to register.
int newDescriptor()
{
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    ::close(fds[1]);
    return fds[0];
}

// Slot b is freed and handed to d under another number; the stale number must then fail lookup and
// close nothing.
TEST(ConnectionTableTest, SlotsAreReusedLowestFirstUnderNewNumbers)
{
    Poller poller;
    auto a = std::make_unique<FakeConnection>(&poller, nullptr);
    auto b = std::make_unique<FakeConnection>(&poller, nullptr);
    auto c = std::make_unique<FakeConnection>(&poller, nullptr);
    EXPECT_LT(slotOf(a->fd()), slotOf(b->fd()));
    EXPECT_LT(slotOf(b->fd()), slotOf(c->fd()));
    EXPECT_EQ(connectionOfFd(b->fd()), b.get());

    const int oldNumber = b->fd();
    b.reset();
    auto d = std::make_unique<FakeConnection>(&poller, nullptr);
    EXPECT_EQ(slotOf(d->fd()), slotOf(oldNumber));
    EXPECT_NE(d->fd(), oldNumber);

    // The old number reaches nobody: not through a lookup, not through a close.
    EXPECT_EQ(findConnectionOfFd(oldNumber), nullptr);
    testing::internal::CaptureStderr();
    try {
        connectionOfFd(oldNumber);
        ADD_FAILURE() << "stale number resolved";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Can't find connection for fd(" + std::to_string(oldNumber) + ")");
    }
    testing::internal::GetCapturedStderr();
    closeByFd(oldNumber);
    IpcEvent evt;
    // This pass is where a close by the stale number would take effect; d still resolving
    // afterwards shows it hit nothing.
    poller.wait(&evt, 0);
    EXPECT_EQ(connectionOfFd(d->fd()), d.get());
}

// Both closes only mark the connection, so it is still found until the wait, and it is deleted
// exactly once.
TEST(ConnectionTableTest, CloseByFdDeletesOnceOnTheNextWait)
{
    Poller poller;
    int deletions = 0;
    auto* conn = new FakeConnection(&poller, &deletions);
    const int number = conn->fd();

    closeByFd(number);
    closeByFd(number); // twice before the wait: still deleted once
    EXPECT_EQ(deletions, 0);
    EXPECT_EQ(connectionOfFd(number), conn);

    IpcEvent evt;
    // Set beforehand so that the check below shows wait itself wrote IPC_EVENT_NONE when it had
    // nothing to report.
    evt.type = 7;
    EXPECT_FALSE(poller.wait(&evt, 0));
    EXPECT_EQ(evt.type, IPC_EVENT_NONE);
    EXPECT_EQ(deletions, 1);
    EXPECT_EQ(findConnectionOfFd(number), nullptr);
    // The entry is already free, so neither this close nor the next pass deletes anything again.
    closeByFd(number); // a free entry: no effect
    poller.wait(&evt, 0);
    EXPECT_EQ(deletions, 1);
}

// The close while held is remembered, but deletion waits for the pass after the holder is gone,
// and meanwhile no new holder can take it.
TEST(ConnectionTableTest, HeldConnectionOutlivesItsCloseAndTakesNoNewHolder)
{
    Poller poller;
    int deletions = 0;
    auto* conn = new FakeConnection(&poller, &deletions);
    const int number = conn->fd();
    IpcEvent evt;
    {
        ConnectionUse held(number);
        ASSERT_EQ(held.get(), conn);
        closeByFd(number);
        poller.wait(&evt, 0);
        EXPECT_EQ(deletions, 0);
        // Closed for new writers before it is gone.
        EXPECT_EQ(ConnectionUse(number).get(), nullptr);
    }
    // The last holder let go: deleted on the next pass.
    poller.wait(&evt, 0);
    EXPECT_EQ(deletions, 1);
    for (int gone : {number, -1})
        EXPECT_EQ(ConnectionUse(gone).get(), nullptr);

    // Without holders the close is as before.
    auto* plain = new FakeConnection(&poller, &deletions);
    { ConnectionUse once(plain->fd()); }
    // A holder released before the close leaves nothing behind, so the next pass deletes it.
    closeByFd(plain->fd());
    poller.wait(&evt, 0);
    EXPECT_EQ(deletions, 2);
}

// The second thread blocks in its ConnectionUse until the first holder is reset; the 50 ms sleep
// gives it time to be seen still waiting.
TEST(ConnectionTableTest, HoldersOfOneConnectionTakeTurns)
{
    Poller poller;
    auto conn = std::make_unique<FakeConnection>(&poller, nullptr);
    auto other = std::make_unique<FakeConnection>(&poller, nullptr);
    auto first = std::make_unique<ConnectionUse>(conn->fd());
    std::atomic<bool> secondHeld{false};
    std::thread second([&] {
        ConnectionUse use(conn->fd());
        secondHeld = use.get() == conn.get();
    });
    // Another connection is not held up.
    EXPECT_EQ(ConnectionUse(other->fd()).get(), other.get());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(secondHeld);
    first.reset();
    second.join();
    EXPECT_TRUE(secondHeld);
}

// Connections are made until the constructor throws, and the assertion stops the loop if the table
// never fills. Freeing the middle one makes its slot the lowest free, so the next connection gets
// it.
TEST(ConnectionTableTest, FullTableRefusesWithoutEndingTheProcess)
{
    Poller poller;
    std::vector<std::unique_ptr<FakeConnection>> all;
    testing::internal::CaptureStderr();
    for (;;) {
        try {
            all.push_back(std::make_unique<FakeConnection>(&poller, nullptr));
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("connection table full"), std::string::npos);
            break;
        }
        ASSERT_LE(all.size(), static_cast<size_t>(IPC_CONN_FD_MAX));
    }
    testing::internal::GetCapturedStderr();
    EXPECT_GT(all.size(), 0u);
    const int freed = slotOf(all[all.size() / 2]->fd());
    all.erase(all.begin() + static_cast<long>(all.size() / 2));
    FakeConnection again(&poller, nullptr);
    EXPECT_EQ(slotOf(again.fd()), freed);
}

// Both fields are overwritten on a timeout, so a caller never sees a stale event.
TEST(PollerTest, WaitWithNothingTimesOutWithoutEvent)
{
    Poller poller;
    IpcEvent evt;
    evt.type = 3;
    evt.conn = reinterpret_cast<ConnectionBase*>(&poller);
    EXPECT_FALSE(poller.wait(&evt, 10));
    EXPECT_EQ(evt.type, IPC_EVENT_NONE);
    EXPECT_EQ(evt.conn, nullptr);
}

// A connection with no native handle is ignored by add, so it keeps its first poller.
TEST(PollerTest, AddWithoutHandleChangesNothing)
{
    Poller first;
    Poller second;
    FakeConnection conn(&first, nullptr);
    second.add(&conn);
    EXPECT_EQ(conn.poller(), &first);
    EXPECT_EQ(second.find(INVALID_OS_HANDLE), nullptr);
}

// A connection is deleted once whether it was registered, closed, or both: three connections,
// three deletions.
TEST(PollerTest, DestructionDeletesRegisteredAndPendingConnectionsOnce)
{
    int deletions = 0;
    {
        Poller poller;
        auto* registered = new FakeConnection(&poller, &deletions, newDescriptor());
        auto* registeredAndClosed = new FakeConnection(&poller, &deletions, newDescriptor());
        auto* onlyClosed = new FakeConnection(&poller, &deletions);
        poller.add(registered);
        poller.add(registeredAndClosed);
        EXPECT_EQ(poller.find(registered->nativeHandle()), registered);
        closeByFd(registeredAndClosed->fd());
        closeByFd(onlyClosed->fd());
    }
    EXPECT_EQ(deletions, 3);
}

// The throwing task is caught and logged to stderr, and the tasks after it still run. A task
// posted during a pass waits for the next one.
TEST(PollerTest, TasksRunOnTheNextPassAndAThrowingOneIsContained)
{
    Poller poller;
    std::vector<int> ran;
    poller.post([&] { throw std::runtime_error("boom"); });
    poller.post([&] {
        ran.push_back(1);
        poller.post([&] { ran.push_back(2); }); // next pass, not this one
    });
    IpcEvent evt;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(poller.wait(&evt, 0));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("\nException in IPC::Poller::wait: boom\n"), std::string::npos) << err;
    EXPECT_EQ(ran, std::vector<int>{1});
    poller.wait(&evt, 0);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

// A negative number is not a stale one; it fails the assertion and ends the process.
TEST(ConnectionTableDeathTest, NegativeNumberIsAFault)
{
    EXPECT_DEATH(connectionOfFd(-1), "CR_ASSERT\\(fd >= 0\\) failed");
}

} // namespace
} // namespace IPC
} // namespace vexa
