#include "utils/MemoryBudget.h"

#include "utils/ErrorReport.h"

#include <algorithm>

namespace vexa {

MemoryBudget::MemoryBudget(size_t total, size_t perUser) : m_total(total), m_perUser(perUser) {}

bool MemoryBudget::charge(uid_t user, size_t bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t& mine = m_byUser[user];
    if (bytes > m_total - m_used || bytes > m_perUser - std::min(mine, m_perUser)) {
        if (mine == 0)
            m_byUser.erase(user);
        return false;
    }
    mine += bytes;
    m_used += bytes;
    return true;
}

namespace {

// Points at the budget only to be non-null; what it owns is the charge.
std::shared_ptr<void> heldCharge(std::shared_ptr<MemoryBudget> budget, uid_t user, size_t bytes)
{
    MemoryBudget* raw = budget.get();
    return std::shared_ptr<void>(static_cast<void*>(raw),
                                 [budget = std::move(budget), user, bytes](void*) { budget->release(user, bytes); });
}

} // namespace

std::shared_ptr<void> MemoryBudget::hold(const std::shared_ptr<MemoryBudget>& budget, uid_t user, size_t bytes)
{
    if (!budget->charge(user, bytes))
        return nullptr;
    return heldCharge(budget, user, bytes);
}

void MemoryBudget::release(uid_t user, size_t bytes)
{
    if (bytes == 0)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_byUser.find(user);
    CR_ASSERT(it != m_byUser.end() && it->second >= bytes && m_used >= bytes, "memory released twice");
    it->second -= bytes;
    m_used -= bytes;
    if (it->second == 0)
        m_byUser.erase(it);
}

size_t MemoryBudget::used() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_used;
}

size_t MemoryBudget::usedBy(uid_t user) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_byUser.find(user);
    return it != m_byUser.end() ? it->second : 0;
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

std::shared_ptr<void> MemoryBudget::Account::handOver(size_t bytes)
{
    CR_ASSERT(m_held.load() >= bytes, "a memory account hands over more than it holds");
    m_held -= bytes;
    if (!m_budget || bytes == 0)
        return nullptr;
    return heldCharge(m_budget, m_user, bytes);
}

void MemoryBudget::Account::release(size_t bytes)
{
    CR_ASSERT(m_held.load() >= bytes, "a memory account releases more than it holds");
    m_held -= bytes;
    if (m_budget)
        m_budget->release(m_user, bytes);
}

} // namespace vexa
