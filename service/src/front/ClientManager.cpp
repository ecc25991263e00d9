/*
 * Keeps the registered clients, indexed by id, by connection number and by user share key, and
 * runs registration, unregistration and removal as jobs on its own one-thread pool. A removal goes
 * in two steps: startRemovalUnlocked marks the client not alive and queues notices to the graph
 * and task managers, and the client is deleted only once both notifyAllTasksDone and
 * notifyUnregisterResponseSent have come for it, in either order. Calls into other managers are
 * gathered as posts under m_mutex and run only after the lock is released. Look-ups take the
 * shared lock and return only clients still alive, while status, info package and print paths read
 * the maps under the exclusive lock.
 */
#include "service/src/front/ClientManager.h"

#include "protocol/vexa_message.pb.h"
#include "service/src/core/MainLoopPort.h"
#include "service/src/core/VexaErrorCode.h"
#include "service/src/core/VexaStatus.h"
#include "service/src/front/ClientConnections.h"
#include "service/src/ports/ClientDestroyPort.h"
#include "service/src/ports/ClientResponsePort.h"
#include "service/src/ports/StatusPartPort.h"
#include "utils/ConnectionBase.h"
#include "utils/ErrorReport.h"
#include "utils/Helpers.h"
#include "utils/Log.h"

#include <algorithm>
#include <iomanip>
#include <sstream>

