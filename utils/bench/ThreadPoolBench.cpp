#include "utils/ThreadPool.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>

namespace {

using Clock = std::chrono::steady_clock;

// From the producer's enqueue to the first instruction of the task on an idle worker.
void BM_EnqueueToRun(benchmark::State& state)
{
    vexa::ThreadPool pool("Bench", 1, 100);
    for (auto _ : state) {
        Clock::time_point ranAt;
        const Clock::time_point start = Clock::now();
        auto done = pool.enqueue([&ranAt] { ranAt = Clock::now(); });
        done.wait();
        state.SetIterationTime(std::chrono::duration<double>(ranAt - start).count());
    }
}
BENCHMARK(BM_EnqueueToRun)->UseManualTime();

// Enqueue and wait for the future: the hand-off there and back.
void BM_EnqueueRoundTrip(benchmark::State& state)
{
    vexa::ThreadPool pool("Bench", 1, 100);
    for (auto _ : state)
        pool.enqueue([] {}).get();
}
BENCHMARK(BM_EnqueueRoundTrip)->UseRealTime();

constexpr int64_t kStreamLength = 10000;

// A burst of small tasks through a one-worker pool whose bound is the argument;
// futures are dropped as the components do, only the last is waited for.
void BM_SmallTaskStream(benchmark::State& state)
{
    vexa::ThreadPool pool("Bench", 1, static_cast<uint64_t>(state.range(0)));
    uint64_t counter = 0; // touched by the worker only
    for (auto _ : state) {
        for (int64_t i = 1; i < kStreamLength; ++i)
            pool.enqueue([&counter] { ++counter; });
        pool.enqueue([&counter] { ++counter; }).wait();
    }
    benchmark::DoNotOptimize(counter);
    state.SetItemsProcessed(state.iterations() * kStreamLength);
}
BENCHMARK(BM_SmallTaskStream)->Arg(100)->Arg(10000)->UseRealTime();

// The same through push, without the packaged task and future.
void BM_SmallTaskStreamPush(benchmark::State& state)
{
    vexa::ThreadPool pool("Bench", 1, static_cast<uint64_t>(state.range(0)));
    uint64_t counter = 0;
    for (auto _ : state) {
        for (int64_t i = 1; i < kStreamLength; ++i)
            pool.push([&counter] { ++counter; }, false);
        pool.enqueue([&counter] { ++counter; }).wait();
    }
    benchmark::DoNotOptimize(counter);
    state.SetItemsProcessed(state.iterations() * kStreamLength);
}
BENCHMARK(BM_SmallTaskStreamPush)->Arg(100)->Arg(10000)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
