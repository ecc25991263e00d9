/*
 * Describes one loaded graph: its bytes, read from a file or taken from a caller's buffer, their
 * SHA-1 hex as identity, the clients holding it by id and by device tag, sets of device names,
 * frame counters, a rolling list of inference times and a pending state. m_mutex guards nearly all
 * of it; the inference times have m_inferTimeMutex of their own. getDevReqNum combines the
 * averaged time, the wait count and both frame rates into an estimate of how many devices the
 * graph needs.
 */
#include "service/src/core/VexaGraph.h"

#include "service/src/core/ClientLookup.h"
#include "service/src/core/VexaClient.h"
#include "utils/FileHelper.h"
#include "utils/Log.h"
#include "utils/Sha1Digest.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>

namespace vexa {

namespace {

// Two decimals for the log line: 2.5 gives "2.50".
std::string fixed2(double value)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", value);
    return buf;
}

} // namespace

// The bytes are freed with std::free, so a buffer given to a constructor is taken over and must
// come from an allocator std::free accepts.
void VexaGraph::FreeDeleter::operator()(void* p) const { std::free(p); }

VexaGraph::VexaGraph(uint64_t graphId, uint64_t clientId, const std::string& graphPath,
                     const std::string& graphName, const ServiceConfigParser& config,
                     const Clock& clock)
    : m_logSwitch(config.getDebugProcessGraphMapper()),
      m_clock(clock),
      m_graphId(graphId),
      m_graphPath(graphPath),
      m_name(graphName),
      m_fpsIn("VexaGraph", graphName, "FpsIn", clock),
      m_fpsOut("VexaGraph", graphName, "FpsOut", clock)
{
    uint64_t size = 0;
    Sha1Digest digest;
    // Reads and digests in one pass; on failure m_data stays null and init retries the read once.
    m_data.reset(readFile(graphPath, size, &digest));
    if (m_data) {
        m_dataSize = size;
        m_hash = digest.hex();
    }
    init(clientId, config.getFpsBuffer());
}

VexaGraph::VexaGraph(uint64_t graphId, uint64_t clientId, void* data, uint64_t dataSize,
                     const std::string& graphName, const ServiceConfigParser& config,
                     const Clock& clock)
    // No digest yet: init hashes the bytes.
    : VexaGraph(graphId, clientId, data, dataSize, std::string(), std::string(), graphName, config,
                clock)
{
}

// With null data both hash and size are dropped whatever was passed, so the graph has no bytes or
// identity unless init's reread of graphPath succeeds.
VexaGraph::VexaGraph(uint64_t graphId, uint64_t clientId, void* data, uint64_t dataSize,
                     const std::string& hash, const std::string& graphPath,
                     const std::string& graphName, const ServiceConfigParser& config,
                     const Clock& clock)
    : m_logSwitch(config.getDebugProcessGraphMapper()),
      m_clock(clock),
      m_graphId(graphId),
      m_hash(data != nullptr ? hash : std::string()),
      m_graphPath(graphPath),
      m_name(graphName),
      m_data(data),
      m_dataSize(data != nullptr ? dataSize : 0),
      m_fpsIn("VexaGraph", graphName, "FpsIn", clock),
      m_fpsOut("VexaGraph", graphName, "FpsOut", clock)
{
    init(clientId, config.getFpsBuffer());
}

VexaGraph::~VexaGraph() = default;

void VexaGraph::init(uint64_t clientId, int64_t fpsWindowMs)
{
    m_fpsIn.setWindow(fpsWindowMs);
    m_fpsOut.setWindow(fpsWindowMs);

    // The file may have been replaced while the graph manager looked at it: one retry.
    if (!m_data && !m_graphPath.empty()) {
        m_hash.clear();
        uint64_t size = 0;
        Sha1Digest digest;
        m_data.reset(readFile(m_graphPath, size, &digest));
        if (m_data) {
            m_dataSize = size;
            m_hash = digest.hex();
        }
    }
    // No bytes, no identity: an empty digest can never match a real graph's.
    if (!m_data)
        m_hash.clear();
    else if (m_hash.empty())
        m_hash = sha1Hex(m_data.get(), m_dataSize);
    // Size in whole MiB, rounded down: 5,500,000 bytes gives 5, and anything under 1 MiB gives 0.
    m_memoryRequirement = static_cast<int>(m_dataSize >> 20);
    // The creating client is recorded under the graph's own name; addClient can give later clients
    // names of their own.
    m_clients[clientId] = m_name;
}

void VexaGraph::setDeviceOwner(std::weak_ptr<const void> owner)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_deviceOwner = std::move(owner);
}

