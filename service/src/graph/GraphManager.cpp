/*
 * Turns create, destroy and buffer-size requests into graphs and their answers, and follows each
 * graph until it can be deleted. A create is first read on the reading pool, where a file's bytes
 * are hashed and charged to the user's memory budget. It is then handed over in the client's own
 * order to the single-threaded manager pool. There it joins a graph with the same hash and
 * settings, or a new VexaGraph is built, sized from graph info and sent to be loaded. Load, unload
 * and tasks-done notices move a graph between m_loadingGraphs, m_loadedGraphs and
 * m_graphsInDestruction, while m_graphs owns the graph and its charge. m_mutex guards these maps
 * and m_readMutex guards the read queues. Calls to other components are collected in an Outbox
 * under the lock and made by send() once it is released.
 */
#include "service/src/graph/GraphManager.h"

#include "service/src/core/ClientLookup.h"
#include "service/src/core/GraphInfoType.h"
#include "service/src/core/VexaErrorCode.h"
#include "service/src/core/VexaGraph.h"
#include "service/src/core/VexaStatus.h"
#include "service/src/graph/GraphFileSource.h"
#include "utils/Sha1Digest.h"
#include "service/src/ports/ClientDirectoryPort.h"
#include "service/src/ports/GraphInfoPort.h"
#include "service/src/ports/GraphLoadPort.h"
#include "service/src/ports/GraphResponsePort.h"
#include "service/src/ports/StatusPartPort.h"
#include "service/src/ports/TaskCancelPort.h"
#include "utils/CsvTracer.h"
#include "utils/ErrorReport.h"
#include "utils/FileHelper.h"
#include "utils/Helpers.h"
#include "utils/Log.h"
#include "utils/MemoryBudget.h"
#include "utils/platform/linux/UniqueFd.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <exception>
#include <new>

namespace vexa {

namespace {

// The manager whose job the calling thread is running, if any.
thread_local GraphManager* t_runningManager = nullptr;

// Turns any pointer into const void* so it can be passed to a %p format.
const void* addr(const void* p) { return p; }

// The client manager's directory as a graph looks its clients up.
class DirectoryLookup : public ClientLookup {
public:
    // Lets VexaGraph::getClientNames resolve client ids through the client manager's directory
    // port; updateInfoPackage builds one for each call.
    explicit DirectoryLookup(ClientDirectoryPort& directory) : m_directory(directory) {}
    VexaClient* getClient(uint64_t clientId) override { return m_directory.getClient(clientId); }
    std::optional<std::string> getClientName(uint64_t clientId) override
    {
        return m_directory.getClientName(clientId);
    }

private:
    ClientDirectoryPort& m_directory;
};

// Formats with two decimals, so 3.14159 becomes "3.14". snprintf cuts text longer than 63
// characters instead of writing past buf.
std::string fixed2(double value)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", value);
    return buf;
}

} // namespace

// A configured maximum of 0 or less means no limit (INT_MAX). The manager pool has one thread, so
// manager jobs run one at a time and in order; reading uses kReadThreads threads.
GraphManager::GraphManager(const GraphManagerPorts& ports, const ServiceConfigParser& config,
                           const Clock& clock)
    : m_ports(ports),
      m_config(config),
      m_clock(clock),
      m_graphLimit(config.getMaxGraphNumber() > 0 ? config.getMaxGraphNumber() : INT_MAX),
      m_printGraphFps(config.getPrintGraphFps()),
      m_logSwitch(config.getDebugProcessGraphManager()),
      m_baseSnapshot(config.getGraphSnapshotMode() == "base"),
      m_identityByName(config.getGraphIdentity() == "name"),
      m_pool(new ThreadPool("GraphMgr", 1, kMaxQueuedJobs)),
      m_readPool(new ThreadPool("GraphRead", kReadThreads, kMaxQueuedJobs))
{
    // These four ports are used without null checks below. infoPrinter, memory and graphFiles are
    // tested for null wherever they are used.
    CR_ASSERT_THROW(m_ports.clientManager != nullptr && m_ports.resultDispatcher != nullptr &&
                        m_ports.deviceManagerCreator != nullptr && m_ports.taskManager != nullptr,
                    "graph manager built without its ports");
    // Registers for print callbacks only when there is something to print; m_listening tells the
    // destructor whether to unregister.
    if (m_ports.infoPrinter != nullptr && (m_printGraphFps || m_baseSnapshot))
        m_listening = m_ports.infoPrinter->registerListener(this);
}

GraphManager::~GraphManager()
{
    LOG_PROC(m_logSwitch, "to destruct graph manager");
    if (m_listening)
        m_ports.infoPrinter->unregisterListener(this);
    // Queued jobs still run and may touch the graphs; reads post to the manager's pool.
    m_readPool.reset();
    // From here on m_pool is null, so post and postPastBound log and drop any job, and tryPost
    // returns false.
    m_pool.reset();
    std::lock_guard<std::mutex> lock(m_mutex);
    // A graph still loaded at this point is logged as an error. Every remaining graph is then
    // deleted by resetting its owning pointer.
    for (auto& entry : m_graphs) {
        if (m_loadedGraphs.count(entry.first) > 0)
            LOG_ERROR("[~GraphManager()][Graph: %s] delete graph(%p)", entry.first->getName(),
                      addr(entry.first));
        entry.second.graph.reset();
    }
    LOG_PROC(m_logSwitch, "graph manager destructed");
}

// ---- Posting -------------------------------------------------------------------

void GraphManager::post(std::function<void()> job)
{
    // A job running on this manager that posts again does not push into its own pool. The job
    // waits in m_deferred and run() starts it right after the current one, on the same thread and
    // in the order posted.
    if (t_runningManager == this) {
        m_deferred.push_back(std::move(job));
        return;
    }
    if (!m_pool) {
        LOG_ERROR("GraphManager: job dropped: the manager is stopping");
        return;
    }
    // A push that throws loses the job; only the log records it.
    try {
        m_pool->push([this, job]() { run(job); }, false);
    } catch (const std::exception& e) {
        LOG_ERROR("GraphManager: job dropped: %s", e.what());
    }
}

// false when the manager is stopping or the bounded queue refuses the job; the caller is left to
// answer the request.
bool GraphManager::tryPost(std::function<void()> job)
{
    return m_pool && m_pool->tryPush([this, job]() { run(job); });
}

// Used for destroy requests, which enqueueDestroyGraph gives no way to refuse; the job still needs
// a live m_pool.
void GraphManager::postPastBound(std::function<void()> job)
{
    if (!m_pool) {
        LOG_ERROR("GraphManager: job dropped: the manager is stopping");
        return;
    }
    m_pool->pushPastBound([this, job]() { run(job); });
}

