/*
 * Emulates one booted device behind a single open handle. open checks the sysfs entry, its .emu
 * directory and config, takes the exclusive open lock and starts the device thread in run; each
 * public call then passes enter, which reports a vanished entry or an injected fault. Graphs and
 * queues charge their bytes against the device's memory size. queueInference reserves an input
 * element and either completes it at once or appends a Job, which the device thread runs in order
 * after sleeping for its latency. Host reads and writes block in waitHost on m_hostCv, while the
 * device thread waits on m_workCv.
 */
#include "daxrt/src/EmuDevice.h"

#include "daxrt/src/DeviceLocation.h"
#include "daxrt/src/EmuPlatform.h"
#include "daxrt/src/FileOps.h"
#include "daxrt/src/RootLock.h"
#include "daxrt/src/SysfsTree.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace daxemu {

namespace {

constexpr unsigned kMaxFifoElements = 1024;
// Host waits wake at least this often to look at the tree, so a removal by another process is
// noticed within about 50 ms even without a notify.
constexpr auto kPresenceSlice = std::chrono::milliseconds(50);
// The throttling level is 0 below 85, 1 from 85 up to 95, and 2 at 95 or above; e.g. 90.0 gives 1.
constexpr float kThrottleLevel1 = 85.0f;
constexpr float kThrottleLevel2 = 95.0f;

// Copies at most *length bytes and reports through *length how many were copied. A short buffer is
// not an error: a 16-byte block into an 8-byte buffer copies 8 bytes and returns DAX_OK.
int copyOut(const void* value, size_t size, void* data, unsigned int* length)
{
    const size_t n = std::min<size_t>(size, *length);
    // An empty list or block may have no storage at all; memcpy must not see null.
    if (n != 0)
        std::memcpy(data, value, n);
    *length = static_cast<unsigned int>(n);
    return DAX_OK;
}

template <typename T>
int copyScalar(T value, void* data, unsigned int* length)
{
    // Unlike copyOut, a scalar is never cut: a short buffer gets the needed size back in *length
    // so the caller can retry.
    if (*length < sizeof(T)) {
        *length = sizeof(T);
        return DAX_INVALID_PARAMETERS;
    }
    return copyOut(&value, sizeof(T), data, length);
}

bool readHexAt(int dirFd, const char* name, uint32_t& value)
{
    std::string text;
    if (!readFileAt(dirFd, name, text))
        return false;
    return std::sscanf(text.c_str(), "%x", &value) == 1;
}

} // namespace

