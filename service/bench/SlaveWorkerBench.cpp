// Tasks through one slave worker on a simulated device with zero latencies, against
// the same device driven directly: what the worker's two pools, the slot wait and
// the reports add per task.

#include "service/src/core/ServiceConfigParser.h"
#include "service/src/core/VexaGraph.h"
#include "service/src/core/VexaTask.h"
#include "service/src/device/worker/SlaveWorker.h"
#include "service/src/device/worker/VexaDeviceBase.h"
#include "service/src/ports/ResultDispatcherPort.h"
#include "service/src/ports/TaskManagerPort.h"
#include "service/src/ports/WorkerPorts.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace vexa {
namespace {

using Clock = std::chrono::steady_clock;
// Tasks per stream and per direct timing run; the task objects are built once and reused on every
// pass.
constexpr int kStreamLength = 1000;

// Simulated devices that never sleep.
class ZeroLatencyConfig : public ServiceConfigParser {
public:
    // Writes the settings to a temporary file and loads it through the parser; the file is
    // unlinked straight after, whether or not loading worked, and a failed write or load throws.
    ZeroLatencyConfig()
    {
        // mkstemp replaces the XXXXXX in place, so the array must be writable and afterwards holds
        // the real path.
        char path[] = "/tmp/vexa-bench-XXXXXX";
        const int fd = ::mkstemp(path);
        if (fd < 0)
            throw std::runtime_error("mkstemp failed");
        const std::string json =
            R"({"fake_device_settings": {"enable_fake_device": true, "alloc_graph_latency": 0,)"
            R"("load_tensor_latency": 0, "get_result_latency": 0, "latency_distribution_stddev": 0}})";
        const bool written = ::write(fd, json.data(), json.size()) == static_cast<ssize_t>(json.size());
        ::close(fd);
        const bool loaded = written && appendConfigFile(path, true);
        ::unlink(path);
        if (!loaded)
            throw std::runtime_error("benchmark configuration not loaded");
    }
};

// Counts finished tasks; the other calls cost nothing.
class Counter : public TaskManagerPort, public ResultDispatcherPort {
public:
    void scheduleWorker(WorkThread*, VexaGraph*, int) override {}
    void descheduleWorker(WorkThread*, VexaGraph*) override {}
    // Either call aborts the process, so a run in which the worker hands a task back or asks to
    // destroy one cannot finish as a valid measurement.
    void enqueueReturnTask(VexaTask*) override { std::abort(); }
    void enqueueDestroyTask(VexaTask*) override { std::abort(); }
    void enqueueNotifyGroupGone() override {}
    // Only successful completions count: any non-zero status aborts, so a measured rate never
    // includes failed tasks.
    void enqueueSendTaskDoneResponse(VexaTask*, int status) override
    {
        if (status != 0)
            std::abort();
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_done;
        m_changed.notify_all();
    }
    void enqueueSendResetDeviceResponse(int, int, VexaMsgReqBase*) override {}

    // Blocks until the running total reaches n; n is cumulative across passes, so callers add the
    // number just handed over each time.
    void waitDone(int64_t n)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&]() { return m_done >= n; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int64_t m_done = 0;
};

struct Bench {
    // Builds the graph over a malloc'ed copy of a short text, opens the master device and clones
    // it; the clone is what both the direct timing and the worker drive.
    Bench()
    {
        const char bytes[] = "benchmark graph";
        void* data = std::malloc(sizeof(bytes));
        std::memcpy(data, bytes, sizeof(bytes));
        graph = std::make_unique<VexaGraph>(1, 1, data, sizeof(bytes), "bench");
        master = VexaDeviceBase::createDevice("Fake0", config);
        if (master->open() != 0)
            throw std::runtime_error("device open failed");
        clone = master->clone();
        for (int i = 0; i < kStreamLength; ++i) {
            // Task ids start at 1; each task is marked as already answered for its create before
            // use.
            tasks.push_back(std::make_unique<VexaTask>(i + 1, nullptr, graph.get(), nullptr, 0));
            tasks.back()->setCreateRspSent();
        }
    }
    // capacity comes from the benchmark argument; the graph is loaded through the worker's own
    // queue before any task is handed over, and a failed load throws.
    std::unique_ptr<SlaveWorker> worker(int64_t capacity)
    {
        auto w = std::make_unique<SlaveWorker>("WtFake0S0", nullptr, clone.get(), capacity,
                                               WorkerPorts{&counter, &counter, nullptr}, config);
        if (w->enqueueLoadGraph(graph.get()).get() != 0)
            throw std::runtime_error("graph load failed");
        return w;
    }
    // One input load and one result read straight on the device, in ns.
    double deviceAloneNsPerTask()
    {
        if (clone->loadGraph(graph.get()) != 0)
            throw std::runtime_error("graph load failed");
        const auto start = Clock::now();
        for (auto& t : tasks) {
            clone->loadTensor(t.get());
            clone->getResult(t.get());
        }
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        return ns / static_cast<double>(tasks.size());
    }

