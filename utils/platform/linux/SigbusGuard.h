#pragma once

#include <cstddef>

namespace vexa {

// Keeps a client from killing the process by shrinking a shared-memory block that
// the process has mapped: touching the view past the block's new end raises SIGBUS.
// A process-wide SIGBUS handler, installed at the first add(), looks the fault
// address up in a fixed table of guarded views; inside one, it puts zero pages over
// that whole view, so the access and whatever operation made it complete
// harmlessly, and marks the view broken. Any other SIGBUS goes to the handler that
// was there before, or takes the default action (the process dies as before).
// Thread-safety: every operation may run on any thread; the table holds atomics only,
// so the handler takes no lock and allocates nothing.
class SigbusGuard {
public:
    static constexpr int kNoSlot = -1;
    static constexpr int kSlots = 4096;

    // Guards the view [base, base + length); its slot, or kNoSlot when the table is full.
    static int add(void* base, size_t length);
    // Forgets the view; called before it is unmapped.
    static void remove(int slot);
    // The view was cut short under its mapping and reads as zeros since.
    static bool broken(int slot);
};

} // namespace vexa
