#pragma once

#include "protocol/vexa_message.pb.h"
#include "service/src/front/ConnectionAllowance.h"
#include "service/src/ports/StatusPartPort.h"
#include "utils/Semaphore.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vexa {

namespace IPC {
class ConnectionBase;
class ConnectionNamedPipe;
class Poller;
struct IpcEvent;
} // namespace IPC

class InfoPackagePart;
class MemoryBudget;
class MemoryReporter;
class ServiceConfigParser;
class StatusResponsePort;
class ThreadPool;
class VexaMsgReqBase;
class VexaStatus;

constexpr const char* kSnapshotPipeName = "vexa_snapshot_namedpipe";

// The parts that fill status records and snapshot packages. None is owned; each must
// outlive the printer's threads. A null part is neither asked nor counted.
struct InfoPrinterPorts {
    StatusResponsePort* resultDispatcher = nullptr;
    InfoPackagePart* deviceManagerCreator = nullptr;
    InfoPackagePart* graphManager = nullptr;
    InfoPackagePart* clientManager = nullptr;
};

// The status printer: periodic calls of the print listeners on the print thread,
// status queries assembled on the "InfoPrinter" pool, and status snapshots streamed to
// every client of the snapshot pipe by the snapshot thread ("InfoServer"). A package is
// collected when a reader comes, when a reader sends or goes, and at least every 5
// seconds; each reader holds at most the package it is being sent and the
// newest one behind it, charged to its user's share of the memory budget.
//
// State: m_mutex guards m_listeners and m_started and is held by the print thread
// while it calls the listeners (so a listener's own mutex is taken after it). The
// snapshot thread alone touches m_snapshotClients and sets m_package; m_packageMutex
// (not m_mutex: a report must not wait for the listeners) pairs that with the parts'
// reports, which read m_package and post the semaphore. A collection's package is
// shared by the snapshot thread and the part jobs filling it (each writes its own
// fields until it reports).
// Status records are touched by the parts and the pool, never under a lock.
class InfoPrinter : public StatusPartPort {
public:
    // Listens on the snapshot pipe at once; printing begins with start(). memory: what
    // the readers' unsent packages are charged to; null: only the output cap.
    InfoPrinter(const ServiceConfigParser& config, const InfoPrinterPorts& ports,
                std::shared_ptr<MemoryBudget> memory = nullptr);
    ~InfoPrinter() override;
    InfoPrinter(const InfoPrinter&) = delete;
    InfoPrinter& operator=(const InfoPrinter&) = delete;

    bool registerListener(PrintInfoListener* listener) override;
    // Waits while the listeners are being called, so the listener is not called after
    // it returns. Never from inside onPrintInfo.
    void unregisterListener(PrintInfoListener* listener) override;

    // The memory entry of every snapshot package; built after the printer, so given later.
    void setMemoryReporter(MemoryReporter* reporter) { m_memoryReporter.store(reporter); }

    void start();
    // Ends and joins both threads; queued status queries still run.
    void stop();

    // Never waits. The request belongs to the query from here on; false when the
    // connection holds its allowance of queries in flight or the pool's queue is full,
    // and the request is still the caller's.
    bool enqueueQueryStatus(uint64_t clientId, uint64_t queryType, int socket,
                            VexaMsgReqBase* request);
    // Runs on the caller's thread; the last part's report requests the response.
    void enqueueQueryStatusDone(const std::shared_ptr<VexaStatusExtend>& status,
                                const std::string& partName) override;
    // Runs on the caller's thread; a report of an abandoned collection's package is
    // ignored.
    void enqueueUpdateInfoPackageDone(const std::shared_ptr<InfoPackage>& package,
                                      const std::string& partName) override;

    const std::string& name() const { return m_name; }
    int printInterval() const { return m_printInterval; }

private:
    void queryStatus(uint64_t clientId, uint64_t queryType, int socket, VexaMsgReqBase* request,
                     std::shared_ptr<void> allowance);
    void queryStatusDone(const std::shared_ptr<VexaStatus>& status);
    void mainThreadRoutine();
    void callListeners();
    void startInfoServer();
    void listenThreadRoutine();
    void handleEpollEvent(const IPC::IpcEvent& event);
    void collectInfoPackage();
    void sendInfoPackage();
    void stopThreads();

    std::mutex m_mutex;
    const std::string m_name;
    std::atomic<bool> m_stopping{false};
    const int m_printInterval; // seconds
    const bool m_logProcess;
    const int m_connectionsPerUser;
    const InfoPrinterPorts m_ports;
    const std::shared_ptr<MemoryBudget> m_memory;
    std::atomic<MemoryReporter*> m_memoryReporter{nullptr};
    std::vector<PrintInfoListener*> m_listeners;
    std::thread m_printThread;
    std::unique_ptr<ThreadPool> m_pool;
    ConnectionAllowance m_queryAllowance;
    std::condition_variable m_startCond;
    bool m_started = false;
    std::shared_ptr<IPC::Poller> m_poller;
    std::shared_ptr<IPC::ConnectionNamedPipe> m_snapshotListener;
    std::thread m_snapshotThread;
    std::set<IPC::ConnectionNamedPipe*> m_snapshotClients;
    std::mutex m_packageMutex;
    Semaphore m_packageSemaphore;
    std::shared_ptr<InfoPackage> m_package;
};

} // namespace vexa
