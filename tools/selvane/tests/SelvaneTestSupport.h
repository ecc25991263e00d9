#pragma once

#include "daxrt/EmuControl.h"
#include "daxrt/daxrt.h"
#include "tools/selvane/BootDaemonHelper.h"
#include "utils/GlobalMutex.h"
#include "utils/tests/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

namespace vexa {
namespace test {

// One boot tool's world: install dir with its configuration and firmware folder, a
// runtime dir for the mutexes, an emulated USB bus, a temporary directory for the
// map file and a home directory, all fresh and set in the environment (which a
// started selvane inherits).
class SelvaneWorld {
public:
    SelvaneWorld()
        : m_install(mkdir("install")), m_runtime(mkdir("run")), m_usb(mkdir("usb")), m_tmp(mkdir("tmp")),
          m_home(mkdir("home")), m_envInstall("VEXA_INSTALL_DIR", m_install),
          m_envRuntime("VEXA_RUNTIME_DIR", m_runtime), m_envUsb("VEXA_USB_SYSFS_ROOT", m_usb),
          m_envTmp("TMPDIR", m_tmp), m_envHome("HOMEPATH", m_home)
    {
        mkdir("install/config");
        mkdir("install/lib");
        mkdir("install/lib/daxrt");
        m_defaultFirmware = firmware("usb-kr7310.zlpak");
    }

    const std::string& installDir() const { return m_install; }
    const std::string& usbRoot() const { return m_usb; }
    const std::string& tmpDir() const { return m_tmp; }
    std::string path(const std::string& name) const { return m_dir.file(name); }
    const std::string& defaultFirmware() const { return m_defaultFirmware; }
    std::string mapPath() const { return m_tmp + "/" + BootDaemonHelper::kDeviceMapFileName; }

    // A firmware image in the install dir's firmware folder; returns its path.
    std::string firmware(const std::string& fileName, const std::string& model = daxemu::kDefaultModel) const
    {
        const std::string p = m_install + "/lib/daxrt/" + fileName;
        const std::string image = daxemu::makeFirmware(model);
        if (!daxemu::writeBytes(p, image.data(), image.size()))
            throw std::runtime_error("cannot write " + p);
        return p;
    }

    void writeConfig(const std::string& json) const { m_dir.write("install/config/vexa_selvane.config", json); }

    void addDevice(const std::string& name, bool booted = false) const
    {
        daxemu::DeviceSpec spec;
        spec.name = name;
        spec.booted = booted;
        ASSERT_EQ(daxemu::createDevice(m_usb, spec), DAX_OK) << name;
    }

    // The emulator's view of a device by monitor name ("1.3-"); an empty entry when absent.
    daxemu::DeviceEntry device(const std::string& name) const
    {
        for (const daxemu::DeviceEntry& d : daxemu::listDevices(m_usb)) {
            if (daxemu::deviceNameOf(d.entry) == name)
                return d;
        }
        return daxemu::DeviceEntry();
    }

    bool bootedWith(const std::string& name, const std::string& firmwarePath) const
    {
        const daxemu::DeviceEntry d = device(name);
        return d.booted() && d.config.firmware == firmwarePath;
    }

private:
    std::string mkdir(const std::string& name) const
    {
        const std::string p = m_dir.file(name);
        if (::mkdir(p.c_str(), 0755) != 0)
            throw std::runtime_error("cannot create " + p);
        return p;
    }

    TempDir m_dir;
    std::string m_install;
    std::string m_runtime;
    std::string m_usb;
    std::string m_tmp;
    std::string m_home;
    ScopedEnv m_envInstall;
    ScopedEnv m_envRuntime;
    ScopedEnv m_envUsb;
    ScopedEnv m_envTmp;
    ScopedEnv m_envHome;
    std::string m_defaultFirmware;
};

// The daemon's side of the handshake: the same three mutexes, probed as the daemon
// probes them. Build it after the world, so the runtime dir is set.
struct DaemonSide {
    GlobalMutex alive{BootDaemonHelper::kAliveMutexName};
    GlobalMutex ready{BootDaemonHelper::kReadyMutexName};
    GlobalMutex startExit{BootDaemonHelper::kStartExitMutexName};

    static bool heldElsewhere(GlobalMutex& m)
    {
        if (!m.tryLock())
            return true;
        m.unlock();
        return false;
    }
    bool bootToolAlive() { return heldElsewhere(alive); }
    bool bootToolReady() { return heldElsewhere(ready); }
};

// The selvane program as a child, its output in files of the test's directory.
class SelvaneProcess {
public:
    SelvaneProcess(const SelvaneWorld& world, std::vector<std::string> args, const std::string& tag = "selvane")
        : m_out(world.path(tag + ".out")), m_err(world.path(tag + ".err"))
    {
        args.insert(args.begin(), SELVANE_PROGRAM);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int rc = ::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
            m_pid = -1;
    }
    ~SelvaneProcess()
    {
        if (m_pid > 0 && running())
            ::kill(m_pid, SIGKILL);
        if (m_pid > 0 && !m_reaped)
            waitExit(m_pid);
    }
    SelvaneProcess(const SelvaneProcess&) = delete;
    SelvaneProcess& operator=(const SelvaneProcess&) = delete;

    bool started() const { return m_pid > 0; }

    bool running()
    {
        if (m_reaped)
            return false;
        int status = 0;
        const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == 0)
            return true;
        m_reaped = true;
        m_exit = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        return false;
    }

    // Exit code, or -1000 when it has not ended within the limit.
    int wait(std::chrono::milliseconds limit = std::chrono::milliseconds(10000))
    {
        if (!waitUntil([this] { return !running(); }, limit))
            return -1000;
        return m_exit;
    }

    std::string out() const { return readText(m_out); }
    std::string err() const { return readText(m_err); }

private:
    std::string m_out;
    std::string m_err;
    pid_t m_pid = -1;
    bool m_reaped = false;
    int m_exit = 0;
};

} // namespace test
} // namespace vexa
