#pragma once

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace vexa {
namespace test {

// How long a test waits for something that normally takes milliseconds: generous, so
// a loaded machine running the whole suite in parallel never turns slowness into a
// failure; only a broken test waits it out.
constexpr std::chrono::seconds kWaitLimit(30);

// A fresh directory for one test, removed with everything in it at scope exit,
// so parallel test processes never share a path.
class TempDir {
public:
    TempDir()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                              "/vexa-test-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed for " + pattern);
        m_path = buf.data();
    }
    ~TempDir()
    {
        boost::system::error_code ec;
        boost::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

    // Writes text (bytes as given) to name and returns its path.
    std::string write(const std::string& name, const std::string& text) const
    {
        const std::string p = file(name);
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out)
            throw std::runtime_error("cannot write " + p);
        return p;
    }

private:
    std::string m_path;
};

// A shared-memory block as a client makes it, under a name (without the leading "/")
// that no other block of any test process has; removed at scope exit. Mapped for
// the test to fill and read unless the test must see the process without a view.
class ClientBlock {
public:
    explicit ClientBlock(size_t size, bool mapView = true) : m_size(size)
    {
        static std::atomic<int> counter{0};
        int fd = -1;
        // A test process killed before its blocks went leaves them behind, and a later
        // process may get its pid: such a name is passed over, never reused.
        do {
            m_name = "vexa-test-shm-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
            fd = ::shm_open(("/" + m_name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        } while (fd < 0 && errno == EEXIST);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0)
            throw std::runtime_error("cannot make the block " + m_name);
        void* view = mapView ? ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : nullptr;
        ::close(fd);
        if (view == MAP_FAILED)
            throw std::runtime_error("cannot map the block " + m_name);
        m_view = static_cast<char*>(view);
    }
    ~ClientBlock()
    {
        if (m_view != nullptr)
            ::munmap(m_view, m_size);
        ::shm_unlink(("/" + m_name).c_str());
    }
    ClientBlock(const ClientBlock&) = delete;
    ClientBlock& operator=(const ClientBlock&) = delete;

    const std::string& name() const { return m_name; }
    char* view() const { return m_view; }
    size_t size() const { return m_size; }

    // Cuts the block down as a careless or hostile client would, under everyone's
    // mappings; this view past the new end must not be touched afterwards.
    void shrink(size_t size) const
    {
        const int fd = ::shm_open(("/" + m_name).c_str(), O_RDWR, 0);
        const bool cut = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
        if (fd >= 0)
            ::close(fd);
        if (!cut)
            throw std::runtime_error("cannot shrink the block " + m_name);
    }

private:
    std::string m_name;
    size_t m_size;
    char* m_view = nullptr;
};

// A write lease this process holds on a file for one scope, as any user may take one
// on a file of their own: another open of the file then waits for the system's lease
// break time unless it asks not to wait. The break is told by SIGIO, ignored meanwhile
// (its default would end the test). A file still open or mapped elsewhere takes none.
class ScopedLease {
public:
    explicit ScopedLease(const std::string& path)
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGIO, &ignore, &m_oldAction);
        m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        m_held = m_fd >= 0 && ::fcntl(m_fd, F_SETLEASE, F_WRLCK) == 0;
    }
    ~ScopedLease()
    {
        if (m_fd >= 0) {
            ::fcntl(m_fd, F_SETLEASE, F_UNLCK);
            ::close(m_fd);
        }
        ::sigaction(SIGIO, &m_oldAction, nullptr);
    }
    ScopedLease(const ScopedLease&) = delete;
    ScopedLease& operator=(const ScopedLease&) = delete;

    bool held() const { return m_held; }
    // Someone's open has begun to break it.
    bool breaking() const { return m_held && ::fcntl(m_fd, F_GETLEASE) != F_WRLCK; }

private:
    struct sigaction m_oldAction {};
    int m_fd = -1;
    bool m_held = false;
};

