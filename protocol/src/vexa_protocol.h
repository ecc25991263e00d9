#pragma once

#include "protocol/vexa_message.pb.h"

#include <cstdint>

namespace vexa {

// A request frame longer than this fails the receive before anything is allocated.
constexpr int32_t kMaxRequestFrameLength = 64 * 1024 * 1024;
// Graph bytes after a create-graph request: below 2^31, the largest a read can take.
constexpr uint64_t kMaxGraphDataSize = (uint64_t(1) << 31) - 1;

// Reads one request frame (4-byte little-endian length, then the message) from the
// connection with that number into request, which is cleared first; after a
// create-graph request that announces graph_data_size bytes, reads those too. Only on
// the connection's poller thread.
//
// 0 on success. Then graph_data of a create-graph request is either absent or the
// address of a malloc'd block of graph_data_size bytes that the request now owns:
// whoever consumes the request takes it over, or calls releaseGraphData. A
// graph_data that a client sent is never kept: it is no address of ours.
// -1 on any failure (logged); the stream is then out of step and the caller closes
// the connection. No block is left behind on failure.
int vexaReceiveReqMessage(int fd, VexaMsgReqBase* request);

// Writes the response (or event) as one frame to the connection with that number.
// Any thread; writes to one connection wait for each other, and a number handed to
// closeByFd is not written to. 0 when written, -1 on any failure (logged).
int vexaSendRspMessage(int fd, const VexaMsgRspBase* response);

// Text of a message type for log lines; "" for types without one.
const char* messageTypeName(int type);

// Frees the graph block a receive attached to the request and clears graph_data.
void releaseGraphData(VexaMsgReqBase* request);

// Hands the graph block a receive attached to the request to the caller, who frees it
// with free(), and clears graph_data; null when there is none.
void* takeGraphData(VexaMsgReqBase* request);

} // namespace vexa
