#include "service/src/daemon/BreakSignalThread.h"

#include "utils/Helpers.h"

#include <csignal>
#include <pthread.h>

namespace vexa {

namespace {

sigset_t stopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGQUIT);
    return set;
}

// The default action of sig for this process: the signal is blocked everywhere but
// here, so it is raised on this thread with its default disposition.
[[noreturn]] void defaultAction(int sig)
{
    std::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    std::raise(sig);
    // Only reached when the default action does not end the process.
    std::_Exit(128 + sig);
}

} // namespace

BreakSignalThread::BreakSignalThread()
{
    const sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    m_thread = std::thread(&BreakSignalThread::routine, this);
}

BreakSignalThread::~BreakSignalThread()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    pthread_kill(m_thread.native_handle(), SIGTERM);
    m_thread.join();
}

void BreakSignalThread::install(Handler handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handler = std::move(handler);
}

void BreakSignalThread::routine()
{
    setThreadName("BreakSignal");
    const sigset_t set = stopSignals();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0)
            continue;
        Handler handler;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping)
                return;
            handler = m_handler;
        }
        if (!handler)
            defaultAction(sig);
        handler(sig);
    }
}

} // namespace vexa
