#include "utils/DeviceMonitor.h"
#include "utils/Log.h"
#include "utils/tests/UsbTestTree.h"

#include "daxrt/EmuControl.h"
#include "daxrt/daxrt.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vexa {
namespace {

using test::PlugRecorder;
using test::ScopedEnv;
using test::TempDir;

constexpr uint32_t kVid = daxemu::kVendorId;
constexpr uint32_t kUnbooted = daxemu::kUnbootedProductId;
constexpr uint32_t kBooted = daxemu::kBootedProductId;

struct Seen {
    uint64_t callback;
    DeviceDesc device;
    DeviceMonitor::PlugType type;
    bool operator==(const Seen& o) const { return callback == o.callback && device == o.device && type == o.type; }
};

void PrintTo(const Seen& s, std::ostream* os)
{
    *os << "cb" << s.callback << (s.type == DeviceMonitor::PLUG_IN ? " in " : " out ");
    PrintTo(s.device, os);
}

// Devices of the emulator, changed the way the boot tool and the library change them.
class UsbDeviceMonitorEmulatorTest : public ::testing::Test {
protected:
    UsbDeviceMonitorEmulatorTest() : m_env("VEXA_USB_SYSFS_ROOT", m_root.path())
    {
        Log::setLevelMask(kDefaultLogMask);
    }

    void create(const char* name, bool booted, int subclass)
    {
        daxemu::DeviceSpec spec;
        spec.name = name;
        spec.booted = booted;
        spec.subclass = subclass;
        ASSERT_EQ(daxemu::createDevice(root(), spec), DAX_OK) << name;
    }

    // Every event the callbacks had but the sentinels', once an unbooted and a booted
    // sentinel on bus 9 have both been reported: whatever came before them has been
    // delivered by then, whichever pair a monitor watches.
    std::vector<Seen> settled()
    {
        create("9.1-", false, 9);
        create("9.2-", true, 9);
        bool unbootedSeen = false;
        bool bootedSeen = false;
        for (size_t n = 1; !(unbootedSeen && bootedSeen) && rec.waitFor(n); ++n) {
            const std::string name = rec.events()[n - 1].device.name;
            unbootedSeen = unbootedSeen || name == "9.1-";
            bootedSeen = bootedSeen || name == "9.2-";
        }
        EXPECT_TRUE(unbootedSeen && bootedSeen);
        std::vector<Seen> seen;
        for (const auto& e : rec.events()) {
            if (e.device.name.compare(0, 2, "9.") != 0)
                seen.push_back({e.callback, e.device, e.type});
        }
        return seen;
    }

    const std::string& root() const { return m_root.path(); }

    // An image the emulator accepts for its default chip model.
    std::string firmware()
    {
        const std::string path = m_firmwareDir.file("fw.zlpak");
        const std::string image = daxemu::makeFirmware(daxemu::kDefaultModel);
        EXPECT_TRUE(daxemu::writeBytes(path, image.data(), image.size()));
        return path;
    }

    PlugRecorder rec;

private:
    TempDir m_root;
    TempDir m_firmwareDir;
    ScopedEnv m_env;
};

TEST_F(UsbDeviceMonitorEmulatorTest, ArrivalBootAndRemovalReachEveryCallbackInOrder)
{
    create("1.4-", true, 3); // present at launch
    DeviceMonitor monitor;
    monitor.registerCallback(rec.callback(0));
    monitor.registerCallback(rec.callback(1));
    ASSERT_TRUE(monitor.addDeviceFilter(kVid, kUnbooted));
    ASSERT_TRUE(monitor.addDeviceFilter(kVid, kBooted));
    ASSERT_TRUE(monitor.launch());
    EXPECT_EQ(monitor.getDeviceList(kVid, kBooted), std::vector<DeviceDesc>{DeviceDesc("1.4-", kVid, kBooted, 3)});

    create("1.3.2-", false, 7);
    ASSERT_TRUE(rec.waitFor(2));
    // The boot re-creates the entry at the same port with the booted product id.
    ASSERT_EQ(daxDeviceLoadFirmwareWithPath("1.3.2-kr7310", firmware().c_str()), DAX_OK);
    ASSERT_TRUE(rec.waitFor(6));
    ASSERT_EQ(daxemu::removeDevice(root(), "1.4-"), DAX_OK);

    const DeviceDesc unbooted("1.3.2-", kVid, kUnbooted, 7);
    const DeviceDesc booted("1.3.2-", kVid, kBooted, 7);
    const DeviceDesc other("1.4-", kVid, kBooted, 3);
    using M = DeviceMonitor;
    EXPECT_EQ(settled(), (std::vector<Seen>{{0, unbooted, M::PLUG_IN}, {1, unbooted, M::PLUG_IN},
                                            {0, unbooted, M::PLUG_OUT}, {1, unbooted, M::PLUG_OUT},
                                            {0, booted, M::PLUG_IN}, {1, booted, M::PLUG_IN},
                                            {0, other, M::PLUG_OUT}, {1, other, M::PLUG_OUT}}));
    monitor.stop();
}

// The boot tool watches the unbooted pair only, the daemon the booted pair only.
TEST_F(UsbDeviceMonitorEmulatorTest, EachProgramSeesItsHalfOfABoot)
{
    create("1.3-", false, 2);
    DeviceMonitor bootTool;
    DeviceMonitor daemon;
    bootTool.registerCallback(rec.callback(0));
    daemon.registerCallback(rec.callback(1));
    ASSERT_TRUE(bootTool.addDeviceFilter(kVid, kUnbooted));
    ASSERT_TRUE(daemon.addDeviceFilter(kVid, kBooted));
    ASSERT_TRUE(bootTool.launch());
    ASSERT_TRUE(daemon.launch());

    ASSERT_EQ(daxDeviceLoadFirmwareWithPath("1.3-", firmware().c_str()), DAX_OK);

    // The two monitors report independently: compare each one's own events.
    std::vector<Seen> seen = settled();
    std::stable_sort(seen.begin(), seen.end(), [](const Seen& a, const Seen& b) { return a.callback < b.callback; });
    EXPECT_EQ(seen, (std::vector<Seen>{{0, DeviceDesc("1.3-", kVid, kUnbooted, 2), DeviceMonitor::PLUG_OUT},
                                       {1, DeviceDesc("1.3-", kVid, kBooted, 2), DeviceMonitor::PLUG_IN}}));
}

} // namespace
} // namespace vexa
