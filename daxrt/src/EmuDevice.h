#pragma once

#include "daxrt/src/DeviceConfig.h"
#include "daxrt/src/EmuFifo.h"
#include "daxrt/src/EmuGraph.h"
#include "daxrt/src/FaultFile.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>

namespace daxemu {

// One opened booted device: its graphs and queues, and the device thread that runs
// the queued inferences one at a time in order. The open is held by an exclusive
// flock on <entry>/.emu/open.lock, so no second handle (in this process or another)
// opens it meanwhile, and a dead holder frees it. The entry is watched by inode: when
// it is removed or re-created by anyone, the device is gone for this handle.
// m_mutex guards all state below it and that of the device's graphs and queues; the
// device thread and the callers' threads meet on m_workCv / m_hostCv.
class EmuDevice : public std::enable_shared_from_this<EmuDevice> {
public:
    static int open(const char* name, std::shared_ptr<EmuDevice>& out);
    ~EmuDevice();

    uint32_t id() const { return m_config.id; }

    // Every call on the device starts here: DAX_OK, DAX_DEVICE_GONE or an injected fault's code.
    int enter(const char* call);

    int getOption(int option, void* data, unsigned int* length);
    int setOption(int option, const void* data, unsigned int length);
    int hardwareReset();
    void unplugged();
    void close();

    int allocateGraph(const std::shared_ptr<EmuGraph>& graph, const void* data, uint32_t size);
    void release(EmuGraph& graph);
    int graphOption(EmuGraph& graph, int option, void* data, unsigned int* length);
    int allocateFifo(const std::shared_ptr<EmuFifo>& fifo, const daxTensorDescriptor_t& tensor, unsigned int count);
    void release(EmuFifo& fifo);
    int queueInference(const std::shared_ptr<EmuGraph>& graph, const std::shared_ptr<EmuFifo>& in,
                       const std::shared_ptr<EmuFifo>& out);
    int writeElem(EmuFifo& fifo, const void* data, unsigned int* length, uint64_t user);
    int readElem(EmuFifo& fifo, void* data, unsigned int* length, uint64_t* user);

private:
    struct Job {
        std::shared_ptr<EmuGraph> graph;
        std::shared_ptr<EmuFifo> in;
        std::shared_ptr<EmuFifo> out;
        bool vanish = false; // an armed vanish rule picked this inference
    };

    EmuDevice() = default;

    void run();
    bool present() const;
    void markGoneLocked();
    // Waits on m_hostCv until ready() or the common time-out; DAX_OK, DAX_TIMEOUT or
    // DAX_DEVICE_GONE. Looks at the tree between slices, so a device removed by another
    // process ends the wait.
    template <typename Ready>
    int waitHost(std::unique_lock<std::mutex>& lock, Ready ready, const EmuFifo& fifo);
    float msSinceOpen() const;
    float temperature();
    void dropJobsLocked(const void* graphOrFifo);
    // Runs one inference whose output has room: input element to output element.
    void completeLocked(const Job& job, float startMs);
    void leaveBus();

    std::string m_root;
    std::string m_entry;
    std::string m_name;
    ino_t m_ino = 0;
    dev_t m_dev = 0;
    int m_entryFd = -1;
    int m_emuFd = -1;
    int m_openLockFd = -1;
    DeviceConfig m_config;
    std::unique_ptr<FaultFile> m_faults;
    std::chrono::steady_clock::time_point m_openTime;
    uint64_t m_memorySize = 0;

    std::mutex m_mutex;
    std::condition_variable m_workCv;
    std::condition_variable m_hostCv;
    bool m_stop = false;
    bool m_gone = false;
    std::deque<Job> m_jobs;
    bool m_running = false; // the device thread holds a job
    uint64_t m_memoryUsed = 0;
    int m_asyncDma = 1;
    float m_peakTemperature = 0.0f;
    std::thread m_thread;
};

} // namespace daxemu
