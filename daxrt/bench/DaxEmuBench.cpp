// The emulator's own cost per inference at zero latency: one write, queue and read
// round trip, and the same with several inferences in flight, as the daemon runs them.
#include "daxrt/EmuControl.h"
#include "daxrt/GraphSession.h"
#include "daxrt/daxrt.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A booted device in a fresh tree, with one graph session on it.
struct Bus {
    std::string dir;
    daxemu::GraphSession session;

    // Makes a unique temporary tree and points VEXA_USB_SYSFS_ROOT at it before any device is
    // opened, so the library finds the device created there as "1.1-".
    bool open(uint32_t inBytes, uint32_t outBytes, unsigned elements)
    {
        char tmpl[] = "/tmp/daxrt-bench-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr)
            return false;
        dir = tmpl;
        ::setenv("VEXA_USB_SYSFS_ROOT", dir.c_str(), 1);
        daxemu::DeviceSpec spec;
        spec.name = "1.1-";
        spec.booted = true;
        spec.memoryMb = 1024;
        return daxemu::createDevice(dir, spec) == DAX_OK &&
               session.open("1.1-", daxemu::buildGraph(daxemu::simpleGraph(inBytes, outBytes)), elements) == DAX_OK;
    }

    // The session is closed before the tree is deleted; a failed removal is only reported.
    ~Bus()
    {
        session.close();
        if (!dir.empty() && std::system(("rm -rf '" + dir + "'").c_str()) != 0)
            std::fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
};

bool submit(Bus& bus, const std::vector<uint8_t>& input, uint64_t user)
{
    return bus.session.write(input, user) == DAX_OK;
}

bool collect(Bus& bus, std::vector<uint8_t>& output)
{
    uint64_t user = 0;
    return bus.session.read(output, user) == DAX_OK;
}

void BM_RoundTrip(benchmark::State& state)
{
    const uint32_t inBytes = static_cast<uint32_t>(state.range(0));
    const uint32_t outBytes = static_cast<uint32_t>(state.range(1));
    Bus bus;
    if (!bus.open(inBytes, outBytes, 4)) {
        state.SkipWithError("emulated device could not be set up");
        return;
    }
    std::vector<uint8_t> input(inBytes, 1), output(outBytes);
    uint64_t user = 0;
    // Keeps one inference in flight at a time: each iteration writes, queues and waits for its
    // output, with user values counting up from 0.
    for (auto _ : state) {
        if (!submit(bus, input, user++) || !collect(bus, output)) {
            state.SkipWithError("inference failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    // Counts both directions: 1024 + 1024 = 2048 bytes per iteration for the first pair and 36000
    // + 4000 = 40000 for the second.
    state.SetBytesProcessed(state.iterations() * (inBytes + outBytes));
}
BENCHMARK(BM_RoundTrip)->Args({1024, 1024})->Args({36000, 4000})->UseRealTime();

void BM_Pipelined(benchmark::State& state)
{
    const unsigned inFlight = static_cast<unsigned>(state.range(0));
    Bus bus;
    // The queues get two elements beyond the in-flight count, for example 6 for Arg(4).
    if (!bus.open(36000, 4000, inFlight + 2)) {
        state.SkipWithError("emulated device could not be set up");
        return;
    }
    std::vector<uint8_t> input(36000, 1), output(4000);
    uint64_t user = 0;
    // Fills the pipeline before timing starts; these results are not checked.
    for (unsigned i = 0; i < inFlight; ++i)
        submit(bus, input, user++);
    for (auto _ : state) {
        // Reading first and then submitting keeps the number queued at inFlight across iterations.
        if (!collect(bus, output) || !submit(bus, input, user++)) {
            state.SkipWithError("inference failed");
            break;
        }
    }
    // Drains the outputs still pending so nothing is left queued when the session closes.
    for (unsigned i = 0; i < inFlight; ++i)
        collect(bus, output);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Pipelined)->Arg(1)->Arg(4)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
