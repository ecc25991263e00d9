#pragma once

#include "protocol/vexa_message.pb.h"

#include <cstdint>

namespace vexa {
namespace test {

// A response as the daemon always writes it: full header, request number and status.
VexaMsgRspBase responseOf(VexaMessageType type, uint64_t clientId, uint64_t reqSeqNo, int32_t status);

// A task-done event as the daemon writes it: type alone in the header, all five body fields.
VexaMsgRspBase taskDoneEvent(uint64_t reqSeqNo, uint64_t evtSeqNo, int32_t status, uint64_t taskId);

} // namespace test
} // namespace vexa
