/*
 * Takes an exclusive flock on <root>/.daxemu/lock in the constructor, creating the folder and file
 * when absent, and releases it when the destructor closes the descriptor; any failure leaves m_fd
 * at -1, which locked() reports.
 */
#include "daxrt/src/RootLock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace daxemu {

RootLock::RootLock(const std::string& root)
{
    const std::string dir = root + "/.daxemu";
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        return;
    const std::string path = dir + "/lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
        return;
    int rc;
    // A signal can interrupt the blocking flock, so it is retried until it succeeds or fails for
    // another reason.
    do {
        rc = ::flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ::close(fd);
        return;
    }
    m_fd = fd;
}

RootLock::~RootLock()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

} // namespace daxemu
