// Opening a client's file or block under the client's identity, against the same open
// for a root client (no identity switch). Needs a daemon's rights: skipped unless run
// as root.

#include "utils/FileHelper.h"
#include "utils/ShareMemory.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr uid_t kNobody = 65534;
constexpr uint64_t kBlockSize = 4096;

// One block all may read and write, removed when the run ends.
class Block {
public:
    Block() : m_name("/vexa-peer-open-bench-" + std::to_string(::getpid()))
    {
        const int fd = ::shm_open(m_name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
        m_ok = fd >= 0 && ::fchmod(fd, 0666) == 0 && ::ftruncate(fd, kBlockSize) == 0;
        if (fd >= 0)
            ::close(fd);
    }
    ~Block() { ::shm_unlink(m_name.c_str()); }
    bool ok() const { return m_ok; }
    const std::string& name() const { return m_name; }

private:
    std::string m_name;
    bool m_ok = false;
};

vexa::PeerCredentials peerOf(uid_t uid)
{
    vexa::PeerCredentials peer;
    peer.known = true;
    peer.uid = uid;
    peer.gid = uid;
    return peer;
}

// False, and the run skipped, unless this process is root and has its block.
bool ready(benchmark::State& state, const Block& block)
{
    if (::geteuid() != 0) {
        state.SkipWithError("needs root to open as another user");
        return false;
    }
    if (!block.ok()) {
        state.SkipWithError("cannot make a block");
        return false;
    }
    return true;
}

// range(0): the peer's uid (0 = root, no switch).
void BM_OpenFileForPeer(benchmark::State& state)
{
    Block block;
    if (!ready(state, block))
        return;
    const vexa::PeerCredentials peer = peerOf(static_cast<uid_t>(state.range(0)));
    const std::string path = "/dev/shm" + block.name();
    for (auto _ : state) {
        const int fd = vexa::openFileForPeer(path, &peer, O_RDWR | O_NOFOLLOW);
        if (fd < 0) {
            state.SkipWithError("open refused");
            break;
        }
        ::close(fd);
    }
}
BENCHMARK(BM_OpenFileForPeer)->Arg(0)->Arg(kNobody)->MeasureProcessCPUTime();

// The whole block open a task makes: open, check, map, unmap.
void BM_ShareMemoryOpen(benchmark::State& state)
{
    Block block;
    if (!ready(state, block))
        return;
    const vexa::PeerCredentials peer = peerOf(static_cast<uid_t>(state.range(0)));
    for (auto _ : state) {
        vexa::ShareMemory memory;
        if (memory.open(block.name().c_str(), kBlockSize, &peer) == nullptr) {
            state.SkipWithError("open refused");
            break;
        }
    }
}
BENCHMARK(BM_ShareMemoryOpen)->Arg(0)->Arg(kNobody)->MeasureProcessCPUTime();

} // namespace

BENCHMARK_MAIN();
