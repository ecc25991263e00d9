#include "utils/IdentityOpener.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vexa {
namespace {

// Stands for the system's per-thread identity: counts any take on a thread still
// holding the last peer's identity, and fails chosen returns.
class FakeSwitch : public IdentityOpener::Switch {
public:
    bool take(const PeerCredentials& peer) override
    {
        if (asPeer() != kOwn)
            ++leftovers;
        asPeer() = peer.uid;
        return true;
    }

    bool restore() override
    {
        if (failNextRestore.exchange(false))
            return false;
        asPeer() = kOwn;
        return true;
    }

    std::atomic<bool> failNextRestore{false};
    std::atomic<int> leftovers{0};

private:
    static constexpr uid_t kOwn = static_cast<uid_t>(-1);
    static uid_t& asPeer()
    {
        thread_local uid_t uid = kOwn;
        return uid;
    }
};

PeerCredentials peerOf(uid_t uid)
{
    PeerCredentials peer;
    peer.known = true;
    peer.uid = uid;
    peer.gid = uid;
    return peer;
}

int openNull()
{
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// A worker that could not return to its own identity is never used again: the request
// is refused with its descriptor closed, and the next is served by another worker
// or, with none left, refused, never run with the rights left over.
TEST(PeerIdentityOpenerTest, AFailedReturnEndsTheWorker)
{
    struct Case {
        size_t workers;
        IdentityOpener::Outcome next;
    };
    const Case cases[] = {{1, IdentityOpener::Outcome::NoWorker}, {2, IdentityOpener::Outcome::Opened}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.workers);
        auto identity = std::make_unique<FakeSwitch>();
        FakeSwitch& fake = *identity;
        IdentityOpener opener(std::move(identity), c.workers);
        const PeerCredentials peer = peerOf(1000);
        int fd = -1;
        int error = 0;
        int opened = -1;
        fake.failNextRestore = true;
        EXPECT_EQ(opener.open(peer, [&] { return opened = openNull(); }, fd, error),
                  IdentityOpener::Outcome::Refused);
        EXPECT_EQ(fd, -1);
        ASSERT_GE(opened, 0);
        EXPECT_EQ(::fcntl(opened, F_GETFD), -1) << "the refused open's descriptor was left open";

        EXPECT_EQ(opener.open(peer, openNull, fd, error), c.next);
        EXPECT_EQ(fd >= 0, c.next == IdentityOpener::Outcome::Opened);
        if (fd >= 0)
            ::close(fd);
        EXPECT_EQ(fake.leftovers, 0);
    }
}

// Many callers at once share the workers; each open runs as its own peer, once.
TEST(PeerIdentityOpenerTest, ConcurrentOpensAreEachServed)
{
    auto identity = std::make_unique<FakeSwitch>();
    FakeSwitch& fake = *identity;
    IdentityOpener opener(std::move(identity), 2);
    std::atomic<int> served{0};
    std::vector<std::thread> callers;
    for (uid_t uid = 1; uid <= 8; ++uid) {
        callers.emplace_back([&, uid] {
            const PeerCredentials peer = peerOf(uid);
            for (int i = 0; i < 50; ++i) {
                int fd = -1;
                int error = 0;
                if (opener.open(peer, openNull, fd, error) == IdentityOpener::Outcome::Opened && fd >= 0) {
                    ++served;
                    ::close(fd);
                }
            }
        });
    }
    for (std::thread& caller : callers)
        caller.join();
    EXPECT_EQ(served, 8 * 50);
    EXPECT_EQ(fake.leftovers, 0);
}

// Drops a capability from the calling thread alone (threads it starts inherit that).
bool dropFromThisThread(int capability)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    __user_cap_data_struct& d = data[capability / 32];
    const unsigned bit = 1u << (capability % 32);
    d.effective &= ~bit;
    d.permitted &= ~bit;
    d.inheritable &= ~bit;
    return ::syscall(SYS_capset, &header, data) == 0;
}

// A process that may not take a peer's groups (not root) is told so on every
// request, and keeps its workers: nothing was changed that needs setting back.
TEST(PeerIdentityOpenerTest, AProcessThatMayNotSwitchIsToldSoEachTime)
{
    std::thread([] {
        if (!dropFromThisThread(CAP_SETGID)) {
            ADD_FAILURE() << "cannot drop the right to set groups: " << std::strerror(errno);
            return;
        }
        IdentityOpener opener(IdentityOpener::systemSwitch(), 1);
        const PeerCredentials peer = peerOf(4242);
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            int fd = -1;
            int error = 0;
            EXPECT_EQ(opener.open(peer, openNull, fd, error), IdentityOpener::Outcome::NotTaken);
            EXPECT_EQ(error, EPERM);
            EXPECT_EQ(fd, -1);
        }
    }).join();
}

} // namespace
} // namespace vexa