// Marks this manager as running on the thread for as long as the job and its deferred jobs last.
// The previous value is restored afterwards, so a job of one manager that runs another manager's
// job inline hands control back correctly.
void GraphManager::run(const std::function<void()>& job)
{
    GraphManager* const outer = t_runningManager;
    t_runningManager = this;
    std::function<void()> next = job;
    for (;;) {
        try {
            // An exception is logged and swallowed, so the deferred jobs behind a failed job still
            // run.
            next();
        } catch (const std::exception& e) {
            LOG_ERROR("GraphManager: job failed: %s", e.what());
        }
        // Jobs deferred by deferred jobs join the same queue, so everything posted from inside one
        // run is done before run returns.
        if (m_deferred.empty())
            break;
        next = std::move(m_deferred.front());
        m_deferred.pop_front();
    }
    t_runningManager = outer;
}

// Each call is tried on its own; one that throws does not stop the rest. The outbox is emptied so
// it can be reused.
void GraphManager::send(Outbox& out)
{
    for (auto& call : out) {
        try {
            call();
        } catch (const std::exception& e) {
            LOG_ERROR("GraphManager: call failed: %s", e.what());
        }
    }
    out.clear();
}

// Captures by value; the dispatcher is called only later, from send(), after the caller has
// released m_mutex.
void GraphManager::answerCreate(Outbox& out, VexaGraph* graph, int status, int socket,
                                VexaMsgReqBase* request)
{
    GraphResponsePort* dispatcher = m_ports.resultDispatcher;
    out.push_back([=]() { dispatcher->enqueueSendCreateGraphResponse(graph, status, socket, request); });
}

void GraphManager::answerDestroy(Outbox& out, int status, int socket, VexaMsgReqBase* request)
{
    // A destroy with no request comes from the daemon itself (notifyClientInDestroy), and nobody
    // waits for its answer.
    if (request == nullptr)
        return;
    GraphResponsePort* dispatcher = m_ports.resultDispatcher;
    out.push_back([=]() { dispatcher->enqueueSendDestroyGraphResponse(status, socket, request); });
}

void GraphManager::answerBufferSize(Outbox& out, uint64_t outputSize, uint64_t auxSize, int status,
                                    int socket, VexaMsgReqBase* request)
{
    GraphResponsePort* dispatcher = m_ports.resultDispatcher;
    out.push_back([=]() {
        dispatcher->enqueueSendQueryBufferSizeResponse(outputSize, auxSize, status, socket, request);
    });
}

// ---- Entry points --------------------------------------------------------------

bool GraphManager::enqueueCreateGraph(uint64_t clientId, CreateGraphParam param, int socket,
                                      VexaMsgReqBase* request)
{
    // Pool jobs are copyable; the record and its bytes are not.
    auto read = std::make_shared<PendingRead>();
    // The parameters are moved once into a shared record; pool jobs and handOverReads then share
    // it by pointer.
    read->param = std::make_shared<CreateGraphParam>(std::move(param));
    read->socket = socket;
    read->request = request;
    // false tells the caller that nothing was queued and nothing will be answered from here.
    if (!m_readPool)
        return false;
    {
        std::lock_guard<std::mutex> lock(m_readMutex);
        // The record joins the client's queue before the read is pushed, so handOverReads releases
        // creates in the order they arrived even when reads on several threads finish out of
        // order.
        m_reads[clientId].reads.push_back(read);
    }
    if (m_readPool->tryPush([this, clientId, read]() { readGraph(clientId, read); }))
        return true;
    // Not taken: it leaves the client's order again, holding up none behind it.
    std::lock_guard<std::mutex> lock(m_readMutex);
    auto reads = m_reads.find(clientId);
    if (reads != m_reads.end()) {
        auto& queue = reads->second.reads;
        queue.erase(std::remove(queue.begin(), queue.end(), read), queue.end());
        // While handingOver is set, a reading thread is walking this queue, so the emptied entry
        // is left for that thread to remove.
        if (queue.empty() && !reads->second.handingOver)
            m_reads.erase(reads);
    }
    return false;
}

void GraphManager::enqueueDestroyGraph(uint64_t clientId, uint64_t graphId,
                                       const std::string& deviceTag, int socket,
                                       VexaMsgReqBase* request, std::shared_ptr<void> inFlight)
{
    postPastBound([=]() {
        (void)inFlight;
        destroyGraph(clientId, graphId, deviceTag, socket, request);
    });
}

bool GraphManager::enqueueQueryBufferSize(uint64_t clientId, uint64_t graphId, int socket,
                                          VexaMsgReqBase* request)
{
    return tryPost([=]() { queryBufferSize(clientId, graphId, socket, request); });
}

void GraphManager::enqueueNotifyLoadGraphDone(VexaGraph* graph, int status)
{
    post([=]() { notifyLoadGraphDone(graph, status); });
}

void GraphManager::enqueueNotifyUnloadGraphDone(VexaGraph* graph)
{
    post([=]() { notifyUnloadGraphDone(graph); });
}

void GraphManager::enqueueNotifyAllTasksDone(VexaGraph* graph)
{
    post([=]() { notifyAllTasksDone(graph); });
}

void GraphManager::enqueueNotifyClientInDestroy(uint64_t clientId)
{
    post([=]() { notifyClientInDestroy(clientId); });
}

VexaGraph* GraphManager::getGraph(uint64_t graphId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_graphsById.find(graphId);
    return it != m_graphsById.end() ? it->second : nullptr;
}

int GraphManager::getGraphNum() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_graphNum;
}

// ---- Create --------------------------------------------------------------------

void GraphManager::readGraph(uint64_t clientId, const std::shared_ptr<PendingRead>& read)
{
    // References the record's own fields, which stay alive while the record is shared.
    const std::shared_ptr<CreateGraphParam>& param = read->param;
    const int socket = read->socket;
    VexaMsgReqBase* const request = read->request;
    LOG_PROC(m_logSwitch, "[CreateGraph#0] clientId=%lu graphName=%s socket=%d userParam=%p",
             clientId, param->graphName, socket, addr(request));
    Outbox out;
    std::string digest;
    // A client already gone is answered at once; digest stays empty, so the record is skipped on
    // hand-over.
    if (!m_ports.clientManager->isClientAlive(clientId)) {
        LOG_ERROR("Error: invalid clientId %lu", clientId);
        answerCreate(out, nullptr, VEXA_ERROR_INVALID_CLIENT_ID, socket, request);
    } else {
        // A file's bytes are hashed as they are read, in one pass; the graph keeps both.
        Sha1Digest hash;
        bool overBudget = false;
        if (!param->graphPath.empty()) {
            // The client's own open is the only look at its path: a missing file and
            // one it may not read take the same way and get the same answer. A file it
            // may read is charged before it is read, so reads at once hold no more
            // than the budget.
            GraphFileSource& files =
                m_ports.graphFiles != nullptr ? *m_ports.graphFiles : GraphFileSource::system();
            // Bytes sent as well give way to the file, and so does their charge.
            param->dropGraphData();
            uint64_t size = 0;
            // admit charges the file's size before any byte is held and remembers a refusal in
            // overBudget. In that case the source returns null without reading.
            param->graphData = files.readGraphFile(*param, size, hash, [&](uint64_t bytes) {
                overBudget = !chargeGraphBytes(clientId, *param, bytes);
                return !overBudget;
            });
            // A failed read leaves size 0 recorded, whatever the source wrote into size.
            param->graphDataSize = param->graphData ? size : 0;
        } else {
            // Bytes sent with the request are hashed in one call, and the budget charge for them
            // is left to createGraphUnlocked.
            hash.update(param->graphData.get(), static_cast<size_t>(param->graphDataSize));
        }
        // The budget refusal is tested first because it also leaves graphData null, and it must
        // not be answered as a bad path.
        if (overBudget) {
            answerCreate(out, nullptr, VEXA_ERROR_OUT_OF_MEMORY, socket, request);
        } else if (!param->graphPath.empty() && !param->graphData) {
            LOG_ERROR("Error: invalid graphPath '%s'", param->graphPath);
            answerCreate(out, nullptr, VEXA_ERROR_INVALID_GRAPH_PATH, socket, request);
        } else {
            // Only this branch sets digest. A non-empty digest is what makes handOverReads post a
            // create; every other outcome has already been answered above.
            digest = hash.hex();
            read->readableFiles = readableGraphFiles(digest, *param);
        }
    }
    // Bytes of a failed read, and any charge on them, go now instead of waiting in the queue.
    if (digest.empty())
        param->dropGraphData();
    // Answers go out before m_readMutex is taken, so a slow dispatcher call holds up no other
    // reading thread.
    send(out);
    {
        std::lock_guard<std::mutex> lock(m_readMutex);
        read->digest = digest;
        read->done = true;
        ClientReads& reads = m_reads[clientId];
        // Another thread is already handing over this client's reads and will find this record
        // done; only one thread at a time hands over for a client.
        if (reads.handingOver)
            return;
        reads.handingOver = true;
    }
    handOverReads(clientId);
}

