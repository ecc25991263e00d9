/*
 * Keeps the last reported USB devices by entry name and turns each new scan into removals and
 * arrivals. reset stores a scan silently. update carries over each device whose inode and ids
 * still match. It holds back a new device whose class is unreadable until kClassGrace has passed
 * since it was first seen. Both maps are rebuilt on each call, so anything not carried over is
 * reported removed.
 */
#include "utils/platform/linux/UsbDeviceListing.h"

namespace vexa {

// Out-of-class definition of the static constexpr member, which pre-C++17 code needs once the
// member is odr-used.
constexpr std::chrono::milliseconds UsbDeviceListing::kClassGrace;

void UsbDeviceListing::reset(std::vector<UsbSysfsDevice> devices)
{
    clear();
    for (UsbSysfsDevice& d : devices) {
        const std::string entry = d.entry;
        m_devices.emplace(entry, std::move(d));
    }
}

void UsbDeviceListing::clear()
{
    m_devices.clear();
    m_pendingSince.clear();
}

UsbDeviceListing::Changes UsbDeviceListing::update(std::vector<UsbSysfsDevice> devices,
                                                   Clock::time_point now)
{
    Changes changes;
    std::map<std::string, UsbSysfsDevice> next;
    std::map<std::string, Clock::time_point> pending;
    std::vector<const UsbSysfsDevice*> arrivals;

    for (UsbSysfsDevice& d : devices) {
        const auto known = m_devices.find(d.entry);
        if (known != m_devices.end() && known->second.sameDevice(d)) {
            // Keeps the class recorded at arrival and the descriptor held open then.
            next.emplace(d.entry, std::move(known->second));
            m_devices.erase(known);
            continue;
        }
        if (!d.classKnown) {
            const auto since = m_pendingSince.find(d.entry);
            // Example: an unknown class first seen at t=0 is held (0 < 1000 ms); still unknown at
            // t=1200 ms, it arrives with class 0.
            const Clock::time_point first = since != m_pendingSince.end() ? since->second : now;
            if (now - first < kClassGrace) {
                pending.emplace(d.entry, first);
                continue;
            }
        }
        const std::string entry = d.entry;
        // Pointers into std::map nodes stay valid through later emplaces, so arrivals can point at
        // next's elements.
        arrivals.push_back(&next.emplace(entry, std::move(d)).first->second);
    }
    // Whatever was not carried over has left the bus (or was replaced).
    for (const auto& gone : m_devices)
        changes.removed.push_back(gone.second.desc);
    for (const UsbSysfsDevice* d : arrivals)
        changes.arrived.push_back(d->desc);

    // A held-back entry that is missing from this scan drops out of m_pendingSince without ever
    // being reported.
    m_devices.swap(next);
    m_pendingSince.swap(pending);
    return changes;
}

} // namespace vexa