int EmuDevice::open(const char* name, std::shared_ptr<EmuDevice>& out)
{
    DeviceLocation loc;
    if (name == nullptr || !DeviceLocation::parse(name, loc))
        return DAX_INVALID_PARAMETERS;
    // Each early return below drops device, whose destructor closes the descriptors opened so far.
    // The thread is started only after all checks pass.
    std::shared_ptr<EmuDevice> device(new EmuDevice());
    device->m_root = SysfsTree::defaultRoot();
    device->m_entry = device->m_root + "/" + loc.entryName();
    device->m_name = loc.deviceName();
    device->m_entryFd = ::open(device->m_entry.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (device->m_entryFd < 0 || ::fstat(device->m_entryFd, &st) != 0)
        return DAX_DEVICE_NOT_FOUND;
    // present() later compares against this inode and device number, so an entry re-created at the
    // same path counts as gone.
    device->m_ino = st.st_ino;
    device->m_dev = st.st_dev;
    device->m_emuFd = ::openat(device->m_entryFd, ".emu", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (device->m_emuFd < 0)
        return DAX_DEVICE_NOT_FOUND;
    device->m_faults.reset(new FaultFile(device->m_root, device->m_emuFd, "faults"));
    // enter runs only once the entry and .emu are open, since it checks presence and takes faults
    // from the faults file. An injected open fault therefore fails the open.
    const int rc = device->enter("daxDeviceOpenBooted");
    if (rc != DAX_OK)
        return rc;

    uint32_t vid = 0;
    uint32_t pid = 0;
    std::string config;
    // Only a device showing the booted product id opens; an unbooted one reports
    // DAX_DEVICE_NOT_FOUND.
    if (!readHexAt(device->m_entryFd, "idVendor", vid) || !readHexAt(device->m_entryFd, "idProduct", pid) ||
        vid != kVendorId || pid != kBootedProductId || !readFileAt(device->m_emuFd, "config", config) ||
        !DeviceConfig::parse(config, device->m_config))
        return DAX_DEVICE_NOT_FOUND;
    if (!loc.model.empty() && loc.model != device->m_config.model)
        return DAX_INVALID_PARAMETERS;

    device->m_openLockFd = ::openat(device->m_emuFd, "open.lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (device->m_openLockFd < 0)
        return DAX_ERROR;
    if (::flock(device->m_openLockFd, LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK ? DAX_DEVICE_IN_USE : DAX_ERROR;

    // memory_mb is converted to bytes: 512 becomes 512 << 20 = 536870912.
    device->m_memorySize = static_cast<uint64_t>(device->m_config.memoryMb) << 20;
    device->m_peakTemperature = device->m_config.temperature;
    device->m_openTime = std::chrono::steady_clock::now();
    // The thread gets a raw pointer rather than a shared_ptr, so it does not keep the device
    // alive. The destructor joins it through close before any member is destroyed.
    device->m_thread = std::thread([raw = device.get()] { raw->run(); });
    EmuPlatform::instance().log(LOG_SEV_INFO, "device %s opened, id=%u", device->m_name.c_str(), device->m_config.id);
    out = std::move(device);
    return DAX_OK;
}

EmuDevice::~EmuDevice()
{
    close();
    if (m_emuFd >= 0)
        ::close(m_emuFd);
    if (m_entryFd >= 0)
        ::close(m_entryFd);
}

void EmuDevice::close()
{
    {
        // m_stop and the gone mark are set under the mutex, and the mutex is released before join,
        // because run must take the mutex to see m_stop.
        std::lock_guard<std::mutex> guard(m_mutex);
        m_stop = true;
        markGoneLocked();
    }
    if (m_thread.joinable())
        m_thread.join();
    std::lock_guard<std::mutex> guard(m_mutex);
    // Closing the descriptor drops the flock, so another handle can open the device. A repeat call
    // finds the thread unjoinable and the fd at -1, and does nothing.
    if (m_openLockFd >= 0) {
        ::close(m_openLockFd);
        m_openLockFd = -1;
    }
}

bool EmuDevice::present() const
{
    struct stat st;
    // lstat does not follow a symlink at the entry path. The inode pair must match the one
    // recorded at open.
    return ::lstat(m_entry.c_str(), &st) == 0 && st.st_ino == m_ino && st.st_dev == m_dev;
}

void EmuDevice::markGoneLocked()
{
    m_gone = true;
    // Only queued jobs are undone here. A job the device thread already holds is not in m_jobs and
    // is settled by run. Both condition variables wake so that every waiter sees m_gone.
    for (Job& job : m_jobs) {
        if (job.in->m_reserved > 0)
            --job.in->m_reserved;
    }
    m_jobs.clear();
    m_workCv.notify_all();
    m_hostCv.notify_all();
}

int EmuDevice::enter(const char* call)
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Gone is permanent for a handle: once it is marked, every call fails here without
        // touching the tree.
        if (m_gone)
            return DAX_DEVICE_GONE;
    }
    if (!present()) {
        std::lock_guard<std::mutex> guard(m_mutex);
        markGoneLocked();
        return DAX_DEVICE_GONE;
    }
    FaultAction action;
    // A fault rule matching this call name is consumed, and its action's result is returned in
    // place of the call.
    if (m_faults->take(call, action)) {
        EmuPlatform::instance().log(LOG_SEV_INFO, "injected fault on %s of %s", call, m_name.c_str());
        return applyFault(action);
    }
    return DAX_OK;
}

float EmuDevice::msSinceOpen() const
{
    return std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - m_openTime).count();
}

float EmuDevice::temperature()
{
    // Read afresh: another process may change it to drive the thermal paths.
    std::string text;
    DeviceConfig config;
    if (readFileAt(m_emuFd, "config", text) && DeviceConfig::parse(text, config))
        return config.temperature;
    // If the file cannot be read or parsed, the temperature loaded at open is used.
    return m_config.temperature;
}

int EmuDevice::getOption(int option, void* data, unsigned int* length)
{
    if (data == nullptr || length == nullptr)
        return DAX_INVALID_PARAMETERS;
    const int rc = enter("daxDeviceGetOption");
    if (rc != DAX_OK)
        return rc;
    switch (option) {
    case DAX_RO_DEVICE_THERMAL_STATS:
    case DAX_RO_DEVICE_THERMAL_THROTTLING_LEVEL: {
        const float t = temperature();
        float peak;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            // The peak is the highest value seen by thermal queries since open, starting from the
            // config temperature at open.
            m_peakTemperature = std::max(m_peakTemperature, t);
            peak = m_peakTemperature;
        }
        if (option == DAX_RO_DEVICE_THERMAL_THROTTLING_LEVEL)
            return copyScalar<int>(t >= kThrottleLevel2 ? 2 : (t >= kThrottleLevel1 ? 1 : 0), data, length);
        // Layout is the current temperature, the peak, then the two throttle thresholds; any
        // further elements of the array are zero.
        float stats[DAX_THERMAL_STATS_SIZE / sizeof(float)] = {t, peak, kThrottleLevel1, kThrottleLevel2};
        return copyOut(stats, sizeof(stats), data, length);
    }
    case DAX_RO_DEVICE_CURRENT_MEMORY_USED: {
        std::lock_guard<std::mutex> guard(m_mutex);
        // This fits in 32 bits because memory_mb is capped at 4095, which keeps the size below
        // 2^32 bytes, and usage never exceeds the size.
        return copyScalar<uint32_t>(static_cast<uint32_t>(m_memoryUsed), data, length);
    }
    case DAX_RO_DEVICE_MEMORY_SIZE:
        return copyScalar<uint32_t>(static_cast<uint32_t>(m_memorySize), data, length);
    case DAX_RW_ENABLE_ASYNC_DMA: {
        std::lock_guard<std::mutex> guard(m_mutex);
        return copyScalar<int>(m_asyncDma, data, length);
    }
    default:
        return DAX_UNSUPPORTED_OPTION;
    }
}

int EmuDevice::setOption(int option, const void* data, unsigned int length)
{
    if (data == nullptr)
        return DAX_INVALID_PARAMETERS;
    // enter runs before the option is checked, so an injected fault fires even for an unsupported
    // option.
    const int rc = enter("daxDeviceSetOption");
    if (rc != DAX_OK)
        return rc;
    if (option != DAX_RW_ENABLE_ASYNC_DMA)
        return DAX_UNSUPPORTED_OPTION;
    int value;
    if (length != sizeof(int))
        return DAX_INVALID_PARAMETERS;
    std::memcpy(&value, data, sizeof(int));
    if (value != 0 && value != 1)
        return DAX_INVALID_PARAMETERS;
    std::lock_guard<std::mutex> guard(m_mutex);
    m_asyncDma = value;
    return DAX_OK;
}

int EmuDevice::hardwareReset()
{
    const int rc = enter("daxDeviceHWReset");
    if (rc != DAX_OK)
        return rc;
    // Stays DAX_DEVICE_GONE if the root lock is not taken, or if the entry has vanished or cannot
    // be read.
    int result = DAX_DEVICE_GONE;
    {
        RootLock lock(m_root);
        const SysfsTree tree(m_root);
        DeviceEntry device;
        const std::string entry = m_entry.substr(m_root.size() + 1);
        if (lock.locked() && present() && tree.read(entry, device)) {
            // The device is re-enumerated as unbooted with no firmware, so open refuses it until
            // it boots again. This handle is marked gone whatever the result.
            device.pid = kUnbootedProductId;
            device.config.firmware.clear();
            result = tree.reenumerate(device);
        }
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    markGoneLocked();
    EmuPlatform::instance().log(LOG_SEV_INFO, "device %s reset, rc=%d", m_name.c_str(), result);
    return result;
}

void EmuDevice::unplugged()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    markGoneLocked();
}

int EmuDevice::allocateGraph(const std::shared_ptr<EmuGraph>& graph, const void* data, uint32_t size)
{
    const int rc = enter("daxGraphAllocate");
    if (rc != DAX_OK)
        return rc;
    GraphInfo info;
    // The blob is parsed before the mutex is taken. m_gone is tested again under the mutex because
    // it may be set after enter returns.
    const int parsed = parseGraph(data, size, info);
    if (parsed != DAX_OK)
        return parsed;
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_gone)
        return DAX_DEVICE_GONE;
    if (graph->m_device)
        return DAX_INVALID_PARAMETERS;
    // Example: with 512 MB, 500 MB already used and a 20 MB graph, 520 MB > 512 MB gives
    // DAX_OUT_OF_MEMORY and nothing is charged.
    if (m_memoryUsed + info.spec.memoryBytes > m_memorySize)
        return DAX_OUT_OF_MEMORY;
    m_memoryUsed += info.spec.memoryBytes;
    graph->m_info = std::move(info);
    graph->m_device = shared_from_this();
    return DAX_OK;
}

