/*
 * Maps a scheduler name from the configuration to a scheduler, comparing without regard to case.
 * "fcfs" makes a first come, first served scheduler named "TS.FCFS", and "polling" makes a polling
 * scheduler named "TS.Polling". Any other name, the empty one included, falls back to the default.
 */
#include "service/src/task/TaskSchedulerFactory.h"

#include "service/src/task/TaskSchedulerPolling.h"
#include "utils/Helpers.h"
#include "utils/Log.h"

namespace vexa {

std::unique_ptr<TaskSchedulerBase>
TaskSchedulerFactory::createScheduler(const std::string& name, const TaskSchedulerPorts& ports,
                                      const ServiceConfigParser& config)
{
    // Lowering the name first means "FCFS", "Fcfs" and "fcfs" all pick the same scheduler; the
    // debug line logs both forms.
    const std::string lower = toLower(name);
    LOG_DEBUG("Pass in task scheduler name = %s, iname = %s.", name, lower);
    if (lower == "fcfs") {
        std::unique_ptr<TaskSchedulerBase> scheduler(new TaskSchedulerFCFS("TS.FCFS", ports, config));
        LOG_INFO("Info: ## TaskSchedulerFactory ## Created FCFS Task-Scheduler.");
        return scheduler;
    }
    if (lower == "polling") {
        std::unique_ptr<TaskSchedulerBase> scheduler(
            new TaskSchedulerPolling("TS.Polling", ports, config));
        LOG_INFO("Info: ## TaskSchedulerFactory ## Created Polling Task-Scheduler.");
        return scheduler;
    }
    // An unknown name is not an error: it gets the same scheduler as "polling", and the default
    // path logs that it made the default.
    return createDefaultScheduler(ports, config);
}

std::unique_ptr<TaskSchedulerBase>
TaskSchedulerFactory::createDefaultScheduler(const TaskSchedulerPorts& ports,
                                             const ServiceConfigParser& config)
{
    std::unique_ptr<TaskSchedulerBase> scheduler(new TaskSchedulerPolling("TS.Polling", ports, config));
    LOG_INFO("Info: ## TaskSchedulerFactory ## Create default task scheduler -- "
             "TaskSchedulerPolling");
    return scheduler;
}

} // namespace vexa
