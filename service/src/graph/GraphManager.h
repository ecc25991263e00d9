#pragma once

#include "service/src/core/Clock.h"
#include "service/src/core/CreateGraphParam.h"
#include "service/src/core/InfoPackagePart.h"
#include "service/src/core/LoadGraphParams.h"
#include "service/src/core/ServiceConfigParser.h"
#include "service/src/ports/ClientDestroyPort.h"
#include "service/src/ports/GraphManagerPort.h"
#include "service/src/ports/GraphManagerTaskPort.h"
#include "utils/MemoryBudget.h"
#include "utils/PrintInfoListener.h"
#include "utils/ThreadPool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vexa {

class ClientDirectoryPort;
class GraphFileSource;
class GraphInfoPort;
class GraphLoadPort;
class GraphResponsePort;
class InfoPackage;
class StatusPartPort;
class TaskCancelPort;
class VexaGraph;
class VexaMsgReqBase;

// Where the graph manager asks and reports. None is owned; each must outlive the
// manager, whose destructor still runs the queued jobs.
struct GraphManagerPorts {
    ClientDirectoryPort* clientManager = nullptr;
    GraphResponsePort* resultDispatcher = nullptr;
    GraphLoadPort* deviceManagerCreator = nullptr;
    // How a new graph's bytes are read: the devices' own reading.
    GraphInfoPort* graphInfo = nullptr;
    TaskCancelPort* taskManager = nullptr;
    // Where the status parts report and the print listener registers; null: none
    // registered, parts not reported.
    StatusPartPort* infoPrinter = nullptr;
    // Where graph files are read; null: this host's files.
    GraphFileSource* graphFiles = nullptr;
    // What the bytes of every graph held are charged to, on behalf of a user holding
    // it, until the graph is deleted; null: nothing is charged.
    std::shared_ptr<MemoryBudget> memory;
};

