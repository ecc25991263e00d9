/*
 * Wraps a POSIX reader-writer lock set to favour writers. Failed blocking locks and construction
 * throw std::system_error through check; the try forms report any failure as false, and unlocks
 * ignore their result.
 */
#include "utils/SharedMutex.h"

#include <system_error>

namespace vexa {

namespace {
void check(int rc, const char* what)
{
    if (rc != 0)
        throw std::system_error(rc, std::generic_category(), what);
}
} // namespace

SharedMutex::SharedMutex()
{
    pthread_rwlockattr_t attr;
    check(pthread_rwlockattr_init(&attr), "pthread_rwlockattr_init");
    // With this kind, a waiting writer blocks new readers, so a thread re-taking its shared lock
    // behind one would deadlock.
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    const int rc = pthread_rwlock_init(&m_lock, &attr);
    // Destroyed before check so a throwing init leaks no attribute.
    pthread_rwlockattr_destroy(&attr);
    check(rc, "pthread_rwlock_init");
}

SharedMutex::~SharedMutex()
{
    pthread_rwlock_destroy(&m_lock);
}

void SharedMutex::lock()
{
    check(pthread_rwlock_wrlock(&m_lock), "pthread_rwlock_wrlock");
}

bool SharedMutex::try_lock()
{
    // Busy and real errors alike read as false.
    return pthread_rwlock_trywrlock(&m_lock) == 0;
}

void SharedMutex::unlock()
{
    pthread_rwlock_unlock(&m_lock);
}

void SharedMutex::lock_shared()
{
    check(pthread_rwlock_rdlock(&m_lock), "pthread_rwlock_rdlock");
}

bool SharedMutex::try_lock_shared()
{
    return pthread_rwlock_tryrdlock(&m_lock) == 0;
}

void SharedMutex::unlock_shared()
{
    pthread_rwlock_unlock(&m_lock);
}

} // namespace vexa
