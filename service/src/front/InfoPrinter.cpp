#include "service/src/front/InfoPrinter.h"

#include "service/src/core/InfoPackagePart.h"
#include "service/src/core/ServiceConfigParser.h"
#include "service/src/core/VexaStatus.h"
#include "service/src/front/MemoryReporter.h"
#include "service/src/ports/StatusResponsePort.h"
#include "utils/ConnectionNamedPipe.h"
#include "utils/FileHelper.h"
#include "utils/Helpers.h"
#include "utils/Log.h"
#include "utils/Poller.h"
#include "utils/PrintInfoListener.h"
#include "utils/ThreadPool.h"

#include <algorithm>
#include <chrono>
#include <exception>

namespace vexa {

namespace {

constexpr int kSnapshotWaitMs = 5000;
// How long a stopping snapshot thread still waits for parts that are filling the
// package; a part's job that comes later holds that package itself.
constexpr int kStopPartWaitMs = 5000;

int printIntervalSeconds(int milliseconds) { return milliseconds > 0 ? milliseconds / 1000 : 5; }

} // namespace

InfoPrinter::InfoPrinter(const ServiceConfigParser& config, const InfoPrinterPorts& ports,
                         std::shared_ptr<MemoryBudget> memory)
    : m_name("InfoPrinter"),
      m_printInterval(printIntervalSeconds(config.getPrintInterval())),
      m_logProcess(config.getDebugProcessInfoPrinter()),
      m_connectionsPerUser(std::max(0, config.getConnectionsPerUser())),
      m_ports(ports),
      m_memory(std::move(memory)),
      m_pool(new ThreadPool(m_name, 1, 100)),
      m_queryAllowance(config.getMaxStatusQueriesPerConnection())
{
    try {
        startInfoServer();
        m_printThread = std::thread([this] { mainThreadRoutine(); });
    } catch (...) {
        stopThreads();
        throw;
    }
}

InfoPrinter::~InfoPrinter()
{
    stopThreads();
    // Snapshot clients belong to the poller; the listener goes before it.
    m_snapshotClients.clear();
    if (m_snapshotListener) {
        m_snapshotListener->close();
        m_snapshotListener.reset();
    }
    m_poller.reset();
    // Queued queries still run, with the lists intact.
    m_pool.reset();
}

bool InfoPrinter::registerListener(PrintInfoListener* listener)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (listener == nullptr ||
        std::find(m_listeners.begin(), m_listeners.end(), listener) != m_listeners.end())
        return false;
    m_listeners.push_back(listener);
    return true;
}

void InfoPrinter::unregisterListener(PrintInfoListener* listener)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_listeners.erase(std::remove(m_listeners.begin(), m_listeners.end(), listener),
                      m_listeners.end());
}

void InfoPrinter::start()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_started = true;
    m_startCond.notify_all();
}

void InfoPrinter::stop() { stopThreads(); }

void InfoPrinter::stopThreads()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_startCond.notify_all();
    }
    if (m_printThread.joinable())
        m_printThread.join();
    // Cut the snapshot thread's wait short instead of letting it run out.
    if (m_poller)
        m_poller->post([] {});
    if (m_snapshotThread.joinable())
        m_snapshotThread.join();
}

// ---- print thread ----

void InfoPrinter::mainThreadRoutine()
{
    setThreadName(m_name);
    recordThreadName(m_name);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_startCond.wait(lock, [this] { return m_started || m_stopping.load(); });
    while (!m_stopping) {
        // A zero interval still lets go of the mutex for a moment, so that listeners
        // can register and unregister, and does not spin.
        const auto pause = m_printInterval > 0 ? std::chrono::milliseconds(m_printInterval * 1000)
                                               : std::chrono::milliseconds(1);
        m_startCond.wait_for(lock, pause, [this] { return m_stopping.load(); });
        if (m_stopping)
            break;
        callListeners();
    }
}

void InfoPrinter::callListeners()
{
    for (PrintInfoListener* listener : m_listeners) {
        try {
            listener->onPrintInfo();
        } catch (const std::exception& e) {
            LOG_ERROR("PrintInfoListener(%p)->onPrintInfo got an exception: %s",
                      static_cast<void*>(listener), e.what());
        } catch (...) {
            LOG_ERROR("PrintInfoListener(%p)->onPrintInfo got an exception: %s",
                      static_cast<void*>(listener), "unknown");
        }
    }
}

// ---- status queries ----

bool InfoPrinter::enqueueQueryStatus(uint64_t clientId, uint64_t queryType, int socket,
                                     VexaMsgReqBase* request)
{
    std::shared_ptr<void> allowance = m_queryAllowance.take(socket);
    if (!allowance)
        return false;
    return m_pool->tryPush([=] { queryStatus(clientId, queryType, socket, request, allowance); });
}