namespace vexa {

namespace {

// Queue bound of the one-thread pool: tryPush refuses a registration beyond it, while the
// pushPastBound jobs are queued regardless.
constexpr uint64_t kPoolQueue = 100;
// At most this many clients, taken in id order, go into one status answer.
constexpr size_t kStatusClients = 64;

// Formats with two decimals, e.g. 29.976 becomes "29.98".
std::string fixed2(float value)
{
    std::ostringstream out;
    out << std::fixed << std::setprecision(2) << value;
    return out.str();
}

} // namespace

// A negative clients-per-user value is clamped to 0, which turns the per-user limit off. Without a
// connections port the connection table answers. The listener is registered only when FPS printing
// or base snapshots are on and an info printer exists, and m_listening records it so the
// destructor unregisters only then.
ClientManager::ClientManager(const ClientManagerPorts& ports, const ServiceConfigParser& config)
    : m_ports(ports),
      m_config(config),
      m_maxClients(static_cast<size_t>(config.getMaxClients())),
      m_maxClientsPerConnection(static_cast<size_t>(config.getMaxClientsPerConnection())),
      m_clientsPerUser(static_cast<size_t>(std::max(0, config.getClientsPerUser()))),
      m_connections(ports.connections != nullptr ? *ports.connections : ClientConnections::table()),
      m_pool(new ThreadPool("CltMgr", 1, kPoolQueue)),
      m_printClientFps(config.getPrintClientFps()),
      m_baseSnapshot(config.getClientSnapshotMode() == "base"),
      m_logSwitch(config.getDebugProcessClientManager())
{
    CR_ASSERT(m_ports.resultDispatcher != nullptr && m_ports.graphManager != nullptr &&
              m_ports.taskManager != nullptr);
    if ((m_printClientFps || m_baseSnapshot) && m_ports.infoPrinter != nullptr)
        m_listening = m_ports.infoPrinter->registerListener(this);
}

ClientManager::~ClientManager()
{
    // Unregisters before anything is torn down, so no print callback reaches the maps while they
    // go.
    if (m_listening)
        m_ports.infoPrinter->unregisterListener(this);
    // The queued jobs use the maps: they run before anything goes.
    m_pool.reset();
    LOG_PROC(m_logSwitch, "to destruct client manager");
    // The clients are swapped out under the lock and destroyed after it is released, so their
    // destruction, which closes their connections, runs without m_mutex held.
    std::map<uint64_t, std::unique_ptr<VexaClient>> clients;
    {
        std::lock_guard<SharedMutex> lock(m_mutex);
        clients.swap(m_clientsById);
        m_clientsBySocket.clear();
        m_removals.clear();
        m_clientsByUser.clear();
    }
    LOG_PROC(m_logSwitch, "destroy all active clients(count=%lu)", clients.size());
    clients.clear();
    LOG_PROC(m_logSwitch, "client manager destructed");
}

void ClientManager::post(std::function<void()> job)
{
    m_pool->push(job, false);
}

// Runs the posts gathered under the lock, in order; callers call it only after releasing m_mutex,
// since each post calls into another manager.
void ClientManager::run(const Posts& posts)
{
    for (const auto& p : posts)
        p();
}

// ---- register and unregister ----

bool ClientManager::enqueueRegisterClient(const std::string& clientName, uint32_t apiMajorVersion,
                                          uint32_t apiMinorVersion, int socket,
                                          VexaMsgReqBase* request, const PeerCredentials& peer)
{
    // A negative socket is refused before queueing: the request is deleted and true is returned,
    // so the caller sees it as handled although no answer is sent.
    if (socket < 0) {
        LOG_ERROR("Error: invalid connect socket (%d)", socket);
        delete request;
        return true;
    }
    // False when the pool refuses the job; the job, and with it the request's answer, then never
    // runs here.
    return m_pool->tryPush(
        [=] { registerClient(clientName, apiMajorVersion, apiMinorVersion, socket, request, peer); });
}

// Checks run under the lock in this order: connection still open, non-empty name, service and
// per-connection limits, then the per-user limit. Every outcome except a closing connection sends
// a register response, with id left 0 on refusal.
void ClientManager::registerClient(const std::string& clientName, uint32_t apiMajorVersion,
                                   uint32_t apiMinorVersion, int socket, VexaMsgReqBase* request,
                                   const PeerCredentials& peer)
{
    uint64_t id = 0;
    int status = VEXA_OK;
    {
        std::lock_guard<SharedMutex> lock(m_mutex);
        LOG_PROC(m_logSwitch,
                 "register client: clientName=%s apiMajorVersion=%u apiMinorVersion=%lu socket=%d",
                 clientName, apiMajorVersion, apiMinorVersion, socket);
        // Counts are read before the checks; m_clientsBySocket is a multimap, so several clients
        // can share one connection.
        const size_t onConnection = m_clientsBySocket.count(socket);
        const auto ofUser = m_clientsByUser.find(peer.shareKey());
        const size_t byUser = ofUser != m_clientsByUser.end() ? ofUser->second : 0;
        if (!m_connections.isOpen(socket)) {
            // Its last client left, or it never registered in time: the connection is
            // going, and a client on it would outlive it. Whoever closed it reads no
            // answer either.
            LOG_INFO("register of client %s dropped: connection %d (pid=%d uid=%u) is closing",
                     clientName, socket, peer.pid, peer.uid);
            delete request;
            return;
        }
        if (clientName.empty()) {
            LOG_ERROR("Error: client name cannot be empty");
            status = VEXA_ERROR_INVALID_CLIENT_NAME;
        } else if (m_clientsById.size() >= m_maxClients || onConnection >= m_maxClientsPerConnection) {
            LOG_ERROR("Error: register of client %s refused: connection %d (pid=%d uid=%u) has %lu "
                      "clients of at most %lu, the service %lu of at most %lu",
                      clientName, socket, peer.pid, peer.uid, onConnection,
                      m_maxClientsPerConnection, m_clientsById.size(), m_maxClients);
            status = VEXA_ERROR_TOO_MANY_CLIENT;
        } else if (m_clientsPerUser > 0 && byUser >= m_clientsPerUser && !peer.isRoot()) {
            LOG_ERROR("Error: register of client %s refused: user uid=%u (pid=%d) has %lu clients "
                      "of at most %lu",
                      clientName, peer.uid, peer.pid, byUser, m_clientsPerUser);
            status = VEXA_ERROR_TOO_MANY_CLIENT;
        } else {
            // Id 0 stays the value of a refused answer, and isClientAlive never counts it alive.
            id = m_nextClientId++;
            m_clientsById[id] = std::make_unique<VexaClient>(id, clientName, apiMajorVersion,
                                                             apiMinorVersion, socket, m_config,
                                                             Clock::system(), peer);
            m_clientsBySocket.emplace(socket, id);
            // Only non-root peers are counted, matching the decrement in removeClientUnlocked.
            if (!peer.isRoot())
                ++m_clientsByUser[peer.shareKey()];
            LOG_INFO("client(id:%lu) registered: clientName=%s socket=%d", id, clientName, socket);
            LOG_DEBUG("client(id:%lu) is pid=%d uid=%u gid=%u", id, peer.pid, peer.uid, peer.gid);
            LOG_PROC(m_logSwitch, "enqueueSendRegisterResponse: clientId=%lu socket=%d", id,
                     socket);
        }
    }
    // Sent outside the lock; the dispatcher is handed the request on every path that reaches here.
    m_ports.resultDispatcher->enqueueSendRegisterResponse(id, socket, status, request);
}

void ClientManager::enqueueUnregisterClient(uint64_t clientId, int socket, VexaMsgReqBase* request,
                                            std::shared_ptr<void> inFlight)
{
    // inFlight is captured only to be kept alive until the job has run; the job is queued even
    // when the pool is at its bound.
    m_pool->pushPastBound([=] {
        (void)inFlight;
        unregisterClient(clientId, socket, request);
    });
}

// An unknown client, or one already leaving, is answered VEXA_ERROR_INVALID_CLIENT_ID with id 0.
// Otherwise removal starts with responseSent false, so deletion waits for
// notifyUnregisterResponseSent as well as for all tasks done.
void ClientManager::unregisterClient(uint64_t clientId, int socket, VexaMsgReqBase* request)
{
    Posts posts;
    uint64_t answerId = 0;
    int status = VEXA_OK;
    std::string name;
    {
        std::lock_guard<SharedMutex> lock(m_mutex);
        LOG_PROC(m_logSwitch, "unregister client: clientId=%lu socket=%d", clientId, socket);
        VexaClient* client = findAliveUnlocked(clientId);
        if (client == nullptr) {
            LOG_ERROR("Error: invalid clientId %lu", clientId);
            status = VEXA_ERROR_INVALID_CLIENT_ID;
        } else {
            startRemovalUnlocked(client, false, posts);
            answerId = clientId;
            name = client->getName();
        }
    }
    // The managers are told before the unregister answer is queued.
    run(posts);
    m_ports.resultDispatcher->enqueueSendUnregisterResponse(answerId, socket, status, request);
    if (answerId != 0)
        LOG_INFO("client(id:%lu) unregistered: clientName=%s socket=%d", clientId, name, socket);
}

// ---- removal ----

void ClientManager::closeClient(int socket)
{
    Posts posts;
    {
        std::lock_guard<SharedMutex> lock(m_mutex);
        LOG_PROC(m_logSwitch, "close client with socket(%d)", socket);
        // Removal starts with responseSent true: a closed connection gets no unregister answer, so
        // only the tasks-done notice is still awaited.
        startRemovalOfSocketUnlocked(socket, posts);
    }
    // Register requests read from the connection before it closed may still wait on the
    // pool, also behind clients of it already registered; once they have run, their
    // clients leave too instead of staying for good. Past the bound: one per
    // connection, and the caller may not wait; so are the managers told from there.
    m_pool->pushPastBound([=] {
        run(posts);
        // Clients registered on the socket after the close start leaving now; with none there, the
        // connection is closed.
        closeUnregisteredSocket(socket);
    });
}

void ClientManager::enqueueCloseIfUnregistered(int socket)
{
    // Looks again when the job runs: a client registered on the socket by then keeps the
    // connection open.
    m_pool->pushPastBound([=] {
        {
            std::lock_guard<SharedMutex> lock(m_mutex);
            if (m_clientsBySocket.count(socket) != 0)
                return;
        }
        LOG_INFO("connection %d has no registered client; closed", socket);
        IPC::closeByFd(socket);
    });
}

void ClientManager::connectionDeleted(int socket)
{
    Posts posts;
    {
        std::lock_guard<SharedMutex> lock(m_mutex);
        // Nothing is queued when no client was on the connection.
        if (!startRemovalOfSocketUnlocked(socket, posts))
            return;
        LOG_INFO("connection %d went with clients registered on it; they leave", socket);
    }
    // The caller may not wait: the managers are told from the pool, as for a close.
    m_pool->pushPastBound([=] { run(posts); });
}

void ClientManager::closeUnregisteredSocket(int socket)
{
    Posts posts;
    bool found = false;
    {
        std::lock_guard<SharedMutex> lock(m_mutex);
        found = startRemovalOfSocketUnlocked(socket, posts);
        if (!found)
            LOG_PROC(m_logSwitch, "no client found with socket(%d)", socket);
    }
    // A client's connection is closed when the client is deleted.
    if (!found && socket >= 0)
        IPC::closeByFd(socket);
    run(posts);
}

// Starts removal for every client on the socket; true when at least one was there, clients already
// leaving included.
bool ClientManager::startRemovalOfSocketUnlocked(int socket, Posts& posts)
{
    bool found = false;
    auto range = m_clientsBySocket.equal_range(socket);
    for (auto it = range.first; it != range.second; ++it) {
        // at() relies on every id in the socket index also being in m_clientsById, which
        // registerClient and removeClientUnlocked keep together.
        startRemovalUnlocked(m_clientsById.at(it->second).get(), true, posts);
        found = true;
    }
    return found;
}

void ClientManager::removeAllClients()
{
    Posts posts;
    {
        std::lock_guard<SharedMutex> lock(m_mutex);
        LOG_PROC(m_logSwitch, "remove all %lu clients", m_clientsById.size());
        // responseSent true for every client: none of them gets an unregister answer.
        for (auto& entry : m_clientsById)
            startRemovalUnlocked(entry.second.get(), true, posts);
    }
    run(posts);
}

void ClientManager::startRemovalUnlocked(VexaClient* client, bool responseSent, Posts& posts)
{
    // Set even for a client already leaving; the emplace below fails for it, so each client's
    // managers are told once.
    client->setAlive(false);
    const uint64_t id = client->getId();
    // A client already leaving keeps its flags; its managers were told.
    if (!m_removals.emplace(id, Removal{responseSent, false}).second)
        return;
    LOG_PROC(m_logSwitch, "notify client(%lu) which is in destroy", id);
    // The manager pointers are copied into the posts, which therefore don't touch the client
    // manager when they run.
    ClientDestroyPort* graphManager = m_ports.graphManager;
    ClientDestroyPort* taskManager = m_ports.taskManager;
    posts.push_back([=] { graphManager->enqueueNotifyClientInDestroy(id); });
    posts.push_back([=] { taskManager->enqueueNotifyClientInDestroy(id); });
}

void ClientManager::enqueueNotifyAllTasksDone(uint64_t clientId)
{
    // Queued with post rather than pushPastBound.
    post([=] { notifyAllTasksDone(clientId); });
}

void ClientManager::enqueueNotifyUnregisterResponseSent(uint64_t clientId)
{
    // From a sending lane, which other clients share: it may not wait for room. Past
    // the bound: one per client, and clients are bounded.
    m_pool->pushPastBound([=] { notifyUnregisterResponseSent(clientId); });
}

// Whichever of the two notices comes second deletes the client, while the first only sets its
// flag. A notice for a client with no removal started is ignored.
void ClientManager::notifyAllTasksDone(uint64_t clientId)
{
    Posts posts;
    {
        std::lock_guard<SharedMutex> lock(m_mutex);
        auto it = m_removals.find(clientId);
        if (it == m_removals.end())
            return;
        if (it->second.unregisterResponseSent)
            removeClientUnlocked(clientId, posts);
        else
            it->second.allTasksDone = true;
    }
    run(posts);
}

void ClientManager::notifyUnregisterResponseSent(uint64_t clientId)
{
    Posts posts;
    {
        std::lock_guard<SharedMutex> lock(m_mutex);
        auto it = m_removals.find(clientId);
        if (it == m_removals.end())
            return;
        // The same handshake as notifyAllTasksDone, seen from the other notice.
        if (it->second.allTasksDone)
            removeClientUnlocked(clientId, posts);
        else
            it->second.unregisterResponseSent = true;
    }
    run(posts);
}

// Precondition: the id is in m_clientsById, since the find result is used unchecked. Only this
// client's entry leaves the socket index; others on the same socket stay.
void ClientManager::removeClientUnlocked(uint64_t clientId, Posts& posts)
{
    auto it = m_clientsById.find(clientId);
    std::unique_ptr<VexaClient> client = std::move(it->second);
    auto range = m_clientsBySocket.equal_range(client->getSocket());
    for (auto s = range.first; s != range.second; ++s) {
        if (s->second == clientId) {
            m_clientsBySocket.erase(s);
            break;
        }
    }
    // Closing it would cut off the others, and no close event would come for them.
    if (m_clientsBySocket.count(client->getSocket()) != 0)
        client->keepConnection();
    // Mirrors registerClient: root peers were never counted, and a user's entry is erased when its
    // count reaches 0.
    if (!client->getPeerCredentials().isRoot()) {
        const auto user = m_clientsByUser.find(client->getPeerCredentials().shareKey());
        if (user != m_clientsByUser.end() && --user->second == 0)
            m_clientsByUser.erase(user);
    }
    m_clientsById.erase(it);
    m_removals.erase(clientId);
    // Closes the client's connection unless another client still uses it.
    client.reset();
    ClientResponsePort* resultDispatcher = m_ports.resultDispatcher;
    posts.push_back([=] { resultDispatcher->enqueueRemoveClient(clientId); });
    // The main loop is woken when the last client goes.
    if (m_clientsById.empty() && m_ports.mainLoop != nullptr) {
        MainLoopPort* mainLoop = m_ports.mainLoop;
        posts.push_back([=] { mainLoop->notifyEvent(); });
    }
}

// ---- lookups ----

VexaClient* ClientManager::findAliveUnlocked(uint64_t clientId) const
{
    // A client whose removal has started is still in the map but gives null here.
    auto it = m_clientsById.find(clientId);
    if (it == m_clientsById.end() || !it->second->isAlive())
        return nullptr;
    return it->second.get();
}

VexaClient* ClientManager::getClient(uint64_t clientId)
{
    std::shared_lock<SharedMutex> lock(m_mutex);
    return findAliveUnlocked(clientId);
}

std::optional<std::string> ClientManager::getClientName(uint64_t clientId)
{
    std::shared_lock<SharedMutex> lock(m_mutex);
    VexaClient* client = findAliveUnlocked(clientId);
    if (client == nullptr)
        return std::nullopt;
    return client->getName();
}

bool ClientManager::addClientGroupTag(uint64_t clientId, const std::string& tag)
{
    std::lock_guard<SharedMutex> lock(m_mutex);
    VexaClient* client = findAliveUnlocked(clientId);
    if (client == nullptr)
        return false;
    client->addGroupTag(tag);
    return true;
}

bool ClientManager::removeClientGroupTag(uint64_t clientId, const std::string& tag)
{
    std::lock_guard<SharedMutex> lock(m_mutex);
    VexaClient* client = findAliveUnlocked(clientId);
    if (client == nullptr)
        return false;
    client->removeGroupTag(tag);
    return true;
}

bool ClientManager::isClientAlive(uint64_t clientId)
{
    // Id 0 is never alive, and no look-up is made for it.
    return clientId != 0 && getClient(clientId) != nullptr;
}

int ClientManager::getClientSocket(uint64_t clientId)
{
    std::shared_lock<SharedMutex> lock(m_mutex);
    VexaClient* client = findAliveUnlocked(clientId);
    // -1 for a client unknown or leaving.
    return client != nullptr ? client->getSocket() : -1;
}

bool ClientManager::isClientOfSocket(uint64_t clientId, int socket) const
{
    std::shared_lock<SharedMutex> lock(m_mutex);
    // Reads the socket index, so a client still leaving counts until it is deleted.
    auto range = m_clientsBySocket.equal_range(socket);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == clientId)
            return true;
    }
    return false;
}

