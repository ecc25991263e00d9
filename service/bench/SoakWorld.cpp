/*
 * Builds a private sandbox for one soak run: a fresh temporary directory with install, runtime,
 * home, temp, USB-sysfs and graph subdirectories, environment variables pointing at them, config
 * files, emulated devices when the plan asks for them, and a graph pool kept both on disk and in
 * memory. Everything is set up in the constructor, before startDaemon can spawn the daemon.
 * startDaemon waits until the service socket accepts a connection; stopDaemon asks the daemon to
 * end and reports how it ended. The destructor kills a daemon still running and removes the
 * directory unless the plan says keep.
 */
#include "service/bench/SoakWorld.h"

#include "daxrt/EmuControl.h"
#include "daxrt/src/Firmware.h"
#include "service/src/front/InfoPrinter.h"
#include "service/src/front/MessageDispatcher.h"
#include "service/tests/support/ServiceTestClient.h"
#include "utils/tests/TestSupport.h"

#include <boost/filesystem.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vexa {
namespace soak {

namespace {

// The stream state is checked after writing, so a failed open and a failed write both throw.
void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

} // namespace

SoakWorld::SoakWorld(const SoakPlan& plan) : m_plan(plan)
{
    // mkdtemp replaces the XXXXXX in place, so it needs a writable, NUL-terminated copy; on
    // success the buffer holds the created directory's name.
    std::string pattern = plan.baseDir + "/vexa-soak-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed for " + pattern);
    m_dir = buf.data();
    for (const char* sub : {"/install/config", "/install/bin", "/install/lib/daxrt", "/run", "/home", "/tmp", "/usb",
                            "/graphs"})
        boost::filesystem::create_directories(m_dir + sub);
    ::setenv("VEXA_INSTALL_DIR", (m_dir + "/install").c_str(), 1);
    ::setenv("VEXA_RUNTIME_DIR", (m_dir + "/run").c_str(), 1);
    ::setenv("HOMEPATH", (m_dir + "/home").c_str(), 1);
    ::setenv("TMPDIR", (m_dir + "/tmp").c_str(), 1);
    ::setenv("VEXA_USB_SYSFS_ROOT", (m_dir + "/usb").c_str(), 1);
    writeConfigs();
    if (m_plan.emulated)
        makeDevices();
    makeGraphs();
}

SoakWorld::~SoakWorld()
{
    // m_daemon is positive only between a successful spawn and stopDaemon, which resets it to -1.
    if (m_daemon > 0) {
        ::kill(m_daemon, SIGKILL);
        test::waitExit(m_daemon);
    }
    // Removal errors go into ec so the destructor never throws; keep leaves the directory for
    // inspection.
    if (!m_plan.keep) {
        boost::system::error_code ec;
        boost::filesystem::remove_all(m_dir, ec);
    }
}

std::string SoakWorld::servicePath() const { return m_dir + "/run/" + MessageDispatcher::kServicePipeName; }
std::string SoakWorld::snapshotPath() const { return m_dir + "/run/" + kSnapshotPipeName; }

void SoakWorld::writeConfigs()
{
    // With subclass 2 and an interval of 10 this yields "scheduler_config": [{"subclass": 2,
    // "device_schedule_interval": 10}], shared by both config variants.
    const std::string scheduler = "\"scheduler_config\": [{\"subclass\": " + std::to_string(subclass()) +
                                  ", \"device_schedule_interval\": " + std::to_string(m_plan.scheduleIntervalMs) +
                                  "}]";
    // Without emulation the daemon is only told to fake the planned number of devices; no boot
    // tool, firmware or device files are made.
    if (!m_plan.emulated) {
        writeFile(m_dir + "/install/config/vexa_service.config",
                  "{\"fake_device_settings\": {\"enable_fake_device\": true, \"fake_device_number\": " +
                      std::to_string(m_plan.devices) + "},\n " + scheduler + "}\n");
        return;
    }
    writeFile(m_dir + "/install/config/vexa_service.config",
              "{\"service_settings\": {\"selvane_boot_timeout_sec\": 30},\n " + scheduler + "}\n");
    writeFile(m_dir + "/install/config/vexa_selvane.config",
              "{\"selvane_settings\": {\"work_mode\": \"scan\", \"total_device_num\": " +
                  std::to_string(m_plan.devices) +
                  ", \"startup_wait_timeout\": 10000},\n"
                  " \"firmware_settings\": [{\"name\": \"default\", \"num\": 0, \"path\": \"default\"}]}\n");
    // The boot tool is linked, not copied, into install/bin.
    if (::symlink(m_plan.selvane.c_str(), (m_dir + "/install/bin/selvane").c_str()) != 0)
        throw std::runtime_error("cannot link the boot tool " + m_plan.selvane);
    writeFile(m_dir + "/install/lib/daxrt/usb-kr7310.zlpak", daxemu::makeFirmware(daxemu::kDefaultModel));
}

