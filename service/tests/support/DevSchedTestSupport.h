#pragma once

#include "service/src/core/VexaGraph.h"
#include "service/src/device/worker/VexaDeviceBase.h"
#include "service/src/device/worker/WorkThread.h"
#include "service/src/ports/GraphManagerPort.h"
#include "service/tests/support/DeviceTestSupport.h"
#include "service/tests/support/WorkerTestSupport.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vexa {
namespace test {

// Stands in for the graph manager: records every answer a scheduler sends.
class FakeGraphManager : public GraphManagerPort {
public:
    void enqueueNotifyLoadGraphDone(VexaGraph* graph, int status) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_loads.emplace_back(graph, status);
        m_changed.notify_all();
    }
    void enqueueNotifyUnloadGraphDone(VexaGraph* graph) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_unloads.push_back(graph);
        m_changed.notify_all();
    }

    std::vector<std::pair<VexaGraph*, int>> loads()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_loads;
    }
    std::vector<VexaGraph*> unloads()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_unloads;
    }
    bool waitLoads(size_t n) { return waitFor([&] { return m_loads.size() >= n; }); }
    bool waitUnloads(size_t n) { return waitFor([&] { return m_unloads.size() >= n; }); }

private:
    bool waitFor(const std::function<bool()>& pred)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kWaitLimit, pred);
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::pair<VexaGraph*, int>> m_loads;
    std::vector<VexaGraph*> m_unloads;
};

// What one CachingDevice and its clones share: the graph cache of the device, the
// scripted allocation results and the calls seen.
struct DeviceCache {
    std::mutex mutex;
    int openResult = 0;
    // Allocation results by graph name, front first; none left answers 0.
    std::map<std::string, std::vector<int>> allocResults;
    std::vector<VexaGraph*> cached;
    // "alloc <graph>", "dealloc <graph>" with " cached" when the cache keeps it.
    std::vector<std::string> events;

    std::vector<std::string> eventList()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    std::vector<VexaGraph*> getCached()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return cached;
    }
    void setCached(std::vector<VexaGraph*> graphs)
    {
        std::lock_guard<std::mutex> lock(mutex);
        cached = std::move(graphs);
    }
};

// A device with a graph cache, as an accelerator keeps one: a graph unloaded with
// its cache kept stays allocated and counted as held by the device.
class CachingDevice : public VexaDeviceBase {
public:
    CachingDevice(const std::string& name, const ServiceConfigParser& config, std::shared_ptr<DeviceCache> cache)
        : VexaDeviceBase(name, config, Clock::system()), m_cache(std::move(cache))
    {
    }

    std::unique_ptr<VexaDeviceBase> clone() override
    {
        return std::unique_ptr<VexaDeviceBase>(new CachingDevice(*this));
    }
    std::vector<VexaGraph*> getLoadedGraphs() override
    {
        std::lock_guard<std::mutex> lock(m_cache->mutex);
        return m_cache->cached;
    }

protected:
    int openDevice(const char*) override
    {
        std::lock_guard<std::mutex> lock(m_cache->mutex);
        if (m_cache->openResult == 0)
            m_opened = true;
        return m_cache->openResult;
    }
    int closeDeviceImpl() override
    {
        m_opened = false;
        return 0;
    }
    int allocateGraphImpl(VexaGraph* graph) override
    {
        std::lock_guard<std::mutex> lock(m_cache->mutex);
        m_cache->events.push_back("alloc " + graph->getName());
        std::vector<int>& results = m_cache->allocResults[graph->getName()];
        if (!results.empty()) {
            const int rc = results.front();
            results.erase(results.begin());
            if (rc != 0)
                return rc;
        }
        if (std::find(m_cache->cached.begin(), m_cache->cached.end(), graph) == m_cache->cached.end()) {
            m_cache->cached.push_back(graph);
            graph->addCachedDevice(m_name);
        }
        graph->addActiveDevice(m_name);
        return 0;
    }
    int deallocateGraphImpl(VexaGraph* graph, bool keepCached) override
    {
        std::lock_guard<std::mutex> lock(m_cache->mutex);
        m_cache->events.push_back("dealloc " + graph->getName() + (keepCached ? " cached" : ""));
        graph->removeActiveDevice(m_name);
        if (!keepCached) {
            auto found = std::find(m_cache->cached.begin(), m_cache->cached.end(), graph);
            if (found != m_cache->cached.end())
                m_cache->cached.erase(found);
            graph->removeCachedDevice(m_name);
        }
        return 0;
    }
    int loadTensorImpl(VexaTask*) override { return 0; }
    int getResultImpl(VexaTask*) override { return 0; }
    void unplugDeviceImpl() override {}

private:
    explicit CachingDevice(CachingDevice& master) : VexaDeviceBase(master), m_cache(master.m_cache) {}