bool ClientManager::hasClients() const
{
    std::shared_lock<SharedMutex> lock(m_mutex);
    // Counts clients still leaving as well.
    return !m_clientsById.empty();
}

// ---- status ----

void ClientManager::enqueueQueryStatus(const std::shared_ptr<VexaStatusExtend>& status)
{
    post([=] { queryStatus(status); });
}

void ClientManager::queryStatus(const std::shared_ptr<VexaStatusExtend>& status)
{
    {
        std::lock_guard<SharedMutex> lock(m_mutex);
        size_t n = 0;
        // Clients past the first kStatusClients in id order are left out; names and fps are pushed
        // in pairs, so both lists grow by the same count.
        for (auto it = m_clientsById.begin(); it != m_clientsById.end() && n < kStatusClients;
             ++it, ++n) {
            status->clientNames.push_back(it->second->getName());
            status->clientFps.push_back(it->second->getFps());
        }
    }
    // The status goes back to the info printer tagged with this manager's name.
    if (m_ports.infoPrinter != nullptr)
        m_ports.infoPrinter->enqueueQueryStatusDone(status, "ClientManager");
}

void ClientManager::enqueueUpdateInfoPackage(std::shared_ptr<InfoPackage> package)
{
    post([this, package] {
        // Runs on the pool; the printer is told once the package is filled.
        updateInfoPackage(package.get());
        if (m_ports.infoPrinter != nullptr)
            m_ports.infoPrinter->enqueueUpdateInfoPackageDone(package, "ClientManager");
    });
}

