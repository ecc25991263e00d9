#include "service/src/device/worker/WorkThread.h"

#include "service/src/core/ServiceConfigParser.h"
#include "service/src/core/VexaErrorCode.h"
#include "service/src/core/VexaGraph.h"
#include "service/src/core/VexaTask.h"
#include "service/src/device/worker/SlaveWorker.h"
#include "service/src/device/worker/VexaDeviceBase.h"
#include "service/src/ports/DeviceManagerCreatorPort.h"
#include "service/src/ports/ResultDispatcherPort.h"
#include "service/src/ports/TaskManagerPort.h"
#include "utils/ErrorReport.h"
#include "utils/Log.h"

#include <future>
#include <system_error>
#include <thread>
#include <utility>

namespace vexa {

namespace {
constexpr uint64_t kPoolQueueLimit = 100;
}

WorkThread::WorkThread(const std::string& deviceName, int subclass, int /*maxGraphNumPerDevice*/,
                       int maxCachedGraphNum, const WorkerPorts& ports,
                       const ServiceConfigParser& config, DeviceFactory factory)
    : m_name("Wt" + deviceName),
      m_deviceName(deviceName),
      m_subclass(subclass),
      m_maxCachedGraphNum(maxCachedGraphNum),
      m_ports(ports),
      m_config(config)
{
    CR_ASSERT(m_ports.taskManager != nullptr && m_ports.resultDispatcher != nullptr &&
                  m_ports.deviceManagerCreator != nullptr,
              "work thread ", m_name, " without ports");
    try {
        m_pool = std::make_unique<ThreadPool>(m_name, 1, kPoolQueueLimit);
        m_syncPool = std::make_unique<ThreadPool>(m_name + "Sync", 1, kPoolQueueLimit);
    } catch (const std::exception& e) {
        // No thread, or no memory for one. Not opened: the device manager tries again
        // later, as after a failed open.
        LOG_ERROR("Error: no thread for the worker of device %s: %s", m_deviceName, e.what());
        m_pool.reset();
        m_stopped = true;
        return;
    }
    openDevice(config, factory);
}

WorkThread::WorkThread(const std::string& deviceName, int subclass, int maxGraphNumPerDevice,
                       int maxCachedGraphNum, const WorkerPorts& ports)
    : WorkThread(deviceName, subclass, maxGraphNumPerDevice, maxCachedGraphNum, ports,
                 ServiceConfigParser::getInstance())
{
}

void WorkThread::openDevice(const ServiceConfigParser& config, const DeviceFactory& factory)
{
    std::unique_ptr<VexaDeviceBase> device =
        factory ? factory(m_deviceName) : VexaDeviceBase::createDevice(m_deviceName, config);
    const int rc = device != nullptr ? device->open() : VEXA_ERROR_DEVICE_NOT_FOUND;
    if (rc != VEXA_OK) {
        LOG_ERROR("Error: open device failed, rc=%d", rc);
        m_stopped = true;
        return;
    }
    device->setMaxCachedGraphNum(m_maxCachedGraphNum);
    m_device = std::move(device);
    const int maxInference = config.getMaxInferenceNumber();
    if (maxInference >= 2)
        m_capacity = maxInference;
    m_device->setFifoElementNum(static_cast<int>(m_capacity + 2));
}

WorkThread::~WorkThread()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopped = true;
    }
    // Loads and unloads in progress finish against live workers; an unload among
    // them still needs the deschedule notice, which is why that is not refused here.
    m_syncPool.reset();
    m_pool.reset();
    waitInfersPosted();
    // Found in their entries, so the answers reach them; the task scheduler may hold
    // this work thread until then.
    std::vector<SlaveWorker*> workers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& kv : m_entries)
            workers.push_back(kv.second.worker.get());
    }
    for (SlaveWorker* worker : workers)
        worker->leaveTaskScheduler();
    std::map<VexaGraph*, Entry> entries;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        entries.swap(m_entries);
    }
    entries.clear();
    m_device.reset();
}

std::future<int> WorkThread::answerNow(int result)
{
    std::promise<int> answer;
    answer.set_value(result);
    return answer.get_future();
}

bool WorkThread::hasWorker(VexaGraph* graph, const SlaveWorker* worker) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_entries.find(graph);
    return it != m_entries.end() && it->second.worker.get() == worker;
}

WorkThread::Entry WorkThread::takeEntry(VexaGraph* graph, const SlaveWorker* worker)
{
    Entry entry;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_entries.find(graph);
        if (it != m_entries.end() && it->second.worker.get() == worker) {
            entry = std::move(it->second);
            m_entries.erase(it);
        }
    }
    if (entry.worker)
        waitInfersPosted();
    return entry;
}

