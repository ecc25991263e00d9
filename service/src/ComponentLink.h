#pragma once

#include <condition_variable>
#include <mutex>

namespace vexa {

// The way to one component for the others, when the component is built after them
// or destroyed before them: calls go to the target while it is attached and are
// refused before and after. detach waits for the calls in flight, so no call ever
// reaches a destroyed target.
// Thread-safety: m_mutex guards the target and the count of calls in flight; no lock
// is held while a call runs.
template <typename T>
class ComponentLink {
public:
    ComponentLink() = default;
    ComponentLink(const ComponentLink&) = delete;
    ComponentLink& operator=(const ComponentLink&) = delete;

    void attach(T* target)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_target = target;
    }

    // Refuses new calls and returns once the calls in flight have returned. Must not be
    // called from a call through this link.
    void detach()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_target = nullptr;
        m_idle.wait(lock, [this] { return m_inFlight == 0; });
    }

    // f(target) while attached, else refused().
    template <typename F, typename G>
    auto call(F&& f, G&& refused) -> decltype(refused())
    {
        T* target = enter();
        if (target == nullptr)
            return refused();
        struct Leave {
            ComponentLink* link;
            ~Leave() { link->leave(); }
        } leave{this};
        return f(*target);
    }

private:
    T* enter()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_target != nullptr)
            ++m_inFlight;
        return m_target;
    }
    void leave()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (--m_inFlight == 0)
            m_idle.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_idle;
    T* m_target = nullptr;
    int m_inFlight = 0;
};

} // namespace vexa
