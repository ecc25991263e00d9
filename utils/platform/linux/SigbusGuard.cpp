#include "utils/platform/linux/SigbusGuard.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

namespace vexa {

namespace {

enum SlotState : int { kFree, kClaimed, kLive };

struct Slot {
    std::atomic<int> state{kFree};
    std::atomic<uintptr_t> begin{0};
    std::atomic<size_t> length{0};
    std::atomic<bool> broken{false};
};
static_assert(std::atomic<uintptr_t>::is_always_lock_free && std::atomic<size_t>::is_always_lock_free &&
                  std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the signal handler may only touch lock-free atomics");

// Constant-initialised: ready before any constructor runs, never allocated.
Slot g_slots[SigbusGuard::kSlots];
std::atomic<unsigned> g_nextSlot{0};
struct sigaction g_previous;
std::once_flag g_installed;

void takeDefaultAction()
{
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGBUS, &dfl, nullptr);
    // Still blocked here: it lands as the handler returns.
    ::raise(SIGBUS);
}

void passOn(int signal, siginfo_t* info, void* context)
{
    // The handler's two members share storage: the special values come first.
    if (g_previous.sa_handler == SIG_IGN) {
        // A fault cannot be ignored; only a sent signal can.
        if (info->si_code <= 0)
            return;
    } else if (g_previous.sa_handler != SIG_DFL) {
        if (g_previous.sa_flags & SA_SIGINFO)
            g_previous.sa_sigaction(signal, info, context);
        else
            g_previous.sa_handler(signal);
        return;
    }
    takeDefaultAction();
}

void onSigbus(int signal, siginfo_t* info, void* context)
{
    const int savedErrno = errno;
    // si_code above 0: raised by the kernel for an access, so si_addr is real.
    if (info->si_code > 0) {
        const uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
        for (Slot& slot : g_slots) {
            if (slot.state.load(std::memory_order_acquire) != kLive)
                continue;
            const uintptr_t begin = slot.begin.load(std::memory_order_relaxed);
            const size_t length = slot.length.load(std::memory_order_relaxed);
            if (address - begin >= length)
                continue;
            // mmap is a bare system call here, safe in a handler.
            void* zeros = ::mmap(reinterpret_cast<void*>(begin), length, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
            if (zeros == MAP_FAILED)
                break;
            slot.broken.store(true, std::memory_order_release);
            errno = savedErrno;
            return;
        }
    }
    passOn(signal, info, context);
    errno = savedErrno;
}

void install()
{
    ::sigaction(SIGBUS, nullptr, &g_previous);
    struct sigaction action = {};
    action.sa_sigaction = onSigbus;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, nullptr);
}

} // namespace

int SigbusGuard::add(void* base, size_t length)
{
    std::call_once(g_installed, install);
    // The kernel maps whole pages; a fault anywhere in the last one is the view's too.
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t mapped = (length + page - 1) / page * page;
    const unsigned start = g_nextSlot.fetch_add(1, std::memory_order_relaxed);
    for (unsigned i = 0; i < static_cast<unsigned>(kSlots); ++i) {
        const int index = static_cast<int>((start + i) % kSlots);
        Slot& slot = g_slots[index];
        int expected = kFree;
        if (!slot.state.compare_exchange_strong(expected, kClaimed, std::memory_order_acquire))
            continue;
        slot.begin.store(reinterpret_cast<uintptr_t>(base), std::memory_order_relaxed);
        slot.length.store(mapped, std::memory_order_relaxed);
        slot.broken.store(false, std::memory_order_relaxed);
        slot.state.store(kLive, std::memory_order_release);
        return index;
    }
    return kNoSlot;
}

void SigbusGuard::remove(int slot)
{
    if (slot >= 0 && slot < kSlots)
        g_slots[slot].state.store(kFree, std::memory_order_release);
}

bool SigbusGuard::broken(int slot)
{
    return slot >= 0 && slot < kSlots && g_slots[slot].broken.load(std::memory_order_acquire);
}

} // namespace vexa
