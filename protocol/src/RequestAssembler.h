#pragma once

#include "protocol/vexa_message.pb.h"
#include "utils/ConnectionBase.h"
#include "utils/MemoryBudget.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace vexa {

// One connection's request frames, put together from bytes as they come, in pieces of
// any size: the caller asks where the next bytes go (space), says how many landed there
// (commit) and takes every whole request that is then complete (next). A create-graph's
// graph bytes go straight into the block the graph keeps, the other bytes into a buffer;
// both grow as bytes arrive, never to a size the peer only announced, so what it did
// not send costs at most about as much as what it did. Every byte of either is charged
// to the connection's memory account before it is allocated; a graph block's charge
// goes on with the block (takeHandedCharge), the rest is released once taken: a peer
// past its share is refused (space gives no room, and next then fails), but for graph
// bytes that do not fit once they come: those are read and let go, and the request
// comes out without its block (graphRefused), so that it can be answered.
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

    // fd: the connection number, for log lines only. The account outlives the
    // assembler; without one nothing is bounded but the frame limits.
    explicit RequestAssembler(int fd, MemoryBudget::Account* memory = nullptr);
    ~RequestAssembler() override;
    RequestAssembler(const RequestAssembler&) = delete;
    RequestAssembler& operator=(const RequestAssembler&) = delete;

    // No room (size 0) when the bytes could not be charged or allocated; next then fails.
    Space space();
    void commit(size_t count);
    // 1: request holds the next whole request (graph_data, if any, a malloc'd block it
    // owns); 0: more bytes are needed; -1: the frame is refused (logged), the stream is
    // out of step and nothing more comes out.
    int next(std::unique_ptr<VexaMsgReqBase>& request);
    // Some bytes of a frame are here and the rest is not.
    bool inMessage() const;
    // The charge of the graph block handed on with the last request, for whoever takes
    // the block; null when there is none (or no budget).
    std::shared_ptr<MemoryBudget::Charge> takeHandedCharge() { return std::move(m_handedCharge); }
    // Why the peer was refused memory, for the caller's log line; "" when it was not.
    const std::string& refusal() const { return m_refusal; }
    // The last request came out without the graph bytes it announced: they passed the
    // peer's share and were let go (refusal says why).
    bool graphRefused() const { return m_graphRefused; }

private:
    int fail();
    // After bytes were taken from the buffer.
    void taken();
    // The buffer grown (or shrunk) to exactly capacity bytes, charged first; false when
    // refused. The buffer then stays as it was.
    bool resizeBuffer(size_t capacity);
    // The graph block grown towards its announced size; false when refused, and the
    // graph's bytes are then let go as they come (m_discarding).
    bool growGraph(size_t atLeast);
    // Remembers a refusal; space then gives no room.
    void refuse(const char* what, size_t bytes);
    // Only says why, for a refusal the stream survives.
    void noteRefusal(const char* what, size_t bytes);

    int m_fd;
    MemoryBudget::Account m_unbounded; // when no account is given
    MemoryBudget::Account* m_memory;
    std::string m_refusal;
    std::shared_ptr<MemoryBudget::Charge> m_handedCharge;
    bool m_failed = false;
    bool m_refused = false;
    std::vector<char> m_in; // [m_begin, m_end) received, not yet taken
    size_t m_inCharged = 0; // the buffer's capacity, as charged
    size_t m_begin = 0;
    size_t m_end = 0;
    // A create-graph request waiting for its graph bytes.
    std::unique_ptr<VexaMsgReqBase> m_pending;
    char* m_graph = nullptr; // m_graphCapacity bytes, all charged
    size_t m_graphCapacity = 0;
    size_t m_graphSize = 0; // announced
    size_t m_graphGot = 0;
    bool m_discarding = false; // the pending graph's bytes are read into m_in and dropped
    bool m_graphRefused = false;
};

} // namespace vexa
