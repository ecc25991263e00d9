// The C entry points: argument checks, handle unwrapping, and no exception ever
// crossing into the caller.
#include "daxrt/daxrt.h"

#include "daxrt/src/EmuDevice.h"
#include "daxrt/src/EmuFifo.h"
#include "daxrt/src/EmuGraph.h"
#include "daxrt/src/EmuPlatform.h"
#include "daxrt/src/GraphFormat.h"

#include <cstring>
#include <memory>

using daxemu::EmuDevice;
using daxemu::EmuFifo;
using daxemu::EmuGraph;
using daxemu::EmuPlatform;

namespace {
// Guards against stale or foreign pointers being taken for handles.
constexpr uint32_t kDeviceMagic = 0x44455649;
constexpr uint32_t kGraphMagic = 0x47524150;
constexpr uint32_t kFifoMagic = 0x4649464F;
} // namespace

// The handle the caller sees is a tag checked on every call plus a shared pointer to the emulator
// object.
struct daxDevice {
    uint32_t magic = kDeviceMagic;
    std::shared_ptr<EmuDevice> impl;
};

struct daxGraph {
    uint32_t magic = kGraphMagic;
    std::shared_ptr<EmuGraph> impl;
};

struct daxFifo {
    uint32_t magic = kFifoMagic;
    std::shared_ptr<EmuFifo> impl;
};

namespace {

std::shared_ptr<EmuDevice> deviceOf(daxDeviceHandle_t h)
{
    // Returns a shared_ptr copy, so the object stays alive until the call ends; a null or wrongly
    // tagged pointer gives an empty pointer, which callers report as DAX_INVALID_PARAMETERS.
    return (h != nullptr && h->magic == kDeviceMagic) ? h->impl : nullptr;
}

std::shared_ptr<EmuGraph> graphOf(daxGraphHandle_t h)
{
    return (h != nullptr && h->magic == kGraphMagic) ? h->impl : nullptr;
}

std::shared_ptr<EmuFifo> fifoOf(daxFifoHandle_t h)
{
    return (h != nullptr && h->magic == kFifoMagic) ? h->impl : nullptr;
}

// Frees the device's side of a graph or queue, then the handle, and clears the caller's copy.
template <typename Handle>
int destroyHandle(Handle** handle, uint32_t magic)
{
    // A null pointer, an already cleared handle or a handle of the wrong kind gives
    // DAX_INVALID_PARAMETERS.
    if (handle == nullptr || *handle == nullptr || (*handle)->magic != magic)
        return DAX_INVALID_PARAMETERS;
    // The local copy keeps the object alive through release, independent of the handle about to be
    // deleted.
    auto impl = (*handle)->impl;
    // Only allocated objects have a device to release them from; an unallocated graph or queue is
    // just deleted.
    if (impl->m_device)
        impl->m_device->release(*impl);
    (*handle)->magic = 0;
    delete *handle;
    *handle = nullptr;
    return DAX_OK;
}

// Every entry point runs inside this wrapper: bad_alloc becomes DAX_OUT_OF_MEMORY and any other
// exception becomes DAX_ERROR.
template <typename F>
int guarded(F body)
{
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return DAX_OUT_OF_MEMORY;
    } catch (...) {
        return DAX_ERROR;
    }
}

} // namespace

