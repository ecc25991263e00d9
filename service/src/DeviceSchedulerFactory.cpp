/*
 * Builds the device scheduler that a configured name asks for. Every path, including a null,
 * unknown or differently cased name, yields a DeviceSchedulerSqueeze2 named "DS.Squeeze2", bound
 * to the given graph manager and config.
 */
#include "service/src/DeviceSchedulerFactory.h"

#include "service/src/DeviceSchedulerSqueeze2.h"
#include "utils/Helpers.h"
#include "utils/Log.h"

namespace vexa {

std::unique_ptr<DeviceSchedulerBase> DeviceSchedulerFactory::createScheduler(const char* name,
                                                                             GraphManagerPort& graphManager,
                                                                             const ServiceConfigParser& config)
{
    // A null C string cannot become a std::string, so it goes straight to the default.
    if (name == nullptr)
        return createDefaultScheduler(graphManager, config);
    return createScheduler(std::string(name), graphManager, config);
}

std::unique_ptr<DeviceSchedulerBase> DeviceSchedulerFactory::createScheduler(const std::string& name,
                                                                             GraphManagerPort& graphManager,
                                                                             const ServiceConfigParser& config)
{
    // Lowercased first, so "Squeeze2" and "SQUEEZE2" both match "squeeze2".
    const std::string lower = toLower(name);
    LOG_DEBUG("Pass in device scheduler name = %s, iname = %s.", name, lower);
    if (lower == "squeeze2") {
        LOG_INFO("Info: ## DeviceSchedulerFacotry ## Created Squeeze Device-Scheduler2.");
        return std::make_unique<DeviceSchedulerSqueeze2>("DS.Squeeze2", graphManager, config);
    }
    // Any other name, including an empty one, falls back to the default scheduler.
    return createDefaultScheduler(graphManager, config);
}

std::unique_ptr<DeviceSchedulerBase> DeviceSchedulerFactory::createDefaultScheduler(GraphManagerPort& graphManager,
                                                                                    const ServiceConfigParser& config)
{
    LOG_INFO("Info: ## DeviceSchedulerFacotry ## Create default scheduler -- SqueezeScheduler");
    return std::make_unique<DeviceSchedulerSqueeze2>("DS.Squeeze2", graphManager, config);
}

} // namespace vexa
