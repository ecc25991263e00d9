#pragma once

#include "protocol/vexa_message.pb.h"
#include "service/src/core/Clock.h"
#include "service/src/core/FpsCounter.h"
#include "service/src/core/ServiceConfigParser.h"
#include "service/src/ports/ClientResponsePort.h"
#include "service/src/ports/DeviceGroupResponsePort.h"
#include "service/src/ports/GraphResponsePort.h"
#include "service/src/ports/ResultDispatcherPort.h"
#include "service/src/ports/StatusResponsePort.h"
#include "service/src/ports/TaskResponsePort.h"
#include "utils/PrintInfoListener.h"
#include "utils/SharedMutex.h"
#include "utils/ThreadPool.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vexa {

class ClientDirectoryPort;
class ResponseWriter;
class StatusPartPort;
class TaskDonePort;
class VexaGraph;
class VexaStatusExtend;
class VexaTask;

// Where the result dispatcher looks clients up and reports to. None is owned; each
// must outlive the dispatcher.
struct ResultDispatcherPorts {
    ClientDirectoryPort* clientManager = nullptr;
    TaskDonePort* taskManager = nullptr;
    // Status-query reports and the print listener; null: no service rate line.
    StatusPartPort* infoPrinter = nullptr;
    // Null: the framing's writer.
    ResponseWriter* writer = nullptr;
};