extern "C" {

int daxGlobalSetOption(int option, const void* data, unsigned int dataLength)
{
    return guarded([&]() -> int {
        // An injected platform fault is returned before the option is applied.
        const int rc = EmuPlatform::instance().checkPlatformFault("daxGlobalSetOption");
        return rc != DAX_OK ? rc : EmuPlatform::instance().setOption(option, data, dataLength);
    });
}

int daxPlatformInit(int resetDevices)
{
    return guarded([&]() -> int { return EmuPlatform::instance().init(resetDevices); });
}

int daxDeviceLoadFirmwareWithPath(const char* deviceName, const char* firmwarePath)
{
    return guarded([&]() -> int { return EmuPlatform::instance().loadFirmware(deviceName, firmwarePath); });
}

int daxDeviceResetAll(void)
{
    return guarded([&]() -> int { return EmuPlatform::instance().resetAll(); });
}

int daxDeviceHWResetbyDeviceID(uint32_t deviceId)
{
    return guarded([&]() -> int { return EmuPlatform::instance().resetById(deviceId); });
}

int daxDeviceOpenBooted(daxDeviceHandle_t* device, const char* deviceName)
{
    return guarded([&]() -> int {
        if (device == nullptr)
            return DAX_INVALID_PARAMETERS;
        std::shared_ptr<EmuDevice> impl;
        const int rc = EmuDevice::open(deviceName, impl);
        if (rc != DAX_OK)
            return rc;
        // The handle is allocated only after the device has opened, so on any failure *device is
        // left as it was.
        daxDeviceHandle_t h = new daxDevice;
        h->impl = std::move(impl);
        *device = h;
        return DAX_OK;
    });
}

int daxDeviceGetId(daxDeviceHandle_t device, uint32_t* deviceId)
{
    return guarded([&]() -> int {
        auto d = deviceOf(device);
        if (!d || deviceId == nullptr)
            return DAX_INVALID_PARAMETERS;
        // enter is the device's per-call gate, keyed by the call name; the id is written only when
        // it returns DAX_OK.
        const int rc = d->enter("daxDeviceGetId");
        if (rc == DAX_OK)
            *deviceId = d->id();
        return rc;
    });
}

int daxDeviceGetOption(daxDeviceHandle_t device, int option, void* data, unsigned int* dataLength)
{
    return guarded([&]() -> int {
        auto d = deviceOf(device);
        return d ? d->getOption(option, data, dataLength) : DAX_INVALID_PARAMETERS;
    });
}

int daxDeviceSetOption(daxDeviceHandle_t device, int option, const void* data, unsigned int dataLength)
{
    return guarded([&]() -> int {
        auto d = deviceOf(device);
        return d ? d->setOption(option, data, dataLength) : DAX_INVALID_PARAMETERS;
    });
}

int daxDeviceHWReset(daxDeviceHandle_t device)
{
    return guarded([&]() -> int {
        auto d = deviceOf(device);
        return d ? d->hardwareReset() : DAX_INVALID_PARAMETERS;
    });
}

int daxDeviceUnplugged(daxDeviceHandle_t device)
{
    return guarded([&]() -> int {
        auto d = deviceOf(device);
        if (!d)
            return DAX_INVALID_PARAMETERS;
        d->unplugged();
        return DAX_OK;
    });
}

int daxDeviceClose(daxDeviceHandle_t device)
{
    return guarded([&]() -> int {
        auto d = deviceOf(device);
        if (!d)
            return DAX_INVALID_PARAMETERS;
        // Closing leaves the handle allocated; only daxDeviceDestroy frees it.
        d->close();
        return DAX_OK;
    });
}

int daxDeviceDestroy(daxDeviceHandle_t* device)
{
    return guarded([&]() -> int {
        // The device is closed before its handle is freed, so destroy alone is enough; unlike most
        // device calls it passes through no per-call gate.
        if (device == nullptr || !deviceOf(*device))
            return DAX_INVALID_PARAMETERS;
        (*device)->impl->close();
        (*device)->magic = 0;
        delete *device;
        *device = nullptr;
        return DAX_OK;
    });
}

int daxGraphGetInfoSize(const void* graphData, uint32_t graphSize, int kind, int* size, int* count)
{
    return guarded([&]() -> int {
        // Works on the graph bytes alone, with no device; size is required and count is optional.
        if (size == nullptr)
            return DAX_INVALID_PARAMETERS;
        int rc = EmuPlatform::instance().checkPlatformFault("daxGraphGetInfoSize");
        if (rc != DAX_OK)
            return rc;
        daxemu::GraphInfo info;
        rc = daxemu::parseGraph(graphData, graphSize, info);
        if (rc != DAX_OK)
            return rc;
        const daxemu::GraphSpec& spec = info.spec;
        uint64_t bytes = 0;
        // Kinds without a natural count report 1.
        uint64_t items = 1;
        switch (kind) {
        case DAX_DEBUG_INFO_SIZE:
            bytes = spec.debugInfoSize;
            break;
        case DAX_TIMETAKEN_SIZE:
            bytes = spec.timeTakenSize;
            // The count is in floats: 40 bytes of time-taken data give 10.
            items = spec.timeTakenSize / sizeof(float);
            break;
        case DAX_THERMAL_SIZE:
            bytes = spec.thermalSize;
            break;
        case DAX_NINTPUT_SIZE:
        case DAX_NOUTPUT_SIZE: {
            // Sums every tensor's size: inputs of 36000 and 4000 bytes give size 40000 and count
            // 2.
            const auto& list = kind == DAX_NINTPUT_SIZE ? spec.inputs : spec.outputs;
            for (const daxTensorDescriptor_t& t : list)
                bytes += t.totalSize;
            items = list.size();
            break;
        }
        default:
            return DAX_INVALID_PARAMETERS;
        }
        // The sum is kept in 64 bits, so a total too large for a non-negative int is caught as
        // DAX_INVALID_DATA instead of wrapping.
        if (bytes > 0x7FFFFFFF)
            return DAX_INVALID_DATA;
        *size = static_cast<int>(bytes);
        if (count != nullptr)
            *count = static_cast<int>(items);
        return DAX_OK;
    });
}

int daxGraphCreate(const char* name, daxGraphHandle_t* graph)
{
    return guarded([&]() -> int {
        if (name == nullptr || graph == nullptr)
            return DAX_INVALID_PARAMETERS;
        // A new graph is bound to no device, so only the platform's faults apply.
        const int rc = EmuPlatform::instance().checkPlatformFault("daxGraphCreate");
        if (rc != DAX_OK)
            return rc;
        daxGraphHandle_t h = new daxGraph;
        h->impl = std::make_shared<EmuGraph>(name);
        *graph = h;
        return DAX_OK;
    });
}

int daxGraphSetOption(daxGraphHandle_t graph, int option, const void* data, unsigned int dataLength)
{
    return guarded([&]() -> int {
        auto g = graphOf(graph);
        if (!g || data == nullptr)
            return DAX_INVALID_PARAMETERS;
        // Once allocated, the graph's device gates the call; before that, the platform does. The
        // gate runs before the option is checked, so an injected fault wins over a bad option.
        const int rc = g->m_device ? g->m_device->enter("daxGraphSetOption")
                                   : EmuPlatform::instance().checkPlatformFault("daxGraphSetOption");
        if (rc != DAX_OK)
            return rc;
        // Pipeline depth is the only writable graph option. Its value must be a 4-byte int in
        // 1..8, and it is copied with memcpy so the caller's data needs no alignment.
        if (option != DAX_RW_GRAPH_PIPELINE_DEPTH)
            return DAX_UNSUPPORTED_OPTION;
        int value;
        if (dataLength != sizeof(int))
            return DAX_INVALID_PARAMETERS;
        std::memcpy(&value, data, sizeof(int));
        if (value < 1 || value > 8)
            return DAX_INVALID_PARAMETERS;
        g->m_pipelineDepth = value;
        return DAX_OK;
    });
}

int daxGraphGetOption(daxGraphHandle_t graph, int option, void* data, unsigned int* dataLength)
{
    return guarded([&]() -> int {
        auto g = graphOf(graph);
        if (!g || data == nullptr || dataLength == nullptr)
            return DAX_INVALID_PARAMETERS;
        // Every readable graph option needs a device, so an unallocated graph gives
        // DAX_NOT_ALLOCATED before the option is looked at.
        if (!g->m_device)
            return DAX_NOT_ALLOCATED;
        return g->m_device->graphOption(*g, option, data, dataLength);
    });
}

int daxGraphAllocate(daxDeviceHandle_t device, daxGraphHandle_t graph, const void* graphData, uint32_t graphSize)
{
    return guarded([&]() -> int {
        auto d = deviceOf(device);
        auto g = graphOf(graph);
        if (!d || !g)
            return DAX_INVALID_PARAMETERS;
        // All checks of the graph data and of memory are left to the device.
        return d->allocateGraph(g, graphData, graphSize);
    });
}

int daxGraphQueueInference(daxGraphHandle_t graph, daxFifoHandle_t* inFifos, unsigned int inCount,
                           daxFifoHandle_t* outFifos, unsigned int outCount)
{
    return guarded([&]() -> int {
        auto g = graphOf(graph);
        // Only one input queue into one output queue is supported; any other count is rejected.
        if (!g || inFifos == nullptr || outFifos == nullptr || inCount != 1 || outCount != 1)
            return DAX_INVALID_PARAMETERS;
        auto in = fifoOf(inFifos[0]);
        auto out = fifoOf(outFifos[0]);
        if (!in || !out)
            return DAX_INVALID_PARAMETERS;
        if (!g->m_device)
            return DAX_NOT_ALLOCATED;
        // The graph's device runs the inference; the queues' own devices are not compared here.
        return g->m_device->queueInference(g, in, out);
    });
}

int daxGraphDestroy(daxGraphHandle_t* graph)
{
    return guarded([&]() -> int { return destroyHandle(graph, kGraphMagic); });
}

int daxFifoCreate(const char* name, int hostAccess, daxFifoHandle_t* fifo)
{
    return guarded([&]() -> int {
        // hostAccess must be one of the two queue directions.
        if (name == nullptr || fifo == nullptr || (hostAccess != DAX_FIFO_HOST_RO && hostAccess != DAX_FIFO_HOST_WO))
            return DAX_INVALID_PARAMETERS;
        const int rc = EmuPlatform::instance().checkPlatformFault("daxFifoCreate");
        if (rc != DAX_OK)
            return rc;
        daxFifoHandle_t h = new daxFifo;
        h->impl = std::make_shared<EmuFifo>(name, hostAccess);
        *fifo = h;
        return DAX_OK;
    });
}

int daxFifoAllocate(daxFifoHandle_t fifo, daxDeviceHandle_t device, const daxTensorDescriptor_t* tensor,
                    unsigned int numElements)
{
    return guarded([&]() -> int {
        auto f = fifoOf(fifo);
        auto d = deviceOf(device);
        if (!f || !d || tensor == nullptr)
            return DAX_INVALID_PARAMETERS;
        // Checks of size, element count and memory are left to the device.
        return d->allocateFifo(f, *tensor, numElements);
    });
}

int daxFifoWriteElem(daxFifoHandle_t fifo, const void* data, unsigned int* dataLength, uint64_t userValue)
{
    return guarded([&]() -> int {
        auto f = fifoOf(fifo);
        if (!f || data == nullptr || dataLength == nullptr)
            return DAX_INVALID_PARAMETERS;
        // An unallocated queue has no device to wait on, so the call fails at once instead of
        // waiting out the time-out.
        if (!f->m_device)
            return DAX_NOT_ALLOCATED;
        return f->m_device->writeElem(*f, data, dataLength, userValue);
    });
}

int daxFifoReadElem(daxFifoHandle_t fifo, void* data, unsigned int* dataLength, uint64_t* userValue)
{
    return guarded([&]() -> int {
        auto f = fifoOf(fifo);
        if (!f || data == nullptr || dataLength == nullptr || userValue == nullptr)
            return DAX_INVALID_PARAMETERS;
        if (!f->m_device)
            return DAX_NOT_ALLOCATED;
        return f->m_device->readElem(*f, data, dataLength, userValue);
    });
}

int daxFifoDestroy(daxFifoHandle_t* fifo)
{
    // Takes the same path as daxGraphDestroy: the device frees its side first, then the handle is
    // deleted.
    return guarded([&]() -> int { return destroyHandle(fifo, kFifoMagic); });
}

} // extern "C"
