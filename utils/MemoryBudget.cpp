/*
 * Counts the bytes charged against a total and against each user's share, all under one mutex.
 * charge and release change the counts directly. hold wraps a successful charge in a shared
 * Charge, whose destructor gives the bytes back. An Account tracks what one holder owns and
 * returns whatever is left when it is destroyed. Bytes passed to another user move from m_byUser
 * to m_passedTo and are never checked against that user's share.
 */
#include "utils/MemoryBudget.h"

#include "utils/ErrorReport.h"

#include <algorithm>

namespace vexa {

MemoryBudget::MemoryBudget(size_t total, size_t perUser) : m_total(total), m_perUser(perUser) {}

bool MemoryBudget::charge(uid_t user, size_t bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // operator[] inserts a zero entry for a new user, and a refusal erases it again, so the map
    // only holds users that have bytes.
    size_t& mine = m_byUser[user];
    // The min keeps the subtraction from wrapping. Example: with total 100, used 90, share 50 and
    // mine 40, a charge of 15 fails (15 > 10) and a charge of 8 passes. Bytes passed to this user
    // are not counted here.
    if (bytes > m_total - m_used || bytes > m_perUser - std::min(mine, m_perUser)) {
        if (mine == 0)
            m_byUser.erase(user);
        return false;
    }
    mine += bytes;
    m_used += bytes;
    return true;
}

std::shared_ptr<MemoryBudget::Charge> MemoryBudget::hold(const std::shared_ptr<MemoryBudget>& budget, uid_t user,
                                                        size_t bytes)
{
    if (!budget->charge(user, bytes))
        return nullptr;
    return std::make_shared<Charge>(budget, user, bytes);
}

void MemoryBudget::release(uid_t user, size_t bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    releaseLocked(user, bytes, false);
}

void MemoryBudget::releaseLocked(uid_t user, size_t bytes, bool passed)
{
    if (bytes == 0)
        return;
    // The passed flag chooses the map, so bytes are taken back from the map they were added to.
    std::map<uid_t, size_t>& counts = passed ? m_passedTo : m_byUser;
    const auto it = counts.find(user);
    CR_ASSERT(it != counts.end() && it->second >= bytes && m_used >= bytes, "memory released twice");
    it->second -= bytes;
    m_used -= bytes;
    if (it->second == 0)
        counts.erase(it);
}

size_t MemoryBudget::used() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_used;
}

size_t MemoryBudget::usedBy(uid_t user) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto own = m_byUser.find(user);
    const auto passed = m_passedTo.find(user);
    return (own != m_byUser.end() ? own->second : 0) + (passed != m_passedTo.end() ? passed->second : 0);
}

bool MemoryBudget::withinShare(uid_t user) const
{
    return usedBy(user) <= m_perUser;
}

MemoryBudget::Charge::Charge(std::shared_ptr<MemoryBudget> budget, uid_t user, size_t bytes)
    : m_budget(std::move(budget)), m_bytes(bytes), m_user(user)
{
}

MemoryBudget::Charge::~Charge()
{
    // The last copy: nothing passes it any more.
    std::lock_guard<std::mutex> lock(m_budget->m_mutex);
    m_budget->releaseLocked(m_user, m_bytes, m_passed);
}

void MemoryBudget::Charge::passTo(uid_t user)
{
    std::lock_guard<std::mutex> lock(m_budget->m_mutex);
    // Without this early return, zero bytes would leave an empty entry in m_passedTo.
    if (user == m_user || m_bytes == 0)
        return;
    // Releasing and then re-adding inside one lock keeps m_used unchanged for every other thread.
    // Example: 64 bytes of user 1000 passed to 1001 drop m_byUser[1000] by 64 and end as
    // m_passedTo[1001] = 64.
    m_budget->releaseLocked(m_user, m_bytes, m_passed);
    m_budget->m_used += m_bytes;
    m_budget->m_passedTo[user] += m_bytes;
    m_user = user;
    m_passed = true;
}

uid_t MemoryBudget::Charge::user() const
{
    std::lock_guard<std::mutex> lock(m_budget->m_mutex);
    return m_user;
}

MemoryBudget::Account::~Account()
{
    if (m_budget)
        m_budget->release(m_user, m_held.load());
}

void MemoryBudget::Account::bind(std::shared_ptr<MemoryBudget> budget, uid_t user)
{
    CR_ASSERT(m_held.load() == 0, "a memory account changes its budget while it holds memory");
    m_budget = std::move(budget);
    m_user = user;
}

bool MemoryBudget::Account::charge(size_t bytes)
{
    if (m_budget && !m_budget->charge(m_user, bytes))
        return false;
    m_held += bytes;
    return true;
}

std::shared_ptr<MemoryBudget::Charge> MemoryBudget::Account::handOver(size_t bytes)
{
    CR_ASSERT(m_held.load() >= bytes, "a memory account hands over more than it holds");
    // The bytes stay counted in the budget. The returned Charge now owns them and releases them
    // when its last copy goes.
    m_held -= bytes;
    if (!m_budget || bytes == 0)
        return nullptr;
    return std::make_shared<Charge>(m_budget, m_user, bytes);
}

void MemoryBudget::Account::release(size_t bytes)
{
    CR_ASSERT(m_held.load() >= bytes, "a memory account releases more than it holds");
    m_held -= bytes;
    if (m_budget)
        m_budget->release(m_user, bytes);
}

} // namespace vexa
