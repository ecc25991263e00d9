/*
 * Turns the configuration's megabyte values into byte limits and builds the shared memory budget
 * from them.
 */
#include "service/src/front/FrontDoorLimits.h"

#include "service/src/core/ServiceConfigParser.h"

#include <algorithm>
#include <cstdint>

namespace vexa {

namespace {

size_t mebibytes(int value)
{
    return value > 0 ? static_cast<size_t>(value) << 20 : 0;
}

} // namespace

FrontDoorLimits FrontDoorLimits::fromConfig(const ServiceConfigParser& config)
{
    FrontDoorLimits limits;
    limits.memoryBudget = mebibytes(config.getMemoryBudgetMb());
    limits.memoryPerUser = mebibytes(config.getMemorySharePerUserMb());
    // With a total budget, the per-user share is capped by it and defaults to it: a 512 MiB total
    // with a share of 0 gives a 512 MiB share, and a share of 1024 also gives 512.
    if (limits.memoryBudget > 0)
        limits.memoryPerUser = limits.memoryPerUser > 0 ? std::min(limits.memoryPerUser, limits.memoryBudget)
                                                        : limits.memoryBudget;
    limits.connectionsPerUser = std::max(0, config.getConnectionsPerUser());
    return limits;
}

std::shared_ptr<MemoryBudget> FrontDoorLimits::makeMemoryBudget() const
{
    if (memoryBudget == 0 && memoryPerUser == 0)
        return nullptr;
    // A per-user share alone gets a total of SIZE_MAX, so only the share sets a bound.
    const size_t total = memoryBudget > 0 ? memoryBudget : SIZE_MAX;
    return std::make_shared<MemoryBudget>(total, memoryPerUser > 0 ? std::min(memoryPerUser, total) : total);
}

} // namespace vexa