// Pops finished records from the front of the client's queue and stops at the first unfinished
// one. Example: A and B are queued and B finishes first. B's thread sees A unfinished, clears
// handingOver and returns. A's thread then posts A, then B, and erases the now empty entry.
void GraphManager::handOverReads(uint64_t clientId)
{
    for (;;) {
        std::shared_ptr<PendingRead> next;
        {
            std::lock_guard<std::mutex> lock(m_readMutex);
            auto reads = m_reads.find(clientId);
            if (reads == m_reads.end())
                return;
            std::deque<std::shared_ptr<PendingRead>>& queue = reads->second.reads;
            if (queue.empty() || !queue.front()->done) {
                reads->second.handingOver = false;
                if (queue.empty())
                    m_reads.erase(reads);
                return;
            }
            next = queue.front();
            queue.pop_front();
        }
        // Posted without the lock: another reading thread only marks its request done.
        if (!next->digest.empty()) {
            // Posted onto the single-threaded manager pool, so creates of one client reach
            // createGraph in their queue order.
            post([this, clientId, next]() {
                createGraph(clientId, *next->param, next->digest, next->readableFiles, next->socket,
                            next->request);
            });
        }
    }
}

// Runs on the manager pool. It decides, under m_mutex, whether the request joins a graph or starts
// a new one.
void GraphManager::createGraph(uint64_t clientId, CreateGraphParam& param, const std::string& digest,
                               const std::set<std::string>& readableFiles, int socket,
                               VexaMsgReqBase* request)
{
    Outbox out;
    // Checked again here: a departure handled while the file was read has revoked
    // the client's graphs already and would not see this one.
    if (!m_ports.clientManager->isClientAlive(clientId)) {
        LOG_ERROR("Error: invalid clientId %lu", clientId);
        answerCreate(out, nullptr, VEXA_ERROR_INVALID_CLIENT_ID, socket, request);
    } else {
        // The lock is held across the whole decision, so two creates cannot both miss a graph and
        // build two copies.
        std::lock_guard<std::mutex> lock(m_mutex);
        createGraphUnlocked(clientId, param, digest, readableFiles, socket, request, out);
    }
    // Bytes no graph took over go, and their charge with them, before the answer: the
    // client's next create may count on the room.
    param.dropGraphData();
    send(out);
}

// Two requests share a graph only when the hash, group tag, graph tag, stream id and subclass are
// equal. The device tag must also match when matchDeviceTag is set, and the name when identity is
// by name.
bool GraphManager::matches(VexaGraph* graph, const std::string& digest, const CreateGraphParam& param,
                           const std::set<std::string>& readableFiles) const
{
    if (graph->getHash() != digest || graph->getGroupTag() != param.groupTag ||
        graph->getGraphTag() != param.graphTag || graph->getStreamId() != param.streamId)
        return false;
    if (param.matchDeviceTag && !param.deviceTag.empty() &&
        graph->getDeviceTags().count(param.deviceTag) == 0)
        return false;
    if (graph->getSubclass() != param.subclass)
        return false;
    if (m_identityByName && graph->getName() != param.graphName)
        return false;
    // Joining a graph read from a file would tell a client that its bytes are that
    // file's: only a client that may read the file joins it. A graph registered after
    // the check is not joined.
    const std::string& path = graph->getGraphPath();
    // A graph built from sent bytes (empty path), or a daemon request without peer credentials,
    // joins without the file check.
    return path.empty() || !param.peer || readableFiles.count(path) > 0;
}

// Works out which files holding graphs with this hash the requesting client could open. It does
// this while the create is still on a reading thread, before m_mutex is held for the create.
std::set<std::string> GraphManager::readableGraphFiles(const std::string& digest,
                                                       const CreateGraphParam& param)
{
    std::set<std::string> readable;
    // Without peer credentials the set stays empty, and matches does not look at it then.
    if (!param.peer)
        return readable;
    // The file the request was just read from, the client read itself.
    if (!param.graphPath.empty())
        readable.insert(param.graphPath);
    std::set<std::string> paths;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& entry : m_graphsById) {
            if (entry.second->getHash() == digest && !entry.second->getGraphPath().empty())
                paths.insert(entry.second->getGraphPath());
        }
    }
    // Opened without the lock, which every request needs.
    for (const std::string& path : paths) {
        // The open itself is the check. UniqueFd closes the descriptor at the end of the
        // statement.
        if (readable.count(path) == 0 && UniqueFd(openFileForPeer(path, &*param.peer)).valid())
            readable.insert(path);
    }
    return readable;
}

// Searches loaded graphs when loading is false and graphs still being loaded when it is true,
// returning the first match in the container's order.
VexaGraph* GraphManager::findGraphUnlocked(const std::string& digest, const CreateGraphParam& param,
                                           const std::set<std::string>& readableFiles,
                                           bool loading) const
{
    if (!loading) {
        for (VexaGraph* graph : m_loadedGraphs) {
            if (matches(graph, digest, param, readableFiles))
                return graph;
        }
        return nullptr;
    }
    for (const auto& entry : m_loadingGraphs) {
        if (matches(entry.first, digest, param, readableFiles))
            return entry.first;
    }
    return nullptr;
}