void SoakWorld::makeDevices()
{
    for (int i = 0; i < m_plan.devices; ++i) {
        daxemu::DeviceSpec spec;
        spec.name = "1." + std::to_string(3 + i) + "-";
        spec.subclass = kEmulatedSubclass;
        spec.memoryMb = m_plan.deviceMemoryMb;
        if (daxemu::createDevice(m_dir + "/usb", spec) != DAX_OK)
            throw std::runtime_error("cannot make the emulated device " + spec.name);
    }
}

void SoakWorld::makeGraphs()
{
    for (int i = 0; i < m_plan.graphs; ++i) {
        daxemu::GraphSpec spec = daxemu::simpleGraph(4096, 1024, m_plan.graphLatencyUs);
        // Shifting by 20 turns MiB into bytes: 64 gives 67108864.
        spec.memoryBytes = m_plan.graphMemoryMb << 20;
        // The body is filled with byte i+1, so graph 0 is all 1s and graph 2 all 3s, making pool
        // graphs differ in content.
        spec.body.assign(m_plan.graphBodyBytes, static_cast<uint8_t>(i + 1));
        const std::vector<uint8_t> bytes = daxemu::buildGraph(spec);
        PoolGraph g;
        g.name = "soak-net-" + std::to_string(i);
        g.path = m_dir + "/graphs/" + g.name + ".graph";
        g.bytes.assign(bytes.begin(), bytes.end());
        // Both path and bytes are kept, so a client can create a graph either way.
        writeFile(g.path, g.bytes);
        m_graphs.push_back(std::move(g));
    }
}

bool SoakWorld::startDaemon(int limitSeconds)
{
    // On a connect timeout the pid stays in m_daemon, so the destructor still kills it.
    m_daemon = test::spawnProgram({m_plan.vexad}, daemonOutput());
    if (m_daemon <= 0)
        return false;
    return test::waitUntil(
        [&] {
            test::ServiceTestClient probe(servicePath());
            return probe.connected();
        },
        std::chrono::seconds(limitSeconds));
}

// -1000 means no daemon was running, or it did not exit within the limit and was killed.
int SoakWorld::stopDaemon(int limitSeconds)
{
    if (m_daemon <= 0)
        return -1000;
    ::kill(m_daemon, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    int status = 0;
    for (;;) {
        // Polled every 50 ms with WNOHANG so the deadline can be enforced.
        const pid_t r = ::waitpid(m_daemon, &status, WNOHANG);
        if (r == m_daemon)
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(m_daemon, SIGKILL);
            test::waitExit(m_daemon);
            m_daemon = -1;
            return -1000;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    m_daemon = -1;
    // The exit code, or the negated signal number: a daemon ended by SIGSEGV gives -11.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

int SoakWorld::bootedDevices() const
{
    int n = 0;
    // Counts the emulated devices under usb that report themselves booted.
    for (const daxemu::DeviceEntry& d : daxemu::listDevices(m_dir + "/usb"))
        n += d.booted() ? 1 : 0;
    return n;
}

} // namespace soak
} // namespace vexa
