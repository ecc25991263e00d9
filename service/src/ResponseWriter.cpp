/*
 * framing returns one shared writer that sends each response through vexaSendRspMessage and
 * returns that call's result.
 */
#include "service/src/ResponseWriter.h"

#include "protocol/src/vexa_protocol.h"

namespace vexa {

namespace {

class FramingWriter : public ResponseWriter {
public:
    int send(int socket, const VexaMsgRspBase& response) override
    {
        return vexaSendRspMessage(socket, &response);
    }
};

} // namespace

ResponseWriter& ResponseWriter::framing()
{
    static FramingWriter writer;
    return writer;
}

} // namespace vexa
