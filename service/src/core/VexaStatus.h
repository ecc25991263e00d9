#pragma once

#include "protocol/vexa_message.pb.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vexa {

// One graph held by a device, as a status answer shows it.
struct GraphLoadRecord {
    std::string graphName;
    float fps = 0;
    int32_t resultsRead = 0;
    int32_t runtimePriority = 0;
    int64_t loadTime = 0;    // 100-ns ticks since 1970
    int64_t msSinceLoad = 0;
};

// One status answer, filled in place by the parts that a query asks for: the result
// dispatcher (service rate), the device side (per-device lists, one element per
// device), the graph manager (per-graph lists) and the client manager (per-client
// lists). Each part writes only its own members, on its own thread; the record is
// read once the last part has reported.
class VexaStatus {
public:
    virtual ~VexaStatus() = default;

    float serviceFps = 0;
    int32_t presentDevices = 0;
    int32_t groupedDevices = 0;
    std::vector<int32_t> groupIds; // -1 for a device of a device-class manager
    std::vector<int32_t> deviceIds;
    std::vector<std::string> deviceNames;
    std::vector<std::string> deviceTags;
    std::vector<std::string> graphTags;
    std::vector<std::string> streamIds;
    std::vector<float> workerFps;
    std::vector<std::vector<GraphLoadRecord>> graphLoadInfos;
    std::vector<float> temperatures;
    std::vector<int32_t> subclasses;
    std::vector<float> deviceUtilizations;
    std::vector<int32_t> memoryUsed;
    std::vector<int32_t> memorySizes;
    std::vector<std::string> graphNames;
    std::vector<uint64_t> graphIds;
    std::vector<float> graphFpsIn;
    std::vector<float> graphFpsOut;
    std::vector<int32_t> graphWaitingTasks;
    std::vector<int32_t> graphActiveDevices;
    std::vector<std::string> clientNames;
    std::vector<float> clientFps;
};

// Query bits: 1 every part, 2 devices, 4 graphs, 8 clients.
enum VexaStatusQuery : uint64_t {
    VEXA_QUERY_ALL = 1,
    VEXA_QUERY_DEVICES = 2,
    VEXA_QUERY_GRAPHS = 4,
    VEXA_QUERY_CLIENTS = 8,
};

// A status answer with the query it answers. Always a shared object: every part that
// fills it holds a share until its task has run. The request belongs to the record
// until the response takes it.
class VexaStatusExtend : public VexaStatus {
public:
    VexaStatusExtend(uint64_t clientId, uint64_t queryType, int32_t socket,
                     std::unique_ptr<VexaMsgReqBase> request)
        : clientId(clientId), queryType(queryType), socket(socket), request(std::move(request))
    {
    }

    const uint64_t clientId;
    const uint64_t queryType;
    const int32_t socket;
    std::unique_ptr<VexaMsgReqBase> request;
    std::atomic<uint8_t> partsLeft{0};
    // Held while the query is in flight: its place in the connection's allowance.
    std::shared_ptr<void> allowance;
};

} // namespace vexa
