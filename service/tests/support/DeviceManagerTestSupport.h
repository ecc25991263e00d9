#pragma once

#include "service/src/device/DeviceManager.h"
#include "service/src/device/placement/DeviceSchedulerLazy.h"
#include "service/src/device/placement/StatusChangeRequest.h"
#include "service/src/ports/GraphManagerPort.h"
#include "service/src/ports/StatusPartPort.h"
#include "service/tests/support/DevSchedTestSupport.h"
#include "service/tests/support/DeviceTestSupport.h"
#include "service/tests/support/FakeStatusPrinter.h"
#include "service/tests/support/WorkerTestSupport.h"
#include "utils/DeviceMonitor.h"
#include "utils/DeviceMonitorImpl.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexa {
namespace test {

// Polls pred until it holds; false after kWaitLimit.
inline bool eventually(const std::function<bool()>& pred)
{
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A scheduler that only keeps what it is asked, on its own thread, and which
// setters it got; it plans nothing and answers nothing.
class RecordingScheduler : public DeviceSchedulerLazy {
public:
    struct Request {
        StatusChangeRequestType type;
        void* target;
        LoadGraphParams params;
    };

    RecordingScheduler(const std::string& policy, GraphManagerPort& graphManager,
                       const ServiceConfigParser& config)
        : DeviceSchedulerLazy("DS." + policy, graphManager, config), policy(policy)
    {
    }
    ~RecordingScheduler() override { stopThread(); }

    void setStreamDeviceNumber(uint64_t n) override { set("stream=" + std::to_string(n)); }
    void setGraphTagMap(const TagMap& map) override
    {
        std::string text = "tags=";
        for (const auto& e : map)
            text += e.first + ":" + std::to_string(e.second) + ";";
        set(text);
    }
    void setMaxGraphPerDevice(int n) override { set("maxGraph=" + std::to_string(n)); }
    void setMaxTaskNumberSwitchOut(int n) override { set("maxTask=" + std::to_string(n)); }
    void setMaxCycleSwitchOut(int n) override { set("maxCycle=" + std::to_string(n)); }
    void setScheduleInterval(int ms) override { set("interval=" + std::to_string(ms)); }
    bool releaseGraphMapping(VexaGraph*) override { return true; }

    std::vector<Request> requests()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }
    size_t count(StatusChangeRequestType type, const void* target = nullptr)
    {
        size_t n = 0;
        for (const Request& r : requests())
            n += r.type == type && (target == nullptr || r.target == target) ? 1 : 0;
        return n;
    }
    // The parameters of the first request of that type for the target.
    LoadGraphParams paramsOf(StatusChangeRequestType type, const void* target)
    {
        for (const Request& r : requests()) {
            if (r.type == type && r.target == target)
                return r.params;
        }
        return {};
    }
    std::vector<std::string> setters()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_setters;
    }

    const std::string policy;

protected:
    bool mapResource() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& e : m_pendingLoads)
            m_seen.push_back({LOAD_GRAPH, e.first, e.second});
        for (const auto& e : m_pendingUnloads)
            m_seen.push_back({UNLOAD_GRAPH, e.first, e.second});
        for (WorkThread* w : m_addedWorkers)
            m_seen.push_back({ADD_WORKER, w, {}});
        for (WorkThread* w : m_removedWorkers)
            m_seen.push_back({REMOVE_WORKER, w, {}});
        m_pendingLoads.clear();
        m_pendingUnloads.clear();
        m_addedWorkers.clear();
        m_removedWorkers.clear();
        return false;
    }

private:
    void set(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_setters.push_back(text);
    }

    std::mutex m_mutex;
    std::vector<Request> m_seen;
    std::vector<std::string> m_setters;
};

// The schedulers every manager of a test made, by policy; a policy listed in
// refused gets none.
class SchedulerBook {
public:
    std::set<std::string> refused;

    std::function<std::unique_ptr<DeviceSchedulerBase>(const std::string&, GraphManagerPort&)>
    factory(const ServiceConfigParser& config)
    {
        return [this, &config](const std::string& policy,
                               GraphManagerPort& graphManager) -> std::unique_ptr<DeviceSchedulerBase> {
            if (refused.count(policy) != 0)
                return nullptr;
            auto scheduler = std::make_unique<RecordingScheduler>(policy, graphManager, config);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_made.push_back(scheduler.get());
            return scheduler;
        };
    }
    // The latest scheduler of that policy, null when none was made.
    RecordingScheduler* latest(const std::string& policy)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_made.rbegin(); it != m_made.rend(); ++it) {
            if ((*it)->policy == policy)
                return *it;
        }
        return nullptr;
    }

private:
    std::mutex m_mutex;
    std::vector<RecordingScheduler*> m_made;
};