// A null manager is never the owner.
bool VexaGraph::isDeviceOwner(const std::shared_ptr<const void>& manager) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // By control block: an expired owner never matches a manager made at its address.
    return manager && !m_deviceOwner.owner_before(manager) && !manager.owner_before(m_deviceOwner);
}

bool VexaGraph::isSGAD() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sgad;
}

void VexaGraph::setSGAD(bool sgad)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sgad = sgad;
}

void VexaGraph::addClient(uint64_t clientId, const std::string& graphName)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_clients[clientId] = graphName;
}

bool VexaGraph::removeClient(uint64_t clientId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns whether the client was listed; its device tags are left alone, so isHeldBy can stay
    // true.
    return m_clients.erase(clientId) > 0;
}

bool VexaGraph::hasClient(uint64_t clientId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_clients.count(clientId) > 0;
}

bool VexaGraph::isHeldBy(uint64_t clientId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_clients.count(clientId) > 0 || m_clientDeviceTags.count(clientId) > 0;
}

bool VexaGraph::hasClients() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_clients.empty();
}

std::vector<std::string> VexaGraph::getClientNames(ClientLookup& clients) const
{
    std::vector<uint64_t> ids;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& entry : m_clients)
            ids.push_back(entry.first);
    }
    // The client manager is asked without the graph mutex held: it takes its own.
    std::vector<std::string> names;
    // Ids the lookup no longer knows are skipped, so the list can be shorter than m_clients.
    for (uint64_t id : ids) {
        if (std::optional<std::string> name = clients.getClientName(id))
            names.push_back(std::move(*name));
    }
    return names;
}

bool VexaGraph::addClientDeviceTag(uint64_t clientId, const std::string& deviceTag)
{
    // An empty tag is refused; adding a tag the client already has still returns true.
    if (deviceTag.empty())
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_clientDeviceTags[clientId].insert(deviceTag);
    return true;
}

void VexaGraph::removeClientDeviceTag(uint64_t clientId, const std::string& deviceTag)
{
    if (deviceTag.empty())
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    std::set<std::string>& tags = m_clientDeviceTags[clientId];
    // Only when this removes a client's last tag is the client dropped, from the tag map and from
    // m_clients alike.
    if (tags.erase(deviceTag) > 0 && tags.empty()) {
        m_clientDeviceTags.erase(clientId);
        m_clients.erase(clientId);
    }
}

bool VexaGraph::hasClientDeviceTags(uint64_t clientId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_clientDeviceTags.count(clientId) > 0;
}

bool VexaGraph::hasDeviceTagClients() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_clientDeviceTags.empty();
}

bool VexaGraph::isDeviceTagFree(const std::string& deviceTag) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A linear scan over every client's tags.
    for (const auto& entry : m_clientDeviceTags) {
        if (entry.second.count(deviceTag) > 0)
            return false;
    }
    return true;
}

std::set<std::string> VexaGraph::getDeviceTags() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::set<std::string> all;
    // Tags shared by several clients appear once.
    for (const auto& entry : m_clientDeviceTags)
        all.insert(entry.second.begin(), entry.second.end());
    return all;
}

std::set<std::string> VexaGraph::getClientDeviceTags(uint64_t clientId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_clientDeviceTags.find(clientId);
    return it != m_clientDeviceTags.end() ? it->second : std::set<std::string>();
}

void VexaGraph::addCachedDevice(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Device names are kept in sets, so adding one twice counts once and the counts below are set
    // sizes.
    m_cachedDevices.insert(name);
}

void VexaGraph::removeCachedDevice(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cachedDevices.erase(name);
}

int VexaGraph::getCachedDeviceNum() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_cachedDevices.size());
}

void VexaGraph::addActiveDevice(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_activeDevices.insert(name);
}

void VexaGraph::removeActiveDevice(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_activeDevices.erase(name);
}

int VexaGraph::getActiveDeviceNum() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_activeDevices.size());
}

void VexaGraph::updateFpsIn()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fpsIn.update();
    // Each incoming frame raises the wait count; updateFpsOut lowers it once per call even when no
    // frame came out.
    ++m_waitTaskNum;
}

void VexaGraph::updateFpsOut(bool frameOut)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (frameOut)
        m_fpsOut.update();
    // The count never goes below zero; an unmatched call only logs.
    if (m_waitTaskNum > 0)
        --m_waitTaskNum;
    else
        LOG_ERROR("Error: updateFpsOut encountered internal error");
}

uint32_t VexaGraph::getWaitTaskNum() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_waitTaskNum;
}

