/*
 * POSIX helpers for whole-file reads and writes, atomic replacement, recursive removal and
 * directory creation, relative to a directory descriptor where one is taken. readAll and writeAll
 * loop until end of file or until every byte is written, retrying calls interrupted by a signal.
 * The *At functions refuse to follow a symlink as the last name component, and the path-only forms
 * pass AT_FDCWD.
 */
#include "daxrt/src/FileOps.h"

#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace daxemu {

namespace {

bool writeAll(int fd, const std::string& content)
{
    size_t done = 0;
    // write may take fewer bytes than asked; the loop continues from where it stopped.
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool readAll(int fd, std::string& content)
{
    // Reads into a local string, so content changes only when the whole read succeeds.
    std::string data;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            break;
        data.append(buf, static_cast<size_t>(n));
    }
    content.swap(data);
    return true;
}

} // namespace

bool readFileAt(int dirFd, const std::string& name, std::string& content)
{
    // O_NOFOLLOW refuses a symlink as the last component and O_NONBLOCK keeps the open from
    // waiting on a FIFO; the fstat then rejects anything that is not a regular file.
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st;
    const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && readAll(fd, content);
    ::close(fd);
    return ok;
}

bool readFile(const std::string& path, std::string& content)
{
    return readFileAt(AT_FDCWD, path, content);
}

bool writeFileAt(int dirFd, const std::string& name, const std::string& content)
{
    const int fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return false;
    const bool ok = writeAll(fd, content);
    // close's result counts too, since a failed close can report a write error.
    return ::close(fd) == 0 && ok;
}

bool writeFileAtomicAt(int dirFd, const std::string& name, const std::string& content)
{
    static std::atomic<unsigned> sequence{0};
    // The process id and a per-process counter give each writer a distinct temporary name in the
    // same directory, for example "faults.tmp.1234.0".
    const std::string tmp = name + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(sequence++);
    if (!writeFileAt(dirFd, tmp, content)) {
        ::unlinkat(dirFd, tmp.c_str(), 0);
        return false;
    }
    // The rename replaces the target in one step; on failure the temporary is removed and the old
    // target stays.
    if (::renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) != 0) {
        ::unlinkat(dirFd, tmp.c_str(), 0);
        return false;
    }
    return true;
}

bool writeFileAtomic(const std::string& path, const std::string& content)
{
    return writeFileAtomicAt(AT_FDCWD, path, content);
}

bool removeTreeAt(int dirFd, const std::string& name)
{
    struct stat st;
    // A name that is already missing counts as removed.
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    // With AT_SYMLINK_NOFOLLOW a symlink to a directory is unlinked, not descended into.
    if (!S_ISDIR(st.st_mode))
        return ::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT;
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    // fdopendir takes over fd, so closedir closes it later; fd is closed by hand only when
    // fdopendir failed.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return false;
    }
    bool ok = true;
    while (struct dirent* e = ::readdir(dir)) {
        const std::string child = e->d_name;
        if (child == "." || child == "..")
            continue;
        // A child's failure is remembered, but the remaining children are still tried.
        ok = removeTreeAt(::dirfd(dir), child) && ok;
    }
    ::closedir(dir);
    return (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) && ok;
}

bool makeDirs(const std::string& path)
{
    if (path.empty())
        return false;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // The search starts one past pos, so a leading '/' does not make an empty first part;
        // "/a/b" creates "/a" and then "/a/b".
        pos = path.find('/', pos + 1);
        const std::string part = path.substr(0, pos);
        // An existing part is accepted; whether the whole path is a directory is checked once at
        // the end.
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string trim(const std::string& text)
{
    const char* ws = " \t\r\n";
    const size_t b = text.find_first_not_of(ws);
    // Empty or all-whitespace text gives the empty string.
    if (b == std::string::npos)
        return std::string();
    const size_t e = text.find_last_not_of(ws);
    return text.substr(b, e - b + 1);
}

} // namespace daxemu
