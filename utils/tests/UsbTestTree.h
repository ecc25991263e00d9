#pragma once

#include "utils/DeviceMonitor.h"
#include "utils/tests/TestSupport.h"

#include <boost/filesystem.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexa {

inline void PrintTo(const DeviceDesc& d, std::ostream* os)
{
    *os << "{" << d.name << " " << std::hex << d.vid << ":" << d.pid << std::dec << " class "
        << d.subclass << "}";
}

namespace test {

// A sysfs-format USB tree in a fresh temp dir, changed the way the device side
// changes it: an entry appears or goes whole, by rename.
class UsbTestTree {
public:
    static constexpr int kNoInterface = -1;

    const std::string& root() const { return m_dir.path(); }

    // Adds entry ("1-3.2") with the ids and interface-0 subclass (or none).
    void plug(const std::string& entry, uint32_t vid, uint32_t pid, int subclass)
    {
        move(stage(entry, vid, pid, subclass), root() + "/" + entry);
    }

    void unplug(const std::string& entry)
    {
        const std::string gone = hidden("gone");
        move(root() + "/" + entry, gone);
        boost::filesystem::remove_all(gone);
    }

    // The device leaves and comes back at the same port as another one, as a boot does.
    void replace(const std::string& entry, uint32_t vid, uint32_t pid, int subclass)
    {
        const std::string staged = stage(entry, vid, pid, subclass);
        unplug(entry);
        move(staged, root() + "/" + entry);
    }

    // Writes a file below the root as given (not atomically).
    void write(const std::string& relative, const std::string& text) const
    {
        const boost::filesystem::path p(root() + "/" + relative);
        boost::filesystem::create_directories(p.parent_path());
        std::ofstream out(p.string(), std::ios::trunc);
        out << text;
        if (!out)
            throw std::runtime_error("cannot write " + p.string());
    }

private:
    std::string stage(const std::string& entry, uint32_t vid, uint32_t pid, int subclass)
    {
        const std::string dir = hidden("stage");
        const std::string rel = dir.substr(root().size() + 1);
        char text[16];
        std::snprintf(text, sizeof(text), "%04x\n", vid);
        write(rel + "/idVendor", text);
        std::snprintf(text, sizeof(text), "%04x\n", pid);
        write(rel + "/idProduct", text);
        const size_t dash = entry.find('-');
        write(rel + "/busnum", entry.substr(0, dash) + "\n");
        write(rel + "/devpath", entry.substr(dash + 1) + "\n");
        if (subclass != kNoInterface) {
            std::snprintf(text, sizeof(text), "%02x\n", subclass);
            write(rel + "/" + entry + ":1.0/bInterfaceSubClass", text);
        }
        return dir;
    }

    std::string hidden(const char* what) { return root() + "/." + what + std::to_string(m_sequence++); }

    static void move(const std::string& from, const std::string& to)
    {
        if (std::rename(from.c_str(), to.c_str()) != 0)
            throw std::runtime_error("cannot rename " + from + " to " + to);
    }

    TempDir m_dir;
    unsigned m_sequence = 0;
};

// Collects plug events from callbacks and lets a test wait for them.
class PlugRecorder {
public:
    struct Event {
        uint64_t callback;
        DeviceDesc device;
        DeviceMonitor::PlugType type;
    };

    DeviceMonitor::Callback callback(uint64_t tag)
    {
        return [this, tag](DeviceDesc device, DeviceMonitor::PlugType type) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events.push_back({tag, std::move(device), type});
            m_changed.notify_all();
        };
    }

    // Waits (bounded, for broken code only) until n events have come.
    bool waitFor(size_t n)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, test::kWaitLimit, [&] { return m_events.size() >= n; });
    }

    std::vector<Event> events()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }

    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.clear();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
};

} // namespace test
} // namespace vexa
