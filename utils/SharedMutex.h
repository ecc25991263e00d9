#pragma once

#include <pthread.h>
#include <shared_mutex>

namespace vexa {

// A reader-writer lock for tables that many threads look up and few change. Unlike
// std::shared_mutex, whose readers may keep a writer out for as long as they overlap, a
// waiting writer holds back new readers here, so a change always gets in. Readers may
// not take it again while holding it shared. Works with std::shared_lock and
// std::lock_guard.
class SharedMutex {
public:
    SharedMutex();
    ~SharedMutex();
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();
    void lock_shared();
    bool try_lock_shared();
    void unlock_shared();

private:
    pthread_rwlock_t m_lock;
};

} // namespace vexa
