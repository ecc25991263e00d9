#pragma once

#include "protocol/vexa_message.pb.h"
#include "utils/ConnectionBase.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace vexa {

// One connection's request frames, put together from bytes as they come, in pieces of
// any size: the caller asks where the next bytes go (space), says how many landed there
// (commit) and takes every whole request that is then complete (next). A create-graph's
// graph bytes go straight into the block the graph keeps; the other bytes into a buffer
// grown as they arrive, so a length that the peer does not back with data costs at most
// about twice what it did send.
//
// Thread ownership: the connection's poller thread, which keeps it as the connection's
// attachment; it is deleted with the connection, a half-filled graph block with it.
class RequestAssembler : public IPC::ConnectionBase::Attachment {
public:
    // Reads into the buffer start at this size.
    static constexpr size_t kReadChunk = 64 * 1024;

    struct Space {
        char* data;
        size_t size;
    };

    // fd: the connection number, for log lines only.
    explicit RequestAssembler(int fd);
    ~RequestAssembler() override;
    RequestAssembler(const RequestAssembler&) = delete;
    RequestAssembler& operator=(const RequestAssembler&) = delete;

    Space space();
    void commit(size_t count);
    // 1: request holds the next whole request (graph_data, if any, a malloc'd block it
    // owns); 0: more bytes are needed; -1: the frame is refused (logged), the stream is
    // out of step and nothing more comes out.
    int next(std::unique_ptr<VexaMsgReqBase>& request);
    // Some bytes of a frame are here and the rest is not.
    bool inMessage() const;

private:
    int fail();
    // After bytes were taken from the buffer.
    void taken();

    int m_fd;
    bool m_failed = false;
    std::vector<char> m_in; // [m_begin, m_end) received, not yet taken
    size_t m_begin = 0;
    size_t m_end = 0;
    // A create-graph request waiting for its graph bytes.
    std::unique_ptr<VexaMsgReqBase> m_pending;
    char* m_graph = nullptr;
    size_t m_graphSize = 0;
    size_t m_graphGot = 0;
};

} // namespace vexa
