/*
 * Carries the scheduler's name and its two single-threaded job pools. Each enqueue call wraps the
 * matching virtual operation in a lambda and posts it to the task-side or worker-side pool,
 * returning at once. The lambdas hold raw pointers, so this object and the pointed-to tasks,
 * graphs and workers must outlive the job.
 */
#include "service/src/task/TaskSchedulerBase.h"

namespace vexa {

TaskSchedulerBase::TaskSchedulerBase(std::string name)
    : m_name(std::move(name)),
      m_taskPool(new ThreadPool("TS.TaskSche", 1, 3000, ThreadPool::kTaskPathSpin)),
      m_workPool(new ThreadPool("TS.WorkSche", 1, 1000, ThreadPool::kTaskPathSpin))
{
}

TaskSchedulerBase::~TaskSchedulerBase()
{
    // stopPools runs again here; a derived destructor that already stopped them leaves both
    // pointers null, so the resets do nothing.
    stopPools();
}

void TaskSchedulerBase::stopPools()
{
    // Task-side jobs never post worker-side ones, so this order loses nothing.
    m_taskPool.reset();
    m_workPool.reset();
}

void TaskSchedulerBase::enqueueScheduleTask(VexaTask* task)
{
    // New tasks go to the task-side pool, like rescheduled ones.
    m_taskPool->push([this, task]() { scheduleTask(task); }, false);
}

void TaskSchedulerBase::enqueueRescheduleTask(VexaTask* task)
{
    m_taskPool->push([this, task]() { rescheduleTask(task); }, false);
}

void TaskSchedulerBase::enqueueScheduleWorker(WorkThread* worker, VexaGraph* graph, int count)
{
    // Worker requests, task removals and graph removals share the worker-side pool, so they run in
    // the order they were posted.
    m_workPool->push([this, worker, graph, count]() { scheduleWorker(worker, graph, count); }, false);
}

void TaskSchedulerBase::enqueueDescheduleTask(VexaTask* task)
{
    m_workPool->push([this, task]() { descheduleTask(task); }, false);
}

void TaskSchedulerBase::enqueueDescheduleWorker(WorkThread* worker, VexaGraph* graph)
{
    m_workPool->push([this, worker, graph]() { descheduleWorker(worker, graph); }, false);
}

void TaskSchedulerBase::enqueueDescheduleGraph(VexaGraph* graph)
{
    m_workPool->push([this, graph]() { descheduleGraph(graph); }, false);
}

} // namespace vexa
