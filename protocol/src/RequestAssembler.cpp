/*
 * Turns one client's byte stream into requests. Each frame is a 4-byte little-endian length
 * followed by a serialized VexaMsgReqBase, and a create-graph request that announces
 * graph_data_size is followed by that many raw graph bytes. The caller repeats a fixed cycle:
 * space() gives where to read, commit(n) records what was read, and next() returns 1 per finished
 * request, 0 while more bytes are needed, or -1 once the stream has failed. Frame bytes collect in
 * m_in, while graph bytes are read straight into a realloc-grown block whose address goes into
 * graph_data. Every buffer is charged to a MemoryBudget::Account, and graph data over budget is
 * read through m_in and dropped so the stream stays in step.
 */
#include "protocol/src/RequestAssembler.h"

#include "protocol/src/vexa_protocol.h"
#include "utils/ErrorReport.h"
#include "utils/Log.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

namespace vexa {

namespace {

// The first graph block, and the least it grows by.
constexpr size_t kGraphStep = size_t(1) << 20;

// The four bytes are read little-endian and reinterpreted as signed, so a length with the top bit
// set (bytes 00 00 00 80) comes out negative; next() refuses any length at or below zero.
int32_t decodeLength(const char* bytes)
{
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    const uint32_t v = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
                       (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
    return static_cast<int32_t>(v);
}

} // namespace

// A null account falls back to the object's own m_unbounded.
RequestAssembler::RequestAssembler(int fd, MemoryBudget::Account* memory)
    : m_fd(fd), m_memory(memory != nullptr ? memory : &m_unbounded)
{
}

RequestAssembler::~RequestAssembler()
{
    std::free(m_graph);
    // Only the block still held and the frame buffer are released; a block already handed out in
    // next() went with its charge.
    m_memory->release(m_graphCapacity + m_inCharged);
}

// From here space() offers no room and next() fails the stream.
void RequestAssembler::refuse(const char* what, size_t bytes)
{
    noteRefusal(what, bytes);
    m_refused = true;
}

void RequestAssembler::noteRefusal(const char* what, size_t bytes)
{
    const MemoryBudget* budget = m_memory->budget();
    m_refusal = std::to_string(bytes) + " bytes of " + what + " pass its share of the memory budget";
    if (budget != nullptr)
        m_refusal += " (" + std::to_string(budget->perUser()) + " bytes a user, " + std::to_string(budget->total()) +
                     " bytes in all)";
}

// Only growth is charged, and that happens before allocating; if the allocation throws, the charge
// is given back and the stream is marked refused with no refusal text. Unread bytes [m_begin,
// m_end) move to the front, so capacity must hold at least that many. A shrink releases the
// difference only after the swap.
bool RequestAssembler::resizeBuffer(size_t capacity)
{
    if (capacity > m_inCharged && !m_memory->charge(capacity - m_inCharged)) {
        refuse("a request frame", capacity);
        return false;
    }
    std::vector<char> next;
    try {
        next.reserve(capacity);
    } catch (const std::bad_alloc&) {
        if (capacity > m_inCharged)
            m_memory->release(capacity - m_inCharged);
        LOG_ERROR("Allocate internal buffer for a request frame failed.");
        m_refused = true;
        return false;
    }
    // What is not taken yet moves to the front.
    next.assign(m_in.begin() + static_cast<std::ptrdiff_t>(m_begin), m_in.begin() + static_cast<std::ptrdiff_t>(m_end));
    next.resize(capacity);
    m_end -= m_begin;
    m_begin = 0;
    m_in.swap(next);
    if (capacity < m_inCharged)
        m_memory->release(m_inCharged - capacity);
    m_inCharged = capacity;
    return true;
}

bool RequestAssembler::growGraph(size_t atLeast)
{
    // Growth is at least 1 MiB or double the block, never past the announced size: for 3 MiB of
    // graph the block goes 1, 2, then 3 MiB, while a 500-byte graph gets exactly 500.
    const size_t want = std::min(m_graphSize, std::max({atLeast, kGraphStep, m_graphCapacity * 2}));
    const size_t more = want - m_graphCapacity;
    if (m_memory->charge(more)) {
        // Large blocks are moved by the system's page tables as they grow, not copied.
        if (void* grown = std::realloc(m_graph, want)) {
            m_graph = static_cast<char*>(grown);
            m_graphCapacity = want;
            return true;
        }
        m_memory->release(more);
        LOG_ERROR("Allocate internal buffer for graph data message failed.");
        m_refusal = "no memory for " + std::to_string(m_graphSize) + " bytes of graph data";
    } else {
        noteRefusal("graph data", m_graphSize);
    }
    // What came is let go at once, and the rest as it comes.
    std::free(m_graph);
    m_graph = nullptr;
    m_memory->release(m_graphCapacity);
    m_graphCapacity = 0;
    m_discarding = true;
    return false;
}

RequestAssembler::Space RequestAssembler::space()
{
    // A refused stream gets no room, so the caller reads nothing more.
    if (m_refused)
        return Space{nullptr, 0};
    if (m_pending && !m_discarding && m_graphGot == m_graphCapacity)
        growGraph(m_graphGot + 1);
    if (m_pending && m_discarding) {
        // Nothing else waits in the buffer while graph bytes come: they pass through it.
        if (m_in.size() < kReadChunk && !resizeBuffer(kReadChunk))
            return Space{nullptr, 0};
        // The size is capped at the graph bytes still due, so a read never takes bytes of the
        // following frame; commit would count them as graph bytes and lose them.
        return Space{m_in.data(), std::min(m_in.size(), m_graphSize - m_graphGot)};
    }
    if (m_pending)
        return Space{m_graph + m_graphGot, m_graphCapacity - m_graphGot};
    const size_t have = m_end - m_begin;
    size_t room = kReadChunk;
    if (have >= 4) {
        const int32_t length = decodeLength(&m_in[m_begin]);
        if (length > 0) {
            // left is how many bytes of the current frame are still missing, 0 once it is
            // complete. Room is the larger of kReadChunk and the smaller of left and have, so the
            // buffer grows only in step with bytes that actually came, never straight to a large
            // announced length.
            const size_t left = 4 + static_cast<size_t>(length) - std::min(have, 4 + static_cast<size_t>(length));
            room = std::max(room, std::min(left, have));
        }
    }
    if (m_in.size() - m_end < room) {
        // What is not taken yet moves to the front first; the buffer grows only when
        // that is not room enough.
        if (m_begin > 0) {
            std::memmove(m_in.data(), m_in.data() + m_begin, have);
            m_begin = 0;
            m_end = have;
        }
        if (m_in.size() - m_end < room && !resizeBuffer(m_end + room))
            return Space{nullptr, 0};
    }
    // All free space is offered, which may be more than room.
    return Space{m_in.data() + m_end, m_in.size() - m_end};
}

void RequestAssembler::commit(size_t count)
{
    // Must follow the Space last returned: while a create-graph request waits, the count is graph
    // progress, including discarded bytes.
    if (m_pending)
        m_graphGot += count;
    else
        m_end += count;
}

bool RequestAssembler::inMessage() const
{
    // True while graph bytes are still due or frame bytes are unparsed, which tells a stream cut
    // mid-request from one that ended cleanly.
    return m_pending != nullptr || m_end > m_begin;
}

void RequestAssembler::taken()
{
    // Offsets reset only once every buffered byte is taken, so leftovers of a following frame are
    // never lost.
    if (m_begin != m_end)
        return;
    m_begin = m_end = 0;
    // A large frame's buffer is not kept for the connection's lifetime.
    if (m_in.size() > 4 * kReadChunk) {
        std::vector<char>().swap(m_in);
        m_memory->release(m_inCharged);
        m_inCharged = 0;
    }
}

// Final: the pending request and its block go, and every later next() returns -1.
int RequestAssembler::fail()
{
    m_failed = true;
    std::free(m_graph);
    m_graph = nullptr;
    m_memory->release(m_graphCapacity);
    m_graphCapacity = 0;
    m_pending.reset();
    return -1;
}

int RequestAssembler::next(std::unique_ptr<VexaMsgReqBase>& request)
{
    if (m_failed)
        return -1;
    if (m_refused)
        return fail();
    // Cleared on each call, so it describes only the request returned by this call.
    m_graphRefused = false;
    if (m_pending) {
        // Graph bytes are still due.
        if (m_graphGot < m_graphSize)
            return 0;
        if (m_discarding) {
            m_discarding = false;
            // The request goes out without graph data (its field was cleared on parse) and
            // flagged, so its answer can report the refusal.
            m_graphRefused = true;
            request = std::move(m_pending);
            return 1;
        }
        m_pending->mutable_create_graph()->set_graph_data(
            static_cast<uint64_t>(reinterpret_cast<uintptr_t>(m_graph)));
        // The block's charge goes on with it, until its consumer is done with it.
        m_graph = nullptr;
        m_handedCharge = m_memory->handOver(m_graphCapacity);
        m_graphCapacity = 0;
        request = std::move(m_pending);
        LOG_DEBUG("--> Received Msg (fd = %d): %s [ReqSeq = %ld]", m_fd,
                  messageTypeName(request->header().msg_type()), request->req_seq_no());
        return 1;
    }
    const size_t have = m_end - m_begin;
    // The length prefix is not complete yet.
    if (have < 4)
        return 0;
    try {
        const int32_t length = decodeLength(&m_in[m_begin]);
        // Zero, negative and too-long lengths are all reported as errors.
        if (length <= 0 || length > kMaxRequestFrameLength)
            CR_ERROR_REPORT_CODE(0, "request frame length ", length, " is outside 1..",
                                 kMaxRequestFrameLength);
        // Wait until the whole frame is buffered.
        if (have < 4 + static_cast<size_t>(length))
            return 0;
        LOG_DEBUG("--> Receiving Msg (fd = %d)", m_fd);
        auto parsed = std::make_unique<VexaMsgReqBase>();
        const bool ok = parsed->ParseFromArray(&m_in[m_begin + 4], length);
        // The frame is consumed before the parse result is checked; a frame that does not parse
        // fails the stream anyway.
        m_begin += 4 + static_cast<size_t>(length);
        taken();
        if (!ok)
            return fail();
        // Whatever a client put in graph_data is no address of ours.
        if (parsed->has_create_graph())
            parsed->mutable_create_graph()->clear_graph_data();
        // An absent type would read as a register request.
        if (!parsed->has_header() || !parsed->header().has_msg_type())
            CR_ERROR_REPORT_CODE(0, "request without a message type refused");
        const int type = parsed->header().msg_type();
        if (type == VEXA_MESSAGE_INFER_TASK_REQ) {
            const VexaMsgReqBase& message = *parsed;
            errno = 0; // the reports below carry no system error
            CR_ASSERT_THROW(message.infer_task().input_buffer().buffer_type() != VexaBufferMsg::ION_BUFFER);
            CR_ASSERT_THROW(message.infer_task().output_buffer().buffer_type() != VexaBufferMsg::ION_BUFFER);
            CR_ASSERT_THROW(message.infer_task().aux_buffer().buffer_type() != VexaBufferMsg::ION_BUFFER);
        }
        // Only create-graph requests are followed by graph bytes; any graph_data_size in another
        // type is ignored.
        const uint64_t size =
            type == VEXA_MESSAGE_CREATE_GRAPH_REQ ? parsed->create_graph().graph_data_size() : 0;
        if (size == 0) {
            request = std::move(parsed);
            LOG_DEBUG("--> Received Msg (fd = %d): %s [ReqSeq = %ld]", m_fd,
                      messageTypeName(type), request->req_seq_no());
            return 1;
        }
        if (size > kMaxGraphDataSize)
            CR_ERROR_REPORT_CODE(0, "graph data size ", size, " refused: at most ",
                                 kMaxGraphDataSize, " bytes");
        // A size that could never fit its user's share is refused before any byte.
        const MemoryBudget* budget = m_memory->budget();
        // The bytes that follow cannot be skipped without reading them all, so an announced size
        // that could never fit fails the stream at once.
        if (budget != nullptr && size > std::min(budget->perUser(), budget->total())) {
            refuse("graph data announced", static_cast<size_t>(size));
            return fail();
        }
        m_graphSize = static_cast<size_t>(size);
        m_graphGot = 0;
        m_pending = std::move(parsed);
        // Graph bytes that came with the frame; the rest is read straight into the block.
        const size_t with = std::min(m_graphSize, m_end - m_begin);
        if (with > 0 && growGraph(with))
            std::memcpy(m_graph, &m_in[m_begin], with);
        m_graphGot = with;
        m_begin += with;
        taken();
        // Re-enters the pending branch, which returns 1 only if the frame's own bytes held the
        // whole graph.
        return next(request);
    } catch (const std::exception& e) {
        LOG_ERROR("%s", e.what());
        return fail();
    }
}

} // namespace vexa