// Adds the client to the graph and records exactly what this join added, so revert can take back
// only that if the load it waits on fails.
GraphManager::WaitingResponse GraphManager::join(VexaGraph* graph, uint64_t clientId,
                                                 const CreateGraphParam& param, int socket,
                                                 VexaMsgReqBase* request)
{
    WaitingResponse joined;
    joined.clientId = clientId;
    joined.graphName = param.graphName;
    joined.socket = socket;
    joined.request = request;
    // Computed before addClient, which would otherwise always make it look present.
    joined.addedClient = !graph->hasClient(clientId);
    graph->addClient(clientId, param.graphName);
    if (param.peer)
        m_graphs[graph].users[clientId] = param.peer->shareKey();
    // With matchDeviceTag the tag was only a filter in matches; without it, joining adds the tag
    // for this client.
    if (!param.matchDeviceTag && !param.deviceTag.empty()) {
        const bool hadTag = graph->getClientDeviceTags(clientId).count(param.deviceTag) > 0;
        graph->addClientDeviceTag(clientId, param.deviceTag);
        if (!hadTag)
            joined.addedTag = param.deviceTag;
    }
    return joined;
}

void GraphManager::createGraphUnlocked(uint64_t clientId, CreateGraphParam& param,
                                       const std::string& digest,
                                       const std::set<std::string>& readableFiles, int socket,
                                       VexaMsgReqBase* request, Outbox& out)
{
    LoadGraphParams params;
    if (!param.deviceTag.empty())
        params["DeviceTag"] = param.deviceTag;
    if (param.updateRuntimePriority)
        params["UpdateRuntimePriority"] = "True";
    params["RuntimePriority"] = std::to_string(param.runtimePriority);
    // Joining with a device tag loads the graph there, also when it holds the tag.
    const bool loadsAgain =
        (!param.matchDeviceTag && !param.deviceTag.empty()) || param.updateRuntimePriority;

    // Loaded graphs are tried first. A joined graph that loads again gets a waiting list while
    // staying in m_loadedGraphs, which notifyLoadGraphDone checks when a load fails.
    if (VexaGraph* graph = findGraphUnlocked(digest, param, readableFiles, false)) {
        LOG_PROC(m_logSwitch, "[CreateGraph#1] found loaded graph(%lu), send response to client(%lu)",
                 graph->getGraphId(), clientId);
        WaitingResponse joined = join(graph, clientId, param, socket, request);
        if (loadsAgain) {
            requestLoadUnlocked(graph, params, out);
            m_loadingGraphs[graph].push_back(std::move(joined));
        } else {
            answerCreate(out, graph, VEXA_OK, socket, request);
        }
        return;
    }
    // A graph still loading answers this client together with its earlier waiters once
    // notifyLoadGraphDone runs.
    if (VexaGraph* graph = findGraphUnlocked(digest, param, readableFiles, true)) {
        LOG_PROC(m_logSwitch, "[CreateGraph#1] found loading graph(%lu), add to response list",
                 graph->getGraphId());
        WaitingResponse joined = join(graph, clientId, param, socket, request);
        if (loadsAgain)
            requestLoadUnlocked(graph, params, out);
        m_loadingGraphs[graph].push_back(std::move(joined));
        return;
    }
    // A priority update only applies to an existing graph, so with no match it is answered as an
    // unknown graph id.
    if (param.updateRuntimePriority) {
        answerCreate(out, nullptr, VEXA_ERROR_INVALID_GRAPH_ID, socket, request);
        return;
    }
    // m_graphNum drops only in deleteIfDoneUnlocked, so graphs still being destroyed count against
    // the limit.
    if (m_graphNum >= m_graphLimit) {
        LOG_ERROR("Error: exceed max graph number supported");
        LOG_PROC(m_logSwitch, "[CreateGraph#1] exceed max graph number, send response to client(%lu)",
                 clientId);
        answerCreate(out, nullptr, VEXA_ERROR_TOO_MANY_GRAPH, socket, request);
        return;
    }

    // File bytes were charged on the reading thread, and chargeGraphBytes then returns true at
    // once. Bytes sent with the request are charged here for the first time.
    if (!chargeGraphBytes(clientId, param, param.graphDataSize) || !hasRoomForNewGraph(clientId, param)) {
        answerCreate(out, nullptr, VEXA_ERROR_OUT_OF_MEMORY, socket, request);
        return;
    }
    // The charge leaves param so that dropGraphData in createGraph cannot release it. An early
    // return below drops it with this local.
    std::shared_ptr<MemoryBudget::Charge> charge = std::move(param.graphDataCharge);

    // The id is read here but advanced only after the graph is built, so a failed allocation uses
    // up no id; m_mutex makes the read and the increment one step.
    const uint64_t graphId = m_nextGraphId.load();
    std::unique_ptr<VexaGraph> owned;
    try {
        // The graph owns the bytes from its construction on. Its memory is allocated
        // before the bytes are handed over, so they stay with the record if that fails.
        owned.reset(new VexaGraph(graphId, clientId, param.graphData.release(), param.graphDataSize,
                                  digest, param.graphPath, param.graphName, m_config, m_clock));
    } catch (const std::bad_alloc&) {
        LOG_ERROR("new operation error");
        answerCreate(out, nullptr, VEXA_ERROR_OUT_OF_MEMORY, socket, request);
        return;
    }
    ++m_nextGraphId;
    VexaGraph* graph = owned.get();
    // The trace record is finished in finishLoadTrace, or on the format failure below.
    graph->setTraceId(createCsvObject(("load_graph_" + std::to_string(graphId)).c_str()));

    // A graph without bytes has no format either.
    int rc = graph->getDataSize() > 0 ? VEXA_OK : VEXA_ERROR_INVALID_GRAPH_FORMAT;
    // Each info kind is asked for in turn and stored with its setter; the first failure stops the
    // loop. Example: if INFO_OUTPUT_SIZE fails, the input size is set and the last three are never
    // asked.
    const struct {
        short kind;
        void (VexaGraph::*set)(uint64_t);
    } sizes[] = {
        {INFO_INPUT_SIZE, &VexaGraph::setInputSize},
        {INFO_OUTPUT_SIZE, &VexaGraph::setOutputSize},
        {INFO_TIME_TAKEN_SIZE, &VexaGraph::setTimeTakenSize},
        {INFO_DEBUG_INFO_SIZE, &VexaGraph::setDebugInfoSize},
        {INFO_THERMAL_SIZE, &VexaGraph::setThermalSize},
    };
    for (const auto& entry : sizes) {
        if (rc != VEXA_OK)
            break;
        size_t size = 0;
        rc = m_ports.graphInfo->getGraphInfo(graph->getData(), graph->getDataSize(), entry.kind,
                                             size, m_config);
        if (rc == VEXA_OK)
            (graph->*entry.set)(size);
    }
    // Nothing has registered the graph yet, so owned deletes it at return.
    if (rc != VEXA_OK) {
        LOG_ERROR("Error: invalid format of graph(%lu)", graphId);
        finishCsvObject(graph->getTraceId());
        answerCreate(out, nullptr, VEXA_ERROR_INVALID_GRAPH_FORMAT, socket, request);
        return;
    }

    graph->setGroupTag(param.groupTag);
    graph->setGraphTag(param.graphTag);
    graph->setStreamId(param.streamId);
    // The creator's tag is kept also with matchDeviceTag: no graph carried it.
    graph->addClientDeviceTag(clientId, param.deviceTag);
    graph->setSubclass(param.subclass);
    graph->setSGAD(param.sgad);

    // From here m_graphs owns the graph and its charge, and m_graphsById makes its id known.
    GraphEntry& entry = m_graphs[graph];
    entry.memoryCharge = std::move(charge);
    if (param.peer)
        entry.users[clientId] = param.peer->shareKey();
    entry.graph = std::move(owned);
    m_graphsById[graphId] = graph;
    ++m_graphNum;
    // The creator's answer waits in m_loadingGraphs until notifyLoadGraphDone reports this load.
    requestLoadUnlocked(graph, params, out);
    WaitingResponse first;
    first.clientId = clientId;
    first.graphName = param.graphName;
    first.addedClient = true;
    first.addedTag = param.deviceTag;
    first.socket = socket;
    first.request = request;
    m_loadingGraphs[graph].push_back(std::move(first));
    LOG_PROC(m_logSwitch, "[CreateGraph#1] clientId=%lu graphId=%lu graphName=%s userParam=%p",
             clientId, graphId, param.graphName, addr(request));
}

