/*
 * Checks the two static platform calls of VexaDeviceBase, initPlatform and resetAllDevices,
 * against an emulated USB tree that the fixture builds in a temporary directory and points the
 * library at through VEXA_USB_SYSFS_ROOT. The fixture puts one booted device in that tree, and
 * booted() reads its state back to show whether a reset reached the hardware. Faults armed with
 * daxemu::addFault make one named library call fail a set number of times. Each test can then see
 * whether a call went through to the library or was skipped, and which result came back.
 */
#include "service/src/device/worker/VexaDeviceBase.h"

#include "daxrt/EmuControl.h"
#include "daxrt/daxrt.h"
#include "daxrt/src/EmuPlatform.h"
#include "service/tests/support/DeviceTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace vexa {
namespace {

using test::DeviceConfig;

// The library's calls that no device is bound to, on an emulated bus of the test's own.
class VexaDevicePlatformTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so m_dir exists before m_root takes a path from it,
    // and m_root is set before m_env exports it to the library.
    VexaDevicePlatformTest() : m_root(m_dir.file("usb")), m_env("VEXA_USB_SYSFS_ROOT", m_root)
    {
        EXPECT_EQ(::mkdir(m_root.c_str(), 0755), 0);
        daxemu::DeviceSpec spec;
        spec.name = "1.3-";
        spec.booted = true;
        EXPECT_EQ(daxemu::createDevice(m_root, spec), DAX_OK);
    }

    // Returns the booted state of the first listed device, because the loop returns on its first
    // pass, and false when the tree lists no device.
    bool booted() const
    {
        for (const auto& device : daxemu::listDevices(m_root))
            return device.booted();
        return false;
    }

    test::TempDir m_dir;
    std::string m_root;
    test::ScopedEnv m_env;
    // The timeouts 3 and 7 are read back from EmuPlatform to show that initPlatform passed them
    // on; m_fakes switches to simulated devices, which skip the library.
    DeviceConfig m_accelerators{R"({"service_settings": {"common_timeout": 3,
        "alloc_graph_timeout": 7, "daxrt_log_level": 4}})"};
    DeviceConfig m_fakes{R"({"fake_device_settings": {"enable_fake_device": true}})"};
};

TEST_F(VexaDevicePlatformTest, InitPlatformHandsTheOptionsToTheLibraryAndResetsNothing)
{
    EXPECT_EQ(VexaDeviceBase::initPlatform(m_accelerators), DAX_OK);
    EXPECT_EQ(daxemu::EmuPlatform::instance().commonTimeoutSec(), 3);
    EXPECT_EQ(daxemu::EmuPlatform::instance().allocTimeoutSec(), 7);
    EXPECT_TRUE(booted());
}

TEST_F(VexaDevicePlatformTest, InitPlatformPassesTheLibrarysFailureOn)
{
    // A refused option leaves the library's default and does not stop the initialisation.
    ASSERT_EQ(daxemu::addFault(m_root, "", "fail daxGlobalSetOption -5 count=1"), DAX_OK);
    ASSERT_EQ(daxemu::addFault(m_root, "", "fail daxPlatformInit -12 count=1"), DAX_OK);
    // The armed -12 comes back as DAX_HW_RESET_FAILED, and the common timeout still reads 3 after
    // the failed call.
    EXPECT_EQ(VexaDeviceBase::initPlatform(m_accelerators), DAX_HW_RESET_FAILED);
    EXPECT_EQ(daxemu::EmuPlatform::instance().commonTimeoutSec(), 3);
    // Both faults had count=1 and are used up, so the same call now succeeds.
    EXPECT_EQ(VexaDeviceBase::initPlatform(m_accelerators), DAX_OK);
}

TEST_F(VexaDevicePlatformTest, SimulatedDevicesLeaveTheLibraryAlone)
{
    ASSERT_EQ(daxemu::addFault(m_root, "", "fail daxPlatformInit -12 count=1"), DAX_OK);
    ASSERT_EQ(daxemu::addFault(m_root, "", "fail daxDeviceResetAll -2 count=1"), DAX_OK);
    EXPECT_EQ(VexaDeviceBase::initPlatform(m_fakes), 0);
    EXPECT_EQ(VexaDeviceBase::resetAllDevices(m_fakes), 0);
    EXPECT_TRUE(booted());
    // Both faults are still armed: neither call reached the library.
    EXPECT_EQ(daxPlatformInit(0), DAX_HW_RESET_FAILED);
    EXPECT_EQ(daxDeviceResetAll(), DAX_ERROR);
}

TEST_F(VexaDevicePlatformTest, ResetAllDevicesGivesTheLibrarysResult)
{
    ASSERT_EQ(daxemu::addFault(m_root, "", "fail daxDeviceResetAll -2 count=1"), DAX_OK);
    EXPECT_EQ(VexaDeviceBase::resetAllDevices(m_accelerators), DAX_ERROR);
    EXPECT_TRUE(booted());
    EXPECT_EQ(VexaDeviceBase::resetAllDevices(m_accelerators), DAX_OK);
    // Only the reset that succeeded takes the device out of the booted state; the failed one
    // before it left booted() true.
    EXPECT_FALSE(booted());
}

} // namespace
} // namespace vexa
