#pragma once

#include "service/src/task/TaskSchedulerFCFS.h"

#include <memory>
#include <string>

namespace vexa {

// Makes the task scheduler the configuration names ("fcfs" or "polling", in any case).
class TaskSchedulerFactory {
public:
    static std::unique_ptr<TaskSchedulerBase> createScheduler(const std::string& name,
                                                              const TaskSchedulerPorts& ports,
                                                              const ServiceConfigParser& config);
    // The polling scheduler.
    static std::unique_ptr<TaskSchedulerBase>
    createDefaultScheduler(const TaskSchedulerPorts& ports, const ServiceConfigParser& config);
};

} // namespace vexa
