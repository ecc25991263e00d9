#include "protocol/src/vexa_protocol.h"

#include "protocol/src/RequestAssembler.h"

#include "utils/ConnectionBase.h"
#include "utils/ErrorReport.h"
#include "utils/Log.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <string>

namespace vexa {

namespace {

// Bytes one receive takes from a connection before the others get their turn.
constexpr size_t kReceiveBudget = 4 * 1024 * 1024;

void encodeLength(uint32_t length, char* bytes)
{
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<char>((length >> (8 * i)) & 0xFFu);
}

void* graphDataAddress(const VexaMsgReqBase& request)
{
    return reinterpret_cast<void*>(static_cast<uintptr_t>(request.create_graph().graph_data()));
}

// The charges of graph blocks handed on with their requests, by block, until the
// block is taken or released. Any thread.
struct HandedCharges {
    std::mutex mutex;
    std::map<const void*, std::shared_ptr<MemoryBudget::Charge>> byBlock;
};

HandedCharges& handedCharges()
{
    // Never destroyed: a request may be let go during exit.
    static HandedCharges* charges = new HandedCharges();
    return *charges;
}

void keepCharge(const void* block, std::shared_ptr<MemoryBudget::Charge> charge)
{
    HandedCharges& charges = handedCharges();
    std::shared_ptr<MemoryBudget::Charge> replaced; // released outside the lock
    std::lock_guard<std::mutex> lock(charges.mutex);
    std::shared_ptr<MemoryBudget::Charge>& slot = charges.byBlock[block];
    replaced = std::move(slot);
    slot = std::move(charge);
}

std::shared_ptr<MemoryBudget::Charge> takeCharge(const void* block)
{
    HandedCharges& charges = handedCharges();
    std::lock_guard<std::mutex> lock(charges.mutex);
    const auto it = charges.byBlock.find(block);
    if (it == charges.byBlock.end())
        return nullptr;
    std::shared_ptr<MemoryBudget::Charge> charge = std::move(it->second);
    charges.byBlock.erase(it);
    return charge;
}

} // namespace

const char* messageTypeName(int type)
{
    static const char* const kNames[] = {
        "VEXA_MESSAGE_REGISTER_REQ",          "VEXA_MESSAGE_REGISTER_RSP",
        "VEXA_MESSAGE_UNREGISTER_REQ",        "VEXA_MESSAGE_UNREGISTER_RSP",
        "VEXA_MESSAGE_CREATE_GRAPH_REQ",      "VEXA_MESSAGE_CREATE_GRAPH_RSP",
        "VEXA_MESSAGE_DESTROY_GRAPH_REQ",     "VEXA_MESSAGE_DESTROY_GRAPH_RSP",
        "VEXA_MESSAGE_INFER_TASK_REQ",        "VEXA_MESSAGE_INFER_TASK_RSP",
        "VEXA_MESSAGE_TASK_DONE_MSG",         "VEXA_MESSAGE_CANCEL_TASK_REQ",
        "VEXA_MESSAGE_CANCEL_TASK_RSP",       "VEXA_MESSAGE_QUERY_BUFFER_SIZE_REQ",
        "VEXA_MESSAGE_QUERY_BUFFER_SIZE_RSP", "VEXA_MESSAGE_QUERY_STATUS_REQ",
        "VEXA_MESSAGE_QUERY_STATUS_RSP",      "VEXA_MESSAGE_RESET_DEVICE_REQ",
        "VEXA_MESSAGE_RESET_DEVICE_RSP",
    };
    const int count = static_cast<int>(sizeof kNames / sizeof kNames[0]);
    return type >= 0 && type < count ? kNames[type] : "";
}

void releaseGraphData(VexaMsgReqBase* request)
{
    if (!request->has_create_graph() || !request->create_graph().has_graph_data())
        return;
    void* block = graphDataAddress(*request);
    takeCharge(block);
    std::free(block);
    request->mutable_create_graph()->clear_graph_data();
}

void* takeGraphData(VexaMsgReqBase* request, std::shared_ptr<MemoryBudget::Charge>* charge)
{
    if (!request->has_create_graph() || !request->create_graph().has_graph_data())
        return nullptr;
    void* block = graphDataAddress(*request);
    request->mutable_create_graph()->clear_graph_data();
    std::shared_ptr<MemoryBudget::Charge> taken = takeCharge(block);
    if (charge != nullptr)
        *charge = std::move(taken);
    return block;
}

int vexaReceiveReqMessages(int fd, const RequestHandler& handle)
{
    try {
        IPC::ConnectionBase* conn = IPC::connectionOfFd(fd);
        // Whoever closes a connection is done with it: a request read from it now would
        // act for a connection that is about to go, and its answer would find none.
        const auto closing = [fd, conn] {
            if (IPC::findOpenConnectionOfFd(fd) != nullptr)
                return false;
            conn->pauseRead();
            return true;
        };
        if (closing())
            return 0;
        auto* assembler = dynamic_cast<RequestAssembler*>(conn->attachment());
        if (assembler == nullptr) {
            auto made = std::make_unique<RequestAssembler>(fd, &conn->memory());
            assembler = made.get();
            conn->attach(std::move(made));
        }
        // Hands on every whole frame read so far: 1 when all went, 0 when the connection
        // is closing or its handler holds it (the rest waits, unread, for its resumption),
        // -1 on a frame that cannot be taken.
        const auto handOn = [&]() -> int {
            std::unique_ptr<VexaMsgReqBase> request;
            int next = 0;
            while ((next = assembler->next(request)) == 1) {
                if (std::shared_ptr<MemoryBudget::Charge> charge = assembler->takeHandedCharge())
                    keepCharge(graphDataAddress(*request), std::move(charge));
                if (closing()) {
                    releaseGraphData(request.get());
                    return 0;
                }
                if (assembler->graphRefused())
                    LOG_ERROR("connection %d of %s: %s; the graph is refused", fd, conn->peerCredentials().describe(),
                              assembler->refusal());
                if (!handle(std::move(request))) {
                    // Held, not stalled: the idle limit on a started message does not run.
                    conn->setInMessage(false);
                    return 0;
                }
            }
            if (next < 0) {
                if (!assembler->refusal().empty())
                    LOG_ERROR("connection %d of %s: %s; refused", fd, conn->peerCredentials().describe(),
                              assembler->refusal());
                return -1;
            }
            return 1;
        };
        // Frames left by a hold go first: reading on before them would pile up what the
        // peer sends, and an end of stream would lose them.
        if (const int handed = handOn(); handed <= 0)
            return handed;
        int rc = 0;
        // Other connections get their turn after this much; the rest is reported again.
        for (size_t taken = 0; taken < kReceiveBudget;) {
            const RequestAssembler::Space space = assembler->space();
            if (space.size == 0) {
                LOG_ERROR("connection %d of %s: %s; refused", fd, conn->peerCredentials().describe(),
                          assembler->refusal());
                return -1;
            }
            const int want = static_cast<int>(std::min<size_t>(space.size, kReceiveBudget - taken));
            const int got = conn->receive(space.data, want);
            if (got < 0) {
                if (assembler->inMessage()) {
                    LOG_ERROR("receive() peer closed in the middle of a frame.");
                    return -1;
                }
                rc = 1;
                break;
            }
            assembler->commit(static_cast<size_t>(got));
            taken += static_cast<size_t>(got);
            if (const int handed = handOn(); handed <= 0)
                return handed;
            // A short read took all there was: no call to learn that nothing is left.
            if (got < want)
                break;
        }
        conn->setInMessage(assembler->inMessage());
        return rc;
    } catch (const std::exception& e) {
        LOG_ERROR("%s", e.what());
        return -1;
    }
}

int vexaSendRspMessage(int fd, const VexaMsgRspBase* response)
{
    return vexaSendRspMessages(fd, &response, 1);
}

int vexaSendRspMessages(int fd, const VexaMsgRspBase* const* responses, size_t count)
{
    try {
        for (size_t i = 0; i < count; ++i)
            LOG_DEBUG("<-- Send Msg (fd = %d): %s [ReqSeq = %ld]", fd,
                      messageTypeName(responses[i]->header().msg_type()),
                      responses[i]->req_seq_no());
        // Held until the frames are handed over: the connection is not deleted under it.
        IPC::ConnectionUse use(fd);
        IPC::ConnectionBase* conn = use.get();
        if (conn == nullptr)
            CR_ERROR_REPORT_CODE(0, "Can't find connection for fd(", fd, ")");
        size_t total = 0;
        for (size_t i = 0; i < count; ++i) {
            const size_t length = responses[i]->ByteSizeLong();
            if (length == 0 || length > static_cast<size_t>(std::numeric_limits<int32_t>::max() - 4))
                CR_ERROR_REPORT_CODE(0, "response of ", length, " bytes cannot be framed");
            total += 4 + length;
        }
        if (total > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
            CR_ERROR_REPORT_CODE(0, "responses of ", total, " bytes cannot be written at once");
        // Lengths and messages in one write.
        std::string frames(total, '\0');
        size_t at = 0;
        for (size_t i = 0; i < count; ++i) {
            // The size cached by ByteSizeLong above.
            const size_t length = static_cast<size_t>(responses[i]->GetCachedSize());
            encodeLength(static_cast<uint32_t>(length), &frames[at]);
            google::protobuf::io::ArrayOutputStream out(&frames[at + 4], static_cast<int>(length));
            google::protobuf::io::CodedOutputStream coded(&out);
            coded.SetSerializationDeterministic(true);
            responses[i]->SerializeWithCachedSizes(&coded);
            if (coded.HadError())
                CR_ERROR_REPORT_CODE(0, "response cannot be serialised");
            at += 4 + length;
        }
        if (total > 0)
            conn->enqueueWrite(frames.data(), static_cast<int>(total));
        for (size_t i = 0; i < count; ++i)
            LOG_DEBUG("<-- Send Msg (fd = %d): %s [ReqSeq = %ld] DONE", fd,
                      messageTypeName(responses[i]->header().msg_type()),
                      responses[i]->req_seq_no());
        return 0;
    } catch (const std::exception& e) {
        LOG_ERROR("%s", e.what());
        return -1;
    }
}

} // namespace vexa
