#include "protocol/src/vexa_protocol.h"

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
#include <string>

namespace vexa {

namespace {

// Reads of a frame body start at this size and double.
constexpr size_t kFirstChunk = 64 * 1024;

int32_t decodeLength(const unsigned char* bytes)
{
    const uint32_t v = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
                       (static_cast<uint32_t>(bytes[2]) << 16) |
                       (static_cast<uint32_t>(bytes[3]) << 24);
    return static_cast<int32_t>(v);
}

void encodeLength(uint32_t length, char* bytes)
{
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<char>((length >> (8 * i)) & 0xFFu);
}

void* graphDataAddress(const VexaMsgReqBase& request)
{
    return reinterpret_cast<void*>(static_cast<uintptr_t>(request.create_graph().graph_data()));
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
    std::free(graphDataAddress(*request));
    request->mutable_create_graph()->clear_graph_data();
}

void* takeGraphData(VexaMsgReqBase* request)
{
    if (!request->has_create_graph() || !request->create_graph().has_graph_data())
        return nullptr;
    void* block = graphDataAddress(*request);
    request->mutable_create_graph()->clear_graph_data();
    return block;
}

int vexaReceiveReqMessage(int fd, VexaMsgReqBase* request)
{
    LOG_DEBUG("--> Receiving Msg (fd = %d)", fd);
    void* graphBlock = nullptr; // owned here until the request holds it
    try {
        IPC::ConnectionBase* conn = IPC::connectionOfFd(fd);
        unsigned char prefix[4];
        conn->read(prefix, 4);
        const int32_t length = decodeLength(prefix);
        if (length < 0 || length > kMaxRequestFrameLength)
            CR_ERROR_REPORT_CODE(0, "request frame length ", length, " is outside 1..",
                                 kMaxRequestFrameLength);
        std::string body;
        if (length == 0)
            conn->read(nullptr, 0); // refused by the read, with its own text
        // Grown as bytes arrive: a length that the client does not back with data
        // costs at most about twice the data it did send.
        for (size_t got = 0; got < static_cast<size_t>(length);) {
            const size_t chunk =
                std::min(static_cast<size_t>(length) - got, std::max(kFirstChunk, got));
            body.resize(got + chunk);
            conn->read(&body[got], static_cast<int>(chunk));
            got += chunk;
        }
        if (!request->ParseFromString(body))
            return -1;
        // Whatever a client put in graph_data is no address of ours.
        if (request->has_create_graph())
            request->mutable_create_graph()->clear_graph_data();
        // An absent type would read as a register request.
        if (!request->has_header() || !request->header().has_msg_type())
            CR_ERROR_REPORT_CODE(0, "request without a message type refused");

        const int type = request->header().msg_type();
        if (type == VEXA_MESSAGE_CREATE_GRAPH_REQ) {
            const uint64_t size = request->create_graph().graph_data_size();
            if (size != 0) {
                if (size > kMaxGraphDataSize)
                    CR_ERROR_REPORT_CODE(0, "graph data size ", size, " refused: at most ",
                                         kMaxGraphDataSize, " bytes");
                graphBlock = std::malloc(static_cast<size_t>(size));
                if (graphBlock == nullptr) {
                    LOG_ERROR("Allocate internal buffer for graph data message failed.");
                    request->Clear();
                    return -1;
                }
                // Straight into the block the graph will keep.
                conn->read(graphBlock, static_cast<int>(size));
                request->mutable_create_graph()->set_graph_data(
                    static_cast<uint64_t>(reinterpret_cast<uintptr_t>(graphBlock)));
                graphBlock = nullptr;
            }
        } else if (type == VEXA_MESSAGE_INFER_TASK_REQ) {
            const VexaMsgReqBase& message = *request;
            errno = 0; // the reports below carry no system error
            CR_ASSERT_THROW(message.infer_task().input_buffer().buffer_type() != VexaBufferMsg::ION_BUFFER);
            CR_ASSERT_THROW(message.infer_task().output_buffer().buffer_type() != VexaBufferMsg::ION_BUFFER);
            CR_ASSERT_THROW(message.infer_task().aux_buffer().buffer_type() != VexaBufferMsg::ION_BUFFER);
        }
        LOG_DEBUG("--> Received Msg (fd = %d): %s [ReqSeq = %ld]", fd, messageTypeName(type),
                  request->req_seq_no());
        return 0;
    } catch (const std::exception& e) {
        std::free(graphBlock);
        LOG_ERROR("%s", e.what());
        return -1;
    }
}

int vexaSendRspMessage(int fd, const VexaMsgRspBase* response)
{
    try {
        const int type = response->header().msg_type();
        LOG_DEBUG("<-- Send Msg (fd = %d): %s [ReqSeq = %ld]", fd, messageTypeName(type),
                  response->req_seq_no());
        // Held until the frame is out: the connection is not deleted under the write,
        // and a write on another thread waits instead of mixing its bytes in.
        IPC::ConnectionUse use(fd);
        IPC::ConnectionBase* conn = use.get();
        if (conn == nullptr)
            CR_ERROR_REPORT_CODE(0, "Can't find connection for fd(", fd, ")");
        const size_t length = response->ByteSizeLong();
        if (length == 0 || length > static_cast<size_t>(std::numeric_limits<int32_t>::max() - 4))
            CR_ERROR_REPORT_CODE(0, "response of ", length, " bytes cannot be framed");
        // Length and message in one write.
        std::string frame(4 + length, '\0');
        encodeLength(static_cast<uint32_t>(length), &frame[0]);
        google::protobuf::io::ArrayOutputStream out(&frame[4], static_cast<int>(length));
        google::protobuf::io::CodedOutputStream coded(&out);
        coded.SetSerializationDeterministic(true);
        response->SerializeWithCachedSizes(&coded);
        if (coded.HadError())
            CR_ERROR_REPORT_CODE(0, "response cannot be serialised");
        conn->write(frame.data(), static_cast<int>(frame.size()));
        LOG_DEBUG("<-- Send Msg (fd = %d): %s [ReqSeq = %ld] DONE", fd, messageTypeName(type),
                  response->req_seq_no());
        return 0;
    } catch (const std::exception& e) {
        LOG_ERROR("%s", e.what());
        return -1;
    }
}

} // namespace vexa
