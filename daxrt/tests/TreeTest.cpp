/*
 * Checks the directory tree the emulator keeps under m_root. Each device is a sysfs-style entry
 * named in bus-port form, with id files, an interface subdirectory and its own config under .emu,
 * and it sits beside a .daxemu directory holding a lock. Tests read these files directly and
 * through listDevices. They check that create, set and remove refuse bad requests, that
 * directories without .emu are ignored, and that entries rebuilt by other processes are never seen
 * half-written.
 */
#include "EmuFixture.h"

#include "daxrt/src/FileOps.h"

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>

namespace daxemu {
namespace test {
namespace {

std::string fileText(const std::string& path)
{
    std::string text;
    return readFile(path, text) ? text : std::string("<missing>");
}

std::set<std::string> names(const std::string& dir)
{
    std::set<std::string> result;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (struct dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                result.insert(e->d_name);
        }
        ::closedir(d);
    }
    return result;
}

using TreeTest = EmuTest;

TEST_F(TreeTest, DeviceEntryHasTheSysfsLayout)
{
    // "1.3.2-" becomes the entry 1-3.2, with busnum 1 and devpath 3.2. The subclass 10 is written
    // as the two hex digits 0a.
    addDevice("1.3.2-", false, 256, 0, 10);
    const std::string e = m_root + "/1-3.2";
    EXPECT_EQ(fileText(e + "/idVendor"), "5a1d\n");
    EXPECT_EQ(fileText(e + "/idProduct"), "7c42\n");
    EXPECT_EQ(fileText(e + "/busnum"), "1\n");
    EXPECT_EQ(fileText(e + "/devpath"), "3.2\n");
    EXPECT_EQ(fileText(e + "/1-3.2:1.0/bInterfaceSubClass"), "0a\n");
    DeviceConfig config;
    ASSERT_TRUE(DeviceConfig::parse(fileText(e + "/.emu/config"), config));
    EXPECT_EQ(config.memoryMb, 256u);
    EXPECT_EQ(config.subclass, 10);
    EXPECT_NE(config.id, 0u);
    // Nothing half-built is left beside the entry.
    EXPECT_EQ(names(m_root), (std::set<std::string>{"1-3.2", ".daxemu"}));
    EXPECT_EQ(names(m_root + "/.daxemu"), (std::set<std::string>{"lock"}));

    // The booted device reports product 9e06, where the unbooted one shows 7c42. The two devices
    // get different ids.
    addDevice("2-1", true);
    EXPECT_EQ(fileText(m_root + "/2-1/idProduct"), "9e06\n");
    const auto devices = listDevices(m_root);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].entry, "1-3.2");
    EXPECT_FALSE(devices[0].booted());
    EXPECT_TRUE(devices[1].booted());
    EXPECT_NE(devices[0].config.id, devices[1].config.id);
}

TEST_F(TreeTest, CreateRemoveAndSetRefuseWhatDoesNotFit)
{
    addDevice("1.3-", false);
    DeviceSpec spec;
    spec.name = "1-3";
    // "1-3" spells the device already created as "1.3-", and it is refused, as are a non-numeric
    // port and memory 0.
    EXPECT_EQ(createDevice(m_root, spec), DAX_INVALID_PARAMETERS);
    spec.name = "1.x-";
    EXPECT_EQ(createDevice(m_root, spec), DAX_INVALID_PARAMETERS);
    spec.name = "1.4-";
    spec.memoryMb = 0;
    EXPECT_EQ(createDevice(m_root, spec), DAX_INVALID_PARAMETERS);

    EXPECT_EQ(setDeviceValue(m_root, "1.3-", "temperature", "88.5"), DAX_OK);
    EXPECT_FLOAT_EQ(entry("1.3-").config.temperature, 88.5f);
    // Values must parse as numbers, and id cannot be set. A name with no entry gives
    // DAX_DEVICE_NOT_FOUND.
    EXPECT_EQ(setDeviceValue(m_root, "1.3-", "temperature", "hot"), DAX_INVALID_PARAMETERS);
    EXPECT_EQ(setDeviceValue(m_root, "1.3-", "id", "5"), DAX_INVALID_PARAMETERS);
    EXPECT_EQ(setDeviceValue(m_root, "1.9-", "temperature", "50"), DAX_DEVICE_NOT_FOUND);

    EXPECT_EQ(removeDevice(m_root, "1.3-"), DAX_OK);
    // A second removal reports not found, and the root is left with only .daxemu.
    EXPECT_EQ(removeDevice(m_root, "1.3-"), DAX_DEVICE_NOT_FOUND);
    EXPECT_TRUE(listDevices(m_root).empty());
    EXPECT_EQ(names(m_root), (std::set<std::string>{".daxemu"}));
}

