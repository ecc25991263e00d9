#pragma once

#include "daxrt/daxrt.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace daxemu {

// The emulator's graph file: a 48-byte little-endian header, the tensor descriptors
// (inputs, then outputs, five uint32 each) and a body.
//   0 "DXGR"  4 version (1)  8 input count  12 output count  16 time-taken bytes
//   20 thermal bytes  24 debug-info bytes  28 memory requirement (bytes)
//   32 latency (us)  36 body bytes  40 body checksum  44 reserved (0)
constexpr uint32_t kGraphVersion = 1;
constexpr size_t kGraphHeaderSize = 48;
constexpr uint32_t kMaxTensors = 64;
constexpr uint32_t kMaxTensorBytes = 64u << 20;
constexpr uint32_t kMaxTimeTakenBytes = 4096;
constexpr uint32_t kMaxThermalBytes = 4096;
constexpr uint32_t kMaxDebugInfoBytes = 65536;
constexpr uint32_t kMaxLatencyUs = 60u * 1000 * 1000;

struct GraphSpec {
    std::vector<daxTensorDescriptor_t> inputs;
    std::vector<daxTensorDescriptor_t> outputs;
    uint32_t timeTakenSize = 64;
    uint32_t thermalSize = 100;
    uint32_t debugInfoSize = 120;
    uint32_t memoryBytes = 10u << 20;
    uint32_t latencyUs = 0;
    std::vector<uint8_t> body;
};

struct GraphInfo {
    GraphSpec spec; // without the body
    uint32_t bodySize = 0;
    uint64_t digest = 0; // of the whole file: two different graphs give different outputs
};

std::vector<uint8_t> buildGraph(const GraphSpec& spec);
// DAX_OK, DAX_INVALID_PARAMETERS (null or empty) or DAX_INVALID_DATA (malformed).
int parseGraph(const void* data, size_t size, GraphInfo& out);

uint64_t hashBytes(const void* data, size_t size, uint64_t seed);

// The deterministic inference result: every byte depends on the graph and the whole
// input, so swapped, lost or misrouted buffers show.
void computeOutput(uint64_t graphDigest, const void* input, size_t inputSize, void* output, size_t outputSize);

} // namespace daxemu
