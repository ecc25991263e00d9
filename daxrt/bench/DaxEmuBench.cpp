// The emulator's own cost per inference at zero latency: one write, queue and read
// round trip, and the same with several inferences in flight, as the daemon runs them.
#include "daxrt/EmuControl.h"
#include "daxrt/daxrt.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct Bus {
    std::string dir;
    daxDeviceHandle_t device = nullptr;
    daxGraphHandle_t graph = nullptr;
    daxFifoHandle_t in = nullptr;
    daxFifoHandle_t out = nullptr;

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
        const std::vector<uint8_t> g = daxemu::buildGraph(daxemu::simpleGraph(inBytes, outBytes));
        const daxTensorDescriptor_t inDesc{1, 1, inBytes, 1, inBytes};
        const daxTensorDescriptor_t outDesc{1, 1, outBytes, 1, outBytes};
        return daxemu::createDevice(dir, spec) == DAX_OK && daxDeviceOpenBooted(&device, "1.1-") == DAX_OK &&
               daxGraphCreate("bench", &graph) == DAX_OK &&
               daxGraphAllocate(device, graph, g.data(), static_cast<uint32_t>(g.size())) == DAX_OK &&
               daxFifoCreate("in", DAX_FIFO_HOST_WO, &in) == DAX_OK &&
               daxFifoAllocate(in, device, &inDesc, elements) == DAX_OK &&
               daxFifoCreate("out", DAX_FIFO_HOST_RO, &out) == DAX_OK &&
               daxFifoAllocate(out, device, &outDesc, elements) == DAX_OK;
    }

    ~Bus()
    {
        if (in != nullptr)
            daxFifoDestroy(&in);
        if (out != nullptr)
            daxFifoDestroy(&out);
        if (graph != nullptr)
            daxGraphDestroy(&graph);
        if (device != nullptr)
            daxDeviceDestroy(&device);
        if (!dir.empty())
            std::system(("rm -rf '" + dir + "'").c_str());
    }
};

bool submit(Bus& bus, std::vector<uint8_t>& input, uint64_t user)
{
    unsigned len = static_cast<unsigned>(input.size());
    return daxFifoWriteElem(bus.in, input.data(), &len, user) == DAX_OK &&
           daxGraphQueueInference(bus.graph, &bus.in, 1, &bus.out, 1) == DAX_OK;
}

bool collect(Bus& bus, std::vector<uint8_t>& output)
{
    unsigned len = static_cast<unsigned>(output.size());
    uint64_t user = 0;
    return daxFifoReadElem(bus.out, output.data(), &len, &user) == DAX_OK;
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
    for (auto _ : state) {
        if (!submit(bus, input, user++) || !collect(bus, output)) {
            state.SkipWithError("inference failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * (inBytes + outBytes));
}
BENCHMARK(BM_RoundTrip)->Args({1024, 1024})->Args({36000, 4000})->UseRealTime();

void BM_Pipelined(benchmark::State& state)
{
    const unsigned inFlight = static_cast<unsigned>(state.range(0));
    Bus bus;
    if (!bus.open(36000, 4000, inFlight + 2)) {
        state.SkipWithError("emulated device could not be set up");
        return;
    }
    std::vector<uint8_t> input(36000, 1), output(4000);
    uint64_t user = 0;
    for (unsigned i = 0; i < inFlight; ++i)
        submit(bus, input, user++);
    for (auto _ : state) {
        if (!collect(bus, output) || !submit(bus, input, user++)) {
            state.SkipWithError("inference failed");
            break;
        }
    }
    for (unsigned i = 0; i < inFlight; ++i)
        collect(bus, output);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Pipelined)->Arg(1)->Arg(4)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
