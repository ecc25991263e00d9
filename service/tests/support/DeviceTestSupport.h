#pragma once

#include "service/src/core/ServiceConfigParser.h"
#include "service/src/core/VexaGraph.h"
#include "service/src/core/VexaTask.h"
#include "utils/tests/TestSupport.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace vexa {
namespace test {

// A configuration of the test's own, from one JSON text (none: every default); the
// daemon's is the singleton.
class DeviceConfig : public ServiceConfigParser {
public:
    explicit DeviceConfig(const std::string& json = "")
    {
        if (!json.empty() && !appendConfigFile(m_dir.write("vexa_service.config", json), true))
            throw std::runtime_error("test configuration not loaded: " + json);
    }

private:
    TempDir m_dir;
};

// Simulated devices that answer within a few milliseconds, without spread.
inline std::string fastFakeSettings(const std::string& extra = "")
{
    return std::string(R"({"fake_device_settings": {"enable_fake_device": true,)") +
           R"("alloc_graph_latency": 1, "load_tensor_latency": 1, "get_result_latency": 1,)" +
           R"("latency_distribution_stddev": 0)" + (extra.empty() ? "" : "," + extra) + "}}";
}

// A graph made of the given bytes, as if a client had sent them.
inline std::unique_ptr<VexaGraph> makeGraph(uint64_t id, const std::string& bytes,
                                            const std::string& name,
                                            const Clock& clock = Clock::system())
{
    void* data = std::malloc(bytes.size());
    std::memcpy(data, bytes.data(), bytes.size());
    return std::make_unique<VexaGraph>(id, 1, data, bytes.size(), name,
                                       ServiceConfigParser::getInstance(), clock);
}

// A task of no client and without buffers, its create-task response counted as sent.
inline std::unique_ptr<VexaTask> makeTask(uint64_t id, VexaGraph* graph)
{
    auto task = std::make_unique<VexaTask>(id, nullptr, graph, nullptr, 0);
    task->setCreateRspSent();
    return task;
}

} // namespace test
} // namespace vexa