// Charges at most once for each request: once graphDataCharge is held, later calls return true
// without charging again. false means MemoryBudget::hold refused size for the user's share.
bool GraphManager::chargeGraphBytes(uint64_t clientId, CreateGraphParam& param, uint64_t size) const
{
    // The daemon's own requests have nobody to charge.
    if (param.graphDataCharge || !m_ports.memory || !param.peer)
        return true;
    const PeerCredentials& peer = *param.peer;
    param.graphDataCharge = MemoryBudget::hold(m_ports.memory, peer.shareKey(), static_cast<size_t>(size));
    if (!param.graphDataCharge)
        LOG_ERROR("Error: graph '%s' of client(%lu) of %s: %lu bytes pass its user's share of the memory "
                  "budget (%lu bytes a user, %lu bytes in all); refused",
                  param.graphName, clientId, peer.describe(), static_cast<unsigned long>(size),
                  static_cast<unsigned long>(m_ports.memory->perUser()),
                  static_cast<unsigned long>(m_ports.memory->total()));
    return param.graphDataCharge != nullptr;
}

// A second check, made after the bytes are charged: the user must still be within its share,
// counting graphs it took over from other users.
bool GraphManager::hasRoomForNewGraph(uint64_t clientId, const CreateGraphParam& param) const
{
    if (!m_ports.memory || !param.peer || m_ports.memory->withinShare(param.peer->shareKey()))
        return true;
    LOG_ERROR("Error: graph '%s' of client(%lu) of %s: graphs other users let go of, which its user "
              "still holds, leave no room in its share of the memory budget (%lu bytes a user, %lu "
              "bytes held); refused",
              param.graphName, clientId, param.peer->describe(),
              static_cast<unsigned long>(m_ports.memory->perUser()),
              static_cast<unsigned long>(m_ports.memory->usedBy(param.peer->shareKey())));
    return false;
}

// ---- Device requests and their notices -----------------------------------------

void GraphManager::requestLoadUnlocked(VexaGraph* graph, const LoadGraphParams& params,
                                       Outbox& out)
{
    // Counted so that deleteIfDoneUnlocked waits for this load to report back.
    ++m_graphs[graph].loadsInFlight;
    GraphLoadPort* creator = m_ports.deviceManagerCreator;
    out.push_back([=]() { creator->enqueueLoadGraph(graph, params); });
}

void GraphManager::requestUnloadUnlocked(VexaGraph* graph, const LoadGraphParams& params,
                                         Outbox& out)
{
    ++m_graphs[graph].unloadsInFlight;
    GraphLoadPort* creator = m_ports.deviceManagerCreator;
    out.push_back([=]() { creator->enqueueUnloadGraph(graph, params); });
}

// Zero marks a record that is already finished. Clearing it before finishing keeps a second call
// from finishing a reused id.
void GraphManager::finishLoadTrace(VexaGraph* graph)
{
    // A record id is reused once finished: finish it once only.
    const uint64_t traceId = graph->getTraceId();
    graph->setTraceId(0);
    if (traceId != 0)
        finishCsvObject(traceId);
}

// Notices for graphs no longer in m_graphs are ignored, and the counter is never taken below zero.
void GraphManager::notifyLoadGraphDone(VexaGraph* graph, int status)
{
    Outbox out;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto entry = m_graphs.find(graph);
        if (entry == m_graphs.end())
            return;
        if (entry->second.loadsInFlight > 0)
            --entry->second.loadsInFlight;

        if (m_graphsInDestruction.count(graph) > 0) {
            // A load that ended after the destruction began may have put it on a device.
            if ((status == VEXA_OK || graph->getCachedDeviceNum() > 0) &&
                entry->second.unloadsInFlight == 0)
                requestUnloadUnlocked(graph, LoadGraphParams(), out);
            finishLoadTrace(graph);
            deleteIfDoneUnlocked(graph);
        } else {
            auto loading = m_loadingGraphs.find(graph);
            // No waiting list means nobody waits on this load, for example after
            // unregisterGraphUnlocked has already answered them.
            if (loading == m_loadingGraphs.end())
                return;
            // The list is moved out and erased before answering, so a create that joins later
            // starts a fresh list.
            std::vector<WaitingResponse> waiting = std::move(loading->second);
            m_loadingGraphs.erase(loading);
            if (status != VEXA_OK) {
                LOG_ERROR("Error: load graph failed, graphId=%lu graphName=%s error=%d",
                          graph->getGraphId(), graph->getName(), status);
                for (const WaitingResponse& w : waiting)
                    answerCreate(out, nullptr, status, w.socket, w.request);
                // A graph that never loaded is no longer findable, and it is unloaded only where a
                // device still caches it.
                if (m_loadedGraphs.count(graph) == 0) {
                    m_graphsById.erase(graph->getGraphId());
                    // Tasks may already name it and other loads may still be out.
                    beginGraphDestructionUnlocked(graph, graph->getCachedDeviceNum() > 0, out);
                } else {
                    // Still loaded for its other clients: only what the failed requests
                    // gave is taken back, newest first.
                    for (auto w = waiting.rbegin(); w != waiting.rend(); ++w)
                        revert(graph, *w);
                    // With no client and no tag holder left, the graph ends; otherwise its charge
                    // may move to a user that still holds it.
                    if (!graph->hasClients() && !graph->hasDeviceTagClients()) {
                        unregisterGraphUnlocked(graph, out);
                        beginGraphDestructionUnlocked(graph, true, out);
                    } else {
                        passChargeUnlocked(graph);
                    }
                }
            } else {
                LOG_INFO("Load graph success, graphId=%lu graphName=%s", graph->getGraphId(),
                         graph->getName());
                // Only now can new creates find it among the loaded graphs.
                m_loadedGraphs.insert(graph);
                for (const WaitingResponse& w : waiting)
                    answerCreate(out, graph, VEXA_OK, w.socket, w.request);
            }
            finishLoadTrace(graph);
        }
    }
    send(out);
}

