#include "utils/CsvObjWriter.h"
#include "utils/CsvTracer.h"

#include <benchmark/benchmark.h>

#include <boost/filesystem.hpp>

namespace {

// Opening and finishing one record while the tracer is off: what every traced
// interval costs in a normal run.
void BM_RecordTracerOff(benchmark::State& state)
{
    vexa::CsvTracer tracer;
    for (auto _ : state)
        tracer.finishCsvObject(tracer.createCsvObject("task_1_inference"));
}
BENCHMARK(BM_RecordTracerOff);

// The same with the tracer on: pooled record, two rows into memory, no file work
// on the caller's thread. Threads share one tracer.
void BM_RecordTracerOn(benchmark::State& state)
{
    static vexa::CsvTracer* tracer = nullptr;
    static std::string dir;
    if (state.thread_index() == 0) {
        dir = (boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("vexa-bench-%%%%%%"))
                  .string();
        boost::filesystem::create_directory(dir);
        tracer = new vexa::CsvTracer;
        tracer->enable(std::make_shared<vexa::CsvObjWriter>(dir + "/frames.csv", dir + "/tasks.csv"));
    }
    for (auto _ : state)
        tracer->finishCsvObject(tracer->createCsvObject("task_1_inference"));
    if (state.thread_index() == 0) {
        delete tracer;
        boost::filesystem::remove_all(dir);
    }
}
BENCHMARK(BM_RecordTracerOn)->Threads(1)->Threads(4)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
