/*
 * Holds one client's fixed identity and its mutex-guarded counters; the task count rises on
 * creation and falls in onTaskDone, which also counts finished tasks and feeds the frame counter.
 */
#include "service/src/core/VexaClient.h"

#include "utils/ConnectionBase.h"
#include "utils/Log.h"

namespace vexa {

// Versions are narrowed to 16 bits: 65538 is stored as 2.
VexaClient::VexaClient(uint64_t id, const std::string& name, uint32_t apiMajorVersion,
                       uint32_t apiMinorVersion, int socket, const ServiceConfigParser& config,
                       const Clock& clock, const PeerCredentials& peer)
    : m_id(id),
      m_name(name),
      m_socket(socket),
      m_peer(peer),
      m_apiMajorVersion(static_cast<uint16_t>(apiMajorVersion)),
      m_apiMinorVersion(static_cast<uint16_t>(apiMinorVersion)),
      m_fps("Client", name, "Fps", clock)
{
    // A task limit of zero or less from the configuration keeps kNoTaskLimit.
    m_fps.setWindow(config.getFpsBuffer());
    const int limit = config.getClientMaxTaskNumber();
    if (limit > 0)
        m_maxTaskNumber = static_cast<uint32_t>(limit);
}

VexaClient::~VexaClient()
{
    // A client made without a connection (negative number) has nothing to close.
    if (m_socket < 0 || m_keepConnection)
        return;
    IPC::closeByFd(m_socket);
    LOG_DEBUG("socket %d closed", m_socket);
}

bool VexaClient::isAlive() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_alive;
}

void VexaClient::setAlive(bool alive)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_alive = alive;
}

bool VexaClient::canCreateTask() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // With a limit of 4 and 4 tasks counted this is false until onTaskDone lowers the count.
    return static_cast<uint32_t>(m_taskNumber) < m_maxTaskNumber;
}

void VexaClient::increaseTaskNum()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_taskNumber;
}

void VexaClient::onTaskDone()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The frame counter is updated while m_mutex is held, which fixes the lock order between the
    // two.
    --m_taskNumber;
    ++m_inferTimes;
    m_fps.update();
}

int32_t VexaClient::getTaskNum() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_taskNumber;
}

void VexaClient::increaseWaitNum()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The wait count is kept apart from the task count and is moved only by these two calls.
    ++m_waitNum;
}

void VexaClient::decreaseWaitNum()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_waitNum;
}

int64_t VexaClient::getWaitNum() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_waitNum;
}

uint64_t VexaClient::getInferTimes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_inferTimes;
}

} // namespace vexa
