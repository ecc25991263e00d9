#pragma once

#include "service/src/front/ResponseWriter.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace vexa {

// Every frame the daemon writes, as a client would read it, reduced to what the
// request feed checks; the feed waits for conditions on it.
//
// Thread ownership: m_mutex guards the answers; the writer runs on the result
// dispatcher's threads, the waits on the feed's.
class AnswerLog : public ResponseWriter {
public:
    struct Answer {
        int socket = -1;
        int type = -1;
        uint64_t reqSeqNo = 0; // of the request answered; of the inference for a task done
        int32_t status = 0;
        uint64_t clientId = 0;
        uint64_t id = 0; // the graph or task the answer names
        bool canceled = false;
    };

    int send(int socket, const VexaMsgRspBase& response) override;

    // pred runs under the lock on the answers so far; false when it still fails after
    // the limit.
    bool waitFor(const std::function<bool(const std::vector<Answer>&)>& pred,
                 std::chrono::milliseconds limit);
    std::vector<Answer> snapshot();
    void clear();

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Answer> m_answers;
};

} // namespace vexa
