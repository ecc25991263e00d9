#pragma once

#include "service/bench/SoakWorld.h"
#include "service/tests/support/ServiceTestClient.h"

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

namespace vexa {
namespace soak {

// One look at the daemon: its process as the kernel shows it, and what its status
// answer lists (-1 when it gave none).
struct DaemonSample {
    double atSeconds = 0;
    long rssKb = -1;
    int fds = -1;
    int threads = -1;
    int mappings = -1;
    int devices = -1;
    int clients = -1; // the monitor itself included
    int graphs = -1;
    long waitingTasks = -1;
};

// A registered client of the soak's own that samples the daemon, waits for it to be
// idle, and at the end checks that every device still runs graphs.
// Runs on the soak's main thread.
class SoakMonitor {
public:
    explicit SoakMonitor(const SoakWorld& world);

    bool registered() const { return m_clientId != 0; }
    DaemonSample sample(double atSeconds);
    // Until only this client is listed and no graph is left; false after limitSeconds.
    bool waitIdle(int limitSeconds, DaemonSample& last);
    // A fresh client creates each graph of the pool's first count, runs tasks on it and
    // destroys it; false (with why) at the first refusal, failed or missing answer.
    bool probe(int count, std::string& why);

private:
    bool call(test::ServiceTestClient& client, const VexaMsgReqBase& request, VexaMsgRspBase& rsp);

    const SoakWorld& m_world;
    std::unique_ptr<test::ServiceTestClient> m_client;
    uint64_t m_clientId = 0;
    uint64_t m_seq = 0;
};

} // namespace soak
} // namespace vexa
