#pragma once

#include "service/src/task/TaskQueueBase.h"

#include <list>
#include <map>
#include <mutex>

namespace vexa {

// One list per client, served round robin in ascending client id, so that a client
// with many tasks cannot starve the others. A client's entry stays, possibly empty,
// until removeTasksOfClient or the queue's end.
// m_mutex guards the map and the cursor for the whole of every operation.
class TaskQueuePolling : public TaskQueueBase {
public:
    explicit TaskQueuePolling(DroppedTaskSink& sink) : m_sink(sink) {}
    // Hands every queued task to the sink, client by client in ascending id.
    ~TaskQueuePolling() override;

    bool push(VexaTask* task, bool front) override;
    VexaTask* pop() override;
    bool removeTasksOfClient(uint64_t clientId) override;
    bool remove(VexaTask* task) override;
    std::string snapshot() override;
    uint64_t size() override;

private:
    using ClientLists = std::map<uint64_t, std::list<VexaTask*>>;

    uint64_t sizeUnlocked() const;

    DroppedTaskSink& m_sink;
    std::mutex m_mutex;
    ClientLists m_clients;
    // The entry where the next pop starts looking; valid while the map is not empty.
    ClientLists::iterator m_cursor = m_clients.end();
};

} // namespace vexa
