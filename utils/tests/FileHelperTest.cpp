/*
 * Tests the file helpers: environment lookups for install, home and temp directories; whole-file
 * reads that refuse anything but a regular file within the size limit; digests of buffers, files
 * and files as they are read; opens made with a peer's credentials; and setting owner, group and
 * mode through an open descriptor. Each fixture test works in its own TempDir and resets the log
 * mask, so logged errors reach the captured stdout. Tests that need root skip themselves
 * otherwise.
 */
#include "utils/FileHelper.h"

#include "utils/Log.h"
#include "utils/Sha1Digest.h"
#include "utils/tests/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <memory>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace vexa {
namespace {

using test::ScopedEnv;
using test::TempDir;

// Buffers from readFile and readOpenFile are released with std::free through this deleter.
struct Freed {
    void operator()(void* p) const { std::free(p); }
};

// A default-constructed PeerCredentials, used as the unknown-peer case; it is static, so a pointer
// to it stays valid.
const PeerCredentials& unknownPeer()
{
    static const PeerCredentials none;
    return none;
}
using Buffer = std::unique_ptr<void, Freed>;

class FileHelperTest : public ::testing::Test {
protected:
    void SetUp() override { Log::setLevelMask(kDefaultLogMask); }
    void TearDown() override { Log::setLevelMask(kDefaultLogMask); }

