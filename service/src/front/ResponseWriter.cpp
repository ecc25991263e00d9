/*
 * Supplies the daemon's default writer, which hands frames to the protocol's send functions, and a
 * fallback sendAll that sends frames one by one.
 */
#include "service/src/front/ResponseWriter.h"

#include "protocol/src/vexa_protocol.h"

namespace vexa {

namespace {

class FramingWriter : public ResponseWriter {
public:
    int send(int socket, const VexaMsgRspBase& response) override
    {
        return vexaSendRspMessage(socket, &response);
    }
    int sendAll(int socket, const VexaMsgRspBase* const* responses, size_t count) override
    {
        return vexaSendRspMessages(socket, responses, count);
    }
};

} // namespace

int ResponseWriter::sendAll(int socket, const VexaMsgRspBase* const* responses, size_t count)
{
    int result = 0;
    // A failed frame does not stop the rest: every frame is tried, and any failure makes the
    // result -1.
    for (size_t i = 0; i < count; ++i) {
        if (send(socket, *responses[i]) != 0)
            result = -1;
    }
    return result;
}

ResponseWriter& ResponseWriter::framing()
{
    static FramingWriter writer;
    return writer;
}

} // namespace vexa