void WorkThread::waitInfersPosted() const
{
    // A descheduled worker gets no more tasks, so this is over at once but for a
    // post still on its way; a full load queue drains on its own thread.
    while (m_infersInFlight.load(std::memory_order_acquire) != 0)
        std::this_thread::yield();
}

std::future<int> WorkThread::loadGraph(VexaGraph* graph, int runtimePriority)
{
    SlaveWorker* worker = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopped)
            return answerNow(VEXA_ERROR_DEVICE_BROKEN);
        if (m_entries.count(graph) != 0)
            return answerNow(VEXA_OK);
        const int seq = m_workerSeq++;
        Entry entry;
        try {
            entry.device = std::shared_ptr<VexaDeviceBase>(m_device->clone());
            entry.worker = std::make_unique<SlaveWorker>(m_name + "S" + std::to_string(seq), this,
                                                         entry.device.get(), m_capacity, m_ports,
                                                         m_config);
        } catch (const std::exception& e) {
            // No thread, or no memory for one: this load fails with its code; the graph
            // may be placed again later.
            LOG_ERROR("Error: no thread to load graph %s on device %s: %s", graph->getName(),
                      m_deviceName, e.what());
            return answerNow(VEXA_ERROR_ALLOC_FAILED);
        }
        entry.runtimePriority = runtimePriority;
        worker = entry.worker.get();
        m_entries.emplace(graph, std::move(entry));
    }
    // Posted without the lock, which the closures take. Entries are removed only by
    // the sync pool's closures and by the destructor, which drains that pool first,
    // so a worker found in place when a closure starts lives until it ends. An
    // unload posted in between may have removed it before.
    return m_syncPool->enqueue([this, graph, worker]() {
        if (!hasWorker(graph, worker))
            return static_cast<int>(VEXA_ERROR_NOT_AVAILABLE);
        const int rc = worker->enqueueLoadGraph(graph).get();
        if (rc != VEXA_OK)
            takeEntry(graph, worker); // the worker goes before its clone, outside the lock
        readMemoryUsed();
        return rc;
    });
}

std::future<int> WorkThread::unloadGraph(VexaGraph* graph, bool keepCached)
{
    SlaveWorker* worker = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_entries.find(graph);
        if (it != m_entries.end())
            worker = it->second.worker.get();
    }
    if (worker != nullptr) {
        return m_syncPool->enqueue([this, graph, worker, keepCached]() {
            if (!hasWorker(graph, worker)) // an earlier unload removed it
                return static_cast<int>(VEXA_OK);
            const int rc = worker->enqueueUnloadGraph(graph, keepCached).get();
            takeEntry(graph, worker);
            readMemoryUsed();
            return rc;
        });
    }
    // Without its threads it never opened the device.
    if (!m_pool)
        return answerNow(VEXA_ERROR_DEVICE_BROKEN);
    // A graph that an earlier unload left cached on the device.
    return m_pool->enqueue([this, graph, keepCached]() {
        if (m_device == nullptr)
            return static_cast<int>(VEXA_ERROR_DEVICE_BROKEN);
        const int rc = m_device->unloadGraph(graph, keepCached);
        reportIfBroken();
        return rc;
    });
}

void WorkThread::reportIfBroken()
{
    // Once: one report takes the worker out, and a report per reset would let a client's
    // stream of resets flood the device manager's queue.
    if (m_device != nullptr && m_device->isBroken() && !m_brokenReported.exchange(true))
        m_ports.deviceManagerCreator->enqueueWorkerFailed(this);
}

void WorkThread::infer(VexaTask* task)
{
    SlaveWorker* worker = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_stopped) {
            auto it = m_entries.find(task->getGraph());
            if (it != m_entries.end()) {
                worker = it->second.worker.get();
                m_infersInFlight.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
    if (worker == nullptr) {
        m_ports.taskManager->enqueueReturnTask(task);
        return;
    }
    // Posted without the lock: a full load queue makes this wait, and the schedulers'
    // and status printers' reads of this work thread must not wait with it.
    worker->enqueueLoadTensor(task);
    m_infersInFlight.fetch_sub(1, std::memory_order_release);
}

void WorkThread::notifyDescheduleWorkerDone(VexaGraph* graph)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& kv : m_entries) {
        if (kv.second.worker->getGraph() == graph) {
            kv.second.worker->notifyDescheduleDone();
            return;
        }
    }
}