TEST_F(TreeTest, ForeignEntriesAreNotDevices)
{
    // A real bus has hubs and interfaces beside the devices; without .emu nothing is emulated.
    ASSERT_TRUE(makeDirs(m_root + "/usb1"));
    ASSERT_TRUE(makeDirs(m_root + "/1-4"));
    ASSERT_TRUE(writeFileAt(AT_FDCWD, m_root + "/1-4/idVendor", "5a1d\n"));
    ASSERT_TRUE(writeFileAt(AT_FDCWD, m_root + "/1-4/idProduct", "9e06\n"));
    EXPECT_TRUE(listDevices(m_root).empty());
    daxDeviceHandle_t h = nullptr;
    EXPECT_EQ(daxDeviceOpenBooted(&h, "1.4-"), DAX_DEVICE_NOT_FOUND);
}

// Processes boot and reset one device as fast as they can while this one reads the
// tree: every entry it finds is complete, and nothing is left over at the end.
TEST_F(TreeTest, ConcurrentRenumerationsNeverShowAPartialEntry)
{
    addDevice("1.1-", false);
    addDevice("1.2-", false);
    std::vector<pid_t> children;
    // One child works on 1.2- and two share 1.1-. Each loops 40 times, loading firmware and then
    // resetting every device, and leaves through _exit so the forked copy runs no exit handlers or
    // destructors.
    for (int c = 0; c < 3; ++c) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const std::string name = c == 0 ? "1.2-" : "1.1-";
            for (int i = 0; i < 40; ++i) {
                daxDeviceLoadFirmwareWithPath(name.c_str(), m_firmware.c_str());
                daxDeviceResetAll();
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    int checked = 0;
    bool running = true;
    // running is worked out before each scan, so one full scan still follows the last child's
    // exit.
    while (running) {
        running = false;
        for (pid_t pid : children)
            running = running || ::waitpid(pid, nullptr, WNOHANG) == 0;
        for (const std::string& n : names(m_root)) {
            if (n[0] == '.')
                continue;
            // Read through a descriptor of the directory; when it is still the entry at
            // that name afterwards, nobody had started to take it apart.
            const std::string e = m_root + "/" + n;
            const int fd = ::open(e.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0)
                continue;
            std::string vid, pid, subclass, config;
            // Each file is read relative to fd, so all four come from the same directory even if
            // the name is replaced meanwhile.
            const bool complete = readFileAt(fd, "idVendor", vid) && readFileAt(fd, "idProduct", pid) &&
                                  readFileAt(fd, n + ":1.0/bInterfaceSubClass", subclass) &&
                                  readFileAt(fd, ".emu/config", config);
            struct stat byFd, byName;
            // Equal inode numbers mean the name still points at the opened directory. Otherwise
            // the entry was replaced during the reads, and the sample is skipped.
            const bool stillThere = ::fstat(fd, &byFd) == 0 && ::lstat(e.c_str(), &byName) == 0 &&
                                    byFd.st_ino == byName.st_ino;
            ::close(fd);
            if (!stillThere)
                continue;
            EXPECT_TRUE(complete) << n;
            // Either product id may show, since the entry may be booted or unbooted at that
            // moment.
            EXPECT_TRUE(pid == "7c42\n" || pid == "9e06\n") << n << ": " << pid;
            EXPECT_EQ(vid, "5a1d\n") << n;
            ++checked;
        }
    }
    for (pid_t pid : children)
        ::waitpid(pid, nullptr, 0);
    // checked above zero shows that at least one entry was actually verified, not only skipped.
    EXPECT_GT(checked, 0);
    // Each child's last step resets all devices, so both entries end unbooted, with no stray names
    // in the root or in .daxemu.
    EXPECT_EQ(names(m_root), (std::set<std::string>{"1-1", "1-2", ".daxemu"}));
    EXPECT_EQ(names(m_root + "/.daxemu"), (std::set<std::string>{"lock"}));
    EXPECT_FALSE(entry("1.1-").booted());
    EXPECT_FALSE(entry("1.2-").booted());
}

} // namespace
} // namespace test
} // namespace daxemu
