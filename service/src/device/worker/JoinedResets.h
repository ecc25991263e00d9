#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace vexa {

class ResultDispatcherPort;
class VexaMsgReqBase;

// The reset requests that one reset answers together: the first starts it, those that
// come while it is queued or running join it. Only kLimit are parked: a client that
// repeats its request while the reset hangs in the hardware would otherwise have the
// daemon hold every one of them for as long as it hangs; the ones past the bound are
// answered busy at once.
// Not thread-safe: the owner's mutex guards it.
class JoinedResets {
public:
    using Waiter = std::pair<int, VexaMsgReqBase*>; // socket, request
    enum class Join { Starts, Joins, Full };

    static constexpr size_t kLimit = 256;

    // Full leaves the request to the caller, to answer with answerBusy.
    Join add(int socket, VexaMsgReqBase* request);
    // The parked requests, leaving none: the next add starts a reset again.
    std::vector<Waiter> take();

    // Hands each waiter its answer, which takes the request over.
    static void answer(const std::vector<Waiter>& waiters, int status, ResultDispatcherPort& responses);
    // One request past the bound.
    static void answerBusy(int socket, VexaMsgReqBase* request, ResultDispatcherPort& responses);

private:
    std::vector<Waiter> m_waiters;
};

} // namespace vexa
