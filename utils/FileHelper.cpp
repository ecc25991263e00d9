#include "utils/FileHelper.h"

#include "utils/IdentityOpener.h"
#include "utils/Log.h"
#include "utils/Sha1Digest.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vexa {

std::string installDir()
{
    const char* v = std::getenv("VEXA_INSTALL_DIR");
    return v != nullptr ? std::string(v) : std::string();
}

const char* homeDir()
{
    const char* v = std::getenv("HOMEPATH");
    if (v != nullptr)
        return v;
    return std::getenv("HOME");
}

std::string runtimeDir()
{
    const char* v = std::getenv("VEXA_RUNTIME_DIR");
    return v != nullptr && *v != '\0' ? std::string(v) : std::string("/var/tmp");
}

bool runtimeDirUsable()
{
    const std::string dir = runtimeDir();
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) {
        LOG_ERROR("Error: runtime directory '%s' cannot be used: %s", dir, std::strerror(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        LOG_ERROR("Error: runtime directory '%s' is not a directory", dir);
        return false;
    }
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        LOG_ERROR("Error: runtime directory '%s' is not writable: %s", dir, std::strerror(errno));
        return false;
    }
    return true;
}

std::string tempDir()
{
    return boost::filesystem::canonical(boost::filesystem::temp_directory_path()).string();
}

