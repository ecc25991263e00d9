#pragma once

#include "service/src/core/InfoPackagePart.h"
#include "service/src/core/ServiceConfigParser.h"
#include "service/src/core/VexaClient.h"
#include "service/src/ports/ClientDirectoryPort.h"
#include "service/src/ports/ClientManagerPort.h"
#include "utils/PrintInfoListener.h"
#include "utils/SharedMutex.h"
#include "utils/ThreadPool.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vexa {

class ClientConnections;
class ClientDestroyPort;
class ClientResponsePort;
class InfoPackage;
class MainLoopPort;
class StatusPartPort;
class VexaMsgReqBase;
class VexaStatusExtend;

// Where the client manager answers and reports to. None is owned; each must outlive
// the manager.
struct ClientManagerPorts {
    ClientResponsePort* resultDispatcher = nullptr;
    ClientDestroyPort* graphManager = nullptr;
    ClientDestroyPort* taskManager = nullptr;
    // Status parts and the print listener; null: no periodic output.
    StatusPartPort* infoPrinter = nullptr;
    // Woken when the last client is gone; may be null.
    MainLoopPort* mainLoop = nullptr;
    // Whether a connection may take a client; null: the connection table.
    const ClientConnections* connections = nullptr;
};

// The registered clients of the daemon. Assigns client ids (from 1, never reused),
// answers register and unregister requests through the result dispatcher, finds
// clients by id for every other component, and deletes a client only when both halves
// of its departure are done: the task manager reported that none of its tasks is left,
// and its unregister response is out (a closed pipe or the daemon's stop counts as
// one). Owns every VexaClient. Live clients are bounded in all, per connection and per
// peer user (root's are not counted): a register past a limit is refused with its
// answer, and the clients already registered see nothing of it. No client outlives its
// connection: none is registered on a connection handed for closing, and the clients
// of a connection that went regardless leave with it.
//
// Locking: m_mutex guards the id counter and the maps; every operation and every
// pool job takes it, the lookups that every request and answer make shared with each
// other. Under it the manager takes a client's mutex, never the other way
// round. Nothing is posted to another component while it is held: what is to be
// posted is gathered and posted after the lock is released.
class ClientManager : public ClientManagerPort,
                      public ClientDirectoryPort,
                      public InfoPackagePart,
                      public PrintInfoListener {
public:
    explicit ClientManager(const ClientManagerPorts& ports,
                           const ServiceConfigParser& config = ServiceConfigParser::getInstance());
    // Runs the queued jobs, then deletes every client still registered.
    ~ClientManager() override;
    ClientManager(const ClientManager&) = delete;
    ClientManager& operator=(const ClientManager&) = delete;

    // Never wait. Each takes over the request, but for false: the pool's queue is full
    // and the request is still the caller's. A negative socket is no connection: the
    // request is dropped unanswered.
    // peer: who is at the other end of the connection, kept with the client.
    bool enqueueRegisterClient(const std::string& clientName, uint32_t apiMajorVersion,
                               uint32_t apiMinorVersion, int socket, VexaMsgReqBase* request,
                               const PeerCredentials& peer = PeerCredentials());
    // Never refused for want of room: a client that leaves gives back what the bounds
    // protect. The caller bounds how many are in flight, each holding inFlight until its
    // job is done.
    void enqueueUnregisterClient(uint64_t clientId, int socket, VexaMsgReqBase* request,
                                 std::shared_ptr<void> inFlight = nullptr);
    // Never waits. The connection closed: its clients are marked leaving on the
    // caller's thread; on the pool, after the requests posted before, their managers
    // are told and the clients those requests registered leave too; without any client
    // the connection is closed there.
    void closeClient(int socket);
    // Never waits. On the pool, after the requests posted before: the connection is
    // closed unless a client is registered on it.
    void enqueueCloseIfUnregistered(int socket);
    // Never waits. The connection was deleted: the clients still registered on it leave
    // as if it had closed. On the caller's thread (the connection's poller).
    void connectionDeleted(int socket);
    // The daemon stops: the removal of every client starts. On the caller's thread.
    void removeAllClients();

    // The two halves of a departure; an id whose removal has not started is ignored.
    void enqueueNotifyAllTasksDone(uint64_t clientId) override;
    void enqueueNotifyUnregisterResponseSent(uint64_t clientId) override;

    VexaClient* getClient(uint64_t clientId) override;
    std::optional<std::string> getClientName(uint64_t clientId) override;
    bool addClientGroupTag(uint64_t clientId, const std::string& tag) override;
    bool removeClientGroupTag(uint64_t clientId, const std::string& tag) override;
    bool isClientAlive(uint64_t clientId) override;
    int getClientSocket(uint64_t clientId) override;
    // Whether the client was registered on that connection and is not yet removed.
    bool isClientOfSocket(uint64_t clientId, int socket) const;
    bool hasClients() const;

    // The client part of a status query (the first 64 clients) and of a snapshot
    // package (all clients); each reports to the status printer when filled.
    void enqueueQueryStatus(const std::shared_ptr<VexaStatusExtend>& status) override;
    void enqueueUpdateInfoPackage(std::shared_ptr<InfoPackage> package) override;

    void onPrintInfo() override;
    // Logs the table of clients; nothing when none is registered.
    void snapshot(const std::string& reason);

private:
    struct Removal {
        bool unregisterResponseSent = false;
        bool allTasksDone = false;
    };
    // Work gathered under the lock, run after it is released.
    using Posts = std::vector<std::function<void()>>;

    void post(std::function<void()> job);
    static void run(const Posts& posts);

    void registerClient(const std::string& clientName, uint32_t apiMajorVersion,
                        uint32_t apiMinorVersion, int socket, VexaMsgReqBase* request,
                        const PeerCredentials& peer);
    void unregisterClient(uint64_t clientId, int socket, VexaMsgReqBase* request);
    void notifyAllTasksDone(uint64_t clientId);
    void notifyUnregisterResponseSent(uint64_t clientId);
    void queryStatus(const std::shared_ptr<VexaStatusExtend>& status);
    void updateInfoPackage(InfoPackage* package);

    VexaClient* findAliveUnlocked(uint64_t clientId) const;
    // Marks the client leaving; the first time, notes its removal with responseSent and
    // asks the graph and task managers to let it go.
    void startRemovalUnlocked(VexaClient* client, bool responseSent, Posts& posts);
    // The same for every client registered on the connection; false when it has none.
    bool startRemovalOfSocketUnlocked(int socket, Posts& posts);
    void closeUnregisteredSocket(int socket);
    void removeClientUnlocked(uint64_t clientId, Posts& posts);
    void printClientFpsUnlocked() const;
    void snapshotUnlocked(const std::string& reason) const;

    mutable SharedMutex m_mutex;
    uint64_t m_nextClientId = 1;
    const ClientManagerPorts m_ports;
    const ServiceConfigParser& m_config;
    const size_t m_maxClients;
    const size_t m_maxClientsPerConnection;
    const size_t m_clientsPerUser; // 0: no limit
    const ClientConnections& m_connections;
    std::unique_ptr<ThreadPool> m_pool;
    const bool m_printClientFps;
    const bool m_baseSnapshot;
    const bool m_logSwitch;
    bool m_listening = false;
    // Connection number to the ids of the clients registered on it.
    std::multimap<int, uint64_t> m_clientsBySocket;
    // Every registered client.
    std::map<uint64_t, std::unique_ptr<VexaClient>> m_clientsById;
    std::map<uint64_t, Removal> m_removals;
    // Registered clients of each peer user that is not root, from register to removal.
    std::map<uid_t, size_t> m_clientsByUser;
};

} // namespace vexa
