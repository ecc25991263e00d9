/*
 * Parks reset requests for one shared reset and answers them. add reports whether the caller
 * starts the reset, joins it or is refused. take hands over the whole batch and empties the list.
 * The static helpers queue one response per request.
 */
#include "service/src/device/worker/JoinedResets.h"

#include "service/src/core/VexaErrorCode.h"
#include "service/src/ports/ResultDispatcherPort.h"
#include "utils/Log.h"

namespace vexa {

JoinedResets::Join JoinedResets::add(int socket, VexaMsgReqBase* request)
{
    if (m_waiters.size() >= kLimit)
        return Join::Full;
    m_waiters.emplace_back(socket, request);
    // A size of 1 after the push means the list was empty, so this request starts the reset.
    return m_waiters.size() == 1 ? Join::Starts : Join::Joins;
}

std::vector<JoinedResets::Waiter> JoinedResets::take()
{
    std::vector<Waiter> waiters;
    waiters.swap(m_waiters);
    return waiters;
}

void JoinedResets::answer(const std::vector<Waiter>& waiters, int status, ResultDispatcherPort& responses)
{
    for (const Waiter& waiter : waiters)
        responses.enqueueSendResetDeviceResponse(status, waiter.first, waiter.second);
}

void JoinedResets::answerBusy(int socket, VexaMsgReqBase* request, ResultDispatcherPort& responses)
{
    LOG_DEBUG("reset request on socket(%d) refused: %lu wait for the reset already", socket,
              static_cast<unsigned long>(kLimit));
    responses.enqueueSendResetDeviceResponse(VEXA_ERROR_SERVICE_BUSY, socket, request);
}

} // namespace vexa