bool fileExists(const std::string& path)
{
    if (path.empty())
        return false;
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool isAbsolutePath(const std::string& path)
{
    return !path.empty() && path.front() == '/';
}

namespace {

// Files of 2 GiB or more are refused rather than pulled into memory whole.
constexpr int64_t kMaxFileSize = INT_MAX;

// A regular file opened with the access of flags (O_NOFOLLOW refuses a final link),
// without ever opening anything else for real and without waiting: a device node or
// a FIFO is only looked at, and a file under a lease is refused at once (EWOULDBLOCK)
// instead of holding the caller for the lease's break time. -1 with errno set.
int openRegularWithoutSideEffects(const char* path, int flags)
{
    const int pathFd = ::open(path, O_PATH | O_CLOEXEC | (flags & O_NOFOLLOW));
    if (pathFd < 0)
        return -1;
    struct stat st;
    int fd = -1;
    int error = EINVAL;
    if (::fstat(pathFd, &st) != 0) {
        error = errno;
    } else if (S_ISREG(st.st_mode)) {
        // The same file reopened, its rights checked again for this open.
        fd = ::open(("/proc/self/fd/" + std::to_string(pathFd)).c_str(),
                    (flags & O_ACCMODE) | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        error = errno;
        // Reads and writes of the file wait as usual.
        const int status = fd >= 0 ? ::fcntl(fd, F_GETFL) : 0;
        if (fd >= 0 && (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0)) {
            error = errno;
            ::close(fd);
            fd = -1;
        }
    } else if (S_ISDIR(st.st_mode)) {
        error = EISDIR;
    }
    ::close(pathFd);
    errno = error;
    return fd;
}

int64_t regularFileSize(int fd)
{
    struct stat st;
    return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// Bytes read between two digest updates: small enough to be hashed while still in
// the processor's cache, large enough that the reads cost little.
constexpr size_t kDigestChunk = 256 << 10;

// Reads exactly length bytes, each piece fed to digest (when given) as it lands;
// false on a short read or an error.
bool readFully(int fd, char* buffer, size_t length, Sha1Digest* digest = nullptr)
{
    size_t got = 0;
    while (got < length) {
        const size_t want = digest != nullptr ? std::min(length - got, kDigestChunk) : length - got;
        const ssize_t n = ::read(fd, buffer + got, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        if (digest != nullptr)
            digest->update(buffer + got, static_cast<size_t>(n));
        got += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

void* readFile(const std::string& path, uint64_t& size, Sha1Digest* digest)
{
    if (path.empty())
        return nullptr;
    return readFile(path.c_str(), size, digest);
}

void* readFile(const char* path, uint64_t& size, Sha1Digest* digest)
{
    if (path == nullptr) {
        LOG_ERROR("failed to open file %s", "");
        return nullptr;
    }
    const int fd = openRegularWithoutSideEffects(path, O_RDONLY);
    if (fd < 0) {
        LOG_ERROR("failed to open file %s", path);
        return nullptr;
    }
    void* buffer = readOpenFile(fd, size, digest);
    ::close(fd);
    if (buffer == nullptr)
        LOG_ERROR("failed to read file %s", path);
    return buffer;
}

void* readOpenFile(int fd, uint64_t& size, Sha1Digest* digest, const std::function<bool(uint64_t)>& admit)
{
    const int64_t length = regularFileSize(fd);
    if (length < 0) {
        LOG_ERROR("failed to read the size of a file: %s", std::strerror(errno));
        return nullptr;
    }
    if (length > kMaxFileSize) {
        LOG_ERROR("file of %d bytes is over the limit of %d bytes", length, kMaxFileSize);
        return nullptr;
    }
    if (admit && !admit(static_cast<uint64_t>(length)))
        return nullptr;
    void* buffer = std::malloc(length > 0 ? static_cast<size_t>(length) : 1);
    if (buffer == nullptr) {
        LOG_ERROR("failed to malloc buffer with %d bytes", length);
        return nullptr;
    }
    if (!readFully(fd, static_cast<char*>(buffer), static_cast<size_t>(length), digest)) {
        std::free(buffer);
        return nullptr;
    }
    size = static_cast<uint64_t>(length);
    return buffer;
}

namespace {

// False once the system refused this process another identity: it never gets the
// right back, so later opens skip the identity workers.
std::atomic<bool> g_mayTakeIdentity{true};

int accessOf(int flags)
{
    switch (flags & O_ACCMODE) {
    case O_RDONLY: return PeerCredentials::READ;
    case O_WRONLY: return PeerCredentials::WRITE;
    default: return PeerCredentials::READ | PeerCredentials::WRITE;
    }
}

} // namespace

int openFileForPeer(const std::string& path, const PeerCredentials* peerOrNull, int flags)
{
    if (path.empty() || (peerOrNull != nullptr && !peerOrNull->known)) {
        errno = ENOENT;
        return -1;
    }
    if (peerOrNull == nullptr || peerOrNull->isRoot())
        return openRegularWithoutSideEffects(path.c_str(), flags);
    const PeerCredentials& peer = *peerOrNull;
    if (g_mayTakeIdentity.load(std::memory_order_relaxed)) {
        // Under the peer's identity, so every directory on the way and the file itself
        // are judged for the peer, access lists included.
        int fd = -1;
        int error = 0;
        const IdentityOpener::Outcome outcome = IdentityOpener::instance().open(
            peer, [&] { return openRegularWithoutSideEffects(path.c_str(), flags); }, fd, error);
        switch (outcome) {
        case IdentityOpener::Outcome::Opened:
            errno = error;
            return fd;
        case IdentityOpener::Outcome::NoWorker:
        case IdentityOpener::Outcome::Refused:
            // Refused rather than looked at with rights the peer may not have.
            LOG_ERROR("Error: no thread to open %s for uid %u%s", path, peer.uid,
                      outcome == IdentityOpener::Outcome::Refused ? std::string(": identity not restored")
                                                                   : std::string());
            errno = EAGAIN;
            return -1;
        case IdentityOpener::Outcome::NotTaken:
            // The system never gives the right back.
            if (error == EPERM)
                g_mayTakeIdentity = false;
            break;
        }
    }
    // A daemon that may not take the peer's identity (one not run as root) opens with
    // its own rights, narrowed to what the file's owner, group and mode give the peer.
    const int fd = openRegularWithoutSideEffects(path.c_str(), flags);
    if (fd < 0)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !peer.mayAccess(st, accessOf(flags))) {
        ::close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

bool readRegularFile(const std::string& path, std::string& contents)
{
    const int fd = openRegularWithoutSideEffects(path.c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    const bool ok = readOpenFile(fd, contents);
    const int error = errno;
    ::close(fd);
    errno = error;
    return ok;
}

bool readOpenFile(int fd, std::string& contents)
{
    const int64_t length = regularFileSize(fd);
    if (length < 0 || length > kMaxFileSize)
        return false;
    std::string text(static_cast<size_t>(length), '\0');
    if (!readFully(fd, &text[0], text.size()))
        return false;
    contents.swap(text);
    return true;
}

size_t writeFully(int fd, const void* data, size_t length)
{
    const char* bytes = static_cast<const char*>(data);
    size_t written = 0;
    while (written < length) {
        const ssize_t n = ::write(fd, bytes + written, length - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += static_cast<size_t>(n);
    }
    return written;
}

namespace {

enum class IdLookup { Found, Unknown, Failed };

// getpwnam_r / getgrnam_r with a buffer that grows on ERANGE.
template <typename Entry, typename Lookup>
IdLookup lookupEntry(const std::string& name, Lookup lookup, Entry& entry)
{
    std::vector<char> buf(4096);
    for (;;) {
        Entry* found = nullptr;
        const int rc = lookup(name.c_str(), &entry, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 24)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0) {
            errno = rc;
            return IdLookup::Failed;
        }
        return found != nullptr ? IdLookup::Found : IdLookup::Unknown;
    }
}

// Resolves the names to ids (-1 = leave unchanged); logs the one that fails.
bool lookupIds(const std::string& owner, const std::string& group, uid_t& uid, gid_t& gid)
{
    uid = static_cast<uid_t>(-1);
    gid = static_cast<gid_t>(-1);
    if (!owner.empty()) {
        struct passwd pw;
        const IdLookup r = lookupEntry(owner, getpwnam_r, pw);
        if (r != IdLookup::Found) {
            LOG_ERROR("user '%s' %s", owner,
                      r == IdLookup::Unknown ? std::string("does not exist")
                                             : std::string("cannot be looked up: ") + std::strerror(errno));
            return false;
        }
        uid = pw.pw_uid;
    }
    if (!group.empty()) {
        struct group gr;
        const IdLookup r = lookupEntry(group, getgrnam_r, gr);
        if (r != IdLookup::Found) {
            LOG_ERROR("group '%s' %s", group,
                      r == IdLookup::Unknown ? std::string("does not exist")
                                             : std::string("cannot be looked up: ") + std::strerror(errno));
            return false;
        }
        gid = gr.gr_gid;
    }
    return true;
}

} // namespace

bool groupExists(const std::string& name)
{
    struct group gr;
    return lookupEntry(name, getgrnam_r, gr) != IdLookup::Unknown;
}

namespace {

// fchown/fchmod refuse O_PATH descriptors with EBADF; these reach the same inode
// through the descriptor itself, so no path is looked up again.
int changeOwner(int fd, uid_t uid, gid_t gid)
{
    if (::fchown(fd, uid, gid) == 0)
        return 0;
    if (errno != EBADF || fd < 0)
        return -1;
    return ::fchownat(fd, "", uid, gid, AT_EMPTY_PATH);
}

int changeMode(int fd, mode_t mode)
{
    if (::fchmod(fd, mode) == 0)
        return 0;
    if (errno != EBADF || fd < 0)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return -1;
    if (S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        return -1;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::chmod(self.c_str(), mode);
}

} // namespace

bool updateAccessAttribute(int fd, const char* pathForLog, const std::string& group,
                           const std::string& owner, int mode)
{
    if (pathForLog == nullptr)
        pathForLog = "";
    uid_t uid;
    gid_t gid;
    if (!lookupIds(owner, group, uid, gid)) {
        LOG_ERROR("Error: Failed to set owner to file: %s", pathForLog);
        return false;
    }
    if (changeOwner(fd, uid, gid) != 0) {
        LOG_ERROR("cannot change owner of %s: %s", pathForLog, std::strerror(errno));
        LOG_ERROR("Error: Failed to set owner to file: %s", pathForLog);
        return false;
    }
    if (changeMode(fd, static_cast<mode_t>(mode)) != 0) {
        LOG_ERROR("cannot change mode of %s: %s", pathForLog, std::strerror(errno));
        LOG_ERROR("Error: Failed to set owner and mode to file: %s", pathForLog);
        return false;
    }
    LOG_INFO("Set file:%s owner: user-'%s', group-'%s', mode-'0%o'", pathForLog,
             owner.empty() ? std::string("no_change") : owner,
             group.empty() ? std::string("no_change") : group, mode);
    return true;
}

FileAttribute& FileAttribute::instance()
{
    static FileAttribute attribute;
    return attribute;
}

IPC::AccessAttribute FileAttribute::get() const
{
    IPC::AccessAttribute a;
    a.mode = m_mode;
    a.owner = m_owner;
    a.group = m_group;
    return a;
}

void FileAttribute::set(const std::string& owner, const std::string& group, int mode)
{
    m_owner = owner;
    m_group = group;
    m_mode = mode;
}

bool FileAttribute::apply(int fd, const char* pathForLog) const
{
    return updateAccessAttribute(fd, pathForLog, m_group, m_owner, m_mode);
}

std::string sha1Hex(const void* data, uint64_t length)
{
    Sha1Digest digest;
    digest.update(data, static_cast<size_t>(length));
    return digest.hex();
}

std::string sha1OfFile(const char* path)
{
    uint64_t size = 0;
    Sha1Digest digest;
    void* buffer = readFile(path, size, &digest);
    if (buffer == nullptr)
        return std::string();
    std::free(buffer);
    return digest.hex();
}

} // namespace vexa