    TempDir m_dir;
};

TEST_F(FileHelperTest, EnvironmentLookups)
{
    {
        // An unset variable and an empty one both give ""; a set value comes back unchanged,
        // trailing slash included.
        ScopedEnv unset("VEXA_INSTALL_DIR", nullptr);
        EXPECT_EQ(installDir(), "");
    }
    {
        ScopedEnv empty("VEXA_INSTALL_DIR", "");
        EXPECT_EQ(installDir(), "");
    }
    {
        ScopedEnv set("VEXA_INSTALL_DIR", "/opt/vexa/");
        EXPECT_EQ(installDir(), "/opt/vexa/");
    }

    ScopedEnv home("HOME", "/home/someone");
    {
        // When both are set, HOMEPATH wins over HOME.
        ScopedEnv homePath("HOMEPATH", "/Users/other");
        ASSERT_NE(homeDir(), nullptr);
        EXPECT_STREQ(homeDir(), "/Users/other");
    }
    {
        ScopedEnv homePath("HOMEPATH", nullptr);
        ASSERT_NE(homeDir(), nullptr);
        EXPECT_STREQ(homeDir(), "/home/someone");
        // Nested inside the block, so HOME is back in place when the block ends; with neither
        // variable set, homeDir returns nullptr.
        ScopedEnv noHome("HOME", nullptr);
        EXPECT_EQ(homeDir(), nullptr);
    }
}

TEST_F(FileHelperTest, TempDirIsCanonicalAndThrowsWhenMissing)
{
    const std::string real = m_dir.file("real");
    boost::filesystem::create_directory(real);
    boost::filesystem::create_directory_symlink(real, m_dir.file("link"));
    {
        ScopedEnv tmp("TMPDIR", m_dir.file("link"));
        // tempDir resolves the symlink in TMPDIR to the canonical real path.
        EXPECT_EQ(tempDir(), boost::filesystem::canonical(real).string());
    }
    ScopedEnv tmp("TMPDIR", m_dir.file("missing"));
    // A TMPDIR naming a missing directory throws instead of falling back to another location.
    EXPECT_THROW(tempDir(), boost::filesystem::filesystem_error);
}

TEST_F(FileHelperTest, FileExists)
{
    EXPECT_FALSE(fileExists(""));
    // A directory counts as existing, not just a regular file.
    EXPECT_TRUE(fileExists(m_dir.path()));
    EXPECT_TRUE(fileExists(m_dir.write("f", "x")));
    EXPECT_FALSE(fileExists(m_dir.file("missing")));
}

TEST_F(FileHelperTest, ReadFileReturnsWholeContents)
{
    // An embedded NUL and newline, plus 100000 more bytes, show the read is binary and whole
    // rather than stopping at the NUL.
    std::string bytes("a\0b\nc", 5);
    bytes += std::string(100000, 'z');
    const std::string path = m_dir.write("data.bin", bytes);

    uint64_t size = 0;
    Buffer buffer(readFile(path, size));
    ASSERT_NE(buffer, nullptr);
    ASSERT_EQ(size, bytes.size());
    EXPECT_EQ(std::memcmp(buffer.get(), bytes.data(), bytes.size()), 0);

    // An empty file still gives a non-null buffer, and size is overwritten from 99 to 0.
    uint64_t emptySize = 99;
    Buffer empty(readFile(m_dir.write("empty", "").c_str(), emptySize));
    EXPECT_NE(empty, nullptr);
    EXPECT_EQ(emptySize, 0u);

    std::string text;
    EXPECT_TRUE(readRegularFile(path, text));
    EXPECT_EQ(text, bytes);
}

TEST_F(FileHelperTest, ReadFileRefusesWhatIsNotARegularFile)
{
    const std::string missing = m_dir.file("missing");
    const std::string fifo = m_dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    struct Case {
        std::string path;
    };
    // A missing path, a directory, a character device and a FIFO: none is a regular file.
    const Case cases[] = {{missing}, {m_dir.path()}, {"/dev/null"}, {fifo}};
    for (const Case& c : cases) {
        uint64_t size = 77;
        ::testing::internal::CaptureStdout();
        // A blocking open of a FIFO would wait for a writer; guard the test so such
        // a fault fails here instead of hanging the run.
        auto result = std::async(std::launch::async, [&] { return readFile(c.path, size); });
        if (result.wait_for(test::kWaitLimit) != std::future_status::ready) {
            // Opening the FIFO read-write and non-blocking gives it a writer, which releases a
            // blocked open so result.wait can return.
            const int unblock = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
            result.wait();
            ::close(unblock);
            ::testing::internal::GetCapturedStdout();
            FAIL() << "readFile blocked on " << c.path;
        }
        Buffer buffer(result.get());
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(buffer, nullptr) << c.path;
        // On failure, size keeps its earlier value of 77.
        EXPECT_EQ(size, 77u) << c.path;
        EXPECT_NE(out.find("ERROR"), std::string::npos) << out;
        EXPECT_NE(out.find("failed to open file " + c.path + "\n"), std::string::npos) << out;

        std::string text = "kept";
        EXPECT_FALSE(readRegularFile(c.path, text)) << c.path;
        // On failure, readRegularFile leaves the output string untouched.
        EXPECT_EQ(text, "kept");
    }
}

TEST_F(FileHelperTest, ReadFileEmptyPathDiffersByOverload)
{
    uint64_t size = 5;
    ::testing::internal::CaptureStdout();
    // The std::string overload returns nullptr for an empty path without logging; the char pointer
    // overload below logs for both "" and nullptr.
    EXPECT_EQ(readFile(std::string(), size), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(readFile("", size), nullptr);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("failed to open file "),
              std::string::npos);

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(readFile(static_cast<const char*>(nullptr), size), nullptr);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("failed to open file "),
              std::string::npos);
    EXPECT_EQ(size, 5u);
}

TEST_F(FileHelperTest, ReadFileRefusesTwoGibibytesWithoutAllocating)
{
    // Sparse: takes no disk space.
    const std::string path = m_dir.write("huge", "");
    // 2147483648 is 2^31, one byte over the 2147483647 limit, so the size check alone refuses the
    // file.
    ASSERT_EQ(::truncate(path.c_str(), 2147483648LL), 0);
    uint64_t size = 3;
    ::testing::internal::CaptureStdout();
    Buffer buffer(readFile(path, size));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(size, 3u);
    // Nothing was allocated, so no line may say an allocation failed.
    EXPECT_NE(out.find("file of 2147483648 bytes is over the limit of 2147483647 bytes"), std::string::npos)
        << out;
    // No malloc message may appear, which shows the refusal came before any attempt to allocate.
    EXPECT_EQ(out.find("malloc"), std::string::npos) << out;
}

