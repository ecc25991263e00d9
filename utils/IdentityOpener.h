#pragma once

#include "utils/PeerCredentials.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vexa {

// Runs opens under a peer's file-system identity on a few long-lived threads, so an
// open costs a hand-off rather than a new thread. Each worker takes the peer's
// identity for one open and returns to its own before it takes the next request; a
// worker that cannot return ends for good and its request is refused, so no open ever
// runs with another peer's leftover rights. Workers start when first needed.
// Thread-safety: m_mutex guards the queue, the worker counts and the stop flag; any
// thread may call open(). The identity switch runs on the workers only.
class IdentityOpener {
public:
    // Changes the calling thread's own file-system identity (never the process's).
    class Switch {
    public:
        virtual ~Switch() = default;
        // Takes the peer's identity; false with errno set when some part of it could
        // not be taken (restore() is called all the same).
        virtual bool take(const PeerCredentials& peer) = 0;
        // Back to the identity the thread had before take(); false when it could not.
        virtual bool restore() = 0;
    };

    enum class Outcome {
        Opened,     // the open ran as the peer: its descriptor (or -1) and errno stand
        NotTaken,   // the identity could not be taken (errno tells why); nothing opened
        NoWorker,   // no thread to run it on: refused
        Refused,    // the worker could not return to its own identity: refused
    };

    // The process-wide instance, switching with the system's per-thread calls.
    static IdentityOpener& instance();
    // That switch: each worker returns to the identity it started with.
    static std::unique_ptr<Switch> systemSwitch();

    IdentityOpener(std::unique_ptr<Switch> identity, size_t maxWorkers);
    ~IdentityOpener();

    IdentityOpener(const IdentityOpener&) = delete;
    IdentityOpener& operator=(const IdentityOpener&) = delete;

    // Runs openFile (returning a descriptor or -1 with errno set) under the peer's
    // identity. fd and error are set for Opened, error alone for NotTaken; on any other
    // outcome whatever was opened is closed. openFile must do nothing but the open: it
    // runs with the peer's rights.
    Outcome open(const PeerCredentials& peer, const std::function<int()>& openFile, int& fd, int& error);

private:
    struct Answer;
    struct Request;

    void run();
    // Empties the queue; m_mutex held.
    std::vector<Request*> takeQueued();
    // Answers each as having no worker; m_mutex not held.
    static void refuse(const std::vector<Request*>& requests);

    const std::unique_ptr<Switch> m_identity;
    const size_t m_maxWorkers;

    std::mutex m_mutex;
    std::condition_variable m_work;
    std::deque<Request*> m_queue;
    std::vector<std::thread> m_threads;
    size_t m_alive = 0;  // started or being started, not ended
    size_t m_ended = 0;  // ended for good: never replaced
    size_t m_idle = 0;   // waiting for a request
    bool m_stop = false;
};

} // namespace vexa
