#pragma once

#include "service/src/core/MainLoopPort.h"
#include "service/src/front/ConnectionAllowance.h"
#include "service/src/front/FrontDoorLimits.h"
#include "utils/Semaphore.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace vexa {

class ServiceComponentsPort;
class VexaMsgReqBase;

namespace IPC {
class ConnectionNamedPipe;
class Poller;
struct IpcEvent;
} // namespace IPC

// The daemon's request intake. Its initialisation builds the components, fills the
// table of request handlers, listens on the service socket and starts the listen
// thread, which accepts clients, takes the bytes that wait on a connection with data
// and hands every whole request they complete to the handler of its type; a handler
// only extracts the fields and posts the work to the component that owns it. It never
// answers a request itself, and never waits for a client: a frame's first part waits
// in its connection until the rest comes. It also carries the main loop's wake-up and
// runs the ordered stop. A connection that has no registered client one register limit
// after its accept is closed. A request with a string past its bound
// (RequestStringBounds) is answered at once, before any handler sees it.
// Unregister, destroy-graph and cancel requests give back what the components' bounds
// protect: they are never refused for want of room. A connection has at most
// kReleasesInFlight of them in flight; with that many it is not read until one is done.
//
// Threads: the listen thread alone drives the poller, runs the handlers and owns the
// register deadlines, so the requests of one connection are handed on in the order
// they arrived, and owns the connections held for their releases. The handlers touch
// no state of the listen thread's but those holds: a feed that calls dispatch with
// connections of its own runs them on its thread. The table and
// the components are set during construction and only read afterwards; the event is
// posted from any thread and waited on by the main thread; stopService runs on the
// main thread.
class MessageDispatcher : public MainLoopPort {
public:
    static constexpr const char* kServicePipeName = "vexa_service_namedpipe";
    static constexpr int kReleasesInFlight = 16;

    // Builds the components; it may throw, which fails the initialisation.
    using ComponentsFactory =
        std::function<std::unique_ptr<ServiceComponentsPort>(MessageDispatcher& dispatcher)>;

    // Runs the initialisation; see isInitialized.
    MessageDispatcher(std::string name, ComponentsFactory factory, FrontDoorLimits limits = FrontDoorLimits());
    // Stops the listen thread if stopService did not, destroys the components, then
    // the connections.
    ~MessageDispatcher() override;
    MessageDispatcher(const MessageDispatcher&) = delete;
    MessageDispatcher& operator=(const MessageDispatcher&) = delete;

    bool isInitialized() const { return m_initialized.load(); }
    // What clients make the daemon hold is charged here, by the components too; null
    // without a bound. Made before the components.
    const std::shared_ptr<MemoryBudget>& memoryBudget() const { return m_memoryBudget; }
    const std::string& name() const { return m_name; }

    // The main loop's wake-up; waitEventFor gives up after ms milliseconds.
    void waitEvent();
    void waitEventFor(int ms);
    void notifyEvent() override;
    bool hasClients();

    // Listen thread, status printer, result dispatcher, listener, all clients, all
    // graphs, in this order. Once; on the main thread.
    void stopService();

    // Hands one whole request of the connection with that number to its handler; false
    // when the request closed the connection, which then hands on nothing more, or when
    // the connection holds its allowance of releases in flight, which hands on nothing
    // more until one is done (the listen thread then takes the rest). The
    // listen thread's entry for every request it reads; an in-process feed of
    // connections the listener never accepted calls it from its one thread instead.
    bool dispatch(std::unique_ptr<VexaMsgReqBase> request, int socket);

private:
    using Handler = void (MessageDispatcher::*)(VexaMsgReqBase* request, int socket);

    void init(const ComponentsFactory& factory);
    void fillHandlers();
    void startListen();
    void listenThreadRoutine();
    void handleConnect(const IPC::IpcEvent& event);
    void handleRequest(int socket);
    void closeConnect(int socket);
    void closeUnregisteredOnTime();
    // A connection with its allowance of releases in flight is not read; once one is
    // done it is read again, from the frames it already holds on.
    // False, holding nothing, when the connection is not the listener's or has room.
    bool holdForReleases(int socket);
    void resumeAfterReleases(int socket);

    void handleRegister(VexaMsgReqBase* request, int socket);
    void handleUnregister(VexaMsgReqBase* request, int socket);
    void handleCreateGraph(VexaMsgReqBase* request, int socket);
    void handleDestroyGraph(VexaMsgReqBase* request, int socket);
    void handleInferTask(VexaMsgReqBase* request, int socket);
    void handleCancelTask(VexaMsgReqBase* request, int socket);
    void handleQueryBufferSize(VexaMsgReqBase* request, int socket);
    void handleQueryStatus(VexaMsgReqBase* request, int socket);
    void handleResetDevice(VexaMsgReqBase* request, int socket);
    void handleGroupDevice(VexaMsgReqBase* request, int socket);
    void handleUngroupDevice(VexaMsgReqBase* request, int socket);

    const std::string m_name;
    const FrontDoorLimits m_limits;
    const std::shared_ptr<MemoryBudget> m_memoryBudget;
    std::atomic<bool> m_initialized{false};
    std::atomic<bool> m_stopping{false};
    bool m_stopped = false;
    Semaphore m_event{0};
    std::thread m_listenThread;
    bool m_logProcess = false;
    std::map<int, Handler> m_handlers;
    std::deque<std::pair<int64_t, int>> m_registerDeadlines; // (when, connection), in order
    ConnectionAllowance m_releases;
    std::set<int> m_heldForReleases;
    std::unique_ptr<ServiceComponentsPort> m_components;
    std::shared_ptr<IPC::ConnectionNamedPipe> m_listener;
    std::shared_ptr<IPC::Poller> m_poller;
};

} // namespace vexa
