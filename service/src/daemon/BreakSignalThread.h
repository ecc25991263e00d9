#pragma once

#include <functional>
#include <mutex>
#include <thread>

namespace vexa {

// Takes the daemon's stop request, SIGTERM or SIGQUIT, on a thread of its own
// (sigwait), so the handler may lock and log like any other code. Built first in
// main, before any other thread exists: it blocks both signals in the calling
// thread, and every thread started later inherits that mask. Until a handler is
// installed a stop signal keeps its default action and ends the process.
// SIGINT is left alone.
// Thread-safety: m_mutex guards m_handler and m_stopping; the handler runs on the
// signal thread with m_mutex released.
class BreakSignalThread {
public:
    using Handler = std::function<void(int signal)>;

    BreakSignalThread();
    // Ends the signal thread; the two signals stay blocked.
    ~BreakSignalThread();
    BreakSignalThread(const BreakSignalThread&) = delete;
    BreakSignalThread& operator=(const BreakSignalThread&) = delete;

    // From now on each stop signal runs the handler.
    void install(Handler handler);

private:
    void routine();

    std::mutex m_mutex;
    Handler m_handler;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace vexa
