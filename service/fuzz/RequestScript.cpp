/*
 * Turns fuzzer bytes into a RequestScript. The first byte picks one to three connections; each
 * step then reads four bytes: kind and connection, target and reply flag, ref, and variant.
 * Reading stops at the end of the input or at kMaxSteps steps.
 */
#include "service/fuzz/RequestScript.h"

namespace vexa {

namespace {

// Bytes past the end read as 0.
class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool empty() const { return m_at >= m_size; }
    uint8_t next() { return m_at < m_size ? m_data[m_at++] : 0; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

// Weighted by how much of the daemon each kind reaches.
constexpr RequestScript::Kind kKinds[16] = {
    RequestScript::REGISTER,      RequestScript::CREATE_GRAPH,  RequestScript::INFER,
    RequestScript::CREATE_GRAPH,  RequestScript::INFER,         RequestScript::DESTROY_GRAPH,
    RequestScript::UNREGISTER,    RequestScript::CANCEL_TASK,   RequestScript::INFER,
    RequestScript::DESTROY_GRAPH, RequestScript::QUERY_STATUS,  RequestScript::QUERY_BUFFER_SIZE,
    RequestScript::CREATE_GRAPH,  RequestScript::REGISTER,      RequestScript::INFER,
    RequestScript::NO_HANDLER,
};

// Half the byte values target the connection's own client.
constexpr RequestScript::Who kWhos[8] = {
    RequestScript::OWN,       RequestScript::OWN,    RequestScript::OWN,   RequestScript::OWN,
    RequestScript::OWN_FIRST, RequestScript::NOBODY, RequestScript::OTHER, RequestScript::UNKNOWN,
};

} // namespace

RequestScript RequestScript::decode(const uint8_t* data, size_t size)
{
    ByteReader in(data, size);
    RequestScript script;
    // An empty input reads 0 here, giving one connection and no steps.
    script.connections = 1 + in.next() % 3;
    while (!in.empty() && script.steps.size() < kMaxSteps) {
        Step step;
        const uint8_t head = in.next();
        // Example: head 37 gives kind index 5, DESTROY_GRAPH, and connection 37 / 16 = 2 modulo
        // the connection count.
        step.kind = kKinds[head % 16];
        step.conn = static_cast<uint8_t>((head / 16) % script.connections);
        const uint8_t who = in.next();
        step.who = kWhos[who % 8];
        // No reply is asked for when bits 3 to 5 of the byte are all set, one value in eight, e.g.
        // 56 to 63.
        step.needReply = (who / 8) % 8 != 7;
        // A partial last step reads zeros for its missing bytes.
        step.ref = in.next();
        step.variant = in.next();
        script.steps.push_back(step);
    }
    return script;
}

} // namespace vexa