// The registry and sole owner of the daemon's graphs. Turns a create-graph request
// into a new graph or one more client of a registered one, has it loaded and answers
// every waiting requester when the load is done; drops a client's use of a graph and
// deletes a graph once nobody uses it, its tasks are done and no device request about
// it is still out.
//
// Only loaded graphs (not loading for the first time, not being destroyed) appear in
// the status output. A graph's bytes are charged to the user whose request created it
// and, once that user has let it go, to a user still holding it, until the graph is
// deleted; a new graph past its user's share is refused.
//
// Threads: every operation runs on the one-thread pool "GraphMgr"; getGraph,
// removeAllGraphs and onPrintInfo run on their callers' threads. A create-graph
// request's file is read and its bytes hashed first on the pool "GraphRead", which
// also decides which graphs read from files the client may join, so that no other
// request waits behind a big graph or a client's file: no file is opened with
// m_mutex held. Graphs are deleted only on "GraphMgr".
// Locking: m_mutex guards every table and counter; m_readMutex guards only the
// requests being read (never held with m_mutex); m_nextGraphId is atomic; the
// deferred jobs belong to the pool's thread alone. Lock order: m_mutex before a
// graph's locks. Nothing is posted to another component while m_mutex is held: the
// calls of a job are collected and made after it is released.
class GraphManager : public GraphManagerPort,
                     public GraphManagerTaskPort,
                     public ClientDestroyPort,
                     public InfoPackagePart,
                     public PrintInfoListener {
public:
    static constexpr uint64_t kMaxQueuedJobs = 100;
    static constexpr size_t kReadThreads = 4;
    static constexpr std::chrono::milliseconds kStopWait{10000};
    static constexpr size_t kStatusGraphs = 64;

    explicit GraphManager(const GraphManagerPorts& ports,
                          const ServiceConfigParser& config = ServiceConfigParser::getInstance(),
                          const Clock& clock = Clock::system());
    // Runs the queued jobs, then deletes every graph it still owns.
    ~GraphManager() override;
    GraphManager(const GraphManager&) = delete;
    GraphManager& operator=(const GraphManager&) = delete;

    // Each posts one job and returns without waiting; a request is taken over and
    // answered once, but for false: the queue is full, nothing was done and the request
    // is still the caller's.
    bool enqueueCreateGraph(uint64_t clientId, CreateGraphParam param, int socket,
                            VexaMsgReqBase* request);
    // An empty device tag gives up the whole graph. Without a request nothing is
    // answered. It gives back what the bounds protect, so it is never refused for want
    // of room: its caller bounds how many are in flight, each holding inFlight until
    // its job is done.
    void enqueueDestroyGraph(uint64_t clientId, uint64_t graphId, const std::string& deviceTag,
                             int socket, VexaMsgReqBase* request, std::shared_ptr<void> inFlight = nullptr);
    bool enqueueQueryBufferSize(uint64_t clientId, uint64_t graphId, int socket,
                                VexaMsgReqBase* request);
    // One notice for every load and unload asked of the device side.
    void enqueueNotifyLoadGraphDone(VexaGraph* graph, int status) override;
    void enqueueNotifyUnloadGraphDone(VexaGraph* graph) override;
    // The task manager's answer to a graph's destruction.
    void enqueueNotifyAllTasksDone(VexaGraph* graph) override;
    // The client is going away: its rights on every graph are revoked.
    void enqueueNotifyClientInDestroy(uint64_t clientId) override;

    // The registered graph (loading or loaded, not being destroyed), else null.
    VexaGraph* getGraph(uint64_t graphId) override;
    // The stop: begins the destruction of every registered graph and returns once
    // none is registered and the destroyed ones are deleted, or when wait has passed.
    void removeAllGraphs(std::chrono::milliseconds wait = kStopWait);

    // The graph part of a status query: the first kStatusGraphs loaded graphs.
    void enqueueQueryStatus(const std::shared_ptr<VexaStatusExtend>& status) override;
    // The graph entries of a snapshot package: every loaded graph.
    void enqueueUpdateInfoPackage(std::shared_ptr<InfoPackage> package) override;
    void onPrintInfo() override;

    // Graphs created and not yet deleted.
    int getGraphNum() const;

private:
    using Outbox = std::vector<std::function<void()>>;

    // A create-graph request waiting for a load, with what joining gave its client.
    struct WaitingResponse {
        uint64_t clientId = 0;
        std::string graphName;
        bool addedClient = false;
        std::string addedTag;
        int socket = -1;
        VexaMsgReqBase* request = nullptr;
    };
    struct GraphEntry {
        // Before the graph: released once the bytes are gone.
        std::shared_ptr<MemoryBudget::Charge> memoryCharge;
        // The user of each client that created or joined the graph, while it may hold it.
        std::map<uint64_t, uid_t> users;
        std::unique_ptr<VexaGraph> graph;
        int loadsInFlight = 0;
        int unloadsInFlight = 0;
    };
    struct Destruction {
        bool allTasksDone = false;
    };

    void post(std::function<void()> job);
    // Never waits: false when the queue is full.
    bool tryPost(std::function<void()> job);
    // Never waits, never refused for want of room: for work bounded by the caller.
    void postPastBound(std::function<void()> job);
    void run(const std::function<void()>& job);
    void send(Outbox& out);

    // A create-graph request on its way through "GraphRead".
    struct PendingRead {
        std::shared_ptr<CreateGraphParam> param;
        int socket = -1;
        VexaMsgReqBase* request = nullptr;
        std::string digest; // empty: answered already
        // The files of graphs with the same digest that the client may read.
        std::set<std::string> readableFiles;
        bool done = false;
    };
    // A client's requests being read, in arrival order, and whether a thread is
    // handing the read ones over.
    struct ClientReads {
        std::deque<std::shared_ptr<PendingRead>> reads;
        bool handingOver = false;
    };
    // On "GraphRead": the checks that need no table, the file's bytes and their digest.
    void readGraph(uint64_t clientId, const std::shared_ptr<PendingRead>& read);
    // Posts the client's read requests to "GraphMgr" in their arrival order.
    void handOverReads(uint64_t clientId);
    // On "GraphRead", without m_mutex held while a file is opened: the files of the
    // registered graphs with this digest that the request's client may read.
    std::set<std::string> readableGraphFiles(const std::string& digest, const CreateGraphParam& param);
    void createGraph(uint64_t clientId, CreateGraphParam& param, const std::string& digest,
                     const std::set<std::string>& readableFiles, int socket, VexaMsgReqBase* request);
    void destroyGraph(uint64_t clientId, uint64_t graphId, const std::string& deviceTag,
                      int socket, VexaMsgReqBase* request);
    void queryBufferSize(uint64_t clientId, uint64_t graphId, int socket, VexaMsgReqBase* request);
    void notifyLoadGraphDone(VexaGraph* graph, int status);
    void notifyUnloadGraphDone(VexaGraph* graph);
    void notifyAllTasksDone(VexaGraph* graph);
    void notifyClientInDestroy(uint64_t clientId);

    // Under m_mutex.
    void createGraphUnlocked(uint64_t clientId, CreateGraphParam& param, const std::string& digest,
                             const std::set<std::string>& readableFiles, int socket,
                             VexaMsgReqBase* request, Outbox& out);
    VexaGraph* findGraphUnlocked(const std::string& digest, const CreateGraphParam& param,
                                 const std::set<std::string>& readableFiles, bool loading) const;
    bool matches(VexaGraph* graph, const std::string& digest, const CreateGraphParam& param,
                 const std::set<std::string>& readableFiles) const;
    WaitingResponse join(VexaGraph* graph, uint64_t clientId, const CreateGraphParam& param,
                         int socket, VexaMsgReqBase* request);
    void revert(VexaGraph* graph, const WaitingResponse& joined);
    void destroyGraphUnlocked(uint64_t clientId, uint64_t graphId, const std::string& deviceTag,
                              int socket, VexaMsgReqBase* request, Outbox& out);
    void requestLoadUnlocked(VexaGraph* graph, const LoadGraphParams& params, Outbox& out);
    void requestUnloadUnlocked(VexaGraph* graph, const LoadGraphParams& params, Outbox& out);
    void unregisterGraphUnlocked(VexaGraph* graph, Outbox& out);
    void beginGraphDestructionUnlocked(VexaGraph* graph, bool unload, Outbox& out);
    // After a client let go of the graph: its charge passes to a user still holding it
    // unless its user still does; with nobody left it stays until the graph is deleted.
    void passChargeUnlocked(VexaGraph* graph);
    // Charges size bytes of the request's graph to its user in param.graphDataCharge,
    // which the graph keeps (passed on among its holders) until it is deleted; bytes already charged (those sent with
    // the request) and a request without a budget or a peer take nothing more. False,
    // logged, when the user's share or the budget would be passed. Any thread.
    bool chargeGraphBytes(uint64_t clientId, CreateGraphParam& param, uint64_t size) const;
    // False, logged, when graphs passed to the request's user leave no room in its
    // share for a new one. Any thread.
    bool hasRoomForNewGraph(uint64_t clientId, const CreateGraphParam& param) const;
    void deleteIfDoneUnlocked(VexaGraph* graph);
    bool isInDestructionUnlocked(uint64_t graphId) const;
    void finishLoadTrace(VexaGraph* graph);
    void queryStatus(const std::shared_ptr<VexaStatusExtend>& status);
    void updateInfoPackage(InfoPackage* package);
    void printGraphFps();
    void snapshot(const std::string& label);

    void answerCreate(Outbox& out, VexaGraph* graph, int status, int socket,
                      VexaMsgReqBase* request);
    void answerDestroy(Outbox& out, int status, int socket, VexaMsgReqBase* request);
    void answerBufferSize(Outbox& out, uint64_t outputSize, uint64_t auxSize, int status,
                          int socket, VexaMsgReqBase* request);

    const GraphManagerPorts m_ports;
    const ServiceConfigParser& m_config;
    const Clock& m_clock;

    mutable std::mutex m_mutex;
    int m_graphNum = 0;
    const int m_graphLimit;
    const bool m_printGraphFps;
    const bool m_logSwitch;
    const bool m_baseSnapshot;
    std::atomic<uint64_t> m_nextGraphId{1};
    const bool m_identityByName;
    bool m_listening = false;
    // Set by the stop: a destroy of a graph whose destruction it began is answered 0.
    bool m_stopping = false;
    // Every graph not yet deleted, with the device requests about it still out.
    std::map<VexaGraph*, GraphEntry> m_graphs;
    std::set<VexaGraph*> m_loadedGraphs;
    std::map<VexaGraph*, std::vector<WaitingResponse>> m_loadingGraphs;
    std::map<VexaGraph*, Destruction> m_graphsInDestruction;
    std::map<uint64_t, VexaGraph*> m_graphsById;
    std::condition_variable m_graphDeleted;

    // Jobs the pool's own thread posts; run after the job that posted them, so that
    // thread never waits for room in its own queue.
    std::deque<std::function<void()>> m_deferred;
    std::unique_ptr<ThreadPool> m_pool;
    // Reads may end in any order; one client's requests reach "GraphMgr" in order.
    std::mutex m_readMutex;
    std::map<uint64_t, ClientReads> m_reads;
    // After m_pool: its jobs post to m_pool, so it goes first.
    std::unique_ptr<ThreadPool> m_readPool;
};

} // namespace vexa
