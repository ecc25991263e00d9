#pragma once

#include <atomic>
#include <cstdint>

namespace vexa {
namespace soak {

// What one client process saw, in memory shared with the parent: the child writes its
// own record, the parent reads all of them (atomics, so reading while they run is sound).
struct SoakCounters {
    std::atomic<uint64_t> sessions{0};         // registered service sessions
    std::atomic<uint64_t> snapshotSessions{0}; // snapshot readers
    std::atomic<uint64_t> snapshotPackages{0};
    std::atomic<uint64_t> snapshotFailures{0}; // a reader that got no package
    std::atomic<uint64_t> connectFailures{0};
    std::atomic<uint64_t> requests{0};  // requests that want an answer
    std::atomic<uint64_t> answers{0};   // responses matched to one of them
    std::atomic<uint64_t> lostAnswers{0};
    std::atomic<uint64_t> duplicates{0};   // a second answer to a request or task
    std::atomic<uint64_t> unexpected{0};   // an answer of the wrong type, or to nothing sent
    std::atomic<uint64_t> tasksSent{0};
    std::atomic<uint64_t> tasksAccepted{0};
    std::atomic<uint64_t> tasksRefused{0}; // create-task answered with an error
    std::atomic<uint64_t> tasksDone{0};
    std::atomic<uint64_t> tasksFailed{0}; // task-done with an error status
    std::atomic<uint64_t> tasksCanceled{0};
    std::atomic<uint64_t> lostTasks{0}; // accepted, neither done nor cancelled
    std::atomic<uint64_t> cancelsSent{0};
    std::atomic<uint64_t> graphsCreated{0};
    std::atomic<uint64_t> createFailures{0};
    std::atomic<uint64_t> graphsDestroyed{0};
    std::atomic<uint64_t> statusQueries{0};
    std::atomic<uint64_t> bufferQueries{0};
    std::atomic<uint64_t> unregisters{0};
    std::atomic<uint64_t> plainCloses{0};
    std::atomic<uint64_t> inFlightCloses{0};
    std::atomic<uint64_t> lingering{0};     // unregistered, connection still open after 10 s
    std::atomic<uint64_t> maxLingerMs{0};
    std::atomic<uint64_t> brokenAnswers{0}; // any answer or task-done of -126
    std::atomic<int64_t> firstBrokenMs{-1}; // since the soak began
    std::atomic<int64_t> lastFailureCode{0};
};

} // namespace soak
} // namespace vexa