    std::shared_ptr<DeviceCache> m_cache;
};

// Work threads on caching devices, sorted by address so that the test's first
// worker is also first in every scheduler set; deschedules are confirmed at once,
// as the task scheduler confirms them.
class Workers {
public:
    explicit Workers(int count, const std::function<void(int, DeviceCache&)>& prepare = nullptr)
    {
        m_services.taskManager.onDescheduleWorker = [](WorkThread* wt, VexaGraph* graph) {
            wt->notifyDescheduleWorkerDone(graph);
        };
        for (int i = 0; i < count; ++i) {
            auto cache = std::make_shared<DeviceCache>();
            if (prepare)
                prepare(i, *cache);
            m_caches.push_back(cache);
            const std::string name = "Dev" + std::to_string(i);
            m_threads.push_back(std::make_unique<WorkThread>(
                name, 0, 2, 4, m_services.ports(), m_config,
                [this, cache](const std::string& deviceName) -> std::unique_ptr<VexaDeviceBase> {
                    return std::make_unique<CachingDevice>(deviceName, m_config, cache);
                }));
        }
        std::vector<size_t> order(count);
        for (int i = 0; i < count; ++i)
            order[i] = i;
        std::sort(order.begin(), order.end(),
                  [this](size_t a, size_t b) { return m_threads[a].get() < m_threads[b].get(); });
        for (size_t i : order) {
            m_sorted.push_back(m_threads[i].get());
            m_sortedCaches.push_back(m_caches[i]);
        }
    }
    WorkThread* at(size_t i) const { return m_sorted.at(i); }
    DeviceCache& cache(size_t i) const { return *m_sortedCaches.at(i); }
    size_t size() const { return m_sorted.size(); }
    FakeServices& services() { return m_services; }
    // Deletes the work thread, as the device manager does once its plug-out is done.
    void destroy(size_t i)
    {
        WorkThread* doomed = m_sorted.at(i);
        for (auto& thread : m_threads) {
            if (thread.get() == doomed)
                thread.reset();
        }
    }

private:
    DeviceConfig m_config;
    FakeServices m_services;
    std::vector<std::shared_ptr<DeviceCache>> m_caches;
    std::vector<std::unique_ptr<WorkThread>> m_threads;
    std::vector<WorkThread*> m_sorted;
    std::vector<std::shared_ptr<DeviceCache>> m_sortedCaches;
};

// Holds the scheduler thread in its first pass until the test has queued a batch,
// so that the batch is taken by the second pass as a whole.
class BatchGate {
public:
    std::function<void(int)> hook()
    {
        return [this](int pass) {
            if (pass != 1)
                return;
            std::unique_lock<std::mutex> lock(m_mutex);
            m_entered = true;
            m_cond.notify_all();
            m_cond.wait_for(lock, kWaitLimit, [this] { return m_open; });
        };
    }
    // Starts the first pass with the request and holds it there.
    template <typename F>
    void firstPass(F startRequest)
    {
        startRequest();
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait_for(lock, kWaitLimit, [this] { return m_entered; });
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_cond.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_entered = false;
    bool m_open = false;
};

// A scheduler whose first pass can be held by a BatchGate.
template <typename Policy>
class Gated : public Policy {
public:
    Gated(GraphManagerPort& graphManager, const ServiceConfigParser& config, BatchGate& gate)
        : Policy("DS.Gated", graphManager, config), m_gate(gate)
    {
    }
    ~Gated() override { this->stopThread(); }

protected:
    bool mapResource() override
    {
        m_gate.hook()(++m_pass);
        return Policy::mapResource();
    }

private:
    BatchGate& m_gate;
    int m_pass = 0;
};

// Graphs with distinct bytes, named "g0", "g1", ... in creation order and returned
// sorted by address, so the first is also first in every scheduler set. Declare them
// before the workers: a work thread unloads what it still holds when it goes.
inline std::vector<std::unique_ptr<VexaGraph>> makeSortedGraphs(int count)
{
    std::vector<std::unique_ptr<VexaGraph>> graphs;
    for (int i = 0; i < count; ++i)
        graphs.push_back(makeGraph(i + 1, "graph bytes " + std::to_string(i), "g" + std::to_string(i)));
    std::sort(graphs.begin(), graphs.end());
    return graphs;
}

} // namespace test
} // namespace vexa