// A scripted device that opens with a fixed id and counts its thermal updates.
class IdDevice : public ScriptedDevice {
public:
    IdDevice(const std::string& name, const ServiceConfigParser& config,
             std::shared_ptr<DeviceScript> script, uint32_t id)
        : ScriptedDevice(name, config, script), m_script(std::move(script)), m_id(id)
    {
    }
    // A slow close, when the script holds it.
    ~IdDevice() override
    {
        std::unique_lock<std::mutex> lock(m_script->mutex);
        m_script->events.push_back("closing");
        m_script->changed.notify_all();
        m_script->changed.wait_for(lock, kWaitLimit, [this]() { return !m_script->closeHeld; });
        m_script->events.push_back("destroyed");
    }
    // Marks this master broken, as a failed release of a graph it holds does.
    void breakDevice() { m_broken = true; }
    int updateThermal() override
    {
        std::lock_guard<std::mutex> lock(m_script->mutex);
        m_script->events.push_back("thermal");
        return 0;
    }
    void unplugDeviceImpl() override
    {
        std::lock_guard<std::mutex> lock(m_script->mutex);
        m_script->events.push_back("unplug");
    }

protected:
    int openDevice(const char* name) override
    {
        const int rc = ScriptedDevice::openDevice(name);
        if (rc == 0)
            m_deviceId = m_id;
        return rc;
    }

private:
    std::shared_ptr<DeviceScript> m_script;
    uint32_t m_id;
};

// Devices by name, each with its script and an id from its place of first use
// (1, 2, ...) unless one is set. A gate, when set for a name, holds its creation
// until opened.
class DeviceBook {
public:
    explicit DeviceBook(const ServiceConfigParser& config) : m_config(config) {}

    std::shared_ptr<DeviceScript> script(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return scriptLocked(name);
    }
    void setId(const std::string& name, uint32_t id)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ids[name] = id;
    }
    int made(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_made[name];
    }
    void hold(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held.insert(name);
    }
    void release(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held.erase(name);
        m_changed.notify_all();
    }
    // Whether a creation for the name is being held.
    bool waiting(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_waiting.count(name) != 0;
    }

    WorkThread::DeviceFactory factory()
    {
        return [this](const std::string& name) -> std::unique_ptr<VexaDeviceBase> {
            std::unique_lock<std::mutex> lock(m_mutex);
            ++m_made[name];
            m_waiting.insert(name);
            m_changed.wait_for(lock, kWaitLimit, [&]() { return m_held.count(name) == 0; });
            m_waiting.erase(name);
            if (m_ids.count(name) == 0)
                m_ids[name] = static_cast<uint32_t>(m_ids.size() + 1);
            return std::make_unique<IdDevice>(name, m_config, scriptLocked(name), m_ids[name]);
        };
    }

private:
    std::shared_ptr<DeviceScript> scriptLocked(const std::string& name)
    {
        auto& s = m_scripts[name];
        if (!s)
            s = std::make_shared<DeviceScript>();
        return s;
    }

    const ServiceConfigParser& m_config;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, std::shared_ptr<DeviceScript>> m_scripts;
    std::map<std::string, uint32_t> m_ids;
    std::map<std::string, int> m_made;
    std::set<std::string> m_held;
    std::set<std::string> m_waiting;
};

// The load answers the graph manager got for the graph, in order.
inline std::vector<int> loadCodes(FakeGraphManager& graphManager, VexaGraph* graph)
{
    std::vector<int> codes;
    for (const auto& load : graphManager.loads()) {
        if (load.first == graph)
            codes.push_back(load.second);
    }
    return codes;
}

inline size_t unloadCount(FakeGraphManager& graphManager, VexaGraph* graph)
{
    const auto unloads = graphManager.unloads();
    return static_cast<size_t>(std::count(unloads.begin(), unloads.end(), graph));
}

// What a device-side test wires together: a configuration, the stand-ins of the
// other components, and the books of schedulers and devices made.
struct DeviceSide {
    // Deschedules are answered at once, as a task manager without waiting tasks does.
    explicit DeviceSide(const std::string& json) : config(json), devices(config)
    {
        services.taskManager.onDescheduleWorker = [](WorkThread* worker, VexaGraph* graph) {
            worker->notifyDescheduleWorkerDone(graph);
        };
    }

    DeviceManagerPorts ports() { return DeviceManagerPorts{services.ports(), &graphManager, &printer}; }
    DeviceManagerSeams seams() { return DeviceManagerSeams{schedulers.factory(config), devices.factory()}; }

    DeviceConfig config;
    FakeServices services;
    FakeGraphManager graphManager;
    FakeStatusPrinter printer;
    SchedulerBook schedulers;
    DeviceBook devices;
};

// A scheduler_config entry for one class, with the given members.
inline std::string classConfig(int subclass, const std::string& members)
{
    return R"({"scheduler_config": [{"subclass": )" + std::to_string(subclass) +
           (members.empty() ? "" : ", " + members) + "}]}";
}

} // namespace test
} // namespace vexa