void ClientManager::updateInfoPackage(InfoPackage* package)
{
    {
        std::lock_guard<SharedMutex> lock(m_mutex);
        package->clear_client();
        for (const auto& entry : m_clientsById) {
            const VexaClient& client = *entry.second;
            InfoClient* info = package->add_client();
            info->set_client_id(client.getId());
            info->set_client_name(client.getName());
            info->set_api_major_version(client.getApiMajorVersion());
            info->set_api_minor_version(client.getApiMinorVersion());
            info->set_infer_times(client.getInferTimes());
            info->set_wait_num(static_cast<uint64_t>(client.getWaitNum()));
        }
    }
}

void ClientManager::onPrintInfo()
{
    // Called by the info printer when registered as listener; both outputs are made under one
    // lock.
    std::lock_guard<SharedMutex> lock(m_mutex);
    if (m_printClientFps)
        printClientFpsUnlocked();
    if (m_baseSnapshot)
        snapshotUnlocked("RegularPrint");
}

void ClientManager::printClientFpsUnlocked() const
{
    std::string text = "ClientFps(count=" + std::to_string(m_clientsById.size()) + "):\n";
    for (const auto& entry : m_clientsById)
        text += " [" + entry.second->getName() + "] = " + fixed2(entry.second->getFps()) + "\n";
    LOG_INFO("%s", text);
}