void InfoPrinter::enqueueQueryStatusDone(const std::shared_ptr<VexaStatusExtend>& status,
                                         const std::string& /*partName*/)
{
    // Counted on the part's own thread, not posted: the pool's worker may itself wait
    // for room in this part's full queue while the pool is full, and the two would
    // wait for each other for good.
    queryStatusDone(status);
}

void InfoPrinter::queryStatus(uint64_t clientId, uint64_t queryType, int socket,
                              VexaMsgReqBase* request, std::shared_ptr<void> allowance)
{
    std::unique_ptr<VexaMsgReqBase> owned(request);
    std::shared_ptr<VexaStatusExtend> status;
    try {
        status = std::make_shared<VexaStatusExtend>(clientId, queryType, socket, std::move(owned));
        status->allowance = std::move(allowance);
    } catch (const std::exception& e) {
        LOG_ERROR("queryStatus: cannot create the status record of client %lu: %s", clientId,
                  e.what());
        return;
    }
    const bool all = (queryType & VEXA_QUERY_ALL) != 0;
    StatusQueryPart* service = all ? m_ports.resultDispatcher : nullptr;
    StatusQueryPart* devices =
        all || (queryType & VEXA_QUERY_DEVICES) ? m_ports.deviceManagerCreator : nullptr;
    StatusQueryPart* graphs = all || (queryType & VEXA_QUERY_GRAPHS) ? m_ports.graphManager : nullptr;
    StatusQueryPart* clients =
        all || (queryType & VEXA_QUERY_CLIENTS) ? m_ports.clientManager : nullptr;
    const StatusQueryPart* parts[] = {service, devices, graphs, clients};

    // Counted before any is asked: a part may report before the next is asked.
    uint8_t count = 0;
    for (const StatusQueryPart* part : parts)
        count += part != nullptr ? 1 : 0;
    status->partsLeft = count;
    LOG_PROC(m_logProcess, "queryStatus: clientId=%lu queryType=%lu parts=%d", clientId,
             queryType, count);
    if (count == 0) {
        // Nothing to ask: the client still gets its (empty) answer.
        if (m_ports.resultDispatcher != nullptr)
            m_ports.resultDispatcher->enqueueSendQueryStatusResponse(status, socket,
                                                                     status->request.release());
        return;
    }
    for (StatusQueryPart* part : {service, devices, graphs, clients}) {
        if (part != nullptr)
            part->enqueueQueryStatus(status);
    }
}

void InfoPrinter::queryStatusDone(const std::shared_ptr<VexaStatus>& record)
{
    auto status = std::dynamic_pointer_cast<VexaStatusExtend>(record);
    if (!status) {
        LOG_ERROR("queryStatusDone: the record is no VexaStatusExtend");
        return;
    }
    if (status->partsLeft.fetch_sub(1) != 1)
        return;
    if (m_ports.resultDispatcher != nullptr)
        m_ports.resultDispatcher->enqueueSendQueryStatusResponse(status, status->socket,
                                                                 status->request.release());
}

// ---- snapshot pipe ----

void InfoPrinter::startInfoServer()
{
    m_poller = std::make_shared<IPC::Poller>();
    m_snapshotListener = std::make_shared<IPC::ConnectionNamedPipe>(m_poller.get());
    // Both sockets' connections take numbers of one table: a user's share counts both.
    m_snapshotListener->setPeerConnectionShare(m_connectionsPerUser);
    m_snapshotListener->setMemoryBudget(m_memory);
    m_snapshotListener->listen(kSnapshotPipeName, FileAttribute::instance().get());
    m_snapshotListener->wait_for_connection();
    m_snapshotThread = std::thread([this] { listenThreadRoutine(); });
}

void InfoPrinter::listenThreadRoutine()
{
    setThreadName("InfoServer");
    recordThreadName("InfoServer");
    // A pass that reports nothing (a reader's socket took output, a tick) is no
    // reason for a package: only events and the interval are.
    auto due = std::chrono::steady_clock::now();
    while (!m_stopping) {
        const auto now = std::chrono::steady_clock::now();
        const int waitMs = static_cast<int>(std::max<int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count()));
        IPC::IpcEvent event;
        const bool got = m_poller->wait(&event, std::min(waitMs, kSnapshotWaitMs));
        if (m_stopping)
            break;
        if (got)
            handleEpollEvent(event);
        if (!got && std::chrono::steady_clock::now() < due)
            continue;
        due = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSnapshotWaitMs);
        if (m_snapshotClients.empty())
            continue;
        collectInfoPackage();
        if (m_stopping)
            break;
        sendInfoPackage();
    }
}

