/*
 * Records, instead of printing, what the status printer would receive: listeners as an ordered
 * list that refuses null and duplicates, and each part's query or package report as one text line.
 * Reports are appended under one mutex and wake waiters on a condition variable, so a test thread
 * can block in waitDone until a named report arrives or kWaitLimit passes.
 */
#pragma once

#include "service/src/ports/StatusPartPort.h"
#include "utils/PrintInfoListener.h"
#include "utils/tests/TestSupport.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vexa {
namespace test {

// Stands in for the status printer: its listeners in registration order and the
// parts' reports ("query <part>", "package <part>"), without printing.
class FakeStatusPrinter : public StatusPartPort {
public:
    bool registerListener(PrintInfoListener* listener) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A null or already registered listener is refused with false and leaves the list
        // unchanged, so registering one pointer twice keeps a single entry.
        if (listener == nullptr ||
            std::find(m_listeners.begin(), m_listeners.end(), listener) != m_listeners.end())
            return false;
        m_listeners.push_back(listener);
        return true;
    }
    void unregisterListener(PrintInfoListener* listener) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Erase-remove drops the pointer wherever it is; an unknown listener leaves the list as it
        // was.
        m_listeners.erase(std::remove(m_listeners.begin(), m_listeners.end(), listener),
                          m_listeners.end());
    }
    void enqueueQueryStatusDone(const std::shared_ptr<VexaStatusExtend>&,
                                const std::string& part) override
    {
        done("query " + part);
    }
    void enqueueUpdateInfoPackageDone(const std::shared_ptr<InfoPackage>&,
                                      const std::string& part) override
    {
        done("package " + part);
    }

    std::vector<PrintInfoListener*> listeners()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_listeners;
    }
    bool waitDone(const std::string& report)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Reports are never cleared, so one recorded before the wait began satisfies it at once;
        // for example, after the part "dev" reported, waitDone("query dev") returns true without
        // sleeping.
        return m_changed.wait_for(lock, kWaitLimit, [&]() {
            return std::find(m_done.begin(), m_done.end(), report) != m_done.end();
        });
    }

private:
    void done(const std::string& report)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_done.push_back(report);
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<PrintInfoListener*> m_listeners;
    std::vector<std::string> m_done;
};

} // namespace test
} // namespace vexa