void VexaGraph::addInferTime(float ms)
{
    // The negated test also drops NaN along with zero and negatives.
    if (!(ms > 0.0f))
        return;
    std::lock_guard<std::mutex> lock(m_inferTimeMutex);
    m_inferTimeMs.push_back(ms);
    // Keeps only the newest kInferTimeWindow samples.
    if (m_inferTimeMs.size() > kInferTimeWindow)
        m_inferTimeMs.pop_front();
}

float VexaGraph::getAvgInferTime() const
{
    std::lock_guard<std::mutex> lock(m_inferTimeMutex);
    if (m_inferTimeMs.empty())
        return 0.0f;
    // Summed in double: samples of 10, 20 and 30 ms average 20.
    const double sum = std::accumulate(m_inferTimeMs.begin(), m_inferTimeMs.end(), 0.0);
    return static_cast<float>(sum / static_cast<double>(m_inferTimeMs.size()));
}

void VexaGraph::setPending(bool pending)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Setting true again keeps the first start time and counts a cycle: true, true, true leaves
    // outCycleNum at 2; false resets it.
    if (!pending)
        m_outCycleNum = 0;
    else if (!m_pending)
        m_pendingStartNs = m_clock.steadyNs();
    else
        ++m_outCycleNum;
    m_pending = pending;
}

bool VexaGraph::isPending() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pending;
}

int VexaGraph::getOutCycleNum() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_outCycleNum;
}

bool VexaGraph::getPendingStartTime(int64_t& startNs) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // When not pending, startNs is left as the caller had it.
    if (!m_pending)
        return false;
    startNs = m_pendingStartNs;
    return true;
}

float VexaGraph::getDevReqNum()
{
    // Average and wait count are read under separate locks, each at its own moment.
    const float avg = getAvgInferTime();
    const uint32_t wait = getWaitTaskNum();
    // Without any timing, half a device is asked for while tasks wait, none otherwise.
    if (avg <= 0.0f)
        return wait > 0 ? 0.5f : 0.0f;

    // Frames per second reachable from the average time, doubled: 20 ms gives 1000 / 20 * 2 = 100.
    const float computePower = static_cast<float>(1000.0 / static_cast<double>(avg) * 2.0);
    const float fpsIn = getFpsIn();
    const float fpsOut = getFpsOut();
    // The backlog is measured against the real output rate, or the computed one while nothing has
    // come out yet.
    const float divisor = fpsOut > 0.0f ? fpsOut : computePower;

    double devReq;
    std::string formula;
    if (fpsIn > 0.0f) {
        const float backlog = static_cast<float>(wait) / divisor;
        // For example fpsIn 150, computePower 100, fpsOut 50 and 10 waiting give 150 / 100 * (1 +
        // 10 / 50) = 1.8.
        devReq = static_cast<double>(fpsIn) / static_cast<double>(computePower) * (1.0 + backlog);
        formula = fixed2(fpsIn) + " / " + fixed2(computePower) + " * (1.0 + " +
                  std::to_string(wait) + " / " + fixed2(divisor) + ")";
    } else {
        // With no input rate only the backlog counts: 10 waiting over a divisor of 100 gives 0.1.
        devReq = static_cast<double>(wait) / static_cast<double>(divisor);
        formula = std::to_string(wait) + " / " + fixed2(divisor);
    }

    // A graph that keeps up with its input and sits just on a whole number of devices
    // gets headroom, so it is not starved the moment its rate wobbles.
    const bool keepingUp = fpsIn == 0.0f || fpsOut / fpsIn > 0.95f;
    const bool nearWhole = devReq - std::floor(devReq) < 0.1;
    // For example 2.05 with fpsOut / fpsIn at 0.98 and nothing waiting becomes 2.05 * 1.5 = 3.075;
    // with no input and no wait the estimate is 0 and stays 0.
    const float factor = keepingUp && wait == 0 && nearWhole ? 1.5f : 1.0f;
    const float result = static_cast<float>(devReq * factor);

    // The line spells out the formula with its inputs and factor, so each estimate can be
    // rechecked from the log.
    LOG_PROC_TAG(m_logSwitch, m_logTag.c_str(), "%s",
                 "[graph:" + m_name + "] " + formula + " * " + fixed2(factor) + " = " +
                     fixed2(result) + " [fpsIn: " + fixed2(fpsIn) + ", fpsOut: " + fixed2(fpsOut) +
                     ", waitTasks: " + std::to_string(wait) + ", computePower: " +
                     fixed2(computePower) + ", factor: " + fixed2(factor) +
                     ", devReqNum: " + fixed2(result) + "]\n");
    return result;
}

} // namespace vexa