// Gives the file an access list that denies the user every right while its mode bits
// still let others read and write: user, group, mask and others as the mode says, and
// one entry for the user with none. Set through the system call, as no tool may be at
// hand. False when the file system keeps no access lists.
inline bool denyUserByAccessList(const std::string& path, uid_t user)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return false;
    struct Entry {
        uint16_t tag;
        uint16_t perm;
        uint32_t id;
    };
    constexpr uint32_t kNoId = 0xffffffffu;
    const uint16_t ownerBits = (st.st_mode >> 6) & 7;
    const uint16_t groupBits = (st.st_mode >> 3) & 7;
    const uint16_t otherBits = st.st_mode & 7;
    // The entries in the system's order: owner, named users, group, mask, others.
    const Entry entries[] = {{0x01, ownerBits, kNoId}, {0x02, 0, user}, {0x04, groupBits, kNoId},
                             {0x10, groupBits, kNoId}, {0x20, otherBits, kNoId}};
    std::string value(4, '\0');
    value[0] = 2; // version, little-endian
    for (const Entry& e : entries)
        value.append(reinterpret_cast<const char*>(&e), sizeof e);
    return ::setxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) == 0;
}

// Sets (or, with null, unsets) an environment variable for one scope and puts
// the old value back afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : m_name(name)
    {
        const char* old = std::getenv(name);
        m_had = old != nullptr;
        if (m_had)
            m_old = old;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
    ~ScopedEnv()
    {
        if (m_had)
            ::setenv(m_name.c_str(), m_old.c_str(), 1);
        else
            ::unsetenv(m_name.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::string m_old;
    bool m_had = false;
};

// What f writes to standard output, where the log lines go.
template <typename F>
std::string captureStdout(F f)
{
    ::testing::internal::CaptureStdout();
    f();
    return ::testing::internal::GetCapturedStdout();
}

inline size_t countOccurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

// Reads a whole file; "" when it cannot be read.
inline std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::vector<std::string> readLines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// Polls until the condition holds or the limit passes; the condition's last value.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = kWaitLimit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Sends standard output, where the log lines go, to a file until stop() or scope exit.
// Unlike gtest's capture, what other threads have written so far can be read while
// they go on, so a test waits for a line instead of assuming it is already there.
// Thread-safety: owned by the test's thread; the writers only ever see fd 1.
class StdoutCapture {
public:
    StdoutCapture() : m_path(m_dir.file("stdout"))
    {
        std::fflush(stdout);
        const int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        m_saved = ::dup(STDOUT_FILENO);
        if (fd < 0 || m_saved < 0 || ::dup2(fd, STDOUT_FILENO) < 0)
            throw std::runtime_error("cannot capture standard output in " + m_path);
        ::close(fd);
    }
    ~StdoutCapture() { stop(); }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Everything written so far.
    std::string text() const { return readText(m_path); }
    // Whether what was written, waiting for it as long as a test waits for anything.
    bool waitFor(const std::string& what) const
    {
        return waitUntil([&] { return text().find(what) != std::string::npos; });
    }
    // Gives standard output back; everything that was written.
    std::string stop()
    {
        if (m_saved >= 0) {
            std::fflush(stdout);
            ::dup2(m_saved, STDOUT_FILENO);
            ::close(m_saved);
            m_saved = -1;
        }
        return text();
    }

private:
    TempDir m_dir;
    std::string m_path;
    int m_saved = -1;
};

// The name the calling thread was given (a pool's worker: the pool name and its index).
inline std::string currentThreadName()
{
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

// Starts a program directly (not through the code under test), its standard output
// and error going to outputPath when one is given; -1 on failure.
inline pid_t spawnProgram(const std::vector<std::string>& args, const std::string& outputPath = std::string())
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!outputPath.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Exit status of a child, or minus the signal that ended it.
inline int waitExit(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1000;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

} // namespace test
} // namespace vexa
