/*
 * Finds the first string of a request that passes its bound or holds a control byte, and builds a
 * log-ready record of the fault. find picks the fields by the header's type and hands each one to
 * a Checker in turn. The Checker keeps the first fault and ignores every later call, so the order
 * of the checks within a case decides which field is reported. Values reach the log only through
 * prefixOf, which cuts them to 32 bytes and masks bytes that do not print.
 */
#include "service/src/front/RequestStringBounds.h"

#include "protocol/vexa_message.pb.h"
#include "service/src/core/VexaErrorCode.h"

#include <cstdio>

namespace vexa {

namespace {

// prefixOf keeps at most this many bytes of a value; a 300-byte name is logged by its first 32
// bytes.
constexpr size_t kPrefixBytes = 32;

// Control bytes would let a client write lines of its own into the log.
std::string prefixOf(const std::string& value)
{
    // substr clamps to the string's size, so a shorter value is kept whole.
    std::string prefix = value.substr(0, kPrefixBytes);
    for (char& c : prefix) {
        const unsigned char u = static_cast<unsigned char>(c);
        // Bytes from 0x7f up are masked as well, so each byte of a multibyte UTF-8 character shows
        // as '?'. The check in Checker refuses only bytes below 0x20 and 0x7f itself.
        if (u < 0x20 || u >= 0x7f)
            c = '?';
    }
    return prefix;
}

std::string pastBound(size_t count, const char* unit, size_t bound)
{
    // For a 300-byte name bounded at 255, this gives "of 300 bytes passes its bound of 255".
    return "of " + std::to_string(count) + " " + unit + " passes its bound of " + std::to_string(bound);
}

// Looks at the fields of one request in turn; the first at fault is kept.
class Checker {
public:
    void check(const char* field, const std::string& value, size_t bound, int status)
    {
        // Once a fault is kept, later fields are not looked at, so the field reported is the first
        // at fault in the order that find checks them.
        if (m_excess)
            return;
        // Length is checked before content, so a value that is both too long and holds a control
        // byte is reported as too long.
        if (value.size() > bound) {
            m_excess = RequestStringBounds::Excess{field, pastBound(value.size(), "bytes", bound), status,
                                                   prefixOf(value)};
            return;
        }
        for (size_t at = 0; at < value.size(); ++at) {
            const unsigned char u = static_cast<unsigned char>(value[at]);
            // Bytes from 0x80 up pass, so UTF-8 text is allowed; only C0 controls and DEL are
            // refused. For example, the name "a\nb" gives "holds the control byte 0x0a at 1".
            if (u < 0x20 || u == 0x7f) {
                char fault[64];
                // The longest text is the fixed words, two hex digits and an offset of at most 20
                // digits, which fits the 64 bytes; snprintf would cut the text rather than
                // overrun.
                std::snprintf(fault, sizeof fault, "holds the control byte 0x%02x at %zu", u, at);
                m_excess = RequestStringBounds::Excess{field, fault, status, prefixOf(value)};
                return;
            }
        }
    }

    void checkCount(const char* field, size_t count, size_t bound, int status)
    {
        if (!m_excess && count > bound)
            m_excess = RequestStringBounds::Excess{field, pastBound(count, "entries", bound), status, ""};
    }

    // A group's body, also under an ungroup, which reads its tag alone.
    void checkGroup(const char* tagField, const char* mapField, const VexaMsgReqGroupDevice& body)
    {
        // The tag is checked first, then the number of map entries, then each key; the map's
        // values are not checked.
        check(tagField, body.group_tag(), RequestStringBounds::kNameBytes, VEXA_ERROR_GROUP_NOT_FOUND);
        checkCount(mapField, body.graph_tag_map().size(), RequestStringBounds::kTagMapEntries,
                   VEXA_ERROR_GROUP_NOT_FOUND);
        for (const auto& entry : body.graph_tag_map())
            check(mapField, entry.first, RequestStringBounds::kNameBytes, VEXA_ERROR_GROUP_NOT_FOUND);
    }
    // Moves the kept fault out; find makes a fresh Checker for each request and reads it once.
    std::optional<RequestStringBounds::Excess> result() { return std::move(m_excess); }

private:
    std::optional<RequestStringBounds::Excess> m_excess;
};

} // namespace

std::optional<RequestStringBounds::Excess> RequestStringBounds::find(const VexaMsgReqBase& request)
{
    Checker c;
    // Fields are chosen by the header's type, not by the body that is set. Reading a body that is
    // not set yields its defaults, whose strings are empty and pass. Types with no kept strings,
    // such as unregister, cancel and the queries, reach default and pass.
    switch (request.header().msg_type()) {
    case VEXA_MESSAGE_REGISTER_REQ:
        c.check("register_client.client_name", request.register_client().client_name(), kNameBytes,
                VEXA_ERROR_INVALID_CLIENT_NAME);
        break;
    case VEXA_MESSAGE_CREATE_GRAPH_REQ: {
        const VexaMsgReqCreateGraph& body = request.create_graph();
        // The path is checked first, so a request with both a long path and a bad tag reports the
        // path.
        c.check("create_graph.graph_path", body.graph_path(), kPathBytes, VEXA_ERROR_INVALID_GRAPH_PATH);
        c.check("create_graph.group_tag", body.group_tag(), kNameBytes, VEXA_ERROR_GROUP_NOT_FOUND);
        c.check("create_graph.graph_name", body.graph_name(), kNameBytes, VEXA_ERROR_INVALID_GRAPH);
        c.check("create_graph.graph_tag", body.graph_tag(), kNameBytes, VEXA_ERROR_INVALID_GRAPH);
        c.check("create_graph.stream_id", body.stream_id(), kNameBytes, VEXA_ERROR_INVALID_GRAPH);
        c.check("create_graph.device_tag", body.device_tag(), kNameBytes, VEXA_ERROR_INVALID_GRAPH);
        break;
    }
    case VEXA_MESSAGE_DESTROY_GRAPH_REQ:
        // No share is held under a longer tag.
        c.check("destroy_graph.device_tag", request.destroy_graph().device_tag(), kNameBytes,
                VEXA_ERROR_NO_RIGHTS);
        break;
    case VEXA_MESSAGE_INFER_TASK_REQ: {
        // Every block's name is kept with the task, also an aux block's not in use.
        const VexaMsgReqInferTask& body = request.infer_task();
        c.check("infer_task.input_buffer.name", body.input_buffer().name(), kBlockNameBytes,
                VEXA_ERROR_MAP_INPUT_BUFFER);
        c.check("infer_task.output_buffer.name", body.output_buffer().name(), kBlockNameBytes,
                VEXA_ERROR_MAP_OUTPUT_BUFFER);
        c.check("infer_task.aux_buffer.name", body.aux_buffer().name(), kBlockNameBytes,
                VEXA_ERROR_MAP_AUX_BUFFER);
        break;
    }
    case VEXA_MESSAGE_GROUP_DEVICE_REQ:
        c.checkGroup("group_device.group_tag", "group_device.graph_tag_map", request.group_device());
        break;
    case VEXA_MESSAGE_UNGROUP_DEVICE_REQ:
        // ungroup_device is read through the group body's type here, so its map is bounded like a
        // group's.
        c.checkGroup("ungroup_device.group_tag", "ungroup_device.graph_tag_map", request.ungroup_device());
        break;
    default:
        break;
    }
    // The result is empty when every checked field is within its bounds.
    return c.result();
}

} // namespace vexa
