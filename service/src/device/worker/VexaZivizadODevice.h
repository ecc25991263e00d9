#pragma once

#include "daxrt/daxrt.h"
#include "service/src/device/worker/VexaDeviceBase.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vexa {

class ServiceConfigParser;
struct TaskBuffer;
class TaskBufferSet;

// The accelerator behind the device-access library. The master owns the library's
// device handle and the graph cache; a clone shares the handle and forwards every
// graph operation to its master, so all slave workers of one accelerator see one
// set of allocated graphs. Any failing library call except an out-of-memory one
// resets the hardware, once in the device's life, and leaves the master broken; so
// does any failure that may leave an element in a graph's queue.
//
// Locking: the master's m_cacheMutex guards m_graphCache. No library call and no
// error handler ever runs under it: entries are taken out of the map before their
// library objects are destroyed, and a new graph's objects are created before its
// entry goes in. So a reset, reached from whichever failing call, can always take
// the mutex to sweep the cache. Under it only the graphs' own device sets are
// touched (their mutex comes after it). The master's m_thermalMutex serialises the
// result path's thermal sampling; a failed sampling resets under it, so it comes
// before m_cacheMutex. The handle is written at open and close, which the work
// thread orders around every other use. m_resultsToSkip and m_lastTimeTakenUpdate
// belong to the clone's result thread (the deallocation that rearms the skip count
// runs after its last result).
class VexaZivizadODevice : public VexaDeviceBase {
public:
    static constexpr int kDefaultFifoElementNum = 4;
    static constexpr int kDefaultMaxCachedGraphs = 4;
    static constexpr int kResultsToSkip = 5;

    VexaZivizadODevice(const std::string& name, const ServiceConfigParser& config,
                       const Clock& clock = Clock::system());
    ~VexaZivizadODevice() override;

    std::unique_ptr<VexaDeviceBase> clone() override;
    bool needHardwareReset(int result) const override;
    void setFifoElementNum(int elements) override;
    void setMaxCachedGraphNum(int graphs) override;
    int updateThermal() override;
    int getMemoryUsed() override;
    std::vector<VexaGraph*> getLoadedGraphs() override;
    std::vector<std::string> getLoadedGraphNames() override;

    // The size of one kind of graph information, read from the graph bytes without
    // a device.
    static int getGraphInfo(const void* data, size_t dataSize, short type, size_t& size);

    bool isHardwareResetDone() const { return m_hardwareResetDone.load(); }

protected:
    int openDevice(const char* name) override;
    int closeDeviceImpl() override;
    int allocateGraphImpl(VexaGraph* graph) override;
    int deallocateGraphImpl(VexaGraph* graph, bool keepCached) override;
    int loadTensorImpl(VexaTask* task) override;
    int getResultImpl(VexaTask* task) override;
    void unplugDeviceImpl() override;
    int hardwareResetDeviceCore() override;

private:
    // The library's objects of one allocated graph, and the element sizes of its queues.
    struct GraphObjects {
        daxGraphHandle_t graph = nullptr;
        daxFifoHandle_t input = nullptr;
        daxFifoHandle_t output = nullptr;
        uint32_t inputElementSize = 0;
        uint32_t outputElementSize = 0;
    };

    struct FreeDeleter {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    using ZeroedBytes = std::unique_ptr<uint8_t[], FreeDeleter>;

    struct CacheEntry {
        GraphObjects objects;
        bool active = false;  // a slave worker uses the graph
        int64_t lastUsed = 0; // steady ns of the last allocation or reuse
    };
    using GraphCache = std::map<VexaGraph*, CacheEntry>;

    explicit VexaZivizadODevice(VexaZivizadODevice& master);

    VexaZivizadODevice& master();
    static ZeroedBytes allocZeroed(size_t size);

    // Frames one library call with its "to call" and "called" lines; PROC, or FREQ on
    // the per-inference path. The description is only formatted when printed. The
    // call is listed among those in progress while it runs.
    template <typename Call, typename... Args>
    int traceCall(bool perInference, Call call, const char* fmt, Args... values) const;

