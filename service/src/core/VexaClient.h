#pragma once

#include "service/src/core/Clock.h"
#include "service/src/core/FpsCounter.h"
#include "service/src/core/ServiceConfigParser.h"
#include "utils/PeerCredentials.h"

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

namespace vexa {

// One registered client: identity, its connection number, task counters, frame
// counter and the device groups it created. Created and deleted only by the client
// manager, after the last of its tasks is destroyed.
//
// Locking: m_mutex guards alive, the counters and the task numbers; onTaskDone takes
// the frame counter's mutex inside it, never the other way round. Identity members
// never change. groupTags is touched only under the client manager's mutex.
class VexaClient {
public:
    static constexpr uint32_t kNoTaskLimit = 4294967295u;

    // The register request carries 32-bit versions; their low 16 bits are kept. The
    // task limit and the rate window come from the configuration.
    VexaClient(uint64_t id, const std::string& name, uint32_t apiMajorVersion,
               uint32_t apiMinorVersion, int socket,
               const ServiceConfigParser& config = ServiceConfigParser::getInstance(),
               const Clock& clock = Clock::system(), const PeerCredentials& peer = PeerCredentials());
    // Hands the client's connection to its poller for closing, unless it was kept.
    ~VexaClient();
    VexaClient(const VexaClient&) = delete;
    VexaClient& operator=(const VexaClient&) = delete;

    uint64_t getId() const { return m_id; }
    std::string getName() const { return m_name; }
    int getSocket() const { return m_socket; }
    // Who registered it, as its connection's peer was seen at accept.
    const PeerCredentials& getPeerCredentials() const { return m_peer; }
    // Another client still talks over the same connection: it stays open. Called by
    // the client manager only, under its mutex, before it deletes the client.
    void keepConnection() { m_keepConnection = true; }
    uint16_t getApiMajorVersion() const { return m_apiMajorVersion; }
    uint16_t getApiMinorVersion() const { return m_apiMinorVersion; }

    bool isAlive() const;
    void setAlive(bool alive);

    bool canCreateTask() const;
    void increaseTaskNum();
    void onTaskDone();
    int32_t getTaskNum() const;

    void increaseWaitNum();
    void decreaseWaitNum();
    int64_t getWaitNum() const;
    uint64_t getInferTimes() const;

    float getFps() { return m_fps.getFps(); }

    void addGroupTag(const std::string& tag) { m_groupTags.insert(tag); }
    void removeGroupTag(const std::string& tag) { m_groupTags.erase(tag); }
    const std::set<std::string>& getGroupTags() const { return m_groupTags; }

private:
    mutable std::mutex m_mutex;
    const uint64_t m_id;
    bool m_alive = true;
    const std::string m_name;
    const int m_socket;
    const PeerCredentials m_peer;
    bool m_keepConnection = false;
    const uint16_t m_apiMajorVersion;
    const uint16_t m_apiMinorVersion;
    uint64_t m_inferTimes = 0; // tasks of this client finished so far
    int64_t m_waitNum = 0;
    FpsCounter m_fps;
    uint32_t m_maxTaskNumber = kNoTaskLimit;
    int32_t m_taskNumber = 0;
    std::set<std::string> m_groupTags;
};

} // namespace vexa
