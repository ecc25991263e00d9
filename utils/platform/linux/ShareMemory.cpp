#include "utils/ShareMemory.h"

#include "utils/FileHelper.h"
#include "utils/Log.h"
#include "utils/platform/linux/SigbusGuard.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexa {

namespace {

// Where the system keeps its named shared memory.
const std::string kShmDir = "/dev/shm";

// The client's name as a POSIX shared-memory name ("/" and one component), or ""
// when it cannot be one.
std::string shmName(const char* name)
{
    if (name == nullptr)
        return std::string();
    std::string component(name);
    if (!component.empty() && component[0] == '/')
        component.erase(0, 1);
    if (component.empty() || component == "." || component == ".." || component.size() > NAME_MAX ||
        component.find('/') != std::string::npos)
        return std::string();
    return "/" + component;
}

} // namespace

ShareMemory::~ShareMemory()
{
    reset();
}

void* ShareMemory::open(const char* name, uint64_t size, const PeerCredentials* peer, int access)
{
    const bool writable = (access & PeerCredentials::WRITE) != 0;
    const std::string path = shmName(name);
    if (path.empty()) {
        LOG_ERROR("Error: invalid share memory name %s", name != nullptr ? name : "");
        return nullptr;
    }
    // Opened as the client itself would open it, so mode bits and access lists count,
    // and never waited for: a FIFO, or a block under a lease, is refused at once.
    const int fd = openFileForPeer(kShmDir + path, peer, (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW);
    if (fd < 0) {
        if (peer != nullptr && (!peer->known || errno == EACCES || errno == EPERM))
            LOG_ERROR("Error: share memory %s refused: client pid=%d uid=%u may not %s it", path, peer->pid,
                      peer->uid, writable ? "write" : "read");
        else
            LOG_ERROR("Error: open share memory fail\n");
        return nullptr;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        LOG_ERROR("Error: open share memory fail\n");
        ::close(fd);
        return nullptr;
    }
    const uint64_t blockSize = static_cast<uint64_t>(st.st_size);
    if (blockSize < size) {
        // Caught here rather than met as zeros (or a fault) past the block's end.
        LOG_ERROR("Error: share memory %s holds %d bytes, fewer than the %d requested", path, blockSize,
                  size);
        ::close(fd);
        return nullptr;
    }
    void* base = blockSize == 0 || blockSize > SIZE_MAX
                     ? MAP_FAILED
                     : ::mmap(nullptr, static_cast<size_t>(blockSize), writable ? PROT_READ | PROT_WRITE : PROT_READ,
                              MAP_SHARED, fd, 0);
    ::close(fd); // the mapping keeps the block alive
    if (base == MAP_FAILED) {
        LOG_ERROR("Error: map share memory fail\n");
        return nullptr;
    }
    // A view the guard cannot cover could take the process down: refuse it.
    const int slot = SigbusGuard::add(base, static_cast<size_t>(blockSize));
    if (slot == SigbusGuard::kNoSlot) {
        LOG_ERROR("Error: share memory %s refused, %d views are mapped already", path, SigbusGuard::kSlots);
        ::munmap(base, static_cast<size_t>(blockSize));
        return nullptr;
    }
    m_guardSlot = slot;
    m_base = base;
    m_mappedLength = static_cast<size_t>(blockSize);
    m_name = name;
    m_size = size;
    return m_base;
}

void ShareMemory::reset()
{
    if (m_base == nullptr)
        return;
    // Forgotten first: the address range may be someone else's once unmapped.
    SigbusGuard::remove(m_guardSlot);
    m_guardSlot = -1;
    if (::munmap(m_base, m_mappedLength) != 0)
        LOG_ERROR("Error: unmap fail\n");
    m_base = nullptr;
    m_mappedLength = 0;
    m_name.clear();
    m_size = 0;
}

bool ShareMemory::broken() const
{
    return SigbusGuard::broken(m_guardSlot);
}

} // namespace vexa