    // Resets the hardware for a failed call unless the result is out-of-memory.
    void handleDaxError(int result, const char* call);
    // For a failed call that may leave an element in a queue: resets whatever the
    // result, and returns it, or VEXA_ERROR_DEVICE_BROKEN for one that needs no reset
    // by itself, so that the worker stops too.
    int handleQueueFailure(int result, const char* call);
    // The once-in-a-life reset of the master; why goes into the ERROR line.
    int resetHardware(const std::string& why);

    // One option read; a failure is logged and goes through the error handler.
    int readDeviceOption(bool perInference, int option, const char* optionName, void* data, unsigned int& length);
    int readGraphOption(bool perInference, daxGraphHandle_t graph, int option, const char* optionName, void* data,
                        unsigned int& length);
    int getCurrentMemoryUsed(uint32_t& bytes);
    void deallocOldestInactiveGraphIfFull(unsigned requirementMb);
    int allocateGraph(VexaGraph* graph, GraphObjects& objects);
    int readTensorDescriptors(daxGraphHandle_t graph, bool inputs, daxTensorDescriptor_t& first);
    // An input (host writes) or output (host reads) queue of graph elements.
    int createQueue(bool input, const daxTensorDescriptor_t& tensor, daxFifoHandle_t& fifo);
    void destroyGraphObjects(GraphObjects& objects);
    void logAllocTimeoutHint(const VexaGraph* graph) const;
    // Under m_cacheMutex: the entry leaves the cache and the device leaves its
    // graph's sets; the caller destroys the objects after releasing the mutex.
    GraphObjects eraseEntryLocked(GraphCache::iterator it);
    // A copy of the graph's entry in the master's cache.
    bool findCacheEntry(const VexaGraph* graph, GraphObjects& objects);

    // The inference path.
    bool verifyBuffer(const TaskBuffer& buffer) const;
    bool mapBuffer(TaskBuffer& buffer) const;
    // False (logged) once the client cut the block short under its mapping.
    bool bufferIntact(const TaskBuffer& buffer, const char* role, uint64_t taskId) const;
    // The buffer code of the first of the task's blocks cut short; 0 when none is.
    int truncatedBufferCode(VexaTask* task) const;
    int checkResultBuffers(VexaTask* task, const GraphObjects& objects);
    int loadTensorRaw(VexaTask* task);
    int getResultRaw(VexaTask* task);
    // Reads the task's element away; returns failure, or the read's own failure code.
    int drainOutput(VexaTask* task, int failure);
    int getAuxBufferData(daxGraphHandle_t graph, TaskBuffer& aux);
    // Reads the graph's time-taken array. A failing library call goes through the
    // error handler; array stays null unless the size query and the allocation passed.
    int readTimeTaken(daxGraphHandle_t graph, ZeroedBytes& array, uint32_t& length, int allocFailure);
    void addTimeTakenSample(const uint8_t* array, uint32_t length, bool logSample);
    int updateThermalIfDue();
    int updateInferenceTimeInfo(daxGraphHandle_t graph);

    const bool m_isMaster;
    std::atomic<int> m_fifoElementNum{kDefaultFifoElementNum};
    const std::string m_logTag;
    // The device's name as the watch of calls in progress reports it.
    const std::string* const m_watchName;
    const bool m_logSwitch;
    std::atomic<bool> m_hardwareResetDone{false};
    const bool m_systemTensor;
    const int m_enableAsyncDma;
    daxDeviceHandle_t m_deviceHandle = nullptr;
    std::mutex m_cacheMutex;
    GraphCache m_graphCache;
    std::atomic<int> m_maxCachedGraphs{kDefaultMaxCachedGraphs};
    std::mutex m_thermalMutex;
    int64_t m_lastThermalUpdate;
    const int m_thermalInterval;
    std::atomic<int> m_resultsToSkip{kResultsToSkip};
    int64_t m_lastTimeTakenUpdate;
    const int m_timeTakenInterval;
    const int m_commonTimeout;
    const int m_allocGraphTimeout;
};

} // namespace vexa