void InfoPrinter::handleEpollEvent(const IPC::IpcEvent& event)
{
    if (event.conn == m_snapshotListener.get()) {
        if ((event.type & IPC::IPC_EVENT_READABLE) == 0)
            return;
        IPC::ConnectionNamedPipe* conn = m_snapshotListener->acceptConnection();
        if (conn != nullptr) {
            m_snapshotClients.insert(conn);
            LOG_PROC(m_logProcess, "accept new connection: %d", conn->fd());
        }
        return;
    }
    if (event.conn == nullptr)
        return;
    bool closed = (event.type & IPC::IPC_EVENT_CLOSED) != 0;
    if (!closed) {
        // Bytes that a snapshot client sends mean nothing. All that waits is taken at
        // once, so what came during a collection asks for one more at most.
        // A flood is taken a bounded piece at a time; the rest is reported again.
        char sink[4096];
        int got = 0;
        for (int piece = 0; piece < 64; ++piece) {
            got = event.conn->receive(sink, sizeof sink);
            if (got != static_cast<int>(sizeof sink))
                break;
        }
        closed = got < 0;
    }
    if (closed) {
        const int number = event.conn->fd();
        event.conn->pauseRead();
        // Every connection of this poller but the listener is a reader.
        m_snapshotClients.erase(static_cast<IPC::ConnectionNamedPipe*>(event.conn));
        IPC::closeByFd(number);
        LOG_PROC(m_logProcess, "socket %d closed", number);
    }
}

void InfoPrinter::collectInfoPackage()
{
    LOG_PROC(m_logProcess, "collect infoPackage");
    InfoPackagePart* parts[] = {m_ports.clientManager, m_ports.deviceManagerCreator,
                                m_ports.graphManager};
    int32_t count = 0;
    for (InfoPackagePart* part : parts)
        count += part != nullptr ? 1 : 0;
    // A fresh package each time: a job of an abandoned collection may still write into
    // the old one, and its report must not count towards this one.
    auto package = std::make_shared<InfoPackage>();
    {
        std::lock_guard<std::mutex> lock(m_packageMutex);
        m_package = package;
        m_packageSemaphore.setCount(1 - count);
    }
    for (InfoPackagePart* part : parts) {
        if (part != nullptr)
            part->enqueueUpdateInfoPackage(package);
    }
    if (MemoryReporter* reporter = m_memoryReporter.load())
        reporter->updateInfoPackage(package.get());
    if (count == 0)
        return;
    // A stopping printer gives the parts a bounded time, then leaves the package to
    // the jobs still holding it.
    int waitedWhileStopping = 0;
    while (!m_packageSemaphore.timedWait(100)) {
        if (m_stopping) {
            waitedWhileStopping += 100;
            if (waitedWhileStopping >= kStopPartWaitMs) {
                LOG_ERROR("collect infoPackage: parts did not report before stop");
                return;
            }
        }
    }
}

void InfoPrinter::sendInfoPackage()
{
    // Every client gets the same bytes, shared by all of them.
    std::shared_ptr<const std::string> frame;
    try {
        std::string bytes = m_package->SerializeAsString();
        const uint32_t length = static_cast<uint32_t>(bytes.size());
        const char header[4] = {static_cast<char>(length & 0xff), static_cast<char>((length >> 8) & 0xff),
                                static_cast<char>((length >> 16) & 0xff),
                                static_cast<char>((length >> 24) & 0xff)};
        bytes.insert(0, header, 4);
        frame = std::make_shared<const std::string>(std::move(bytes));
    } catch (const std::exception& e) {
        LOG_ERROR("infoPackage cannot be serialised: %s", e.what());
        return;
    }
    for (IPC::ConnectionNamedPipe* conn : m_snapshotClients) {
        LOG_PROC(m_logProcess, "write infoPackage to %d", conn->fd());
        // Waits in the connection's own buffer, never for the client; one that reads
        // nothing is shut down (logged there once) and goes with its close event.
        if (!conn->enqueueLatest(frame))
            LOG_PROC(m_logProcess, "write infoPackage to %d failed", conn->fd());
    }
}

void InfoPrinter::enqueueUpdateInfoPackageDone(const std::shared_ptr<InfoPackage>& package,
                                               const std::string& partName)
{
    // The reporting job holds its package, so an older one is never at the address of
    // the package being collected.
    std::lock_guard<std::mutex> lock(m_packageMutex);
    if (package != m_package) {
        LOG_PROC(m_logProcess, "enqueueUpdateInfoPackageDone: %s, of an abandoned collection",
                 partName.c_str());
        return;
    }
    LOG_PROC(m_logProcess, "enqueueUpdateInfoPackageDone: %s", partName.c_str());
    m_packageSemaphore.post();
}

} // namespace vexa
