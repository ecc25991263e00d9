#pragma once

#include "protocol/vexa_message.pb.h"
#include "service/bench/SoakCounters.h"
#include "service/bench/SoakWorld.h"
#include "service/tests/support/ServiceTestClient.h"
#include "utils/tests/TestSupport.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace vexa {
namespace soak {

// One client process of the soak: session after session until the deadline, each a
// registered client that creates graphs from the pool (by path or by bytes), sends
// bursts of tasks, cancels some, asks for status and buffer sizes, destroys graphs and
// then unregisters or just closes (now and then with tasks still in flight); or, now
// and then, a reader of the snapshot socket. Every request that wants an answer is
// counted until its one answer, every accepted task until its one task-done or
// cancelling answer; what is still missing when the daemon stays silent for the
// receive limit is lost.
// Runs on the one thread of its process.
class SoakClient {
public:
    SoakClient(const SoakWorld& world, int index, uint64_t seed, std::chrono::steady_clock::time_point begin,
               SoakCounters& counters);

    void run(std::chrono::steady_clock::time_point deadline);

private:
    struct Graph {
        uint64_t id = 0;
        uint64_t inputSize = 0;
        uint64_t outputSize = 0;
    };
    struct Task {
        uint64_t taskId = 0;
        int slot = -1;
        bool cancel = false; // to be cancelled as soon as its id is known
        bool finished = false;
    };
    static constexpr int kSlots = 24;
    static constexpr size_t kInputBlock = 40000;
    static constexpr size_t kOutputBlock = 8192;

    void serviceSession();
    void snapshotSession();
    // After the unregister answer: waits for the daemon to close the connection.
    void awaitClose();

    // Conversation of the current session.
    uint64_t send(VexaMsgReqBase request, const std::string& trailing = std::string());
    // Receives until done() holds; false when the daemon stayed silent or closed.
    bool pumpUntil(const std::function<bool()>& done);
    void handle(const VexaMsgRspBase& rsp);
    bool createGraph();
    void sendTasks(const Graph& graph, int count, bool cancelSome);
    int freeSlots() const;
    bool allAnswered() const;
    void countLost();
    void noteFailure(int status);
    VexaMsgReqBase request(VexaMessageType type) { return test::ServiceTestClient::request(type, m_clientId, ++m_seq); }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(m_random) < p; }
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_random); }

    const SoakWorld& m_world;
    int m_index;
    std::mt19937_64 m_random;
    std::chrono::steady_clock::time_point m_begin;
    SoakCounters& m_counters;
    std::vector<std::unique_ptr<test::ClientBlock>> m_inputs;
    std::vector<std::unique_ptr<test::ClientBlock>> m_outputs;
    std::vector<bool> m_slotBusy;

    std::unique_ptr<test::ServiceTestClient> m_client;
    uint64_t m_clientId = 0;
    uint64_t m_seq = 0;
    int m_sessionNumber = 0;
    std::map<uint64_t, VexaMessageType> m_pending; // by request sequence number
    std::map<uint64_t, Task> m_tasks;              // accepted tasks, by request sequence number
    std::map<uint64_t, uint64_t> m_seqOfTask;      // task id -> request sequence number
    std::vector<Graph> m_graphs;                   // created in this session, not destroyed
    bool m_sessionBroken = false;
};

} // namespace soak
} // namespace vexa