// Undoes a join in two steps: first the tag it added, if the client still holds it, then the
// client's rights, if the join added them and no tag keeps the client on the graph.
void GraphManager::revert(VexaGraph* graph, const WaitingResponse& joined)
{
    // The client may have given the tag or the graph up since it joined: what is
    // gone stays gone (removing an absent tag would leave an empty tag set behind).
    if (!joined.addedTag.empty() &&
        graph->getClientDeviceTags(joined.clientId).count(joined.addedTag) > 0) {
        const bool hadRights = graph->hasClient(joined.clientId);
        graph->removeClientDeviceTag(joined.clientId, joined.addedTag);
        // Giving up a client's last tag also takes its rights; those it had stay.
        if (hadRights && !joined.addedClient && !graph->hasClient(joined.clientId))
            graph->addClient(joined.clientId, joined.graphName);
    }
    if (joined.addedClient && !graph->hasClientDeviceTags(joined.clientId))
        graph->removeClient(joined.clientId);
}

// Only a graph being destroyed can be deleted here; for the others only the counter changes.
void GraphManager::notifyUnloadGraphDone(VexaGraph* graph)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto entry = m_graphs.find(graph);
    if (entry == m_graphs.end())
        return;
    if (entry->second.unloadsInFlight > 0)
        --entry->second.unloadsInFlight;
    if (m_graphsInDestruction.count(graph) > 0)
        deleteIfDoneUnlocked(graph);
}

// Ignored for graphs not being destroyed; for those, it is one of the conditions
// deleteIfDoneUnlocked waits for.
void GraphManager::notifyAllTasksDone(VexaGraph* graph)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_graphsInDestruction.find(graph);
    if (it == m_graphsInDestruction.end())
        return;
    it->second.allTasksDone = true;
    deleteIfDoneUnlocked(graph);
}

// Makes the graph unfindable by creates and ids. It stays in m_graphs, which still owns it, until
// deleteIfDoneUnlocked.
void GraphManager::unregisterGraphUnlocked(VexaGraph* graph, Outbox& out)
{
    m_loadedGraphs.erase(graph);
    auto loading = m_loadingGraphs.find(graph);
    if (loading != m_loadingGraphs.end()) {
        // Their clients gave the graph up meanwhile; they still get their answer.
        for (const WaitingResponse& w : loading->second)
            answerCreate(out, nullptr, VEXA_ERROR_INVALID_GRAPH_ID, w.socket, w.request);
        m_loadingGraphs.erase(loading);
    }
    m_graphsById.erase(graph->getGraphId());
}

// A second call for the same graph does nothing, so each graph is unloaded and reported to the
// task manager once for its destruction.
void GraphManager::beginGraphDestructionUnlocked(VexaGraph* graph, bool unload, Outbox& out)
{
    if (!m_graphsInDestruction.emplace(graph, Destruction()).second)
        return;
    if (unload)
        requestUnloadUnlocked(graph, LoadGraphParams(), out);
    TaskCancelPort* taskManager = m_ports.taskManager;
    out.push_back([=]() { taskManager->enqueueNotifyGraphInDestroy(graph); });
}

// Moves the graph's memory charge from a user that no longer holds it to the first remaining user
// in ascending client-id order. Example: the charge is on uid 1000 and users are {5: 1001}, so it
// passes to 1001. With {5: 1001, 7: 1000}, client 7 still holds it and nothing moves.
void GraphManager::passChargeUnlocked(VexaGraph* graph)
{
    auto entry = m_graphs.find(graph);
    if (entry == m_graphs.end() || !entry->second.memoryCharge)
        return;
    MemoryBudget::Charge& charge = *entry->second.memoryCharge;
    std::map<uint64_t, uid_t>& users = entry->second.users;
    const uid_t charged = charge.user();
    // The oldest client's user takes it, past its share if need be: refusing it
    // would fail the graph's tasks; the share then refuses that user's new graphs.
    const uid_t* next = nullptr;
    for (auto user = users.begin(); user != users.end();) {
        // Clients that gave the graph up are dropped from users along the way.
        if (!graph->isHeldBy(user->first)) {
            user = users.erase(user);
            continue;
        }
        if (user->second == charged)
            return;
        if (next == nullptr)
            next = &user->second;
        ++user;
    }
    if (next == nullptr)
        return;
    charge.passTo(*next);
    LOG_PROC(m_logSwitch, "graph(%lu): its %lu bytes pass from uid %d to uid %d, which still holds it",
             graph->getGraphId(), static_cast<unsigned long>(charge.bytes()), static_cast<int>(charged),
             static_cast<int>(*next));
}

// A linear scan, because m_graphsInDestruction is keyed by pointer and not by id.
bool GraphManager::isInDestructionUnlocked(uint64_t graphId) const
{
    for (const auto& entry : m_graphsInDestruction) {
        if (entry.first->getGraphId() == graphId)
            return true;
    }
    return false;
}

// Deletes the graph only when all its tasks are done, no load or unload is out, and no device
// caches it. Erasing the m_graphs entry destroys the graph and its charge.
void GraphManager::deleteIfDoneUnlocked(VexaGraph* graph)
{
    auto destruction = m_graphsInDestruction.find(graph);
    auto entry = m_graphs.find(graph);
    if (destruction == m_graphsInDestruction.end() || entry == m_graphs.end())
        return;
    if (!destruction->second.allTasksDone || entry->second.loadsInFlight > 0 ||
        entry->second.unloadsInFlight > 0)
        return;
    const int cached = graph->getCachedDeviceNum();
    // It stays until a later notice finds the devices empty.
    if (cached > 0) {
        LOG_WARN("graph(%lu) unloaded but still held by %d device(s)", graph->getGraphId(), cached);
        return;
    }
    const uint64_t graphId = graph->getGraphId();
    m_graphsInDestruction.erase(destruction);
    --m_graphNum;
    m_graphs.erase(entry);
    // Wakes removeAllGraphs, which waits for m_graphsInDestruction to empty.
    m_graphDeleted.notify_all();
    LOG_INFO("graph(%lu) destroyed", graphId);
}

// ---- Destroy -------------------------------------------------------------------

void GraphManager::destroyGraph(uint64_t clientId, uint64_t graphId, const std::string& deviceTag,
                                int socket, VexaMsgReqBase* request)
{
    LOG_PROC(m_logSwitch, "[DestroyGraph#0] clientId=%lu graphId=%lu socket=%d userParam=%p",
             clientId, graphId, socket, addr(request));
    Outbox out;
    // A destroy without a request is the daemon's own and skips the client check.
    if (request != nullptr && !m_ports.clientManager->isClientAlive(clientId)) {
        LOG_ERROR("Error: invalid clientId %lu", clientId);
        answerDestroy(out, VEXA_ERROR_INVALID_CLIENT_ID, socket, request);
    } else {
        std::lock_guard<std::mutex> lock(m_mutex);
        destroyGraphUnlocked(clientId, graphId, deviceTag, socket, request, out);
    }
    send(out);
}

