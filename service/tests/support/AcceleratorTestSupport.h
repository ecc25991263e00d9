#pragma once

#include "daxrt/EmuControl.h"
#include "daxrt/daxrt.h"
#include "protocol/vexa_message.pb.h"
#include "service/src/core/TaskBufferSet.h"
#include "service/src/core/VexaErrorCode.h"
#include "service/src/device/worker/VexaZivizadODevice.h"
#include "service/tests/support/DeviceTestSupport.h"
#include "service/tests/support/FakeClock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace vexa {
namespace test {

// Accelerators on an emulated bus of the test's own (VEXA_USB_SYSFS_ROOT), one
// device at port 1.3, a clock the test moves, and the library's common time-out
// back at its default of 1 s.
class AcceleratorTest : public ::testing::Test {
protected:
    static constexpr const char* kDevice = "1.3-";

    AcceleratorTest() : m_root(m_dir.file("usb")), m_env("VEXA_USB_SYSFS_ROOT", m_root)
    {
        EXPECT_EQ(::mkdir(m_root.c_str(), 0755), 0);
        const int seconds = 1;
        EXPECT_EQ(daxGlobalSetOption(DAX_RW_GLOBAL_COMMON_TIMEOUT, &seconds, sizeof(seconds)), DAX_OK);
    }

    void addDevice(uint32_t memoryMb = 512, uint32_t id = 0)
    {
        daxemu::DeviceSpec spec;
        spec.name = kDevice;
        spec.booted = true;
        spec.memoryMb = memoryMb;
        spec.id = id;
        ASSERT_EQ(daxemu::createDevice(m_root, spec), DAX_OK);
    }

    // Empties the bus; a device's faults go with it.
    void removeDevices()
    {
        for (const auto& device : daxemu::listDevices(m_root))
            ASSERT_EQ(daxemu::removeDevice(m_root, device.entry), DAX_OK);
    }
    void replaceDevice(uint32_t memoryMb = 512)
    {
        removeDevices();
        addDevice(memoryMb);
    }

    // A master made by name and opened, as the work thread does it.
    std::unique_ptr<VexaZivizadODevice> openMaster(const ServiceConfigParser& config)
    {
        auto device = std::make_unique<VexaZivizadODevice>(kDevice, config, m_clock);
        const int rc = device->open();
        EXPECT_EQ(rc, VEXA_OK);
        return rc == VEXA_OK ? std::move(device) : nullptr;
    }
    std::unique_ptr<VexaZivizadODevice> openMaster() { return openMaster(m_config); }

    // Opens a master on the device and loads the graph through a worker's clone.
    void startWorker(const daxemu::GraphSpec& spec, const ServiceConfigParser& config)
    {
        m_graphBytes = daxemu::buildGraph(spec);
        m_graph = makeGraph(1, spec);
        m_master = openMaster(config);
        ASSERT_NE(m_master, nullptr);
        m_worker = m_master->clone();
        ASSERT_EQ(m_worker->loadGraph(m_graph.get()), VEXA_OK);
    }
    void startWorker() { startWorker(graphSpec(64, 64), m_config); }

    // The device is still booted: no hardware reset reached the library.
    bool booted() const
    {
        for (const auto& device : daxemu::listDevices(m_root))
            return device.booted();
        return false;
    }

    void fault(const std::string& rule) { ASSERT_EQ(daxemu::addFault(m_root, kDevice, rule), DAX_OK); }
    void platformFault(const std::string& rule) { ASSERT_EQ(daxemu::addFault(m_root, "", rule), DAX_OK); }
    void clearFaults()
    {
        ASSERT_EQ(daxemu::clearFaults(m_root, kDevice), DAX_OK);
        ASSERT_EQ(daxemu::clearFaults(m_root, ""), DAX_OK);
    }

    // A graph a client sent, from an emulator graph description.
    std::unique_ptr<VexaGraph> makeGraph(uint64_t id, const daxemu::GraphSpec& spec, const std::string& name = "net")
    {
        const std::vector<uint8_t> bytes = daxemu::buildGraph(spec);
        return test::makeGraph(id, std::string(bytes.begin(), bytes.end()), name, m_clock);
    }

    // Distinct graphs of one shape: the body tells them apart.
    static daxemu::GraphSpec graphSpec(uint32_t inputBytes, uint32_t outputBytes, uint32_t memoryMb = 10,
                                       uint8_t seed = 0)
    {
        daxemu::GraphSpec spec = daxemu::simpleGraph(inputBytes, outputBytes);
        spec.memoryBytes = memoryMb << 20;
        spec.body.assign(64, seed);
        return spec;
    }

    TempDir m_dir;
    std::string m_root;
    ScopedEnv m_env;
    FakeClock m_clock;
    DeviceConfig m_config;
    // What startWorker sets up; the worker goes first, the graph last.
    std::vector<uint8_t> m_graphBytes;
    std::unique_ptr<VexaGraph> m_graph;
    std::unique_ptr<VexaZivizadODevice> m_master;
    std::unique_ptr<VexaDeviceBase> m_worker;
};

// A named shared-memory buffer as the infer handler describes it.
inline TaskBuffer shmBuffer(const std::string& name, uint64_t size, int32_t kind = 0)
{
    TaskBuffer buffer;
    buffer.bufferType = VexaBufferMsg::SHARE_MEMORY_BUFFER;
    buffer.descriptorKind = kind;
    buffer.name = name;
    buffer.size = size;
    buffer.used = true;
    return buffer;
}

inline std::unique_ptr<VexaTask> makeTask(uint64_t id, VexaGraph* graph, const TaskBuffer& input,
                                          const TaskBuffer& output, const TaskBuffer& aux = TaskBuffer())
{
    auto task =
        std::make_unique<VexaTask>(id, nullptr, graph, TaskBufferSet::create(input, output, aux), 0);
    task->setCreateRspSent();
    return task;
}

// One task with its client's blocks and the output the graph must produce for it.
struct ClientTask {
    std::unique_ptr<ClientBlock> in;
    std::unique_ptr<ClientBlock> out;
    std::vector<uint8_t> expected;
    std::unique_ptr<VexaTask> task;

    bool outputArrived() const
    {
        const auto* p = reinterpret_cast<const uint8_t*>(out->view());
        return std::vector<uint8_t>(p, p + expected.size()) == expected;
    }
};

// A task of the graph made of graphBytes, its input filled from its id. An output
// name, when given, stands in for the output block's (a block that was never made).
inline ClientTask makeClientTask(uint64_t id, VexaGraph* graph, const std::vector<uint8_t>& graphBytes,
                                 uint32_t inputBytes, uint32_t outputBytes,
                                 const std::string& outputName = std::string())
{
    ClientTask t;
    t.in = std::make_unique<ClientBlock>(inputBytes);
    t.out = std::make_unique<ClientBlock>(outputBytes);
    for (uint32_t i = 0; i < inputBytes; ++i)
        t.in->view()[i] = static_cast<char>(id * 13 + i);
    t.expected = daxemu::expectedOutput(graphBytes.data(), graphBytes.size(), t.in->view(), inputBytes,
                                        outputBytes);
    t.task = makeTask(id, graph, shmBuffer(t.in->name(), inputBytes),
                      shmBuffer(outputName.empty() ? t.out->name() : outputName, outputBytes));
    return t;
}

} // namespace test
} // namespace vexa
