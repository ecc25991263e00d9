#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vexa {

// The way to one component for the others, when the component is built after them
// or destroyed before them: calls go to the target while it is attached and are
// refused before and after. detach waits for the calls in flight, so no call ever
// reaches a destroyed target.
// Thread-safety: the target and the count of calls in flight are atomics, so a call
// takes no lock; m_mutex only pairs a detach with the calls that end during it. No
// lock is held while a call runs.
template <typename T>
class ComponentLink {
public:
    ComponentLink() = default;
    ComponentLink(const ComponentLink&) = delete;
    ComponentLink& operator=(const ComponentLink&) = delete;

    void attach(T* target)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_detaching = false;
        m_target = target;
    }

    // Refuses new calls and returns once the calls in flight have returned. Must not be
    // called from a call through this link.
    void detach()
    {
        m_detaching = true;
        // A call counts itself before it reads the target, and this reads the count after
        // clearing the target: a call either sees null or is seen here.
        m_target = nullptr;
        std::unique_lock<std::mutex> lock(m_mutex);
        // A call that ended without seeing m_detaching did not signal: look again now and then.
        while (m_inFlight.load() != 0)
            m_idle.wait_for(lock, std::chrono::milliseconds(1));
    }

    // f(target) while attached, else refused().
    template <typename F, typename G>
    auto call(F&& f, G&& refused) -> decltype(refused())
    {
        m_inFlight.fetch_add(1);
        struct Leave {
            ComponentLink* link;
            ~Leave() { link->leave(); }
        } leave{this};
        T* target = m_target.load();
        if (target == nullptr)
            return refused();
        return f(*target);
    }

private:
    void leave()
    {
        if (!m_detaching.load()) {
            m_inFlight.fetch_sub(1);
            return;
        }
        // Under the mutex, so that the detach cannot return, and the link go, before
        // the signal is out.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_inFlight.fetch_sub(1);
        m_idle.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_idle;
    std::atomic<T*> m_target{nullptr};
    std::atomic<int> m_inFlight{0};
    std::atomic<bool> m_detaching{false};
};

} // namespace vexa
