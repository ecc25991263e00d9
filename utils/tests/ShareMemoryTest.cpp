/*
 * Tests ShareMemory, which maps into this process a named POSIX shared memory block made by a
 * client, here a ClientBlock from the test support. It checks that data written on either side is
 * seen by the other. It checks that bad names are refused before anything is opened, and that a
 * peer's credentials decide both whether the block is mapped and whether the view is writable. It
 * also checks that a FIFO or a leased file is refused without waiting, and that a block shrunk
 * under a live view is cut loose instead of killing the process. Death tests check that the SIGBUS
 * guard still lets unrelated bus errors kill the process or reach a handler set earlier.
 */
#include "utils/ShareMemory.h"

#include "utils/tests/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <pwd.h>
#include <sys/stat.h>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace vexa {
namespace {

using test::ClientBlock;

TEST(ShareMemoryTest, DataTravelsBothWays)
{
    // The block is 4096 bytes but the open claims only 100. The z in the last byte checks that the
    // view still reaches the end of the block.
    ClientBlock block(4096);
    std::strcpy(block.view(), "from the client");
    block.view()[4095] = 'z';

    // The name with and without a leading slash must open the same block, and name() returns it as
    // it was given.
    for (const std::string& name : {block.name(), "/" + block.name()}) {
        SCOPED_TRACE(name);
        ShareMemory memory;
        char* view = static_cast<char*>(memory.open(name.c_str(), 100));
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(memory.base(), view);
        EXPECT_EQ(memory.name(), name);
        EXPECT_EQ(memory.size(), 100u);
        EXPECT_EQ(memory.mappedLength(), 4096u); // the whole block, whatever was claimed
        EXPECT_STREQ(view, "from the client");
        EXPECT_EQ(view[4095], 'z');
        // Written through the daemon's view past the 100 claimed bytes and read back through the
        // client's, so the mapping is shared rather than a copy.
        std::strcpy(view + 2048, "from the daemon");
        EXPECT_STREQ(block.view() + 2048, "from the daemon");

        // After reset, every accessor reads as empty. A second reset on an already empty object
        // must print nothing.
        memory.reset();
        EXPECT_EQ(memory.base(), nullptr);
        EXPECT_EQ(memory.name(), "");
        EXPECT_EQ(memory.size(), 0u);
        testing::internal::CaptureStdout();
        memory.reset();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
}

// A test process killed before its blocks went leaves them behind; a later test
// process that gets the same pid must still make its blocks.
TEST(ShareMemoryTest, TestBlocksPassOverANameAnEarlierProcessLeft)
{
    std::string left;
    {
        ClientBlock probe(64);
        const size_t dash = probe.name().rfind('-');
        // The number after the last dash is raised by one to name the block ClientBlock would make
        // next. For example, a name ending in -7 gives one ending in -8.
        left = probe.name().substr(0, dash + 1) + std::to_string(std::stoi(probe.name().substr(dash + 1)) + 1);
    }
    // O_EXCL ensures the leftover block is made here and is not a block that already exists.
    const int fd = ::shm_open(("/" + left).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::string made;
    // When its first choice of name is taken, ClientBlock must pick another rather than throw.
    EXPECT_NO_THROW(made = ClientBlock(64).name());
    EXPECT_NE(made, left);
    ::shm_unlink(("/" + left).c_str());
}

// A block named by a client is used only with the rights that client has on it: read
// for an input, read and write otherwise. A block only read is mapped read-only.
TEST(ShareMemoryTest, APeerUsesABlockOnlyWithItsOwnRights)
{
    ClientBlock block(4096);
    std::strcpy(block.view(), "data");
    const int fd = ::shm_open(("/" + block.name()).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    // Mode 0640 on a block owned by this process lets the owner read and write, the group read,
    // and others nothing.
    ASSERT_EQ(::fchmod(fd, 0640), 0);
    ::close(fd);
    auto peer = [](uid_t uid, gid_t gid) {
        PeerCredentials p;
        p.known = true;
        p.uid = uid;
        p.gid = gid;
        return p;
    };
    // Ids other than this process's own, for the group and the others.
    const uid_t self = ::geteuid();
    const gid_t group = ::getegid();
    // Adding 4242 gives a uid and gid unlike this process's own, so a peer built from them falls
    // outside the owner or group class.
    const uid_t otherUid = self + 4242;
    const gid_t otherGid = group + 4242;
    const int R = PeerCredentials::READ;
    const int RW = PeerCredentials::READ | PeerCredentials::WRITE;
    struct Case {
        const char* name;
        PeerCredentials who;
        int access;
        bool mapped;
    };
    const Case cases[] = {
        {"owner writes", peer(self, group), RW, true},
        {"group reads", peer(otherUid, group), R, true},
        {"group may not write", peer(otherUid, group), RW, false},
        {"others may not read", peer(otherUid, otherGid), R, false},
        {"root uses anything", peer(0, 0), RW, true},
        {"unknown peer", PeerCredentials(), R, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShareMemory memory;
        testing::internal::CaptureStdout();
        // The peer and the access it asks for are passed to open. A refusal prints a line
        // containing refused: client pid=.
        char* view = static_cast<char*>(memory.open(block.name().c_str(), 4096, &c.who, c.access));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(view != nullptr, c.mapped) << out;
        EXPECT_EQ(out.find("refused: client pid=") != std::string::npos, !c.mapped) << out;
        if (view == nullptr)
            continue;
        EXPECT_STREQ(view, "data");
        // Whether the view may be written, asked of the system without writing.
        const bool writable = ::mprotect(view, 4096, PROT_READ | PROT_WRITE) == 0;
        EXPECT_EQ(writable, (c.access & PeerCredentials::WRITE) != 0);
    }
}

// The device that maps a client's block must never wait for that client: a block made
// into a FIFO, or one under the client's lease, is refused at once.
TEST(ShareMemoryTest, ABlockThatWouldMakeTheOpenWaitIsRefusedAtOnce)
{
    const std::string fifo = "vexa-test-fifo-" + std::to_string(::getpid());
    // The FIFO is placed in /dev/shm, where shm_open looks names up on Linux, so opening it by
    // name reaches the FIFO.
    const std::string fifoPath = "/dev/shm/" + fifo;
    ::unlink(fifoPath.c_str());
    ASSERT_EQ(::mkfifo(fifoPath.c_str(), 0666), 0) << std::strerror(errno);
    ClientBlock leased(4096, false);
    // A lease is held on the block's file, so an open that conflicts with the lease would wait for
    // it.
    test::ScopedLease lease("/dev/shm/" + leased.name());
    ASSERT_TRUE(lease.held()) << std::strerror(errno);
    PeerCredentials root;
    root.known = true;
    const int R = PeerCredentials::READ;
    const int RW = PeerCredentials::READ | PeerCredentials::WRITE;
    struct Case {
        std::string name;
        const PeerCredentials* peer;
        int access;
    };
    // Each kind of file is opened once with no peer asking for read, and once with a known peer
    // asking for read and write. Neither the plain open nor the checked one may wait.
    const Case cases[] = {{fifo, nullptr, R}, {fifo, &root, RW}, {leased.name(), nullptr, R}, {leased.name(), &root, RW}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShareMemory memory;
        testing::internal::CaptureStdout();
        auto opened = std::async(std::launch::async, [&] { return memory.open(c.name.c_str(), 16, c.peer, c.access); });
        // If the open hangs, opening the FIFO's other end without blocking lets it finish, so the
        // thread can be joined before the test fails.
        if (opened.wait_for(test::kWaitLimit) != std::future_status::ready) {
            const int writer = ::open(fifoPath.c_str(), O_RDWR | O_NONBLOCK);
            opened.wait();
            ::close(writer);
            testing::internal::GetCapturedStdout();
            ::unlink(fifoPath.c_str());
            FAIL() << "the open waited";
        }
        EXPECT_EQ(opened.get(), nullptr);
        // Both kinds of refusal report the generic open-failure line.
        EXPECT_NE(testing::internal::GetCapturedStdout().find("Error: open share memory fail"), std::string::npos);
    }
    ::unlink(fifoPath.c_str());
}

// Opened under the client's identity, a block honours its access list as the system
// would for the client itself, not only its mode bits.
TEST(ShareMemoryTest, AnAccessListThatDeniesTheClientIsHonoured)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to open a block as another user";
    ClientBlock block(4096);
    const std::string path = "/dev/shm/" + block.name();
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    // Searches upward from 47000 for a uid that no account has, so the access list entry names no
    // real user.
    uid_t denied = 47000;
    while (::getpwuid(denied) != nullptr)
        ++denied;
    ASSERT_TRUE(test::denyUserByAccessList(path, denied)) << std::strerror(errno);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // With mode 0666 every user could read by the bits alone, so a refusal can only come from the
    // access list entry.
    ASSERT_EQ(st.st_mode & 0777, 0666u) << "the mode bits alone let everyone in";
    PeerCredentials peer;
    peer.known = true;
    peer.gid = denied;
    // The second uid differs from the first only by one, which shows the refusal comes from the
    // entry for denied alone.
    for (const uid_t uid : {denied, denied + 1}) {
        peer.uid = uid;
        ShareMemory memory;
        testing::internal::CaptureStdout();
        void* view = memory.open(block.name().c_str(), 4096, &peer, PeerCredentials::READ);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(view != nullptr, uid != denied) << out;
        EXPECT_EQ(out.find("refused: client pid=") != std::string::npos, uid == denied) << out;
    }
}

TEST(ShareMemoryTest, RefusedOpensLeaveTheObjectEmpty)
{
    ClientBlock block(4096);
    // A name of 300 characters is too long, and it must be refused before any open.
    const std::string longName(300, 'a');
    struct Case {
        std::string name;
        uint64_t size;
        const char* line;
    };
    // A missing block and a claimed size larger than the block fail after the open. Names with a
    // slash past the first character, dot names, an empty name and a lone slash are refused before
    // it.
    const Case cases[] = {
        {"vexa_test_shm_missing_" + std::to_string(::getpid()), 16, "Error: open share memory fail\n"},
        {block.name(), 4097, "Error: share memory /" },           // shorter than claimed
        {"../" + block.name(), 16, "Error: invalid share memory name ../"},
        {"//" + block.name(), 16, "Error: invalid share memory name //"},
        {"dir/" + block.name(), 16, "Error: invalid share memory name dir/"},
        {"", 16, "Error: invalid share memory name"},
        {"/", 16, "Error: invalid share memory name /"},
        {".", 16, "Error: invalid share memory name ."},
        {"/..", 16, "Error: invalid share memory name /.."},
        {longName, 16, "Error: invalid share memory name aaa"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShareMemory memory;
        testing::internal::CaptureStdout();
        // Every refusal leaves base, name and size empty, as in a fresh object.
        EXPECT_EQ(memory.open(c.name.c_str(), c.size), nullptr);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_EQ(memory.base(), nullptr);
        EXPECT_EQ(memory.name(), "");
        EXPECT_EQ(memory.size(), 0u);
    }
    ShareMemory nullName;
    // A null name returns null rather than failing.
    EXPECT_EQ(nullName.open(nullptr, 16), nullptr);
}

TEST(ShareMemoryTest, BlockCutShortUnderTheViewTurnsToZerosInsteadOfKillingTheProcess)
{
    // Sizes are whole pages, because both mapping and the cut work a page at a time.
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    for (const bool byWrite : {false, true}) {
        SCOPED_TRACE(byWrite ? "write past the end" : "read past the end");
        // other is a separate block whose view must stay intact while block's view is cut.
        ClientBlock block(3 * page), other(page);
        std::memset(block.view(), 'c', 3 * page);
        std::memset(other.view(), 'o', page);
        ShareMemory memory, bystander;
        char* view = static_cast<char*>(memory.open(block.name().c_str(), 3 * page));
        ASSERT_NE(view, nullptr);
        ASSERT_NE(bystander.open(other.name().c_str(), page), nullptr);
        EXPECT_FALSE(memory.broken());

        // After shrinking to one page, offset two pages plus 10 lies past the block's end.
        // Touching it would raise SIGBUS if nothing guarded the view.
        block.shrink(page);
        volatile char* past = view + 2 * page + 10;
        if (byWrite) {
            *past = 'x';
            EXPECT_EQ(*past, 'x');
        } else {
            // A read past the end yields 0.
            EXPECT_EQ(*past, 0);
        }
        EXPECT_TRUE(memory.broken());
        // The whole view is cut loose, the part still inside the block as well; the
        // client keeps what it has, and other views are left alone.
        EXPECT_EQ(view[0], 0);
        // The write lands in the cut-loose view, so the client's byte still reads c.
        view[1] = 'd';
        EXPECT_EQ(block.view()[1], 'c');
        EXPECT_FALSE(bystander.broken());
        EXPECT_EQ(static_cast<char*>(bystander.base())[0], 'o');

        // reset drops the broken mark along with the mapping.
        memory.reset();
        EXPECT_FALSE(memory.broken());
    }
}

// Touches a view that no ShareMemory guards past the end of its file.
void faultOutsideTheGuardedViews()
{
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    // A memfd mapping is not opened through ShareMemory, so no guarded view covers it.
    const int fd = ::memfd_create("vexa-test-unguarded", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(2 * page)) != 0)
        std::_Exit(10);
    void* view = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // Truncating the file to zero after mapping it makes any touch of the mapping, here one page
    // in, a bus error.
    if (view == MAP_FAILED || ::ftruncate(fd, 0) != 0)
        std::_Exit(11);
    *(static_cast<volatile char*>(view) + page) = 1;
}

// The guard in place, as the first mapped block leaves it; no core file from the child.
void guardInstalled()
{
    ::prctl(PR_SET_DUMPABLE, 0);
    // Opening one block is what installs the guard in this child process.
    ClientBlock block(64);
    ShareMemory memory;
    if (memory.open(block.name().c_str(), 64) == nullptr)
        std::_Exit(12);
}

// A SIGBUS handler set before the guard; exit code 3 shows a fault was handed on to it.
void previousBusHandler(int)
{
    std::_Exit(3);
}

// Three child processes are checked. A real fault outside the guarded views must still kill, and a
// SIGBUS sent by raise must not be swallowed. A handler installed before the guard must be the one
// that runs.
TEST(ShareMemoryDeathTest, OtherBusErrorsStillKillOrReachThePreviousHandler)
{
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(
        {
            guardInstalled();
            faultOutsideTheGuardedViews();
        },
        ::testing::KilledBySignal(SIGBUS), "");
    // Sent rather than raised by a fault.
    EXPECT_EXIT(
        {
            guardInstalled();
            ::raise(SIGBUS);
        },
        ::testing::KilledBySignal(SIGBUS), "");
    // The handler is set before guardInstalled, so it is the guard that must hand the fault on to
    // it.
    EXPECT_EXIT(
        {
            std::signal(SIGBUS, previousBusHandler);
            guardInstalled();
            faultOutsideTheGuardedViews();
        },
        ::testing::ExitedWithCode(3), "");
}

} // namespace
} // namespace vexa
