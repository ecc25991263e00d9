/*
 * Forwards the ClientLookup queries to a ClientManager through a ComponentLink, so the device side
 * can hold it while the manager is built and destroyed. Each call gives the link two lambdas: one
 * that asks the manager, and one that supplies the answer when no manager is reached (null, no
 * name, or false).
 */
#pragma once

#include "service/src/core/ClientLookup.h"
#include "service/src/core/ComponentLink.h"
#include "service/src/front/ClientManager.h"

namespace vexa {

// The client manager as the device side, built before it and destroyed after it,
// looks clients up.
class ClientManagerLink : public ClientLookup {
public:
    void attach(ClientManager* target) { m_link.attach(target); }
    void detach() { m_link.detach(); }

    VexaClient* getClient(uint64_t clientId) override
    {
        return m_link.call([&](ClientManager& c) { return c.getClient(clientId); },
                           []() -> VexaClient* { return nullptr; });
    }
    std::optional<std::string> getClientName(uint64_t clientId) override
    {
        return m_link.call([&](ClientManager& c) { return c.getClientName(clientId); },
                           []() -> std::optional<std::string> { return std::nullopt; });
    }
    // When no manager is reached this returns false, the same answer as a tag change the manager
    // refuses, so a caller cannot tell the two apart.
    bool addClientGroupTag(uint64_t clientId, const std::string& tag) override
    {
        return m_link.call([&](ClientManager& c) { return c.addClientGroupTag(clientId, tag); },
                           []() { return false; });
    }
    bool removeClientGroupTag(uint64_t clientId, const std::string& tag) override
    {
        return m_link.call([&](ClientManager& c) { return c.removeClientGroupTag(clientId, tag); },
                           []() { return false; });
    }

private:
    ComponentLink<ClientManager> m_link;
};

} // namespace vexa
