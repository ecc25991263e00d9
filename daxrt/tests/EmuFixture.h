#pragma once

#include "daxrt/EmuControl.h"
#include "daxrt/daxrt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace daxemu {
namespace test {

// A fresh emulated bus per test: its own VEXA_USB_SYSFS_ROOT, and the library's
// common time-out back at 1 s.
class EmuTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/daxrt-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_root = m_dir + "/usb";
        ::setenv("VEXA_USB_SYSFS_ROOT", m_root.c_str(), 1);
        ASSERT_EQ(::mkdir(m_root.c_str(), 0755), 0);
        setTimeout(1);
        m_firmware = m_dir + "/usb-kr7310.zlpak";
        const std::string image = makeFirmware(kDefaultModel);
        ASSERT_TRUE(writeBytes(m_firmware, image.data(), image.size()));
    }

    void TearDown() override
    {
        ::unsetenv("VEXA_USB_SYSFS_ROOT");
        const std::string cmd = "rm -rf '" + m_dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    static void setTimeout(int seconds)
    {
        ASSERT_EQ(daxGlobalSetOption(DAX_RW_GLOBAL_COMMON_TIMEOUT, &seconds, sizeof(seconds)), DAX_OK);
    }

    void addDevice(const std::string& name, bool booted, uint32_t memoryMb = 512, uint32_t latencyUs = 0,
                   int subclass = 0)
    {
        DeviceSpec spec;
        spec.name = name;
        spec.booted = booted;
        spec.memoryMb = memoryMb;
        spec.latencyUs = latencyUs;
        spec.subclass = subclass;
        ASSERT_EQ(createDevice(m_root, spec), DAX_OK);
    }

    DeviceEntry entry(const std::string& name) const
    {
        for (const DeviceEntry& d : listDevices(m_root)) {
            if (deviceNameOf(d.entry) == deviceNameOf(name))
                return d;
        }
        return DeviceEntry();
    }

    ino_t inodeOf(const std::string& entryName) const
    {
        struct stat st;
        return ::stat((m_root + "/" + entryName).c_str(), &st) == 0 ? st.st_ino : 0;
    }

    std::string m_dir;
    std::string m_root;
    std::string m_firmware;
};

// Runs body in a child process and returns its exit status (body's return value).
template <typename Body>
int inChild(Body body)
{
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// An opened device with one graph and its two queues, as the daemon sets them up.
struct Session {
    daxDeviceHandle_t device = nullptr;
    daxGraphHandle_t graph = nullptr;
    daxFifoHandle_t in = nullptr;
    daxFifoHandle_t out = nullptr;
    std::vector<uint8_t> graphBytes;
    uint32_t inSize = 0;
    uint32_t outSize = 0;

    // DAX_OK or the first failing call's code.
    int open(const char* name, const GraphSpec& spec, unsigned elements = 4)
    {
        graphBytes = buildGraph(spec);
        int rc = daxDeviceOpenBooted(&device, name);
        if (rc != DAX_OK)
            return rc;
        return attach(elements);
    }

    int attach(unsigned elements)
    {
        int rc = daxGraphCreate("firstGraph", &graph);
        if (rc == DAX_OK)
            rc = daxGraphAllocate(device, graph, graphBytes.data(), static_cast<uint32_t>(graphBytes.size()));
        daxTensorDescriptor_t inDesc{}, outDesc{};
        unsigned len = sizeof(inDesc);
        if (rc == DAX_OK)
            rc = daxGraphGetOption(graph, DAX_RO_GRAPH_INPUT_TENSOR_DESCRIPTORS, &inDesc, &len);
        len = sizeof(outDesc);
        if (rc == DAX_OK)
            rc = daxGraphGetOption(graph, DAX_RO_GRAPH_OUTPUT_TENSOR_DESCRIPTORS, &outDesc, &len);
        if (rc == DAX_OK)
            rc = daxFifoCreate("fifoIn", DAX_FIFO_HOST_WO, &in);
        if (rc == DAX_OK)
            rc = daxFifoAllocate(in, device, &inDesc, elements);
        if (rc == DAX_OK)
            rc = daxFifoCreate("fifoOut", DAX_FIFO_HOST_RO, &out);
        if (rc == DAX_OK)
            rc = daxFifoAllocate(out, device, &outDesc, elements);
        inSize = inDesc.totalSize;
        outSize = outDesc.totalSize;
        return rc;
    }

    static std::vector<uint8_t> input(uint32_t size, unsigned seed)
    {
        std::vector<uint8_t> data(size);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>(seed * 31 + i * 7 + (i >> 8));
        return data;
    }

    int write(const std::vector<uint8_t>& data, uint64_t user)
    {
        unsigned len = static_cast<unsigned>(data.size());
        const int rc = daxFifoWriteElem(in, data.data(), &len, user);
        return rc != DAX_OK ? rc : daxGraphQueueInference(graph, &in, 1, &out, 1);
    }

    int read(std::vector<uint8_t>& data, uint64_t& user)
    {
        data.assign(outSize, 0);
        unsigned len = outSize;
        return daxFifoReadElem(out, data.data(), &len, &user);
    }

    std::vector<uint8_t> expected(const std::vector<uint8_t>& data) const
    {
        return expectedOutput(graphBytes.data(), graphBytes.size(), data.data(), data.size(), outSize);
    }

    void close()
    {
        if (in != nullptr)
            daxFifoDestroy(&in);
        if (out != nullptr)
            daxFifoDestroy(&out);
        if (graph != nullptr)
            daxGraphDestroy(&graph);
        if (device != nullptr) {
            daxDeviceClose(device);
            daxDeviceDestroy(&device);
        }
    }

    ~Session() { close(); }
};

} // namespace test
} // namespace daxemu
