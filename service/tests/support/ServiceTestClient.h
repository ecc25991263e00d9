#pragma once

#include "protocol/vexa_message.pb.h"
#include "utils/tests/IpcTestSupport.h"

#include <cstdint>
#include <string>

namespace vexa {
namespace test {

// A client of the service socket speaking the framed protocol: 4-byte little-endian
// length, then the message. Receives give up after kWaitLimit.
class ServiceTestClient {
public:
    explicit ServiceTestClient(const std::string& socketPath) : m_raw(socketPath) {}

    bool connected() const { return m_raw.connected(); }
    IPC::test::RawClient& raw() { return m_raw; }

    static std::string frameOf(const std::string& body)
    {
        const uint32_t n = static_cast<uint32_t>(body.size());
        std::string out;
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
        return out + body;
    }

    static VexaMsgReqBase request(VexaMessageType type, uint64_t clientId, uint64_t seq)
    {
        VexaMsgReqBase r;
        r.mutable_header()->set_msg_type(type);
        r.mutable_header()->set_client_id(clientId);
        r.set_req_seq_no(seq);
        r.set_need_reply(true);
        return r;
    }

    // The request's frame, then trailing bytes (a create-graph request's graph).
    bool send(const VexaMsgReqBase& request, const std::string& trailing = std::string())
    {
        return m_raw.send(frameOf(request.SerializeAsString()) + trailing);
    }

    // One frame's body, whatever message it holds (a snapshot, on the snapshot socket);
    // false when none came whole.
    bool receiveFrame(std::string& body)
    {
        const std::string prefix = m_raw.receive(4);
        if (prefix.size() != 4)
            return false;
        uint32_t n = 0;
        for (int i = 0; i < 4; ++i)
            n |= static_cast<uint32_t>(static_cast<unsigned char>(prefix[i])) << (8 * i);
        body = m_raw.receive(n);
        return body.size() == n;
    }

    // One response or event; false when none came.
    bool receive(VexaMsgRspBase& response)
    {
        std::string body;
        return receiveFrame(body) && response.ParseFromString(body);
    }

    bool seesEnd() { return m_raw.seesEnd(); }

    // Registers under name: the client id the daemon gave, 0 when refused or unanswered.
    uint64_t registerAs(const std::string& name, uint64_t seq = 1)
    {
        VexaMsgReqBase reg = request(VEXA_MESSAGE_REGISTER_REQ, 0, seq);
        reg.mutable_register_client()->set_client_name(name);
        VexaMsgRspBase rsp;
        if (!send(reg) || !receive(rsp) || rsp.status() != 0)
            return 0;
        return rsp.header().client_id();
    }

private:
    IPC::test::RawClient m_raw;
};

} // namespace test
} // namespace vexa
