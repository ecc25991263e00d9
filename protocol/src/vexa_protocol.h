#pragma once

#include "protocol/vexa_message.pb.h"
#include "utils/MemoryBudget.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace vexa {

// A request frame longer than this fails the receive before anything is allocated.
constexpr int32_t kMaxRequestFrameLength = 64 * 1024 * 1024;
// Graph bytes after a create-graph request: below 2^31, the largest a read can take.
constexpr uint64_t kMaxGraphDataSize = (uint64_t(1) << 31) - 1;

// Handed each whole request a receive puts together; false stops the receive (the
// handler is letting the connection go).
using RequestHandler = std::function<bool(std::unique_ptr<VexaMsgReqBase> request)>;

// Takes the bytes that wait on the connection with that number, never waiting for
// more, and hands every request frame they complete (4-byte little-endian length, the
// message, and after a create-graph request that announces graph_data_size bytes,
// those too) to handle, in order. The connection keeps a frame's first part until the
// rest comes, and is told whether it is in the middle of one. Only on the connection's
// poller thread. A connection handed to closeByFd hands on nothing more: it is no
// longer read, and the frames it still holds are dropped with it.
//
// A handed request's graph_data is either absent or the address of a malloc'd block
// of graph_data_size bytes that the request now owns: whoever consumes the request
// takes it over, or calls releaseGraphData. A graph_data that a client sent is never
// kept: it is no address of ours.
// 0: all that waited was taken (or handle said stop). 1: the stream has ended, after
// the whole requests before its end. -1: a frame was refused (logged); the stream is
// out of step and the caller closes the connection.
int vexaReceiveReqMessages(int fd, const RequestHandler& handle);

// Hands the response (or event) as one frame to the connection with that number, which
// writes it as its peer takes it; never waits for the peer. Any thread; a number handed
// to closeByFd is not written to. 0 when handed over, -1 on any failure (logged), the
// output cap of a peer that does not read included.
int vexaSendRspMessage(int fd, const VexaMsgRspBase* response);

// The same for count responses, framed one after the other and handed over in one
// piece, so that a peer waiting for several reads them in one go. All or nothing: a
// response that cannot be framed fails the whole call before anything is handed over.
int vexaSendRspMessages(int fd, const VexaMsgRspBase* const* responses, size_t count);

// Text of a message type for log lines; "" for types without one.
const char* messageTypeName(int type);

// Frees the graph block a receive attached to the request and clears graph_data; the
// block's charge in its connection's memory budget goes with it.
void releaseGraphData(VexaMsgReqBase* request);

// Hands the graph block a receive attached to the request to the caller, who frees it
// with free(), and clears graph_data; null when there is none. The block stays charged
// to its connection's user while the caller keeps charge (null without a budget);
// without charge, it is released at once.
void* takeGraphData(VexaMsgReqBase* request, std::shared_ptr<MemoryBudget::Charge>* charge = nullptr);

} // namespace vexa
