#pragma once

#include <string>

namespace daxemu {

// Exclusive flock on <root>/.daxemu/lock, held for the object's life. Every change of
// the tree (entries appearing, disappearing, fault counts) by any process or thread
// happens under it; each object opens the file anew, so threads exclude each other too.
class RootLock {
public:
    explicit RootLock(const std::string& root);
    ~RootLock();
    RootLock(const RootLock&) = delete;
    RootLock& operator=(const RootLock&) = delete;

    bool locked() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

} // namespace daxemu
