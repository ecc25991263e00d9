/*
 * Tests PeerCredentials in two parts. The first checks that ofSocket reads the other end's pid,
 * effective uid and gid, and supplementary groups from a Unix socket pair, and that it reports
 * nothing known for a pipe. The second checks that mayAccess applies the owner, group and other
 * permission bits, taking the first class that fits. Each access case is one table row built with
 * a small helper and checked against a single stat owned by uid 1000 and gid 100.
 */
#include "utils/PeerCredentials.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace vexa {
namespace {

// Builds a peer marked known from bare ids. The supplementary list defaults to empty, so by
// default only the primary gid can match the file's group.
PeerCredentials peer(uid_t uid, gid_t gid, std::vector<gid_t> groups = {})
{
    PeerCredentials p;
    p.known = true;
    p.uid = uid;
    p.gid = gid;
    p.groups = std::move(groups);
    return p;
}

TEST(PeerCredentialsTest, TheSocketTellsWhoConnectedWithItsGroups)
{
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const PeerCredentials other = PeerCredentials::ofSocket(fds[0]);
    EXPECT_TRUE(other.known);
    EXPECT_EQ(other.pid, ::getpid());
    EXPECT_EQ(other.uid, ::geteuid());
    EXPECT_EQ(other.gid, ::getegid());
    // getgroups with size 0 only returns the count. A negative result, which means failure, is
    // clamped to 0 so the vector is never sized from -1.
    std::vector<gid_t> mine(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
    // The second call fills the vector and returns how many entries it wrote. Resizing to that
    // trims the vector if the list shrank between the calls, and empties it on failure.
    mine.resize(static_cast<size_t>(std::max(::getgroups(static_cast<int>(mine.size()), mine.data()), 0)));
    std::vector<gid_t> theirs = other.groups;
    // The order the groups come back in is not part of the check, only their contents, so both
    // sides are sorted before comparing.
    std::sort(mine.begin(), mine.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(theirs, mine);
    ::close(fds[0]);
    ::close(fds[1]);

    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // On a descriptor that is not a socket, ofSocket must report known as false rather than abort
    // the test.
    EXPECT_FALSE(PeerCredentials::ofSocket(pipeFds[0]).known) << "a pipe has no peer to tell";
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

// Only the first class that fits counts: an owner is judged by the owner bits alone,
// a member of the group (primary or supplementary) by the group bits alone.
TEST(PeerCredentialsTest, AccessFollowsTheFirstClassThatFits)
{
    const int R = PeerCredentials::READ;
    const int RW = PeerCredentials::READ | PeerCredentials::WRITE;
    struct Case {
        const char* name;
        PeerCredentials who;
        mode_t mode;
        int wanted;
        bool granted;
    };
    const Case cases[] = {
        {"owner reads 0600", peer(1000, 500), 0600, RW, true},
        {"owner denied by 0060 though its group may", peer(1000, 100), 0060, R, false},
        {"owner reads 0400, may not write", peer(1000, 500), 0400, RW, false},
        {"primary group reads 0640", peer(2000, 100), 0640, R, true},
        {"primary group may not write 0640", peer(2000, 100), 0640, RW, false},
        {"supplementary group reads 0640", peer(2000, 600, {7, 100}), 0640, R, true},
        {"group denied by 0604 though others may", peer(2000, 100), 0604, R, false},
        {"other denied 0640", peer(3000, 3000, {4000}), 0640, R, false},
        {"other reads and writes 0666", peer(3000, 3000), 0666, RW, true},
        {"root may use anything", peer(0, 0), 0000, RW, true},
        {"unknown peer gets nothing", PeerCredentials(), 0666, R, false},
    };
    // Every case uses this one file owned by uid 1000 and gid 100, and only the mode changes. For
    // example, peer(2000, 600, {7, 100}) matches gid 100 through its supplementary list, so 0640
    // gives it read.
    struct stat st {};
    st.st_uid = 1000;
    st.st_gid = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // S_IFREG sets the file type bits as a real stat would, so only the low permission bits
        // vary between cases.
        st.st_mode = S_IFREG | c.mode;
        EXPECT_EQ(c.who.mayAccess(st, c.wanted), c.granted);
    }
}

} // namespace
} // namespace vexa
