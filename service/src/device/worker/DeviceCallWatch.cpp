/*
 * Tracks, per thread, which device-library call is running. A Scope saves the thread's record
 * fields, overwrites them with its call and restores them when it ends, so nested scopes unwind to
 * the outer call. inProgress walks the registered records under the registry mutex and turns each
 * busy one into a name, device and running time.
 */
#include "service/src/device/worker/DeviceCallWatch.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

namespace vexa {

struct DeviceCallWatch::Record {
    std::atomic<const char*> call{nullptr};
    std::atomic<const std::string*> device{nullptr};
    std::atomic<int64_t> sinceNs{0};
};

namespace {

using Record = DeviceCallWatch::Record;

int64_t steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Registry {
    std::mutex mutex;
    std::set<Record*> records;
    std::set<std::string> names;
};

// Never destroyed: threads may end, and a stop may list them, after static destruction
// has begun.
Registry& registry()
{
    static Registry* const instance = new Registry;
    return *instance;
}

// The calling thread's record, listed from its first call until the thread ends.
class ThreadRecord {
public:
    ThreadRecord()
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.records.insert(&m_record);
    }
    ~ThreadRecord()
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.records.erase(&m_record);
    }
    Record& get() { return m_record; }

private:
    Record m_record;
};

Record& threadRecord()
{
    // Constructed on the thread's first Scope, which lists it. It is destroyed at thread exit,
    // which unlists it before its storage goes.
    thread_local ThreadRecord record;
    return record.get();
}

} // namespace

DeviceCallWatch::Scope::Scope(const std::string* device, const char* call)
    : m_record(&threadRecord()),
      m_outerCall(m_record->call.load(std::memory_order_relaxed)),
      m_outerDevice(m_record->device.load(std::memory_order_relaxed)),
      m_outerSinceNs(m_record->sinceNs.load(std::memory_order_relaxed))
{
    m_record->device.store(device, std::memory_order_relaxed);
    m_record->sinceNs.store(steadyNs(), std::memory_order_relaxed);
    // The call is stored last with release, and inProgress loads it first with acquire, so a
    // reader that sees the new call also sees the device and start time stored before it.
    m_record->call.store(call, std::memory_order_release);
}

DeviceCallWatch::Scope::~Scope()
{
    m_record->device.store(m_outerDevice, std::memory_order_relaxed);
    m_record->sinceNs.store(m_outerSinceNs, std::memory_order_relaxed);
    m_record->call.store(m_outerCall, std::memory_order_release);
}

const std::string* DeviceCallWatch::internName(const std::string& device)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // insert returns the existing element for a duplicate, and set nodes never move, so equal
    // names always yield the same pointer.
    return &*r.names.insert(device).first;
}

std::vector<DeviceCallWatch::Call> DeviceCallWatch::inProgress()
{
    const int64_t now = steadyNs();
    std::vector<Call> calls;
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        for (const Record* record : r.records) {
            const char* call = record->call.load(std::memory_order_acquire);
            if (call == nullptr)
                continue;
            const std::string* device = record->device.load(std::memory_order_relaxed);
            const int64_t since = record->sinceNs.load(std::memory_order_relaxed);
            Call c;
            // Keeps the text up to the first '(': "loadTensor(%lu)" gives loadTensor, and a
            // literal without '(' is kept whole.
            c.call.assign(call, std::strcspn(call, "("));
            if (device != nullptr)
                c.device = *device;
            // now is read before the lock, so a call that began afterwards would come out negative
            // and is clamped to 0. Nanoseconds are divided down, so 2500000 ns shows as 2 ms.
            c.running = std::chrono::milliseconds(std::max<int64_t>(0, now - since) / 1000000);
            calls.push_back(std::move(c));
        }
    }
    std::stable_sort(calls.begin(), calls.end(),
                     [](const Call& a, const Call& b) { return a.running > b.running; });
    return calls;
}

} // namespace vexa
