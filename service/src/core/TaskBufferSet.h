#pragma once

#include "service/src/core/TaskBuffer.h"

#include <memory>
#include <optional>

namespace vexa {

// The input, output and aux buffers of one task. Made by the infer handler, owned
// by the task manager and then by the task, whose destructor releases it. Touched
// by one thread at a time along the task's road (no lock of its own).
class TaskBufferSet {
public:
    // Copies the three descriptions; nothing is mapped yet. With a peer, each block
    // is mapped only if that client may use it itself: read the input, read and write
    // the output and aux.
    static std::unique_ptr<TaskBufferSet> create(const TaskBuffer& input, const TaskBuffer& output,
                                                 const TaskBuffer& aux,
                                                 const PeerCredentials* peer = nullptr);

    TaskBuffer* getInputBuffer() { return &m_input; }
    TaskBuffer* getOutputBuffer() { return &m_output; }
    TaskBuffer* getAuxBuffer() { return &m_aux; }

    // Unmaps and closes every mapped shared-memory buffer; others stay as they are.
    void release();

private:
    TaskBufferSet() = default;
    TaskBufferSet(const TaskBufferSet&) = delete;
    TaskBufferSet& operator=(const TaskBufferSet&) = delete;

    std::optional<PeerCredentials> m_peer; // the buffers point here

    TaskBuffer m_input;
    TaskBuffer m_output;
    TaskBuffer m_aux;
};

} // namespace vexa
