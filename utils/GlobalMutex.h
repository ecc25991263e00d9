#pragma once

#include <memory>
#include <string>

namespace vexa {

class NamedLock;

// A mutex that separate processes share by name. The lock file is the name's last
// component inside runtimeDir(), so "/var/tmp/vexa_service_alive.mutex" maps to
// itself unless VEXA_RUNTIME_DIR moves it. The file is never unlinked: unlinking
// would let a later process lock a fresh file while an older holder still has the
// old one.
//
// Ownership belongs to the locking thread and is recursive (one unlock per
// acquisition); every object of one name in this process shares that owner and
// count. A holder process that dies frees the mutex, and the next lock simply
// succeeds. Destroying an object does not release a mutex it holds.
//
// Thread-safety: any thread may call any operation; the shared state is guarded by
// the NamedLock's own mutex, and lock() does not hold it while it waits.
class GlobalMutex {
public:
    explicit GlobalMutex(std::string name);
    virtual ~GlobalMutex();

    GlobalMutex(const GlobalMutex&) = delete;
    GlobalMutex& operator=(const GlobalMutex&) = delete;

    bool lock();
    bool tryLock();
    void unlock();

    // False when the lock file could not be opened (its creation logged why): no
    // lock can then be taken, whoever holds it.
    bool opened() const { return m_lock != nullptr; }

    // Applies FileAttribute::instance() to the lock file's descriptor.
    bool applyAccessAttribute();

    const std::string& name() const { return m_name; }
    // The lock file's path, also when it could not be opened; every error names it.
    const std::string& path() const;

private:
    std::string m_name;
    std::string m_path; // empty for an empty name
    std::shared_ptr<NamedLock> m_lock; // null when the lock file could not be opened
    int m_openError = 0;               // errno of that failure
};

} // namespace vexa
