/*
 * Tests the boot life cycle of emulated devices through the public API. The cases cover firmware
 * loading by boot name or monitor name, the checks on name, device and image, and platform init
 * and resets returning devices to unbooted. They also cover exclusive opening across processes.
 * Each test gets its own bus from the EmuTest fixture, and several run a step in a forked child,
 * so the tree on disk, not process memory, must carry the change.
 */
#include "EmuFixture.h"

#include <csignal>

namespace daxemu {
namespace test {
namespace {

using BootTest = EmuTest;

// The whole life of a device, the boot in one process and the use in another: created
// unbooted, booted with a firmware file, back at the same name as booted, opened, run,
// and reset to unbooted.
TEST_F(BootTest, UnbootedDeviceIsBootedElsewhereThenUsedAndReset)
{
    // Monitor name "1.3-" is stored as tree entry "1-3", with 512 MB, no latency and subclass 7;
    // the id is recorded to check that it survives the boot.
    addDevice("1.3-", false, 512, 0, 7);
    const ino_t before = inodeOf("1-3");
    const uint32_t id = entry("1.3-").config.id;

    daxDeviceHandle_t h = nullptr;
    // An unbooted device cannot be opened.
    EXPECT_EQ(daxDeviceOpenBooted(&h, "1.3-"), DAX_DEVICE_NOT_FOUND);

    // The boot runs in a child; the call's code is negated into the exit status, so 0 means
    // success.
    EXPECT_EQ(inChild([this] { return -daxDeviceLoadFirmwareWithPath("1.3-kr7310", m_firmware.c_str()); }), 0);
    const DeviceEntry booted = entry("1.3-");
    EXPECT_TRUE(booted.booted());
    EXPECT_EQ(booted.entry, "1-3");
    // The booted entry keeps the firmware path, subclass and id of the unbooted one.
    EXPECT_EQ(booted.config.firmware, m_firmware);
    EXPECT_EQ(booted.config.subclass, 7);
    EXPECT_EQ(booted.config.id, id);
    // A new directory: monitors see the old device leave and the booted one arrive.
    EXPECT_NE(inodeOf("1-3"), before);

    Session s;
    ASSERT_EQ(s.open("1.3-", simpleGraph(64, 16)), DAX_OK);
    uint32_t openedId = 0;
    EXPECT_EQ(daxDeviceGetId(s.m_device, &openedId), DAX_OK);
    EXPECT_EQ(openedId, id);
    // A 64-byte input from seed 1; 77 is the user value that must come back with the result.
    const auto input = Session::input(64, 1);
    ASSERT_EQ(s.write(input, 77), DAX_OK);
    std::vector<uint8_t> output;
    uint64_t user = 0;
    ASSERT_EQ(s.read(output, user), DAX_OK);
    EXPECT_EQ(user, 77u);
    EXPECT_EQ(output, s.expected(input));

    // A hardware reset returns the device to unbooted, and the open handle then sees
    // DAX_DEVICE_GONE for writes and option queries alike.
    EXPECT_EQ(daxDeviceHWReset(s.m_device), DAX_OK);
    EXPECT_FALSE(entry("1.3-").booted());
    EXPECT_TRUE(entry("1.3-").config.firmware.empty());
    EXPECT_EQ(s.write(input, 78), DAX_DEVICE_GONE);
    uint32_t len = 4;
    uint32_t value = 0;
    EXPECT_EQ(daxDeviceGetOption(s.m_device, DAX_RO_DEVICE_MEMORY_SIZE, &value, &len), DAX_DEVICE_GONE);
    s.close();
    // Closing clears the session's device handle.
    EXPECT_EQ(s.m_device, nullptr);
}

TEST_F(BootTest, FirmwareLoadChecksNameDeviceAndImage)
{
    addDevice("1.3-", false);
    addDevice("1.4-", true);
    // An image for another model, a file that is no image, and an empty file are each refused as
    // DAX_INVALID_DATA.
    const std::string otherModel = m_dir + "/other.zlpak";
    const std::string image = makeFirmware("kr9999");
    ASSERT_TRUE(writeBytes(otherModel, image.data(), image.size()));
    const std::string garbage = m_dir + "/garbage.zlpak";
    ASSERT_TRUE(writeBytes(garbage, "MZ\x90\x00", 4));
    const std::string empty = m_dir + "/empty.zlpak";
    ASSERT_TRUE(writeBytes(empty, "", 0));

    struct Case {
        const char* name;
        std::string path;
        int rc;
    };
    const Case cases[] = {
        {"1.3-kr7310", m_dir + "/missing.zlpak", DAX_FILE_ERROR},
        {"1.3-kr7310", m_dir, DAX_FILE_ERROR},
        {"1.3-kr7310", otherModel, DAX_INVALID_DATA},
        {"1.3-kr7310", garbage, DAX_INVALID_DATA},
        {"1.3-kr7310", empty, DAX_INVALID_DATA},
        {"1.3-kr9999", m_firmware, DAX_INVALID_PARAMETERS},
        {"no-such", m_firmware, DAX_INVALID_PARAMETERS},
        {"1.5-kr7310", m_firmware, DAX_DEVICE_NOT_FOUND},
        {"1.4-kr7310", m_firmware, DAX_DEVICE_NOT_FOUND},
    };
    for (const Case& c : cases)
        EXPECT_EQ(daxDeviceLoadFirmwareWithPath(c.name, c.path.c_str()), c.rc) << c.name << " " << c.path;
    EXPECT_EQ(daxDeviceLoadFirmwareWithPath(nullptr, m_firmware.c_str()), DAX_INVALID_PARAMETERS);
    // None of the refused loads booted the device.
    EXPECT_FALSE(entry("1.3-").booted());
    // The monitor's name works as well as the boot name.
    EXPECT_EQ(daxDeviceLoadFirmwareWithPath("1.3-", m_firmware.c_str()), DAX_OK);
    EXPECT_TRUE(entry("1.3-").booted());
}

TEST_F(BootTest, PlatformInitAndResetsReturnDevicesToUnbooted)
{
    addDevice("1.1-", true);
    addDevice("1.2-", true);
    addDevice("1.3-", false);
    // Init with 0 leaves booted devices booted.
    EXPECT_EQ(daxPlatformInit(0), DAX_OK);
    EXPECT_TRUE(entry("1.1-").booted());

    // An empty device name arms the rule for a call that belongs to no single device.
    EXPECT_EQ(addFault(m_root, "", "fail daxPlatformInit -12 count=1"), DAX_OK);
    // The armed -12 surfaces as DAX_HW_RESET_FAILED and nothing is reset; the next init with 1
    // then unboots the booted devices.
    EXPECT_EQ(daxPlatformInit(1), DAX_HW_RESET_FAILED);
    EXPECT_TRUE(entry("1.1-").booted());
    EXPECT_EQ(daxPlatformInit(1), DAX_OK);
    EXPECT_FALSE(entry("1.1-").booted());
    EXPECT_FALSE(entry("1.2-").booted());

    ASSERT_EQ(daxDeviceLoadFirmwareWithPath("1.1-kr7310", m_firmware.c_str()), DAX_OK);
    ASSERT_EQ(daxDeviceLoadFirmwareWithPath("1.2-kr7310", m_firmware.c_str()), DAX_OK);
    // A reset by id touches only that device. A second reset of the now unbooted device still
    // succeeds, and an unknown id gives DAX_DEVICE_NOT_FOUND.
    EXPECT_EQ(daxDeviceHWResetbyDeviceID(entry("1.2-").config.id), DAX_OK);
    EXPECT_TRUE(entry("1.1-").booted());
    EXPECT_FALSE(entry("1.2-").booted());
    EXPECT_EQ(daxDeviceHWResetbyDeviceID(entry("1.2-").config.id), DAX_OK);
    EXPECT_EQ(daxDeviceHWResetbyDeviceID(12345), DAX_DEVICE_NOT_FOUND);

    EXPECT_EQ(daxDeviceResetAll(), DAX_OK);
    for (const DeviceEntry& d : listDevices(m_root))
        EXPECT_FALSE(d.booted()) << d.entry;
    EXPECT_EQ(entry("1.1-").config.boots, 2u);
}

TEST_F(BootTest, OpenIsRefusedWhileAnotherProcessHoldsTheDevice)
{
    addDevice("1.3-", true);
    // Two pipes: the child reports its open result on one and waits on the other for the parent's
    // signal to exit.
    int toChild[2];
    int fromChild[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(fromChild), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(toChild[1]);
        daxDeviceHandle_t h = nullptr;
        const char rc = static_cast<char>(daxDeviceOpenBooted(&h, "1.3-"));
        ssize_t ignored = ::write(fromChild[1], &rc, 1);
        char wait;
        // The read returns once the parent closes its write end.
        ignored = ::read(toChild[0], &wait, 1);
        (void)ignored;
        ::_exit(0); // dies holding the device, without a close
    }
    char childRc = 1;
    ASSERT_EQ(::read(fromChild[0], &childRc, 1), 1);
    ASSERT_EQ(childRc, DAX_OK);

    daxDeviceHandle_t h = nullptr;
    // While the child lives, the open is refused and the handle stays null.
    EXPECT_EQ(daxDeviceOpenBooted(&h, "1.3-"), DAX_DEVICE_IN_USE);
    EXPECT_EQ(h, nullptr);
    ::close(toChild[1]);
    ::waitpid(pid, nullptr, 0);
    ::close(toChild[0]);
    ::close(fromChild[0]);
    ::close(fromChild[1]);

    ASSERT_EQ(daxDeviceOpenBooted(&h, "1.3-"), DAX_OK);
    daxDeviceHandle_t second = nullptr;
    // Even the process that holds the device cannot open it a second time.
    EXPECT_EQ(daxDeviceOpenBooted(&second, "1.3-"), DAX_DEVICE_IN_USE);
    EXPECT_EQ(daxDeviceClose(h), DAX_OK);
    EXPECT_EQ(daxDeviceOpenBooted(&second, "1.3-kr7310"), DAX_OK);
    EXPECT_EQ(daxDeviceDestroy(&second), DAX_OK);
    EXPECT_EQ(daxDeviceDestroy(&h), DAX_OK);
    // A second destroy through the same handle variable is refused.
    EXPECT_EQ(daxDeviceDestroy(&h), DAX_INVALID_PARAMETERS);
}

TEST_F(BootTest, OpenRefusesWhatIsNoBootedDevice)
{
    addDevice("1.3-", false);
    daxDeviceHandle_t h = nullptr;
    // Unbooted and absent devices give DAX_DEVICE_NOT_FOUND; a malformed name or a null pointer
    // gives DAX_INVALID_PARAMETERS.
    EXPECT_EQ(daxDeviceOpenBooted(&h, "1.3-"), DAX_DEVICE_NOT_FOUND);
    EXPECT_EQ(daxDeviceOpenBooted(&h, "1.9-"), DAX_DEVICE_NOT_FOUND);
    EXPECT_EQ(daxDeviceOpenBooted(&h, "bogus"), DAX_INVALID_PARAMETERS);
    EXPECT_EQ(daxDeviceOpenBooted(&h, nullptr), DAX_INVALID_PARAMETERS);
    EXPECT_EQ(daxDeviceOpenBooted(nullptr, "1.3-"), DAX_INVALID_PARAMETERS);
}

} // namespace
} // namespace test
} // namespace daxemu
