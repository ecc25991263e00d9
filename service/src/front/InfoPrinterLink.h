#pragma once

#include "service/src/core/ComponentLink.h"
#include "service/src/front/InfoPrinter.h"
#include "service/src/ports/StatusPartPort.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace vexa {

// The status printer as the components built before it reach it. A listener that
// registers before the printer exists is kept and handed over when it is attached, so
// every component prints, whichever was built first.
// Thread-safety: m_mutex guards m_pending and m_attached; the link guards the target.
class InfoPrinterLink : public StatusPartPort {
public:
    void attach(InfoPrinter* target)
    {
        m_link.attach(target);
        std::vector<PrintInfoListener*> pending;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_attached = true;
            pending.swap(m_pending);
        }
        for (PrintInfoListener* listener : pending)
            target->registerListener(listener);
    }
    void detach() { m_link.detach(); }

    bool registerListener(PrintInfoListener* listener) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_attached) {
                if (listener == nullptr ||
                    std::find(m_pending.begin(), m_pending.end(), listener) != m_pending.end())
                    return false;
                m_pending.push_back(listener);
                return true;
            }
        }
        return m_link.call([&](InfoPrinter& p) { return p.registerListener(listener); },
                           [] { return false; });
    }
    void unregisterListener(PrintInfoListener* listener) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_pending.erase(std::remove(m_pending.begin(), m_pending.end(), listener), m_pending.end());
        }
        m_link.call([&](InfoPrinter& p) { p.unregisterListener(listener); }, [] {});
    }
    void enqueueQueryStatusDone(const std::shared_ptr<VexaStatusExtend>& status,
                                const std::string& partName) override
    {
        m_link.call([&](InfoPrinter& p) { p.enqueueQueryStatusDone(status, partName); }, [] {});
    }
    void enqueueUpdateInfoPackageDone(const std::shared_ptr<InfoPackage>& package,
                                      const std::string& partName) override
    {
        m_link.call([&](InfoPrinter& p) { p.enqueueUpdateInfoPackageDone(package, partName); },
                    [] {});
    }

private:
    std::mutex m_mutex;
    std::vector<PrintInfoListener*> m_pending;
    bool m_attached = false;
    ComponentLink<InfoPrinter> m_link;
};

} // namespace vexa
