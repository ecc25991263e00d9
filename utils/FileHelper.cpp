#include "utils/FileHelper.h"

#include "utils/Log.h"

#include <boost/filesystem.hpp>
#include <boost/uuid/detail/sha1.hpp>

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

void* readFile(const std::string& path, uint64_t& size)
{
    if (path.empty())
        return nullptr;
    return readFile(path.c_str(), size);
}

void* readFile(const char* path, uint64_t& size)
{
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        LOG_ERROR("failed to open file %s", path);
        if (fd >= 0)
            ::close(fd);
        return nullptr;
    }
    // Sizes beyond a signed 32-bit count are not supported.
    const int64_t length = st.st_size;
    void* buffer = length <= INT_MAX ? std::malloc(length > 0 ? static_cast<size_t>(length) : 1)
                                     : nullptr;
    if (buffer == nullptr) {
        LOG_ERROR("failed to malloc buffer with %d bytes", length);
        ::close(fd);
        return nullptr;
    }
    size_t got = 0;
    while (got < static_cast<size_t>(length)) {
        const ssize_t n = ::read(fd, static_cast<char*>(buffer) + got, static_cast<size_t>(length) - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got != static_cast<size_t>(length)) {
        LOG_ERROR("failed to read file %s with %d bytes", path, length);
        std::free(buffer);
        return nullptr;
    }
    size = static_cast<uint64_t>(length);
    return buffer;
}

namespace {

bool lookupIds(const std::string& owner, const std::string& group, uid_t& uid, gid_t& gid)
{
    uid = static_cast<uid_t>(-1);
    gid = static_cast<gid_t>(-1);
    std::vector<char> buf(16384);
    if (!owner.empty()) {
        struct passwd pw;
        struct passwd* found = nullptr;
        if (getpwnam_r(owner.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
            return false;
        uid = pw.pw_uid;
    }
    if (!group.empty()) {
        struct group gr;
        struct group* found = nullptr;
        if (getgrnam_r(group.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr)
            return false;
        gid = gr.gr_gid;
    }
    return true;
}

} // namespace

bool updateAccessAttribute(int fd, const char* pathForLog, const std::string& group,
                           const std::string& owner, int mode)
{
    uid_t uid;
    gid_t gid;
    if (!lookupIds(owner, group, uid, gid) || ::fchown(fd, uid, gid) != 0) {
        LOG_ERROR("Error: Failed to set owner to file: %s", pathForLog);
        return false;
    }
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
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
    boost::uuids::detail::sha1 sha;
    sha.process_bytes(data, static_cast<size_t>(length));
    boost::uuids::detail::sha1::digest_type digest;
    sha.get_digest(digest);
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(40);
    for (unsigned word : digest) {
        for (int b = 0; b < 4; ++b) {
            const unsigned byte = (word >> (8 * b)) & 0xFFu;
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        }
    }
    return out;
}

std::string sha1OfFile(const char* path)
{
    uint64_t size = 0;
    void* buffer = readFile(path, size);
    if (buffer == nullptr)
        return std::string();
    std::string digest = sha1Hex(buffer, size);
    std::free(buffer);
    return digest;
}

} // namespace vexa
