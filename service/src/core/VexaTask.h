#pragma once

#include "protocol/vexa_message.pb.h"
#include "service/src/core/Clock.h"
#include "service/src/core/TaskBufferSet.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace vexa {

class VexaClient;
class VexaGraph;

enum VexaTaskState : int {
    VEXA_TASK_CREATED = 0,
    VEXA_TASK_QUEUED = 3,
    VEXA_TASK_LOADING = 4,
    VEXA_TASK_EXECUTING = 5,
    VEXA_TASK_DONE = 6,
};

// One inference task on its road from the task manager through the schedulers and a
// device worker to the result dispatcher. Created and deleted only by the task
// manager; it owns its buffers, not its client or graph. Of the request it keeps only
// the sequence number its task-done event echoes: a whole copy cost allocations per task.
//
// Locking: m_mutex guards every member that changes after construction (state and
// stamps, load count, cancel flag, the create-response handshake). The id, client,
// graph, buffers pointer and request sequence number never change; the trace id is written once by
// the device before anyone reads it.
class VexaTask {
public:
    // Counts itself on the client (increaseTaskNum) when one is given, and as open on
    // its graph until it is done or deleted.
    VexaTask(uint64_t id, VexaClient* client, VexaGraph* graph,
             std::unique_ptr<TaskBufferSet> buffers, uint64_t reqSeqNo,
             const Clock& clock = Clock::system());
    // Releases the buffers' shared memory and tells the client the task is done.
    ~VexaTask();
    VexaTask(const VexaTask&) = delete;
    VexaTask& operator=(const VexaTask&) = delete;

    uint64_t getId() const { return m_id; }
    uint64_t getClientId() const { return m_clientId; }
    VexaGraph* getGraph() const { return m_graph; }
    TaskBufferSet* getBuffers() const { return m_buffers.get(); }
    uint64_t getReqSeqNo() const { return m_reqSeqNo; }
    uint64_t getTraceId() const { return m_traceId; }
    void setTraceId(uint64_t traceId) { m_traceId = traceId; }

    std::string getClientName() const;
    uint16_t getLoadCount() const;
    void increaseLoadCount();
    // A cancelled task is not run (any more). cancel: no task-done event is owed, as
    // when its client went away or took it out. end: it is owed one with this status
    // (not 0), unless one with the task's own result is on its way already, which then
    // stands; an earlier cancel or end stands too.
    bool isCanceled() const;
    void cancel();
    void end(int status);
    // Whether the result dispatcher is to drop the task's event: cancelled, nothing owed.
    bool dropsTaskDone() const;
    // Once: the status of the event an ended task is owed and that no result brings
    // (the task is marked done); false for every other task.
    bool takeEndAnswer(int& status);
    int getState() const;
    // Values above 9 are ignored; the five used states also stamp the current time.
    // VEXA_TASK_DONE also ends the task's count as open on its graph.
    void setState(int state);

    std::string getCreateTimeText() const;
    std::string getQueueTimeText() const;
    // "taskId=.. PushPhase=..ms WaitPhase=..ms LoadPhase=..ms ExecPhase=..ms"
    std::string getPhaseText() const;
    // Whether the task ever reached a queue or a worker; a refused task did not.
    bool wasPushed() const;

    // The create-task response must reach the client before the task-done event.
    // Whichever of the two senders comes second sends the event.
    // Holds the event back and returns true while the response is not yet sent.
    bool cacheTaskDoneMsg(const std::shared_ptr<VexaMsgRspBase>& taskDoneMsg);
    // Marks the response sent and returns the event held back, if any.
    std::shared_ptr<VexaMsgRspBase> setCreateRspSent();
    void clearTaskDoneMsg();

    // The create-task response is handed to the result dispatcher, which touches the
    // task until it reports the response done: the task's deletion waits until then.
    // Kept here, without a lock, so the report needs no lock of the task manager's.
    void holdForCreateResponse();
    // True while the response is on its way: the deletion is left to whoever ends it,
    // who is told so by endCreateResponseHold.
    bool deferDeletionToCreateResponse();
    // Ends the hold; true when a deletion waited for it and is to be requested again.
    bool endCreateResponseHold();

private:
    enum Stamp { kCreated, kQueued, kLoading, kExecuting, kDone, kStampCount };

    void setStateUnlocked(int state);

    mutable std::mutex m_mutex;
    const Clock& m_clock;
    const uint64_t m_id;
    uint16_t m_loadCount = 0;
    int m_state = VEXA_TASK_CREATED;
    VexaClient* const m_client;
    uint64_t m_clientId = 0;
    std::string m_clientName;
    VexaGraph* const m_graph;
    const std::unique_ptr<TaskBufferSet> m_buffers;
    const uint64_t m_reqSeqNo;
    bool m_canceled = false;
    int m_endStatus = 0; // of the event owed by an ended task
    bool m_isCreateRspSent = false;
    enum : uint8_t { kResponseOnItsWay = 1, kDeletionWaits = 2 };
    std::atomic<uint8_t> m_createResponseHold{0};
    std::shared_ptr<VexaMsgRspBase> m_taskDoneMsg;
    uint64_t m_traceId = 0;
    std::array<int64_t, kStampCount> m_stamps{}; // 100-ns ticks since 1970
    bool m_pushed = false;
    // Still counted as open on the graph.
    bool m_open = false;
};

} // namespace vexa
