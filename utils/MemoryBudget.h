#pragma once

#include "utils/NonCopyable.h"

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <sys/types.h>

namespace vexa {

// A bound on what one server's peers make it hold in memory (request bytes not yet
// whole, output not yet taken): a total for all of them and a share for each peer
// user, so that no user takes what others need. Nothing is allocated here; holders
// charge before they allocate and release what they let go.
// A charge may pass from user to user (a graph's bytes, to a user still holding it):
// such bytes are taken whatever room their new user has, and count in the total and,
// for that user, only where withinShare asks, never against its other charges.
// Thread-safety: m_mutex guards the counts and where each charge is; any thread may
// charge and release.
class MemoryBudget : public NonCopyable {
public:
    // Bytes held on behalf of one user until the last copy goes.
    // Thread-safety: the budget's m_mutex guards m_user and m_passed.
    class Charge : public NonCopyable {
    public:
        Charge(std::shared_ptr<MemoryBudget> budget, uid_t user, size_t bytes);
        ~Charge();

        // The bytes go on the user's share at once, in one step: the total does not
        // change, and the user takes them whatever room it has.
        void passTo(uid_t user);
        uid_t user() const;
        size_t bytes() const { return m_bytes; }

    private:
        friend class MemoryBudget;
        const std::shared_ptr<MemoryBudget> m_budget;
        const size_t m_bytes;
        uid_t m_user;
        bool m_passed = false;
    };

    // What one connection holds of a budget, on behalf of its peer user; without a
    // budget every charge succeeds. Whatever is still held goes back on destruction.
    // Thread-safety: the budget's; m_held is atomic.
    class Account : public NonCopyable {
    public:
        Account() = default;
        ~Account();

        // Once, before the first charge.
        void bind(std::shared_ptr<MemoryBudget> budget, uid_t user);
        // False, with nothing taken, when the user's share or the total would be passed.
        bool charge(size_t bytes);
        void release(size_t bytes);
        // Bytes it holds go on with what they were charged for: the account no longer
        // counts them, the budget does until the last copy of the result goes. Null
        // without a budget.
        std::shared_ptr<Charge> handOver(size_t bytes);
        size_t held() const { return m_held.load(); }
        const MemoryBudget* budget() const { return m_budget.get(); }

    private:
        std::shared_ptr<MemoryBudget> m_budget;
        uid_t m_user = 0;
        std::atomic<size_t> m_held{0};
    };

    MemoryBudget(size_t total, size_t perUser);

    bool charge(uid_t user, size_t bytes);
    // A charge that lasts as long as the result: released when its last copy goes.
    // Null, with nothing taken, when the user's share or the total would be passed.
    static std::shared_ptr<Charge> hold(const std::shared_ptr<MemoryBudget>& budget, uid_t user, size_t bytes);
    void release(uid_t user, size_t bytes);
    size_t total() const { return m_total; }
    size_t perUser() const { return m_perUser; }
    size_t used() const;
    // Charges passed to the user included.
    size_t usedBy(uid_t user) const;
    // Whether all that is charged to the user, charges passed to it included, is
    // within its share.
    bool withinShare(uid_t user) const;

private:
    void releaseLocked(uid_t user, size_t bytes, bool passed);

    const size_t m_total;
    const size_t m_perUser;
    mutable std::mutex m_mutex;
    size_t m_used = 0;
    std::map<uid_t, size_t> m_byUser; // users holding anything but charges passed to them
    std::map<uid_t, size_t> m_passedTo; // users holding charges passed to them
};

} // namespace vexa