TEST_F(FileHelperTest, DigestWritesEachWordLeastSignificantByteFirst)
{
    struct Case {
        std::string input;
        const char* digest;
    };
    // Expected hex strings for three inputs, checked against both the buffer and the file paths.
    const Case cases[] = {
        {"abc", "363E99A96A81064771253EBA6CC250789DD8D09C"},
        {"", "EEA339DA0D4B6B5EEFBF5532901860950907D8AF"},
        // Two blocks of input.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "443E98846ED23B1CA14AAEBAE52951F9F17046E5"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sha1Hex(c.input.data(), c.input.size()), c.digest) << c.input;
        EXPECT_EQ(sha1OfFile(m_dir.write("g", c.input).c_str()), c.digest) << c.input;
    }

    // A file hashed while it is read, in several reads with a short last one, and the
    // same bytes fed in uneven pieces: the one digest of the whole.
    std::string large((5u << 19) + 3, '\0');
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>((i * 7) % 251);
    const char* const largeDigest = "59554F9FA37355683A01F5802123FF178F4D62CC";
    EXPECT_EQ(sha1OfFile(m_dir.write("large", large).c_str()), largeDigest);
    uint64_t size = 0;
    Sha1Digest whileRead;
    // Passing a Sha1Digest makes readFile hash the bytes as it reads them; the result must match
    // hashing the finished file.
    Buffer bytes(readFile(m_dir.file("large"), size, &whileRead));
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::string(static_cast<const char*>(bytes.get()), size), large);
    EXPECT_EQ(whileRead.hex(), largeDigest);
    Sha1Digest pieces;
    // Piece sizes are 1, 4, 13, 40, 121 and so on (each times 3 plus 1), and std::min cuts the
    // last piece to what remains.
    for (size_t at = 0, piece = 1; at < large.size(); at += piece, piece = piece * 3 + 1)
        pieces.update(large.data() + at, std::min(piece, large.size() - at));
    EXPECT_EQ(pieces.hex(), largeDigest);

    ::testing::internal::CaptureStdout();
    // A missing file gives an empty string and a logged open failure.
    EXPECT_EQ(sha1OfFile(m_dir.file("missing").c_str()), "");
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("failed to open file"),
              std::string::npos);
}

