/*
 * Builds a task's three buffer records from the client's descriptions and later drops their
 * mappings; the mapping itself is done elsewhere through each record's mapping and data fields.
 */
#include "service/src/core/TaskBufferSet.h"

#include "protocol/vexa_message.pb.h"

namespace vexa {

namespace {

// Copies only the fields the client gave, so peer, access, mapping and data keep their defaults
// and a new set starts unmapped.
void copyDescription(const TaskBuffer& from, TaskBuffer& to)
{
    to.bufferType = from.bufferType;
    to.descriptorKind = from.descriptorKind;
    to.name = from.name;
    to.fd = from.fd;
    to.size = from.size;
    to.used = from.used;
}

void releaseBuffer(TaskBuffer& buffer)
{
    // A second call finds mapping null and does nothing.
    if (buffer.bufferType != VexaBufferMsg_BufferType_SHARE_MEMORY_BUFFER || !buffer.mapping)
        return;
    buffer.mapping->reset();
    buffer.mapping.reset();
    buffer.data = nullptr;
}

} // namespace

std::unique_ptr<TaskBufferSet> TaskBufferSet::create(const TaskBuffer& input,
                                                     const TaskBuffer& output,
                                                     const TaskBuffer& aux,
                                                     const PeerCredentials* peer)
{
    std::unique_ptr<TaskBufferSet> set(new TaskBufferSet());
    copyDescription(input, set->m_input);
    copyDescription(output, set->m_output);
    copyDescription(aux, set->m_aux);
    if (peer != nullptr) {
        set->m_peer = *peer;
        // Each record points at the set's own copy of the credentials, which lives exactly as long
        // as the set.
        for (TaskBuffer* buffer : {&set->m_input, &set->m_output, &set->m_aux})
            buffer->peer = &*set->m_peer;
    }
    set->m_input.access = PeerCredentials::READ;
    return set;
}

void TaskBufferSet::release()
{
    releaseBuffer(m_input);
    releaseBuffer(m_output);
    releaseBuffer(m_aux);
}

} // namespace vexa
