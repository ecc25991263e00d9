#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vexa {
namespace soak {

struct SoakPlan {
    bool emulated = true;
    int devices = 2;
    uint32_t deviceMemoryMb = 64;
    int graphs = 10;
    uint32_t graphMemoryMb = 12;
    uint32_t graphBodyBytes = 256 * 1024;
    uint32_t graphLatencyUs = 500;
    int scheduleIntervalMs = 500;
    std::string vexad;
    std::string selvane;
    std::string baseDir; // the folder's parent
    bool keep = false;
};

// One graph of the pool: its file (for create-graph by path) and its bytes.
struct PoolGraph {
    std::string name;
    std::string path;
    std::string bytes;
};

// A daemon's world in a fresh folder: install directory with configuration (and, for
// emulated accelerators, the boot tool, a firmware image and unbooted devices on a bus
// of the folder's own), runtime directory, the graph pool, and the daemon itself, its
// output in vexad.out. The environment of this process points at it, so the daemon,
// the boot tool and the clients forked later all find it.
// Owned by the soak's main thread.
class SoakWorld {
public:
    explicit SoakWorld(const SoakPlan& plan);
    ~SoakWorld();
    SoakWorld(const SoakWorld&) = delete;
    SoakWorld& operator=(const SoakWorld&) = delete;

    const std::string& dir() const { return m_dir; }
    std::string servicePath() const;
    std::string snapshotPath() const;
    std::string daemonOutput() const { return m_dir + "/vexad.out"; }
    const std::vector<PoolGraph>& graphs() const { return m_graphs; }
    // The device class the graphs ask for.
    int subclass() const { return m_plan.emulated ? kEmulatedSubclass : 0; }

    // Starts the daemon; false when it does not take connections within the limit.
    bool startDaemon(int limitSeconds);
    pid_t daemonPid() const { return m_daemon; }
    // SIGTERM, then the exit status (minus the signal that ended it; -1000 after limitSeconds,
    // when it is killed).
    int stopDaemon(int limitSeconds);
    // Booted devices on the emulated bus.
    int bootedDevices() const;

private:
    static constexpr int kEmulatedSubclass = 10;

    void writeConfigs();
    void makeDevices();
    void makeGraphs();

    SoakPlan m_plan;
    std::string m_dir;
    std::vector<PoolGraph> m_graphs;
    pid_t m_daemon = -1;
};

} // namespace soak
} // namespace vexa
