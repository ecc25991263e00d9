#pragma once

#include "service/src/core/LoadGraphParams.h"
#include "service/src/core/ServiceConfigParser.h"
#include "service/src/device/placement/StatusChangeRequest.h"

#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace vexa {

class GraphManagerPort;
class StatusChangeOperation;
class VexaGraph;
class WorkThread;

// Decides which work threads of one device manager hold which graphs. Other threads
// only post requests; the scheduler's own thread takes them in batches, lets the
// policy plan status-change operations, runs them all, waits for them and answers
// the graph manager. One such cycle is a pass.
//
// Threads: the enqueue operations run on any thread and touch only m_requests and
// m_announcedWork under m_requestMutex, which is always the last lock taken. Everything else (pending
// requests, worker sets, operations, and every member of a policy) belongs to the
// scheduler thread. The setters run once, on the creating thread, before the first
// request; the thread starts with that first request, so it never runs a pass on a
// half-built or half-configured policy. A policy's destructor calls stopThread()
// before its own members go.
class DeviceSchedulerBase {
public:
    using PendingGraphs = std::multimap<VexaGraph*, LoadGraphParams>;
    using WorkerSet = std::set<WorkThread*>;

    virtual ~DeviceSchedulerBase();
    DeviceSchedulerBase(const DeviceSchedulerBase&) = delete;
    DeviceSchedulerBase& operator=(const DeviceSchedulerBase&) = delete;

    // Policy parameters; each policy takes the ones that concern it.
    virtual void setStreamDeviceNumber(uint64_t number);
    virtual void setGraphTagMap(const TagMap& tagMap);
    virtual void setMaxGraphPerDevice(int value);
    virtual void setMaxTaskNumberSwitchOut(int value);
    virtual void setMaxCycleSwitchOut(int value);
    virtual void setScheduleInterval(int milliseconds);

    // Undoes what the policy reserved for a graph that ended the pass on no device.
    virtual bool releaseGraphMapping(VexaGraph* graph) = 0;

    void enqueueLoadGraph(VexaGraph* graph, LoadGraphParams params);
    void enqueueUnloadGraph(VexaGraph* graph, LoadGraphParams params);
    void enqueueAddWorker(WorkThread* worker);
    void enqueueRemoveWorker(WorkThread* worker);
    // A task of the graph waits while no device runs it: a pass comes at once. Not a
    // request: it neither defers a commit nor is answered. The graph is only looked up
    // in the policy's own sets, never followed: it may be gone by the pass.
    void enqueueWorkWaiting(VexaGraph* graph);

    std::string getName() const { return m_name; }

protected:
    DeviceSchedulerBase(std::string name, GraphManagerPort& graphManager, const ServiceConfigParser& config);

    // The scheduler thread's loop; the active and lazy variants give their own.
    virtual void run() = 0;

    // Steps of a pass, on the scheduler thread. Fetching tells whether a request came
    // (the graphs with waiting work are taken along into m_workWaiting).
    bool fetchChangeRequests();
    void storeChangeRequests();
    void commitChangeOperation();

    // Whether the graph's load failed on this worker for want of device memory; the
    // policies place it on other workers while it is held here.
    bool hadNoMemoryFor(VexaGraph* graph, WorkThread* worker) const;
    // In mapResource: no device of this scheduler can ever hold the graph. Its load is
    // answered with the memory error at this pass's commit, not retried.
    void refuseForMemory(VexaGraph* graph) { m_unfitGraphs.insert(graph); }

    // Names the calling thread after the scheduler, once before its first pass.
    void nameThread() const;
    // Waits for a request, announced work, a stop or, with a positive limit, its
    // expiry; true when the thread is to end. retrying: set when a load to be tried on
    // another worker made the pass come without a wait.
    bool waitForRequests(int limitMs, bool* retrying = nullptr);
    bool hasQueuedRequests();
    // Ends the scheduler thread and joins it; idempotent.
    void stopThread();

    const std::string m_name;
    GraphManagerPort& m_graphManager;
    const ServiceConfigParser& m_config;
    const bool m_debugOn;
    bool m_retryLoad = false;
    PendingGraphs m_pendingLoads;
    PendingGraphs m_pendingUnloads;
    WorkerSet m_addedWorkers;
    WorkerSet m_removedWorkers;
    WorkerSet m_workers;
    std::list<std::shared_ptr<StatusChangeOperation>> m_operations;
    // Graphs whose tasks were announced waiting on no device since the last commit.
    std::set<VexaGraph*> m_workWaiting;

private:
    void enqueue(StatusChangeRequest request);
    // Answers a failed load and forgets it.
    void answerLoadFailed(VexaGraph* graph, int code);
    // Whether an active worker of this scheduler has not yet refused the graph.
    bool hasUntriedWorker(VexaGraph* graph) const;
    // After the thread ended: answers the loads and unloads it never took.
    void answerLeftRequests();

    std::mutex m_requestMutex;
    std::condition_variable m_requestCond;
    std::list<StatusChangeRequest> m_requests;
    std::set<VexaGraph*> m_announcedWork;
    std::list<StatusChangeRequest> m_fetchedRequests;
    // Scheduler thread only: the workers whose memory a graph did not fit, the graphs
    // of this pass no device can hold, and whether a retry wants a pass at once.
    std::map<VexaGraph*, WorkerSet> m_memoryRefusals;
    std::set<VexaGraph*> m_unfitGraphs;
    // Failed device loads of the graphs whose loads stay pending for another pass.
    std::map<VexaGraph*, int> m_loadFailures;
    bool m_passAgain = false;
    bool m_stop = false;
    bool m_started = false;
    std::thread m_thread;
};

} // namespace vexa
