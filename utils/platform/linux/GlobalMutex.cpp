#include "utils/GlobalMutex.h"

#include "utils/FileHelper.h"
#include "utils/Log.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace vexa {

// One open lock file and the in-process owner of its flock. flock belongs to the
// open file description, not to a thread, so the owning thread and the recursion
// count are kept here, shared by every GlobalMutex of this path in the process.
// Thread-safety: m_mutex guards m_owner and m_count; m_users is guarded by the
// registry's mutex.
class NamedLock {
public:
    NamedLock(std::string path, int fd) : m_path(std::move(path)), m_fd(fd) {}
    ~NamedLock() { ::close(m_fd); }

    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;

    bool lock()
    {
        const std::thread::id me = std::this_thread::get_id();
        std::unique_lock<std::mutex> guard(m_mutex);
        if (m_owner == me) {
            ++m_count;
            return true;
        }
        m_released.wait(guard, [this] { return m_owner == std::thread::id(); });
        // Claimed for this thread while it waits for the other processes, so that
        // threads of this process queue here instead of on the file.
        m_owner = me;
        guard.unlock();
        int rc;
        do {
            rc = ::flock(m_fd, LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        const int error = errno;
        guard.lock();
        if (rc != 0) {
            m_owner = std::thread::id();
            m_released.notify_all();
            errno = error;
            return false;
        }
        m_count = 1;
        return true;
    }

    bool tryLock()
    {
        const std::thread::id me = std::this_thread::get_id();
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_owner == me) {
            ++m_count;
            return true;
        }
        if (m_owner != std::thread::id())
            return false;
        if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0)
            return false;
        m_owner = me;
        m_count = 1;
        return true;
    }

    void unlock()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_owner != std::this_thread::get_id() || m_count == 0)
            return;
        if (--m_count > 0)
            return;
        ::flock(m_fd, LOCK_UN);
        m_owner = std::thread::id();
        m_released.notify_all();
    }

    bool held()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_owner != std::thread::id();
    }

    int fd() const { return m_fd; }
    const std::string& path() const { return m_path; }

    unsigned m_users = 0;

private:
    const std::string m_path;
    const int m_fd;
    std::mutex m_mutex;
    std::condition_variable m_released;
    std::thread::id m_owner;
    unsigned m_count = 0;
};

namespace {

// The process's open lock files by path. Never destroyed: mutexes held by
// process-wide objects are destroyed at exit, possibly after this would be.
// Lock order: registry mutex before a NamedLock's mutex.
struct LockRegistry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<NamedLock>> locks;
};

LockRegistry& registry()
{
    static LockRegistry* instance = new LockRegistry;
    return *instance;
}

int openLockFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK,
                          0660);
    if (fd < 0)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

std::shared_ptr<NamedLock> acquireLock(const std::string& path)
{
    LockRegistry& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    auto it = r.locks.find(path);
    if (it == r.locks.end()) {
        const int fd = openLockFile(path);
        if (fd < 0)
            return nullptr;
        it = r.locks.emplace(path, std::make_shared<NamedLock>(path, fd)).first;
    }
    ++it->second->m_users;
    return it->second;
}

void releaseLock(const std::shared_ptr<NamedLock>& lock)
{
    LockRegistry& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    // A lock still held when its last object goes stays held (and its file open)
    // until the process ends, like a system mutex that is never released.
    if (--lock->m_users == 0 && !lock->held())
        r.locks.erase(lock->path());
}

} // namespace

GlobalMutex::GlobalMutex(std::string name) : m_name(std::move(name))
{
    if (m_name.empty()) {
        m_openError = EINVAL;
        return;
    }
    m_path = runtimeDir() + "/" + baseName(m_name.c_str());
    m_lock = acquireLock(m_path);
    if (!m_lock) {
        m_openError = errno;
        LOG_ERROR("Error: Create GlobalMutex %s failed. errno = %d [%s]", m_path, m_openError,
                  std::strerror(m_openError));
    }
}

GlobalMutex::~GlobalMutex()
{
    if (m_lock)
        releaseLock(m_lock);
}

bool GlobalMutex::lock()
{
    if (m_lock && m_lock->lock())
        return true;
    const int error = m_lock ? errno : m_openError;
    LOG_ERROR("Error: Lock GlobalMutex(%s) failed, errno = %d [%s]", m_path, error, std::strerror(error));
    return false;
}

bool GlobalMutex::tryLock()
{
    return m_lock && m_lock->tryLock();
}

void GlobalMutex::unlock()
{
    if (m_lock)
        m_lock->unlock();
}

bool GlobalMutex::applyAccessAttribute()
{
    return m_lock && FileAttribute::instance().apply(m_lock->fd(), m_lock->path().c_str());
}

const std::string& GlobalMutex::path() const
{
    return m_path;
}

} // namespace vexa