void EmuDevice::dropJobsLocked(const void* graphOrFifo)
{
    for (auto it = m_jobs.begin(); it != m_jobs.end();) {
        // Matches by address against the graph and both queues, so releasing any one of them drops
        // every queued job that uses it and returns each job's input reservation.
        if (it->graph.get() == graphOrFifo || it->in.get() == graphOrFifo || it->out.get() == graphOrFifo) {
            if (it->in->m_reserved > 0)
                --it->in->m_reserved;
            it = m_jobs.erase(it);
        } else {
            ++it;
        }
    }
}

void EmuDevice::release(EmuGraph& graph)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (graph.m_released)
        return;
    graph.m_released = true;
    // min keeps the counter from wrapping below zero. Both condition variables wake so that the
    // device thread and host waiters can see the release.
    m_memoryUsed -= std::min<uint64_t>(m_memoryUsed, graph.m_info.spec.memoryBytes);
    dropJobsLocked(&graph);
    m_workCv.notify_all();
    m_hostCv.notify_all();
}

int EmuDevice::graphOption(EmuGraph& graph, int option, void* data, unsigned int* length)
{
    const int rc = enter("daxGraphGetOption");
    if (rc != DAX_OK)
        return rc;
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_gone)
        return DAX_DEVICE_GONE;
    if (graph.m_released)
        return DAX_NOT_ALLOCATED;
    const GraphSpec& spec = graph.m_info.spec;
    switch (option) {
    case DAX_RO_GRAPH_TIME_TAKEN: {
        // Per-stage times, then the start and the end of the latest inference.
        const size_t n = spec.timeTakenSize / sizeof(float);
        std::vector<float> times(n, 0.0f);
        if (n >= 2) {
            times[n - 2] = graph.m_lastStartMs;
            times[n - 1] = graph.m_lastEndMs;
            for (size_t i = 0; i + 2 < n; ++i)
                times[i] = (graph.m_lastEndMs - graph.m_lastStartMs) / static_cast<float>(n - 2);
        }
        return copyOut(times.data(), spec.timeTakenSize, data, length);
    }
    case DAX_RO_GRAPH_INPUT_COUNT:
        return copyScalar<int>(static_cast<int>(spec.inputs.size()), data, length);
    case DAX_RO_GRAPH_OUTPUT_COUNT:
        return copyScalar<int>(static_cast<int>(spec.outputs.size()), data, length);
    case DAX_RO_GRAPH_INPUT_TENSOR_DESCRIPTORS:
    case DAX_RO_GRAPH_OUTPUT_TENSOR_DESCRIPTORS: {
        const auto& list = option == DAX_RO_GRAPH_INPUT_TENSOR_DESCRIPTORS ? spec.inputs : spec.outputs;
        // Only whole descriptors are copied: a buffer with room for 2.5 descriptors receives 2,
        // and *length reports their bytes.
        const size_t whole = std::min<size_t>(list.size(), *length / sizeof(daxTensorDescriptor_t));
        return copyOut(list.data(), whole * sizeof(daxTensorDescriptor_t), data, length);
    }
    case DAX_RO_GRAPH_DEBUG_INFO: {
        // The text is cut, or padded with zero bytes, to the graph's debug info size.
        std::vector<char> info(spec.debugInfoSize, '\0');
        const std::string text = "graph=" + graph.m_name + " inferences=" + std::to_string(graph.m_inferences);
        if (!info.empty())
            std::memcpy(info.data(), text.data(), std::min(text.size(), info.size()));
        return copyOut(info.data(), info.size(), data, length);
    }
    case DAX_RO_GRAPH_TIME_TAKEN_ARRAY_SIZE:
        return copyScalar<uint32_t>(spec.timeTakenSize, data, length);
    case DAX_RW_GRAPH_PIPELINE_DEPTH:
        return copyScalar<int>(graph.m_pipelineDepth, data, length);
    default:
        return DAX_UNSUPPORTED_OPTION;
    }
}