    ZeroLatencyConfig config;
    Counter counter;
    std::unique_ptr<VexaGraph> graph;
    std::unique_ptr<VexaDeviceBase> master;
    std::unique_ptr<VexaDeviceBase> clone;
    std::vector<std::unique_ptr<VexaTask>> tasks;
};

// The device alone: the floor the worker is measured against.
void BM_DeviceAlone(benchmark::State& state)
{
    Bench bench;
    double ns = 0;
    // Every iteration reruns the whole stream; the reported figure is the last run's per-task
    // time.
    for (auto _ : state)
        ns = bench.deviceAloneNsPerTask();
    state.counters["ns_per_task"] = ns;
    state.SetItemsProcessed(state.iterations() * kStreamLength);
}
BENCHMARK(BM_DeviceAlone)->UseRealTime()->Unit(benchmark::kMillisecond);

// A stream of tasks handed to the worker at once; items per second is the worker's
// throughput, added_ns_per_task its cost over the device alone.
void BM_SlaveWorkerStream(benchmark::State& state)
{
    Bench bench;
    const double alone = bench.deviceAloneNsPerTask();
    // The graph the direct timing loaded on the clone is unloaded again before the worker is made,
    // since worker() loads it through the worker.
    bench.clone->unloadGraph(bench.graph.get(), false);
    auto worker = bench.worker(state.range(0));
    int64_t expected = 0;
    // Timed from before the first pass to after the last: 3 passes of 1000 tasks in 6 ms gives
    // 6000000 / 3000 = 2000 ns per task.
    const auto start = Clock::now();
    for (auto _ : state) {
        for (auto& t : bench.tasks)
            worker->enqueueLoadTensor(t.get());
        expected += kStreamLength;
        bench.counter.waitDone(expected);
    }
    const double perTask = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                           static_cast<double>(expected);
    state.counters["ns_per_task"] = perTask;
    state.counters["added_ns_per_task"] = perTask - alone;
    state.SetItemsProcessed(expected);
}
// Runs once with a worker capacity of 1 and once with 4.
BENCHMARK(BM_SlaveWorkerStream)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// One task at a time, from the hand-over to its done report: the latency the worker
// adds to a lone task.
void BM_SlaveWorkerSingleTask(benchmark::State& state)
{
    Bench bench;
    const double alone = bench.deviceAloneNsPerTask();
    bench.clone->unloadGraph(bench.graph.get(), false);
    auto worker = bench.worker(4);
    // The same task object is handed over on every pass, each time only after its previous done
    // report.
    VexaTask* task = bench.tasks[0].get();
    int64_t done = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        worker->enqueueLoadTensor(task);
        bench.counter.waitDone(++done);
    }
    const double perTask =
        std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(done);
    state.counters["device_alone_ns"] = alone;
    state.counters["added_ns_per_task"] = perTask - alone;
}
BENCHMARK(BM_SlaveWorkerSingleTask)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace vexa

BENCHMARK_MAIN();