// The only writer to clients on the service pipe. Every other component hands it what
// to answer with the request and its connection number; it builds the response,
// decides where it goes and sends it in the client's own lane, so one client's
// messages leave in the order they were handed over. Answers without a client id leave
// on "ResDpSend". It also builds every task-done event, holds it back until the
// create-task response of the same task is out, and counts finished tasks per second.
//
// A client's messages wait in its lane, which one thread at a time writes: it takes all
// that waits and writes it in one go, so a client with many tasks in flight gets its
// answers in few writes. A create-task response and a task-done event are built on the
// thread that hands them over when it has nothing else waiting, else on "ResDp"; a lane
// nobody writes is written at once by such a thread when the lane's sending thread
// ("ResDpLane" + n, shared by many lanes, a client's lane always on the same one) would
// have to be woken for it, else by that sending thread. "ResDp" never writes. A write
// never waits for a client, only for the room its connection keeps, so one slow client
// holds up no other, and an idle client costs no thread.
//
// Threads: the other entry points but refuseAtOnce post one job on "ResDp". Client lanes
// are made and dropped only on "ResDp"; m_poolsMutex guards their map, each lane's own
// mutex its waiting messages, the count of its messages still in "ResDp" and whether a
// thread writes it; a lane's batch is that thread's alone. A message handed over while
// its client has messages in "ResDp", or has no lane yet, goes through "ResDp" behind
// them, so a thread's messages to one client leave in the order it handed them over.
// The jobs on the sending threads and on "ResDpSend" post to none of this dispatcher's
// pools but their own sending thread, past its bound, so none of them waits for its
// own queue. The event sequence number is atomic and the rate counter has its own mutex.
class ResultDispatcher : public ResultDispatcherPort,
                         public ClientResponsePort,
                         public TaskResponsePort,
                         public DeviceGroupResponsePort,
                         public GraphResponsePort,
                         public StatusResponsePort,
                         public PrintInfoListener {
public:
    ResultDispatcher(const ResultDispatcherPorts& ports,
                     const ServiceConfigParser& config = ServiceConfigParser::getInstance(),
                     const Clock& clock = Clock::system());
    // Runs every queued job: first those of "ResDp", which may hand work to the
    // others, then each client's, then "ResDpSend".
    ~ResultDispatcher() override;
    ResultDispatcher(const ResultDispatcher&) = delete;
    ResultDispatcher& operator=(const ResultDispatcher&) = delete;

    // Each takes over the request and returns at once; all but the create-task response
    // post one job on "ResDp".
    void enqueueSendRegisterResponse(uint64_t clientId, int socket, int status,
                                     VexaMsgReqBase* request) override;
    void enqueueSendUnregisterResponse(uint64_t clientId, int socket, int status,
                                       VexaMsgReqBase* request) override;
    // graph null when none was made.
    void enqueueSendCreateGraphResponse(VexaGraph* graph, int status, int socket,
                                        VexaMsgReqBase* request) override;
    void enqueueSendDestroyGraphResponse(int status, int socket, VexaMsgReqBase* request) override;
    void enqueueSendCreateTaskResponse(VexaTask* task, int status, int socket,
                                       VexaMsgReqBase* request) override;
    void enqueueSendCancelTaskResponse(bool canceled, int status, int socket,
                                       VexaMsgReqBase* request) override;
    void enqueueSendQueryBufferSizeResponse(uint64_t outputSize, uint64_t auxSize, int status,
                                            int socket, VexaMsgReqBase* request) override;
    void enqueueSendQueryStatusResponse(const std::shared_ptr<VexaStatusExtend>& status,
                                        int socket, VexaMsgReqBase* request) override;
    void enqueueSendResetDeviceResponse(int status, int socket, VexaMsgReqBase* request) override;
    void enqueueSendGroupDeviceResponse(int status, int socket, VexaMsgReqBase* request) override;
    void enqueueSendUngroupDeviceResponse(int status, int socket,
                                          VexaMsgReqBase* request) override;
    // Answers a request of any type with status alone, on the connection it came on,
    // written at once on the caller's thread, which never waits for a client: for the
    // listen thread, which may wait for no queue. forNoClient: addressed to no client,
    // whatever client id the request named. Takes over the request.
    void refuseAtOnce(int status, int socket, VexaMsgReqBase* request, bool forNoClient);
    // The task is finished; from here on the dispatcher hands it back for deletion. Built
    // on the caller's thread.
    void enqueueSendTaskDoneResponse(VexaTask* task, int status) override;
    // The service part of a status query: the finished-task rate.
    void enqueueQueryStatus(const std::shared_ptr<VexaStatusExtend>& status) override;
    void enqueueRemoveClient(uint64_t clientId) override;

    // Marks the daemon's stop; jobs still run.
    void stop() { m_stopped = true; }
    bool isStopped() const { return m_stopped; }

    // "ServiceFps=" and the finished-task rate.
    void onPrintInfo() override;

    size_t getClientPoolNum() const;

private:
    // A response with the request it answers; the request is freed with the last copy.
    struct Message {
        std::shared_ptr<VexaMsgReqBase> request;
        std::shared_ptr<VexaMsgRspBase> response;
    };
    // A message waiting for its client's thread. createdTask: the message is that
    // task's create-task response, and a task-done event held back follows it.
    struct Outgoing {
        int socket = -1;
        Message message;
        VexaTask* createdTask = nullptr;
    };
    // Responses gathered on one sending thread for one write to one connection.
    struct Batch {
        uint64_t clientId = 0;
        int socket = -1;
        std::vector<std::shared_ptr<VexaMsgRspBase>> responses;
        std::vector<const VexaMsgRspBase*> frames;
    };
    // One client's way out. mutex guards the messages waiting and busy, which is set
    // while one thread writes the lane or its sending thread has a job for it; sending
    // and batch are that thread's alone.
    struct ClientLane {
        std::mutex mutex;
        std::vector<Outgoing> waiting;
        bool busy = false;
        // Messages for the client handed to "ResDp" and not yet in the lane: one
        // handed over later goes behind them, through "ResDp" too.
        uint32_t onTheWay = 0;
        std::vector<Outgoing> sending;
        Batch batch;
        ThreadPool* sender = nullptr;
    };

    // Counts a message on its way to its client's lane through "ResDp" while it lives:
    // on the lane, or, for a client without one yet, in laneless.
    class LaneTicket {
    public:
        LaneTicket(std::shared_ptr<ClientLane> lane, std::atomic<uint64_t>* laneless);
        LaneTicket(LaneTicket&& other) noexcept;
        LaneTicket(const LaneTicket&) = delete;
        LaneTicket& operator=(const LaneTicket&) = delete;
        ~LaneTicket();

    private:
        std::shared_ptr<ClientLane> m_lane;
        std::atomic<uint64_t>* m_laneless = nullptr;
    };

    // The job goes into the pool's queue as it is, without a std::function around it.
    template <typename F>
    void post(F&& job);
    // The same for a job that answers the client, counted on its lane until it has run.
    template <typename F>
    void post(uint64_t clientId, F&& job);
    std::shared_ptr<ClientLane> findLane(uint64_t clientId) const;
    static uint64_t clientOf(const VexaMsgReqBase* request);

    void sendRegisterResponse(uint64_t clientId, int socket, int status,
                              std::shared_ptr<VexaMsgReqBase> request);
    void sendUnregisterResponse(uint64_t clientId, int socket, int status,
                                std::shared_ptr<VexaMsgReqBase> request);
    void sendCreateGraphResponse(uint64_t graphId, const VexaMsgRspCreateGraph& sizes, int status,
                                 int socket, std::shared_ptr<VexaMsgReqBase> request);
    void sendDestroyGraphResponse(int status, int socket, std::shared_ptr<VexaMsgReqBase> request);
    void sendCreateTaskResponse(VexaTask* task, int status, int socket,
                                std::shared_ptr<VexaMsgReqBase> request);
    void sendCancelTaskResponse(bool canceled, int status, int socket,
                                std::shared_ptr<VexaMsgReqBase> request);
    void sendQueryBufferSizeResponse(uint64_t outputSize, uint64_t auxSize, int status, int socket,
                                     std::shared_ptr<VexaMsgReqBase> request);
    void sendQueryStatusResponse(const std::shared_ptr<VexaStatusExtend>& status, int socket,
                                 std::shared_ptr<VexaMsgReqBase> request);
    void sendResetDeviceResponse(int status, int socket, std::shared_ptr<VexaMsgReqBase> request);
    // A response that carries its status alone.
    void sendStatusResponse(int type, const char* name, int status, int socket,
                            std::shared_ptr<VexaMsgReqBase> request);
    void sendTaskDoneResponse(VexaTask* task, int status);
    void queryStatus(const std::shared_ptr<VexaStatusExtend>& status);

    // The response to the request, addressed; false when it cannot or need not go.
    // A client id of 0 becomes the request's.
    bool generateResponse(std::shared_ptr<VexaMsgReqBase> request, uint64_t& clientId, int socket,
                          VexaMessageType type, int status, Message& out);
    // The same, with the "cancel <name>" line when there is none.
    bool answer(const char* name, std::shared_ptr<VexaMsgReqBase> request, uint64_t& clientId,
                int socket, VexaMessageType type, int status, Message& out);
    // Queues the message in the client's lane, or on "ResDpSend" without a client id.
    // Any thread; a client without a lane is left to "ResDp", the only maker of lanes.
    void dispatch(uint64_t clientId, int socket, const Message& message,
                  VexaTask* createdTask = nullptr);
    // On "ResDp": the client's lane made with the message in it, unless the client is gone.
    void dispatchToNewLane(uint64_t clientId, int socket, const Message& message,
                           VexaTask* createdTask);
    // A create-task response or task-done event is built on the caller's thread when
    // it has nothing else waiting.
    bool answerHere() const;
    // Writes the lane here, or leaves it to its sending thread; busy was just set.
    // onResDp: the caller is "ResDp", which never writes.
    void writeLane(uint64_t clientId, const std::shared_ptr<ClientLane>& lane, bool onResDp);
    // The lane's sending thread writes it.
    void postLane(uint64_t clientId, std::shared_ptr<ClientLane> lane);
    // One round: writes all that waits in the lane. True when more came meanwhile, and
    // the lane stays busy for the caller to go on with.
    bool drainLane(uint64_t clientId, ClientLane& lane);
    // On a sending thread: adds the response to the batch, addressed to the client's
    // connection (an unregister response, and any without a client id, to the socket
    // it came with); an unregister response is written at once.
    void queueResponse(uint64_t clientId, int socket,
                       const std::shared_ptr<VexaMsgRspBase>& response, Batch& batch);
    // Writes the batch, then the notices that follow a write.
    void flush(Batch& batch);
    // The create-task response of the task is in this thread's write, ahead of all that
    // comes later for its client, or abandoned: a task-done event held back goes now, into the batch of this sending thread when there is one, else
    // through its client's lane.
    void finishCreateTaskResponse(VexaTask* task, uint64_t clientId, int socket, Batch* batch);
    // The writer's result; a negative number is no connection and is not written to.
    int write(int socket, const VexaMsgRspBase* const* responses, size_t count);
    void dropClientPool(uint64_t clientId);

    const ResultDispatcherPorts m_ports;
    ResponseWriter& m_writer;
    std::atomic<bool> m_stopped{false};
    const bool m_logSwitch;
    const uint32_t m_serverMaxTaskNumber;
    bool m_listening = false;
    std::unique_ptr<ThreadPool> m_pool;
    std::atomic<uint64_t> m_eventSeqNo{0};
    FpsCounter m_finishedTasks;
    mutable SharedMutex m_poolsMutex;
    std::unique_ptr<ThreadPool> m_sendPool;
    std::vector<std::unique_ptr<ThreadPool>> m_laneSenders;
    std::map<uint64_t, std::shared_ptr<ClientLane>> m_clientLanes;
    // Messages in "ResDp" for clients that had no lane when they were handed over: while
    // any is, nothing goes straight into a lane, which "ResDp" may have made meanwhile.
    std::atomic<uint64_t> m_lanelessOnTheWay{0};
};

} // namespace vexa