void WorkThread::reset(int socket, VexaMsgReqBase* request)
{
    JoinedResets::Join join;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        join = m_resetWaiters.add(socket, request);
    }
    if (join == JoinedResets::Join::Full) {
        JoinedResets::answerBusy(socket, request, *m_ports.resultDispatcher);
        return;
    }
    if (join == JoinedResets::Join::Joins)
        return; // joins the reset queued or running
    // Without m_mutex: a reset may hang in the hardware for long, and the task
    // scheduler and the device schedulers read this work thread on threads that serve
    // every device. m_device stays until this pool has drained, and the device
    // serialises the reset with its own loads and unloads; a task handed over meanwhile
    // that the reset makes fail goes back to the task manager.
    auto run = [this]() {
        const int rc = m_device != nullptr ? m_device->hardwareReset() : VEXA_ERROR_DEVICE_NOT_FOUND;
        reportIfBroken();
        answerResetWaiters(rc);
    };
    if (postNow(run))
        return;
    // Only a pool full of cached unloads gets here; the joined requests are answered.
    LOG_ERROR("Error: worker(%s) cannot take a reset now", m_name);
    answerResetWaiters(VEXA_ERROR_NOT_AVAILABLE);
}

void WorkThread::answerResetWaiters(int status)
{
    std::vector<JoinedResets::Waiter> waiters;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        waiters = m_resetWaiters.take();
    }
    JoinedResets::answer(waiters, status, *m_ports.resultDispatcher);
}

void WorkThread::refreshReadings(bool thermal)
{
    if (m_device == nullptr || m_refreshQueued.exchange(true))
        return;
    const bool posted = postNow([this, thermal]() {
        if (thermal)
            m_device->updateThermal();
        readMemoryUsed();
        // A failed read resets the device; its worker is replaced.
        reportIfBroken();
        m_refreshQueued = false;
    });
    if (!posted)
        m_refreshQueued = false;
}

void WorkThread::readMemoryUsed()
{
    if (m_device != nullptr && !m_device->isBroken())
        m_memoryUsed = m_device->getMemoryUsed();
}

bool WorkThread::postNow(ThreadPool::Task task)
{
    // Without its threads it never opened the device.
    if (!m_pool)
        return false;
    try {
        return m_pool->tryPush(std::move(task));
    } catch (const std::exception& e) {
        LOG_ERROR("Error: worker(%s) dropped a job: %s", m_name, e.what());
        return false;
    }
}

bool WorkThread::isActive() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_stopped;
}

bool WorkThread::isHealthy() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopped || m_device == nullptr || m_device->isBroken())
        return false;
    for (const auto& kv : m_entries) {
        if (kv.second.worker->getState() == SlaveWorker::DAX_ERROR)
            return false;
    }
    return true;
}

std::string WorkThread::getDeviceTag() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_deviceTag;
}

void WorkThread::setDeviceTag(std::string tag)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_deviceTag = std::move(tag);
}

std::string WorkThread::getGraphTag() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_graphTag;
}

void WorkThread::setGraphTag(std::string tag)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_graphTag = std::move(tag);
}

std::string WorkThread::getStreamId() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_streamId;
}

void WorkThread::setStreamId(std::string id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_streamId = std::move(id);
}

std::set<VexaGraph*> WorkThread::getLoadedGraphs() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::set<VexaGraph*> graphs;
    for (const auto& kv : m_entries)
        graphs.insert(kv.first);
    return graphs;
}

std::pair<std::string, std::string> WorkThread::getFirstGraphLabels() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_entries.empty())
        return {};
    const VexaGraph* graph = m_entries.begin()->first;
    return {graph->getGraphTag(), graph->getStreamId()};
}

size_t WorkThread::getLoadedGraphCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size();
}

int WorkThread::getRuntimePriority(VexaGraph* graph) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_entries.find(graph);
    return it != m_entries.end() ? it->second.runtimePriority : -1;
}

void WorkThread::setRuntimePriority(VexaGraph* graph, int priority)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_entries.find(graph);
    if (it != m_entries.end())
        it->second.runtimePriority = priority;
}

std::vector<std::shared_ptr<VexaDeviceBase>> WorkThread::getSlaveDevices() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::shared_ptr<VexaDeviceBase>> devices;
    for (const auto& kv : m_entries)
        devices.push_back(kv.second.device);
    return devices;
}

std::vector<std::string> WorkThread::getSlaveStates() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> states;
    for (const auto& kv : m_entries)
        states.push_back(kv.second.worker->getStateName());
    return states;
}

float WorkThread::getFps() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    float fps = 0.0f;
    for (const auto& kv : m_entries)
        fps += kv.second.device->getFps();
    return fps;
}

} // namespace vexa