void GraphManager::destroyGraphUnlocked(uint64_t clientId, uint64_t graphId,
                                        const std::string& deviceTag, int socket,
                                        VexaMsgReqBase* request, Outbox& out)
{
    auto it = m_graphsById.find(graphId);
    if (it == m_graphsById.end()) {
        // While stopping, removeAllGraphs has already taken the graph out of m_graphsById, so a
        // destroy of it is answered as done.
        if (m_stopping && isInDestructionUnlocked(graphId)) {
            // The stop is giving it up already.
            answerDestroy(out, VEXA_OK, socket, request);
            return;
        }
        LOG_ERROR("Error: invalid graphId(%lu)", graphId);
        answerDestroy(out, VEXA_ERROR_INVALID_GRAPH_ID, socket, request);
        return;
    }
    VexaGraph* graph = it->second;
    TaskCancelPort* taskManager = m_ports.taskManager;

    if (deviceTag.empty()) {
        // removeClient returning false is taken as the client having no rights on the graph.
        if (!graph->removeClient(clientId)) {
            LOG_ERROR("Error: client(%lu) has no rights on graph(%lu)", clientId, graphId);
            answerDestroy(out, VEXA_ERROR_NO_RIGHTS, socket, request);
            return;
        }
        const uint64_t traceId =
            createCsvObject(("unload_graph_" + std::to_string(graphId)).c_str());
        // The graph's end cancels every task on it; while others keep it, only the
        // client's own tasks on it go, not those on its other graphs.
        const bool lastClient = !graph->hasClients();
        if (lastClient) {
            unregisterGraphUnlocked(graph, out);
            beginGraphDestructionUnlocked(graph, true, out);
        } else if (!graph->hasClientDeviceTags(clientId)) {
            out.push_back([=]() { taskManager->enqueueNotifyClientLeftGraph(clientId, graph); });
        }
        // Before the answer: the client's next create may count on the room.
        passChargeUnlocked(graph);
        answerDestroy(out, VEXA_OK, socket, request);
        finishCsvObject(traceId);
        if (lastClient)
            LOG_PROC(m_logSwitch, "[DestroyGraph#1] clientId=%lu graphId=%lu socket=%d userParam=%p",
                     clientId, graphId, socket, addr(request));
        return;
    }

    // Giving up one device: only a client with rights, and only a tag it holds.
    if (!graph->hasClient(clientId) && !graph->hasClientDeviceTags(clientId)) {
        LOG_ERROR("Error: client(%lu) has no rights on graph(%lu)", clientId, graphId);
        answerDestroy(out, VEXA_ERROR_NO_RIGHTS, socket, request);
        return;
    }
    // Giving up a tag the client does not hold is answered as done, so repeating the request is
    // harmless.
    if (graph->getClientDeviceTags(clientId).count(deviceTag) == 0) {
        LOG_WARN("client(%lu) holds no device tag '%s' on graph(%lu)", clientId, deviceTag, graphId);
        answerDestroy(out, VEXA_OK, socket, request);
        return;
    }
    graph->removeClientDeviceTag(clientId, deviceTag);
    // The device is unloaded only when no client holds that tag any more.
    if (graph->isDeviceTagFree(deviceTag))
        requestUnloadUnlocked(graph, LoadGraphParams{{"DeviceTag", deviceTag}}, out);
    // A graph that clients still hold without tags stays; one that ends is unloaded
    // everywhere, also where it was placed without a tag.
    if (!graph->hasDeviceTagClients() && !graph->hasClients()) {
        unregisterGraphUnlocked(graph, out);
        beginGraphDestructionUnlocked(graph, true, out);
    } else if (!graph->hasClient(clientId) && !graph->hasClientDeviceTags(clientId)) {
        out.push_back([=]() { taskManager->enqueueNotifyClientLeftGraph(clientId, graph); });
    }
    passChargeUnlocked(graph);
    answerDestroy(out, VEXA_OK, socket, request);
}

// Runs when a client leaves. It drops the client from every graph it holds without a tag and ends
// graphs nobody else holds.
void GraphManager::notifyClientInDestroy(uint64_t clientId)
{
    LOG_PROC(m_logSwitch, "revoke graph privileges assigned for client(id:%lu)", clientId);
    Outbox out;
    int numCleaned = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A copy is walked because unregisterGraphUnlocked erases from m_graphsById inside the
        // loop.
        std::vector<std::pair<uint64_t, VexaGraph*>> graphs(m_graphsById.begin(),
                                                            m_graphsById.end());
        for (const auto& entry : graphs) {
            VexaGraph* graph = entry.second;
            const std::set<std::string> tags = graph->getClientDeviceTags(clientId);
            if (!tags.empty()) {
                const uint64_t graphId = entry.first;
                for (const std::string& tag : tags) {
                    // Each tag is given up later as its own destroy. The post runs inside send
                    // during this job, so it lands in m_deferred and runs right after it.
                    out.push_back([this, clientId, graphId, tag]() {
                        post([=]() { destroyGraph(clientId, graphId, tag, -1, nullptr); });
                    });
                }
                continue;
            }
            graph->removeClient(clientId);
            if (!graph->hasClients()) {
                ++numCleaned;
                unregisterGraphUnlocked(graph, out);
                beginGraphDestructionUnlocked(graph, true, out);
            } else {
                passChargeUnlocked(graph);
            }
        }
    }
    send(out);
    LOG_PROC(m_logSwitch, "graph clean work done for unregister client(id:%lu), numCleaned=%d",
             clientId, numCleaned);
}

// ---- Buffer sizes and stop -----------------------------------------------------

void GraphManager::queryBufferSize(uint64_t clientId, uint64_t graphId, int socket,
                                   VexaMsgReqBase* request)
{
    LOG_PROC(m_logSwitch, "[QueryBufferSize#0] clientId=%lu graphId=%lu socket=%d userParam=%p",
             clientId, graphId, socket, addr(request));
    Outbox out;
    if (!m_ports.clientManager->isClientAlive(clientId)) {
        LOG_ERROR("Error: invalid clientId %lu", clientId);
        answerBufferSize(out, 0, 0, VEXA_ERROR_INVALID_CLIENT_ID, socket, request);
    } else {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_graphsById.find(graphId);
        if (it == m_graphsById.end()) {
            LOG_ERROR("Error: invalid graphId(%lu)", graphId);
            answerBufferSize(out, 0, 0, VEXA_ERROR_INVALID_GRAPH_ID, socket, request);
        } else if (!it->second->isHeldBy(clientId)) {
            LOG_ERROR("Error: client(%lu) has no rights on graph(%lu)", clientId, graphId);
            answerBufferSize(out, 0, 0, VEXA_ERROR_NO_RIGHTS, socket, request);
        } else {
            const VexaGraph* graph = it->second;
            const uint64_t outputSize = graph->getOutputSize();
            const uint64_t auxSize =
                graph->getTimeTakenSize() + graph->getThermalSize() + graph->getDebugInfoSize();
            LOG_PROC(m_logSwitch,
                     "[QueryBufferSize#1] clientId=%lu graphId=%lu outputBufferSize=%lu "
                     "auxBufferSize=%lu",
                     clientId, graphId, outputSize, auxSize);
            answerBufferSize(out, outputSize, auxSize, VEXA_OK, socket, request);
        }
    }
    send(out);
}

