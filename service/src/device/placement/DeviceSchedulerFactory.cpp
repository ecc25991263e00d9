/*
 * Builds a device scheduler from a policy name. The const char* overload sends a null name to the
 * default and forwards any other to the string overload, which lower-cases the name and compares
 * it with each known policy. Each scheduler gets a fixed name such as "DS.Tag", and any name not
 * matched falls back to the squeeze scheduler.
 */
#include "service/src/device/placement/DeviceSchedulerFactory.h"

#include "service/src/device/placement/DeviceSchedulerByPass.h"
#include "service/src/device/placement/DeviceSchedulerSGAD.h"
#include "service/src/device/placement/DeviceSchedulerSqueeze2.h"
#include "service/src/device/placement/DeviceSchedulerStream.h"
#include "service/src/device/placement/DeviceSchedulerTag.h"
#include "utils/Helpers.h"
#include "utils/Log.h"

namespace vexa {

std::unique_ptr<DeviceSchedulerBase> DeviceSchedulerFactory::createScheduler(const char* name,
                                                                             GraphManagerPort& graphManager,
                                                                             const ServiceConfigParser& config)
{
    // Checked here because building a std::string from a null pointer is undefined.
    if (name == nullptr)
        return createDefaultScheduler(graphManager, config);
    return createScheduler(std::string(name), graphManager, config);
}

std::unique_ptr<DeviceSchedulerBase> DeviceSchedulerFactory::createScheduler(const std::string& name,
                                                                             GraphManagerPort& graphManager,
                                                                             const ServiceConfigParser& config)
{
    // Matching ignores case but is otherwise exact. "ByPass" gives the bypass scheduler, while
    // "squeeze" without the 2, or " tag" with a space, falls through to the default.
    const std::string lower = toLower(name);
    LOG_DEBUG("Pass in device scheduler name = %s, iname = %s.", name, lower);
    if (lower == "tag") {
        LOG_INFO("Info: ## DeviceSchedulerFacotry ## Created Tag Device-Scheduler.");
        return std::make_unique<DeviceSchedulerTag>("DS.Tag", graphManager, config);
    }
    if (lower == "stream") {
        LOG_INFO("Info: ## DeviceSchedulerFacotry ## Created Stream Device-Scheduler.");
        return std::make_unique<DeviceSchedulerStream>("DS.Stream", graphManager, config);
    }
    if (lower == "bypass") {
        LOG_INFO("Info: ## DeviceSchedulerFacotry ## Created ByPass Device-Scheduler.");
        return std::make_unique<DeviceSchedulerByPass>("DS.ByPass", graphManager, config);
    }
    if (lower == "sgad") {
        LOG_INFO("Info: ## DeviceSchedulerFacotry ## Created SGAD Device-Scheduler.");
        return std::make_unique<DeviceSchedulerSGAD>("DS.SGAD", graphManager, config);
    }
    if (lower == "squeeze2") {
        LOG_INFO("Info: ## DeviceSchedulerFacotry ## Created Squeeze Device-Scheduler2.");
        return std::make_unique<DeviceSchedulerSqueeze2>("DS.Squeeze2", graphManager, config);
    }
    // An unknown name is not an error; it gets the same scheduler as "squeeze2".
    return createDefaultScheduler(graphManager, config);
}

std::unique_ptr<DeviceSchedulerBase> DeviceSchedulerFactory::createDefaultScheduler(GraphManagerPort& graphManager,
                                                                                    const ServiceConfigParser& config)
{
    LOG_INFO("Info: ## DeviceSchedulerFacotry ## Create default scheduler -- SqueezeScheduler");
    // Named "DS.Squeeze2" just as when chosen by name, so its log lines look the same in both
    // cases.
    return std::make_unique<DeviceSchedulerSqueeze2>("DS.Squeeze2", graphManager, config);
}

} // namespace vexa
