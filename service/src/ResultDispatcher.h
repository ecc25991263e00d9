#pragma once

#include "protocol/vexa_message.pb.h"
#include "service/src/ClientResponsePort.h"
#include "service/src/Clock.h"
#include "service/src/DeviceGroupResponsePort.h"
#include "service/src/FpsCounter.h"
#include "service/src/GraphResponsePort.h"
#include "service/src/ResultDispatcherPort.h"
#include "service/src/ServiceConfigParser.h"
#include "service/src/StatusResponsePort.h"
#include "service/src/TaskResponsePort.h"
#include "utils/PrintInfoListener.h"
#include "utils/ThreadPool.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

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
// decides where it goes and sends it on a thread of the client's own ("ResDp" + id),
// so one slow client never holds up another and one client's messages leave in the
// order they were handed over. Answers without a client id leave on "ResDpSend". It
// also builds every task-done event, holds it back until the create-task response of
// the same task is out, and counts finished tasks per second.
//
// Threads: every entry point posts one job on "ResDp". Client pools are made, posted
// to and dropped only on "ResDp"; m_poolsMutex guards their map for the destructor
// and the count. The jobs on client pools and on "ResDpSend" post to none of this
// dispatcher's pools, so none of them waits for its own queue. The event sequence
// number is atomic and the rate counter has its own mutex.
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

    // Each takes over the request, posts one job and returns at once.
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
    // Refuses a request of any type with status alone, on the connection it came on and
    // for no client, whatever client id it named.
    void enqueueSendRejectResponse(int status, int socket, VexaMsgReqBase* request);
    // The task is finished; from here on the dispatcher hands it back for deletion.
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
    using Callback = std::function<void()>;

    // The job goes into the pool's queue as it is, without a std::function around it.
    template <typename F>
    void post(F&& job);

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
    // Queues the message on the client's pool, or on "ResDpSend" without a client id;
    // the callback runs on that thread after the send. On "ResDp" only.
    void dispatch(uint64_t clientId, int socket, const Message& message, Callback callback);
    // Sends on the calling thread: the client's send, or the plain one on the socket.
    void sendNow(uint64_t clientId, int socket, const Message& message);
    // On the client's thread: to the client's connection (an unregister response to
    // the socket it came on), then the notices that follow a send.
    void sendMessage(uint64_t clientId, int socket, const Message& message);
    void sendOnSocket(int socket, const Message& message);
    // The create-task response of the task is out or abandoned: a task-done event held
    // back goes now, on this thread when inlineSend, else through its client's pool.
    void finishCreateTaskResponse(VexaTask* task, uint64_t clientId, int socket, bool inlineSend);
    // The writer's result; a negative number is no connection and is not written to.
    int write(int socket, const VexaMsgRspBase& response);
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
    mutable std::mutex m_poolsMutex;
    std::unique_ptr<ThreadPool> m_sendPool;
    std::map<uint64_t, std::unique_ptr<ThreadPool>> m_clientPools;
};

} // namespace vexa