int EmuDevice::allocateFifo(const std::shared_ptr<EmuFifo>& fifo, const daxTensorDescriptor_t& tensor,
                            unsigned int count)
{
    const int rc = enter("daxFifoAllocate");
    if (rc != DAX_OK)
        return rc;
    // Count and element size are bounded before their product is formed in 64 bits, so 1024
    // elements of the largest tensor cannot overflow.
    if (count == 0 || count > kMaxFifoElements || tensor.totalSize == 0 || tensor.totalSize > kMaxTensorBytes)
        return DAX_INVALID_PARAMETERS;
    const uint64_t bytes = static_cast<uint64_t>(tensor.totalSize) * count;
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_gone)
        return DAX_DEVICE_GONE;
    if (fifo->m_device)
        return DAX_INVALID_PARAMETERS;
    if (m_memoryUsed + bytes > m_memorySize)
        return DAX_OUT_OF_MEMORY;
    try {
        // On bad_alloc nothing is charged and the call fails with DAX_OUT_OF_MEMORY. m_users holds
        // one user value per element.
        fifo->m_storage.assign(bytes, 0);
        fifo->m_users.assign(count, 0);
    } catch (const std::bad_alloc&) {
        fifo->m_storage.clear();
        return DAX_OUT_OF_MEMORY;
    }
    m_memoryUsed += bytes;
    fifo->m_tensor = tensor;
    fifo->m_elemSize = tensor.totalSize;
    fifo->m_capacity = count;
    fifo->m_device = shared_from_this();
    return DAX_OK;
}