// The daemon reads a file a client names only if that client could open it itself;
// it takes the client's identity for the open, so directories on the way count too.
TEST_F(FileHelperTest, OpenFileForPeerOpensOnlyWhatThePeerCouldOpen)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to judge files for another user";
    // Ids that name no user here; 0 is only in the daemon's own reach.
    uid_t stranger = 47000;
    // Counts upward from 47000 until the id names neither a user nor a group on this host.
    while (::getpwuid(stranger) != nullptr || ::getgrgid(stranger) != nullptr)
        ++stranger;
    const gid_t club = stranger + 1;
    ::chmod(m_dir.path().c_str(), 0755);
    auto make = [&](const std::string& name, mode_t mode, gid_t group) {
        const std::string path = m_dir.write(name, "bytes");
        EXPECT_EQ(::chown(path.c_str(), 0, group), 0);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    };
    ASSERT_EQ(::mkdir(m_dir.file("closed").c_str(), 0700), 0);
    const std::string readable = make("public", 0644, 0);
    const std::string secret = make("secret", 0600, 0);
    const std::string clubOnly = make("club", 0640, club);
    const std::string behindClosed = make("closed/public", 0644, 0);
    const std::string fifo = m_dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);

    PeerCredentials outsider;
    outsider.known = true;
    outsider.uid = stranger;
    outsider.gid = stranger;
    PeerCredentials member = outsider;
    member.groups = {club};
    PeerCredentials root;
    root.known = true;

    struct Case {
        const char* name;
        std::string path;
        const PeerCredentials* peer;
        bool opened;
    };
    const Case cases[] = {
        {"readable by all", readable, &outsider, true},
        {"owner only", secret, &outsider, false},
        {"group only, not in it", clubOnly, &outsider, false},
        {"group only, supplementary member", clubOnly, &member, true},
        {"readable file in a closed folder", behindClosed, &outsider, false},
        {"missing", m_dir.file("missing"), &outsider, false},
        {"a FIFO is never opened for real", fifo, &outsider, false},
        {"root reads anything", secret, &root, true},
        {"the process's own rights", behindClosed, nullptr, true},
        {"unknown peer", readable, &unknownPeer(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = openFileForPeer(c.path, c.peer);
        EXPECT_EQ(fd >= 0, c.opened);
        if (fd >= 0) {
            uint64_t size = 0;
            // The descriptor openFileForPeer returns reads back the file's contents through
            // readOpenFile.
            std::unique_ptr<void, Freed> bytes(readOpenFile(fd, size));
            ASSERT_NE(bytes, nullptr);
            EXPECT_EQ(std::string(static_cast<const char*>(bytes.get()), size), "bytes");
            ::close(fd);
        }
    }
}

// Any user may hold a lease on a file of their own: an open that waited for its break
// would hold the daemon for the system's break time. Refused at once instead, with the
// process's own rights and for a peer alike.
TEST_F(FileHelperTest, ALeasedFileIsRefusedAtOnce)
{
    const std::string path = m_dir.write("leased", "bytes");
    test::ScopedLease lease(path);
    ASSERT_TRUE(lease.held()) << std::strerror(errno);
    PeerCredentials root;
    root.known = true;
    const PeerCredentials* const peers[] = {nullptr, &root};
    for (const PeerCredentials* peer : peers) {
        // The open runs on another thread, so an open that waits for the lease break fails at
        // kWaitLimit instead of hanging.
        auto opened = std::async(std::launch::async, [&] {
            const int fd = openFileForPeer(path, peer);
            const int error = errno;
            if (fd >= 0)
                ::close(fd);
            return fd >= 0 ? 0 : error;
        });
        ASSERT_EQ(opened.wait_for(test::kWaitLimit), std::future_status::ready) << "the open waited for the lease";
        // The refusal reports EWOULDBLOCK, both with the process's own rights and for the root
        // peer.
        EXPECT_EQ(opened.get(), EWOULDBLOCK);
    }
    // Even the refused open set off the lease break, which the lease holder can see.
    EXPECT_TRUE(lease.breaking());
    std::string text;
    // readRegularFile also fails on the leased file.
    EXPECT_FALSE(readRegularFile(path, text));
}

TEST(FileAttributeTest, DefaultsSetAndOneInstance)
{
    FileAttribute attribute;
    IPC::AccessAttribute a = attribute.get();
    // 432 is 0660 in octal. The defaults are mode 0660, no owner, and the group "users".
    EXPECT_EQ(a.mode, 432);
    EXPECT_EQ(a.owner, "");
    EXPECT_EQ(a.group, "users");

    // set replaces all three fields, an empty group included.
    attribute.set("svc", "", 0600);
    a = attribute.get();
    EXPECT_EQ(a.mode, 0600);
    EXPECT_EQ(a.owner, "svc");
    EXPECT_EQ(a.group, "");

    EXPECT_EQ(&FileAttribute::instance(), &FileAttribute::instance());
    // The instance keeps the defaults; the local object's set did not change it.
    EXPECT_EQ(FileAttribute::instance().get().group, "users");
}

// Changing owner and group needs root (or CAP_CHOWN); the tests run as root here.
class AccessAttributeTest : public FileHelperTest {
protected:
    void SetUp() override
    {
        FileHelperTest::SetUp();
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to change owner and group";
        struct group* users = ::getgrnam("users");
        struct passwd* nobody = ::getpwnam("nobody");
        if (users == nullptr || nobody == nullptr)
            GTEST_SKIP() << "needs the group users and the user nobody";
        m_usersGid = users->gr_gid;
        m_nobodyUid = nobody->pw_uid;
    }

    // lstat examines a symlink itself rather than its target, which the decoy check relies on.
    struct stat statOf(const std::string& path)
    {
        struct stat st;
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st;
    }

    gid_t m_usersGid = 0;
    uid_t m_nobodyUid = 0;
};

TEST_F(AccessAttributeTest, AppliedOnTheDescriptor)
{
    const std::string path = m_dir.write("lock", "");
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);

    // The name now leads elsewhere: only the opened file may change.
    const std::string decoy = m_dir.write("decoy", "");
    ASSERT_EQ(::chmod(decoy.c_str(), 0600), 0);
    // After the open, the name is moved away and replaced by a symlink to the decoy, so a change
    // made by name would reach the decoy.
    ASSERT_EQ(::rename(path.c_str(), m_dir.file("moved").c_str()), 0);
    ASSERT_EQ(::symlink(decoy.c_str(), path.c_str()), 0);

    ::testing::internal::CaptureStdout();
    // The arguments run descriptor, path, group, owner, mode. The change lands on the opened file,
    // and the log line uses the path as given.
    EXPECT_TRUE(updateAccessAttribute(fd, path.c_str(), "users", "nobody", 0660));
    const std::string out = ::testing::internal::GetCapturedStdout();
    ::close(fd);

    const struct stat opened = statOf(m_dir.file("moved"));
    EXPECT_EQ(opened.st_uid, m_nobodyUid);
    EXPECT_EQ(opened.st_gid, m_usersGid);
    EXPECT_EQ(opened.st_mode & 07777, 0660u);
    const struct stat other = statOf(decoy);
    EXPECT_EQ(other.st_uid, 0u);
    EXPECT_EQ(other.st_mode & 07777, 0600u);
    EXPECT_NE(out.find("Set file:" + path + " owner: user-'nobody', group-'users', mode-'0660'"),
              std::string::npos)
        << out;
}

