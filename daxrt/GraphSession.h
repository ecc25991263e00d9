#pragma once

#include "daxrt/daxrt.h"

#include <cstdint>
#include <vector>

namespace daxemu {

// One graph with its input and output queue on one opened device, set up with the
// calls and in the order the daemon uses; for the tool, the tests and the benchmark.
// Owned and used by one thread at a time (reads and writes may run on two).
class GraphSession {
public:
    GraphSession() = default;
    GraphSession(const GraphSession&) = delete;
    GraphSession& operator=(const GraphSession&) = delete;
    ~GraphSession() { close(); }

    // Opens the device and attaches the graph; DAX_OK or the first failing call's code.
    int open(const char* deviceName, std::vector<uint8_t> graphBytes, unsigned elements = 4);
    // Attaches m_graphBytes to the already opened (or borrowed) m_device.
    int attach(unsigned elements);

    // Writes one input and queues its inference.
    int write(const std::vector<uint8_t>& input, uint64_t user);
    int read(std::vector<uint8_t>& output, uint64_t& user);
    std::vector<uint8_t> expected(const std::vector<uint8_t>& input) const;

    // Destroys the queues and the graph, then closes the device unless it is borrowed.
    void close();

    daxDeviceHandle_t m_device = nullptr;
    bool m_borrowedDevice = false;
    daxGraphHandle_t m_graph = nullptr;
    daxFifoHandle_t m_in = nullptr;
    daxFifoHandle_t m_out = nullptr;
    std::vector<uint8_t> m_graphBytes;
    uint32_t m_inSize = 0;
    uint32_t m_outSize = 0;
};

} // namespace daxemu