void GraphManager::removeAllGraphs(std::chrono::milliseconds wait)
{
    Outbox out;
    std::unique_lock<std::mutex> lock(m_mutex);
    // Set under the lock so destroys that arrive later are answered as done (see
    // destroyGraphUnlocked).
    m_stopping = true;
    std::vector<VexaGraph*> graphs;
    for (const auto& entry : m_graphsById)
        graphs.push_back(entry.second);
    for (VexaGraph* graph : graphs) {
        unregisterGraphUnlocked(graph, out);
        beginGraphDestructionUnlocked(graph, true, out);
    }
    // The lock is released while the calls go out and retaken for the wait, which wait_for
    // releases while it sleeps.
    lock.unlock();
    send(out);
    lock.lock();
    // Deleted graphs are off the devices; the device managers go after this.
    if (!m_graphDeleted.wait_for(lock, wait, [this]() { return m_graphsInDestruction.empty(); }))
        LOG_WARN("%lu graph(s) not yet destroyed at stop", m_graphsInDestruction.size());
}

// ---- Status output -------------------------------------------------------------

void GraphManager::enqueueQueryStatus(const std::shared_ptr<VexaStatusExtend>& status)
{
    // The done notice is sent from the same job, so it follows the query it reports.
    post([this, status]() {
        queryStatus(status);
        if (m_ports.infoPrinter != nullptr)
            m_ports.infoPrinter->enqueueQueryStatusDone(status, "GraphManager");
    });
}

void GraphManager::enqueueUpdateInfoPackage(std::shared_ptr<InfoPackage> package)
{
    post([this, package]() {
        updateInfoPackage(package.get());
        if (m_ports.infoPrinter != nullptr)
            m_ports.infoPrinter->enqueueUpdateInfoPackageDone(package, "GraphManager");
    });
}

// Fills at most kStatusGraphs entries. Example: with kStatusGraphs 2, the first two loaded graphs
// are added and the third ends the loop.
void GraphManager::queryStatus(const std::shared_ptr<VexaStatusExtend>& status)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t count = 0;
    for (VexaGraph* graph : m_loadedGraphs) {
        if (count++ == kStatusGraphs)
            break;
        status->graphNames.push_back(graph->getName());
        status->graphIds.push_back(graph->getGraphId());
        status->graphFpsIn.push_back(graph->getFpsIn());
        status->graphFpsOut.push_back(graph->getFpsOut());
        status->graphWaitingTasks.push_back(static_cast<int32_t>(graph->getWaitTaskNum()));
        status->graphActiveDevices.push_back(graph->getActiveDeviceNum());
    }
}

void GraphManager::updateInfoPackage(InfoPackage* package)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    DirectoryLookup clients(*m_ports.clientManager);
    // Cleared entries are kept by the package and reused.
    package->mutable_graph()->Clear();
    for (VexaGraph* graph : m_loadedGraphs) {
        InfoGraph* entry = package->add_graph();
        entry->set_graph_id(graph->getGraphId());
        entry->set_graph_name(graph->getName());
        entry->set_fps_in(graph->getFpsIn());
        entry->set_fps_out(graph->getFpsOut());
        entry->set_active_device_count(graph->getActiveDeviceNum());
        entry->set_infer_times(graph->getInferTimes());
        entry->set_wait_num(graph->getWaitTaskNum());
        for (const std::string& name : graph->getClientNames(clients))
            entry->add_client_name(name);
    }
}

// Holds m_mutex for printGraphFps and snapshot, which read m_loadedGraphs without locking.
void GraphManager::onPrintInfo()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_printGraphFps)
        printGraphFps();
    if (m_baseSnapshot)
        snapshot("RegularPrint");
}

void GraphManager::printGraphFps()
{
    std::string text = "GraphFps(count=" + std::to_string(m_loadedGraphs.size()) + "):\n";
    for (VexaGraph* graph : m_loadedGraphs) {
        text += " [" + graph->getName() + "] = (in) " + fixed2(graph->getFpsIn()) + " (out) " +
                fixed2(graph->getFpsOut()) + "\n";
    }
    LOG_INFO("%s", text);
}

// Prints one row for each field and one column for each loaded graph. With padRight giving exactly
// 12 or 17 characters, a label cell is 2+12+2 = 16 characters, matching "+", 14 dashes and "+",
// and each graph cell is 1+17+2 = 20, matching 19 dashes and "+".
void GraphManager::snapshot(const std::string& label)
{
    if (m_loadedGraphs.empty())
        return;
    const int64_t nowNs = m_clock.steadyNs();
    using Cell = std::function<std::string(VexaGraph*)>;
    const std::vector<std::pair<const char*, Cell>> rows = {
        {"graphId", [](VexaGraph* g) { return std::to_string(g->getGraphId()); }},
        {"graphName", [](VexaGraph* g) { return abbreviate(g->getName(), 17); }},
        {"fpsIn", [](VexaGraph* g) { return fixed2(g->getFpsIn()); }},
        {"fpsOut", [](VexaGraph* g) { return fixed2(g->getFpsOut()); }},
        {"inferTimes", [](VexaGraph* g) { return std::to_string(g->getInferTimes()); }},
        {"waitTaskNum", [](VexaGraph* g) { return std::to_string(g->getWaitTaskNum()); }},
        {"isPending", [](VexaGraph* g) { return std::string(g->isPending() ? "True" : "False"); }},
        {"pendingTime",
         [nowNs](VexaGraph* g) {
             int64_t startNs = 0;
             // A graph with no pending start shows a zero duration.
             if (!g->getPendingStartTime(startNs))
                 return formatDuration(0);
             // Whole seconds, rounded toward zero: 2,500,000,000 ns gives 2.
             return formatDuration((nowNs - startNs) / 1000000000);
         }},
        {"outCycleNum", [](VexaGraph* g) { return std::to_string(g->getOutCycleNum()); }},
        {"avgInferTime", [](VexaGraph* g) { return fixed2(g->getAvgInferTime()); }},
        {"devReqNum", [](VexaGraph* g) { return fixed2(g->getDevReqNum()); }},
        {"deviceNum",
         [](VexaGraph* g) {
             return std::to_string(g->getActiveDeviceNum()) + " / " +
                    std::to_string(g->getCachedDeviceNum());
         }},
        {"graphTag", [](VexaGraph* g) { return abbreviate(g->getGraphTag(), 17); }},
        {"streamId", [](VexaGraph* g) { return abbreviate(g->getStreamId(), 17); }},
    };
    std::string text = "GraphSnapshot(" + label + "):\n";
    for (const auto& row : rows) {
        text += "| " + padRight(row.first, 12) + " |";
        for (VexaGraph* graph : m_loadedGraphs)
            text += " " + padRight(row.second(graph), 17) + " |";
        text += "\n";
    }
    text += "+" + std::string(14, '-') + "+";
    for (size_t i = 0; i < m_loadedGraphs.size(); ++i)
        text += std::string(19, '-') + "+";
    LOG_INFO("%s", text);
}

} // namespace vexa
