/*
 * Runs one graph through the daxrt C calls. open keeps the graph bytes and opens the booted
 * device. attach creates and allocates the graph, reads its input and output descriptors and
 * builds one host-write and one host-read queue sized from them. write and read then move one
 * element each through those queues, and the element sizes cached by attach are what read and
 * expected rely on. close tears everything down and also runs from the destructor.
 */
#include "daxrt/GraphSession.h"

#include "daxrt/EmuControl.h"

namespace daxemu {

int GraphSession::open(const char* deviceName, std::vector<uint8_t> graphBytes, unsigned elements)
{
    // The bytes stay for the session's life, because attach allocates from them and expected
    // recomputes from them.
    m_graphBytes = std::move(graphBytes);
    const int rc = daxDeviceOpenBooted(&m_device, deviceName);
    return rc != DAX_OK ? rc : attach(elements);
}

int GraphSession::attach(unsigned elements)
{
    // Each step runs only while every earlier one succeeded, so rc ends as the first failure's
    // code; the descriptors are read after daxGraphAllocate because the read-only graph options
    // need an allocated graph.
    int rc = daxGraphCreate("firstGraph", &m_graph);
    if (rc == DAX_OK)
        rc = daxGraphAllocate(m_device, m_graph, m_graphBytes.data(), static_cast<uint32_t>(m_graphBytes.size()));
    daxTensorDescriptor_t inDesc{}, outDesc{};
    // There is room for one descriptor only, so a graph with several tensors yields its first.
    unsigned len = sizeof(inDesc);
    if (rc == DAX_OK)
        rc = daxGraphGetOption(m_graph, DAX_RO_GRAPH_INPUT_TENSOR_DESCRIPTORS, &inDesc, &len);
    len = sizeof(outDesc);
    if (rc == DAX_OK)
        rc = daxGraphGetOption(m_graph, DAX_RO_GRAPH_OUTPUT_TENSOR_DESCRIPTORS, &outDesc, &len);
    if (rc == DAX_OK)
        rc = daxFifoCreate("fifoIn", DAX_FIFO_HOST_WO, &m_in);
    if (rc == DAX_OK)
        rc = daxFifoAllocate(m_in, m_device, &inDesc, elements);
    if (rc == DAX_OK)
        rc = daxFifoCreate("fifoOut", DAX_FIFO_HOST_RO, &m_out);
    if (rc == DAX_OK)
        rc = daxFifoAllocate(m_out, m_device, &outDesc, elements);
    // These are set even on failure; descriptors that were never read stay zero-initialised, which
    // gives sizes of 0.
    m_inSize = inDesc.totalSize;
    m_outSize = outDesc.totalSize;
    return rc;
}

// The input must be exactly m_inSize bytes, the queue's element size; the inference is queued only
// after the write succeeds.
int GraphSession::write(const std::vector<uint8_t>& input, uint64_t user)
{
    unsigned len = static_cast<unsigned>(input.size());
    const int rc = daxFifoWriteElem(m_in, input.data(), &len, user);
    return rc != DAX_OK ? rc : daxGraphQueueInference(m_graph, &m_in, 1, &m_out, 1);
}

int GraphSession::read(std::vector<uint8_t>& output, uint64_t& user)
{
    output.resize(m_outSize);
    unsigned len = m_outSize;
    return daxFifoReadElem(m_out, output.data(), &len, &user);
}

std::vector<uint8_t> GraphSession::expected(const std::vector<uint8_t>& input) const
{
    // Before attach, m_outSize is 0 and the result is empty.
    return expectedOutput(m_graphBytes.data(), m_graphBytes.size(), input.data(), input.size(), m_outSize);
}

// The destroy calls null each handle, so a second close does nothing; a borrowed device is only
// forgotten, never destroyed.
void GraphSession::close()
{
    if (m_in != nullptr)
        daxFifoDestroy(&m_in);
    if (m_out != nullptr)
        daxFifoDestroy(&m_out);
    if (m_graph != nullptr)
        daxGraphDestroy(&m_graph);
    if (m_device != nullptr && !m_borrowedDevice)
        daxDeviceDestroy(&m_device);
    m_device = nullptr;
}

} // namespace daxemu
