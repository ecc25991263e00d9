/*
 * Shared fixture and helpers for the emulator tests. EmuTest gives each test a private temp folder
 * holding an empty usb root, points VEXA_USB_SYSFS_ROOT at it, sets the common time-out to one
 * second, and writes a firmware image for the default model. TearDown unsets the variable and
 * deletes the folder. inChild runs a lambda in a forked process, and Session wraps GraphSession so
 * that a test can open a device from a GraphSpec and make reproducible inputs.
 */
#pragma once

#include "daxrt/EmuControl.h"
#include "daxrt/GraphSession.h"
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
        // The path is single-quoted for the shell; mkdtemp names contain no quote.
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
            // Compares device names, so monitor name "1.3-" matches tree entry "1-3". With no
            // match, a default DeviceEntry is returned, whose booted() is false.
            if (deviceNameOf(d.entry) == deviceNameOf(name))
                return d;
        }
        return DeviceEntry();
    }

    ino_t inodeOf(const std::string& entryName) const
    {
        struct stat st;
        // A missing entry gives inode 0.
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
    // A child killed by a signal reports 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// The daemon's set-up of one graph on one device, with a test's inputs.
struct Session : GraphSession {
    using GraphSession::open;
    int open(const char* name, const GraphSpec& spec, unsigned elements = 4)
    {
        return GraphSession::open(name, buildGraph(spec), elements);
    }

    static std::vector<uint8_t> input(uint32_t size, unsigned seed)
    {
        std::vector<uint8_t> data(size);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>(seed * 31 + i * 7 + (i >> 8));
        return data;
    }
};

} // namespace test
} // namespace daxemu
