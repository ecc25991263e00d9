#pragma once

#include "daxrt/src/GraphFormat.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace daxemu {

class EmuDevice;

// A graph handle's state. Set up by its creator's thread; once allocated, every field
// below `device` is guarded by that device's mutex.
class EmuGraph {
public:
    explicit EmuGraph(std::string name) : m_name(std::move(name)) {}

    const std::string& name() const { return m_name; }

    std::string m_name;
    std::atomic<int> m_pipelineDepth{1};
    std::shared_ptr<EmuDevice> m_device; // null until allocated

    GraphInfo m_info;
    bool m_released = false;
    uint64_t m_inferences = 0;
    float m_lastStartMs = 0.0f;
    float m_lastEndMs = 0.0f;
};

} // namespace daxemu
