/*
 * Tests how UsbDeviceListing turns successive sysfs scans into removed and arrived lists, and how
 * UsbSysfsScanner::parseEntryName splits entry names into numeric keys. Compact Entry rows are
 * expanded into UsbSysfsDevice values by device() and scan(). Each listing is seeded with reset()
 * before update() is called with a scan and a time. A device whose interface class cannot be read
 * stays pending until a class appears or kClassGrace runs out.
 */
#include "utils/platform/linux/UsbDeviceListing.h"
#include "utils/tests/UsbTestTree.h"

#include <gtest/gtest.h>

namespace vexa {
namespace {

using namespace std::chrono_literals;
using Clock = UsbDeviceListing::Clock;

// One scanned entry in compact form; the vendor is always 0x5A1D, added by device().
struct Entry {
    const char* entry;
    uint32_t pid;
    int subclass; // -1: interface 0 unreadable
    ino_t ino;
};

// Derives the descriptor name by turning the first dash into a dot and appending a dash, so
// "1-3.2" becomes "1.3.2-". A subclass of -1 yields class 0 with classKnown false. dev is fixed at
// 1, so only ino tells a re-created entry apart.
UsbSysfsDevice device(const Entry& s)
{
    UsbSysfsDevice d;
    d.entry = s.entry;
    std::string name = s.entry;
    name[name.find('-')] = '.';
    d.desc = DeviceDesc(name + "-", 0x5A1D, s.pid, s.subclass < 0 ? 0 : s.subclass);
    d.classKnown = s.subclass >= 0;
    d.dev = 1;
    d.ino = s.ino;
    return d;
}

std::vector<UsbSysfsDevice> scan(std::initializer_list<Entry> entries)
{
    std::vector<UsbSysfsDevice> devices;
    for (const Entry& s : entries)
        devices.push_back(device(s));
    return devices;
}

// The name is taken as given, already in the "1.3-" form.
DeviceDesc desc(const char* name, uint32_t pid, int subclass) { return DeviceDesc(name, 0x5A1D, pid, subclass); }

TEST(UsbDeviceListing, ChangesBetweenTwoScans)
{
    struct Case {
        const char* what;
        std::initializer_list<Entry> next;
        std::vector<DeviceDesc> removed;
        std::vector<DeviceDesc> arrived;
    };
    // Before each case: 1-3 (unbooted, class 1, inode 10) and 1-4 (booted, class 2, inode 11).
    const Case cases[] = {
        {"unchanged", {{"1-3", 0x7C42, 1, 10}, {"1-4", 0x9E06, 2, 11}}, {}, {}},
        {"class read differently now keeps the recorded one", {{"1-3", 0x7C42, 7, 10}, {"1-4", 0x9E06, 2, 11}}, {}, {}},
        {"gone", {{"1-4", 0x9E06, 2, 11}}, {desc("1.3-", 0x7C42, 1)}, {}},
        {"new", {{"1-3", 0x7C42, 1, 10}, {"1-4", 0x9E06, 2, 11}, {"2-1", 0x9E06, 3, 12}}, {}, {desc("2.1-", 0x9E06, 3)}},
        // Both wake-ups of a re-enumeration merged into one: still one out and one in.
        {"booted at the same port", {{"1-3", 0x9E06, 2, 12}, {"1-4", 0x9E06, 2, 11}},
         {desc("1.3-", 0x7C42, 1)}, {desc("1.3-", 0x9E06, 2)}},
        {"replaced by a like device", {{"1-3", 0x7C42, 1, 12}, {"1-4", 0x9E06, 2, 11}},
         {desc("1.3-", 0x7C42, 1)}, {desc("1.3-", 0x7C42, 1)}},
        {"ids changed in place", {{"1-3", 0x9E06, 1, 10}, {"1-4", 0x9E06, 2, 11}},
         {desc("1.3-", 0x7C42, 1)}, {desc("1.3-", 0x9E06, 1)}},
        {"all gone", {}, {desc("1.3-", 0x7C42, 1), desc("1.4-", 0x9E06, 2)}, {}},
    };
    // Each case gets a fresh listing reset to the same two devices, so no case sees another's
    // state. The "replaced" and "booted" cases show that a new inode at the same entry counts as
    // one removal plus one arrival. The "class read differently" case shows that a class change
    // alone, with the inode unchanged, is not reported.
    for (const Case& c : cases) {
        UsbDeviceListing listing;
        listing.reset(scan({{"1-3", 0x7C42, 1, 10}, {"1-4", 0x9E06, 2, 11}}));
        const auto changes = listing.update(scan(c.next), Clock::now());
        EXPECT_EQ(changes.removed, c.removed) << c.what;
        EXPECT_EQ(changes.arrived, c.arrived) << c.what;
        // The same scan again changes nothing: nothing is reported twice.
        const auto again = listing.update(scan(c.next), Clock::now());
        EXPECT_TRUE(again.removed.empty() && again.arrived.empty()) << c.what;
    }
}

TEST(UsbDeviceListing, NewDeviceWithoutClassIsHeldBackForAGrace)
{
    const Clock::time_point t0 = Clock::now();
    UsbDeviceListing listing;
    listing.reset({});

    // Subclass -1 means the class is unreadable, so the device is held as pending rather than
    // reported.
    auto changes = listing.update(scan({{"1-3", 0x9E06, -1, 10}}), t0);
    EXPECT_TRUE(changes.arrived.empty());
    EXPECT_TRUE(listing.hasPending());
    // Once the class reads as 4, the device is reported with 4 and leaves the pending set.
    changes = listing.update(scan({{"1-3", 0x9E06, 4, 10}}), t0 + 100ms);
    EXPECT_EQ(changes.arrived, std::vector<DeviceDesc>{desc("1.3-", 0x9E06, 4)});
    EXPECT_FALSE(listing.hasPending());

    changes = listing.update(scan({{"1-3", 0x9E06, 4, 10}, {"1-4", 0x9E06, -1, 11}}), t0 + 200ms);
    EXPECT_TRUE(changes.arrived.empty());
    // When a full kClassGrace passes with no class, the device is reported with class 0.
    changes = listing.update(scan({{"1-3", 0x9E06, 4, 10}, {"1-4", 0x9E06, -1, 11}}),
                             t0 + 200ms + UsbDeviceListing::kClassGrace);
    EXPECT_EQ(changes.arrived, std::vector<DeviceDesc>{desc("1.4-", 0x9E06, 0)});
    EXPECT_FALSE(listing.hasPending());

    // A pending device that leaves again was never reported, so it is not reported gone.
    listing.update(scan({{"1-3", 0x9E06, 4, 10}, {"1-4", 0x9E06, 0, 11}, {"1-5", 0x9E06, -1, 12}}), t0 + 2s);
    // 1-5 was pending at t0 + 2s and is gone 10 ms later, so it yields neither an arrival nor a
    // removal.
    changes = listing.update(scan({{"1-3", 0x9E06, 4, 10}, {"1-4", 0x9E06, 0, 11}}), t0 + 2s + 10ms);
    EXPECT_TRUE(changes.removed.empty() && changes.arrived.empty());
    EXPECT_FALSE(listing.hasPending());
}

TEST(UsbSysfsScanner, EntryNames)
{
    struct Case {
        const char* entry;
        bool device;
        std::vector<unsigned> key;
    };
    // Accepted names are a bus number, a dash, then dot-separated port numbers, all digits;
    // "12-10.4.1" gives {12, 10, 4, 1}. Root hubs, interfaces and empty or non-numeric parts are
    // rejected.
    const Case cases[] = {
        {"1-3", true, {1, 3}},     {"1-3.2", true, {1, 3, 2}}, {"12-10.4.1", true, {12, 10, 4, 1}},
        {"usb1", false, {}},       {"1-3:1.0", false, {}},     {"1-", false, {}},
        {"-3", false, {}},         {"1-3.", false, {}},        {"1-3..2", false, {}},
        {".1-3", false, {}},       {"1-a", false, {}},         {"1-3-2", false, {}},
    };
    for (const Case& c : cases) {
        std::vector<unsigned> key;
        EXPECT_EQ(UsbSysfsScanner::parseEntryName(c.entry, key), c.device) << c.entry;
        // The key is only compared when the name is accepted.
        if (c.device) {
            EXPECT_EQ(key, c.key) << c.entry;
        }
    }
}

} // namespace
} // namespace vexa