void ClientManager::snapshot(const std::string& reason)
{
    std::lock_guard<SharedMutex> lock(m_mutex);
    snapshotUnlocked(reason);
}

// Prints one row per field and one column per client, nothing without clients. The footer widths
// match the cells: 16 characters for the label column ("| ", 12, " |") and 20 per client (" ", 17,
// " |"), e.g. two clients give a 56-character footer.
void ClientManager::snapshotUnlocked(const std::string& reason) const
{
    if (m_clientsById.empty())
        return;
    using Cell = std::function<std::string(VexaClient&)>;
    const std::pair<const char*, Cell> rows[] = {
        {"clientId", [](VexaClient& c) { return std::to_string(c.getId()); }},
        {"clientName", [](VexaClient& c) { return c.getName(); }},
        {"clientFps", [](VexaClient& c) { return fixed2(c.getFps()); }},
        {"inferTimes", [](VexaClient& c) { return std::to_string(c.getInferTimes()); }},
        {"waitNum", [](VexaClient& c) { return std::to_string(c.getWaitNum()); }},
    };
    std::string text = "ClientSnapshot(" + reason + "):\n";
    for (const auto& row : rows) {
        text += "| " + padRight(row.first, 12) + " |";
        for (const auto& entry : m_clientsById)
            text += " " + padRight(row.second(*entry.second), 17) + " |";
        text += "\n";
    }
    text += "+" + std::string(14, '-') + "+";
    for (size_t i = 0; i < m_clientsById.size(); ++i)
        text += std::string(19, '-') + "+";
    LOG_INFO("%s", text);
}

} // namespace vexa
