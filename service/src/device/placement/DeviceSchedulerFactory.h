#pragma once

#include "service/src/core/ServiceConfigParser.h"
#include "service/src/device/placement/DeviceSchedulerBase.h"

#include <memory>
#include <string>

namespace vexa {

class GraphManagerPort;

// Makes a device scheduler from a policy name, compared lower-cased and exactly;
// an unknown or null name gives the squeeze scheduler.
class DeviceSchedulerFactory {
public:
    static std::unique_ptr<DeviceSchedulerBase> createScheduler(
        const char* name, GraphManagerPort& graphManager,
        const ServiceConfigParser& config = ServiceConfigParser::getInstance());
    static std::unique_ptr<DeviceSchedulerBase> createScheduler(
        const std::string& name, GraphManagerPort& graphManager,
        const ServiceConfigParser& config = ServiceConfigParser::getInstance());
    static std::unique_ptr<DeviceSchedulerBase> createDefaultScheduler(
        GraphManagerPort& graphManager, const ServiceConfigParser& config = ServiceConfigParser::getInstance());
};

} // namespace vexa