void EmuDevice::release(EmuFifo& fifo)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (fifo.m_released)
        return;
    fifo.m_released = true;
    m_memoryUsed -= std::min<uint64_t>(m_memoryUsed, fifo.m_storage.size());
    dropJobsLocked(&fifo);
    // Swapping with an empty vector frees the storage itself, which clear would keep.
    std::vector<uint8_t>().swap(fifo.m_storage);
    fifo.m_count = 0;
    m_workCv.notify_all();
    m_hostCv.notify_all();
}

int EmuDevice::queueInference(const std::shared_ptr<EmuGraph>& graph, const std::shared_ptr<EmuFifo>& in,
                              const std::shared_ptr<EmuFifo>& out)
{
    const int rc = enter("daxGraphQueueInference");
    if (rc != DAX_OK)
        return rc;
    // The inference starts here as far as vanish rules count.
    FaultAction action;
    // The vanish rule is taken before any check below, so it is consumed even if the call then
    // fails.
    const bool vanish = m_faults->take(FaultRule::kInference, action) && action.kind == FaultRule::Kind::Vanish;
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_gone)
        return DAX_DEVICE_GONE;
    if (graph->m_device.get() != this || in->m_device.get() != this || out->m_device.get() != this)
        return in->m_device && out->m_device ? DAX_INVALID_PARAMETERS : DAX_NOT_ALLOCATED;
    if (graph->m_released || in->m_released || out->m_released)
        return DAX_NOT_ALLOCATED;
    const GraphSpec& spec = graph->m_info.spec;
    // One queue each way carries one tensor: a graph of several would run on part of
    // what its sizes report, so it does not run at all.
    if (in->m_hostAccess != DAX_FIFO_HOST_WO || out->m_hostAccess != DAX_FIFO_HOST_RO || spec.inputs.size() != 1 ||
        spec.outputs.size() != 1 || in->m_elemSize != spec.inputs[0].totalSize ||
        out->m_elemSize != spec.outputs[0].totalSize)
        return DAX_INVALID_PARAMETERS;
    // Each queued inference takes one written element that no earlier one has taken.
    if (in->m_count <= in->m_reserved)
        return DAX_INVALID_PARAMETERS;
    // The reservation is returned when the job completes, is dropped, or is cleared by
    // markGoneLocked. E.g. with 2 written elements and 2 jobs queued, a third call fails above.
    ++in->m_reserved;
    Job job{graph, in, out, vanish};
    // An instant device with nothing ahead of this inference answers at once, which
    // spares a thread hand-off per inference.
    if (!vanish && spec.latencyUs == 0 && m_config.latencyUs == 0 && m_jobs.empty() && !m_running && !out->full()) {
        // Inline completion needs an empty queue and no job held by the thread, which keeps
        // results in queue order. Vanish jobs always go to the thread.
        completeLocked(job, msSinceOpen());
        return DAX_OK;
    }
    m_jobs.push_back(std::move(job));
    m_workCv.notify_all();
    return DAX_OK;
}