TEST_F(AccessAttributeTest, EmptyNamesChangeOnlyTheMode)
{
    const std::string path = m_dir.write("f", "");
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(updateAccessAttribute(fd, path.c_str(), "", "", 0640));
    const std::string out = ::testing::internal::GetCapturedStdout();
    ::close(fd);

    const struct stat st = statOf(path);
    // Empty names leave the owner and group at root; only the mode changes, and the log shows
    // 'no_change' for both.
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_NE(out.find("owner: user-'no_change', group-'no_change', mode-'0640'"),
              std::string::npos)
        << out;
}

TEST_F(AccessAttributeTest, UnknownNamesAreLoggedAndChangeNothing)
{
    struct Case {
        const char* group;
        const char* owner;
        const char* detail;
    };
    const Case cases[] = {
        {"vexa-no-such-group", "", "group 'vexa-no-such-group' does not exist"},
        {"users", "vexa-no-such-user", "user 'vexa-no-such-user' does not exist"},
    };
    for (const Case& c : cases) {
        const std::string path = m_dir.write("f", "");
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ::testing::internal::CaptureStdout();
        // An unknown group or user makes the owner step fail. The call returns false and logs the
        // lookup failure and the owner error.
        EXPECT_FALSE(updateAccessAttribute(fd, path.c_str(), c.group, c.owner, 0660));
        const std::string out = ::testing::internal::GetCapturedStdout();
        ::close(fd);

        const struct stat st = statOf(path);
        EXPECT_EQ(st.st_gid, 0u);
        // The mode stays at 0600, so a failed owner step keeps the mode change from running.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << "mode must stay when the owner step fails";
        EXPECT_NE(out.find(c.detail), std::string::npos) << out;
        EXPECT_NE(out.find("Error: Failed to set owner to file: " + path), std::string::npos)
            << out;
        EXPECT_EQ(out.find("Set file:"), std::string::npos) << out;
    }
}

TEST_F(AccessAttributeTest, BadDescriptorIsRefused)
{
    ::testing::internal::CaptureStdout();
    // A descriptor of -1 is refused and logged under the given path.
    EXPECT_FALSE(updateAccessAttribute(-1, "nowhere", "users", "", 0660));
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("Error: Failed to set owner to file: nowhere"),
              std::string::npos);
}

TEST_F(AccessAttributeTest, SocketFileThroughPathDescriptor)
{
    // A bound socket's own descriptor does not reach its file; an O_PATH
    // descriptor of the file does.
    const std::string path = m_dir.file("sock");
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof(addr.sun_path));
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0700), 0);

    // O_PATH with O_NOFOLLOW reaches the socket's file node itself; the bound socket's own
    // descriptor would not.
    const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    FileAttribute attribute;
    ::testing::internal::CaptureStdout();
    // A default FileAttribute applies group "users" and mode 0660 to the socket file through that
    // descriptor.
    EXPECT_TRUE(attribute.apply(fd, path.c_str()));
    ::testing::internal::GetCapturedStdout();
    ::close(fd);
    ::close(sock);

    const struct stat st = statOf(path);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_gid, m_usersGid);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
}

} // namespace
} // namespace vexa