template <typename Ready>
int EmuDevice::waitHost(std::unique_lock<std::mutex>& lock, Ready ready, const EmuFifo& fifo)
{
    // The deadline is fixed on entry, so repeated wakes never extend it; a 10 s time-out spans up
    // to 200 slices of 50 ms.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(EmuPlatform::instance().commonTimeoutSec());
    for (;;) {
        if (m_gone)
            return DAX_DEVICE_GONE;
        if (fifo.m_released)
            return DAX_NOT_ALLOCATED;
        if (ready())
            return DAX_OK;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return DAX_TIMEOUT;
        m_hostCv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, kPresenceSlice));
        // present() runs with the mutex held. It marks the device gone when another process has
        // removed or replaced the entry.
        if (!m_gone && !present())
            markGoneLocked();
    }
}

int EmuDevice::writeElem(EmuFifo& fifo, const void* data, unsigned int* length, uint64_t user)
{
    const int rc = enter("daxFifoWriteElem");
    if (rc != DAX_OK)
        return rc;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (fifo.m_released)
        return DAX_NOT_ALLOCATED;
    if (fifo.m_hostAccess != DAX_FIFO_HOST_WO)
        return DAX_INVALID_PARAMETERS;
    if (*length != fifo.m_elemSize) {
        *length = fifo.m_elemSize;
        return DAX_INVALID_PARAMETERS;
    }
    const int waited = waitHost(lock, [&fifo] { return !fifo.full(); }, fifo);
    if (waited != DAX_OK)
        return waited;
    std::memcpy(fifo.back(), data, fifo.m_elemSize);
    fifo.push(user);
    return DAX_OK;
}

int EmuDevice::readElem(EmuFifo& fifo, void* data, unsigned int* length, uint64_t* user)
{
    const int rc = enter("daxFifoReadElem");
    if (rc != DAX_OK)
        return rc;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (fifo.m_released)
        return DAX_NOT_ALLOCATED;
    if (fifo.m_hostAccess != DAX_FIFO_HOST_RO)
        return DAX_INVALID_PARAMETERS;
    // The wait comes before the length check, so a short buffer learns the size only once an
    // element is there, and that element stays queued.
    const int waited = waitHost(lock, [&fifo] { return !fifo.empty(); }, fifo);
    if (waited != DAX_OK)
        return waited;
    if (*length < fifo.m_elemSize) {
        *length = fifo.m_elemSize;
        return DAX_INVALID_PARAMETERS;
    }
    std::memcpy(data, fifo.front(), fifo.m_elemSize);
    *length = fifo.m_elemSize;
    *user = fifo.frontUser();
    fifo.pop();
    // Freed room in an output queue may let the device thread finish a job that is waiting in run.
    m_workCv.notify_all();
    return DAX_OK;
}

void EmuDevice::completeLocked(const Job& job, float startMs)
{
    EmuFifo& in = *job.in;
    EmuFifo& out = *job.out;
    // The output is derived from the graph's digest and the input bytes, and the input's user
    // value moves with it to the output element.
    computeOutput(job.graph->m_info.digest, in.front(), in.m_elemSize, out.back(), out.m_elemSize);
    out.push(in.frontUser());
    in.pop();
    // Consumes the input element and its reservation, then stamps the run. m_hostCv wakes readers
    // waiting for the output.
    --in.m_reserved;
    job.graph->m_inferences++;
    job.graph->m_lastStartMs = startMs;
    job.graph->m_lastEndMs = msSinceOpen();
    m_hostCv.notify_all();
}

void EmuDevice::leaveBus()
{
    EmuPlatform::instance().log(LOG_SEV_INFO, "device %s vanishes mid-inference", m_name.c_str());
    // Removing the entry under the root lock makes present() fail for this handle and for any
    // other that watches the entry.
    RootLock rootLock(m_root);
    if (rootLock.locked() && present())
        SysfsTree(m_root).remove(m_entry.substr(m_root.size() + 1));
}

void EmuDevice::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_workCv.wait(lock, [this] { return m_stop || (!m_gone && !m_jobs.empty()); });
        if (m_stop)
            return;
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        // m_running stops queueInference from completing inline while this job is held outside
        // m_jobs.
        m_running = true;
        const uint64_t latencyUs = static_cast<uint64_t>(job.graph->m_info.spec.latencyUs) + m_config.latencyUs;
        // The mutex is released for the vanish and for the latency sleep, so host calls carry on
        // meanwhile.
        lock.unlock();

        if (job.vanish) {
            leaveBus();
            lock.lock();
            m_running = false;
            markGoneLocked();
            continue;
        }
        const float startMs = msSinceOpen();
        // Latency is the graph's plus the config's: e.g. 300 us + 200 us sleeps 500 us before the
        // output is written.
        if (latencyUs > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(latencyUs));
        lock.lock();

        auto dropped = [&job, this] {
            return m_gone || job.graph->m_released || job.in->m_released || job.out->m_released;
        };
        // After the sleep the job still needs room in the output queue. It waits for a reader, a
        // stop, or the job being dropped.
        m_workCv.wait(lock, [&] { return m_stop || dropped() || !job.out->full(); });
        m_running = false;
        if (m_stop)
            return;
        if (dropped()) {
            // The in-flight inference still consumed its input.
            if (!m_gone && !job.in->m_released && job.in->m_reserved > 0) {
                job.in->pop();
                --job.in->m_reserved;
            }
            continue;
        }
        // startMs was taken before the sleep, so the recorded time includes the latency and any
        // wait for output room.
        completeLocked(job, startMs);
    }
}

} // namespace daxemu
