/*
 * Drives one fuzz script through the daemon's dispatcher and checks what came back. run gives each
 * connection a FeedConnection and RequestAssembler, then each step goes through clientOf (whose id
 * it carries), fillRequest (its body) and feed (framing, reassembly, dispatch), which records a
 * Sent per request. Every request takes the next value of m_nextSeq and is pushed onto run.sent at
 * once, so within a run a sequence number minus firstSeq is its index in sent. Ids of earlier
 * clients, graphs and tasks are read back from the answer log through answerOf, which waits only
 * when an answer is owed. After the steps come allAnswered, checkAnswers and leave, in that order.
 */
#include "service/fuzz/RequestWorld.h"

#include "protocol/src/RequestAssembler.h"
#include "protocol/vexa_message.pb.h"
#include "service/fuzz/FeedConnection.h"
#include "service/src/core/ServiceConfigParser.h"
#include "service/src/daemon/ServiceComponents.h"
#include "service/src/front/MessageDispatcher.h"
#include "utils/Log.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace vexa {

namespace {

// Long enough for a loaded machine; a request the daemon lost never comes.
constexpr std::chrono::milliseconds kAnswerLimit{10000};

// Ids no client, graph or task of the daemon ever gets.
constexpr uint64_t kUnknownId = uint64_t(1) << 48;

// What the fake devices report a graph needs.
constexpr uint64_t kInputSize = 36000;
constexpr uint64_t kOutputSize = 4000;

// The table follows the order of RequestScript::Kind, so each of its nine values indexes its own
// name.
const char* kindName(RequestScript::Kind kind)
{
    static const char* const names[] = {"register",   "unregister",        "create-graph",
                                        "destroy-graph", "infer",          "cancel-task",
                                        "query-buffer-size", "query-status", "no-handler"};
    return names[kind];
}

} // namespace

// One fed connection. link owns the descriptor that fd copies, and assembler rebuilds whole
// messages from the bytes written into it. closed is set once the dispatcher refuses a message on
// it, after which run skips its steps.
struct RequestWorld::Conn {
    std::unique_ptr<FeedConnection> link;
    std::unique_ptr<RequestAssembler> assembler;
    int fd = -1;
    bool closed = false;
    std::vector<int> slots; // its clients' register requests, in order
};

// A request handed on.
struct RequestWorld::Sent {
    // kind is filled in by the caller after feed returns. type is the header's message type, and
    // an answer to it is expected to carry type + 1.
    RequestScript::Kind kind = RequestScript::REGISTER;
    int type = 0;
    uint64_t seq = 0;
    int conn = 0;
    bool needReply = true;
    int slot = -1; // the client of its own connection it named, if any
};

// A register request of the run; the client it made, once its answer is in.
struct RequestWorld::Slot {
    // sent is the index in Run::sent of the register request; idOfSlot reads the client id from
    // that request's answer.
    int conn = 0;
    size_t sent = 0;
    bool removed = false; // an unregister of it was handed on
};

// State of one run. script is referenced, not copied. graphs and tasks hold indexes into sent, and
// firstSeq is m_nextSeq at the start, so seq - firstSeq is an index into sent.
struct RequestWorld::Run {
    const RequestScript& script;
    std::vector<Conn> conns;
    std::vector<Sent> sent;
    std::vector<Slot> slots;
    std::vector<size_t> graphs; // create-graph requests
    std::vector<size_t> tasks;  // inference requests
    uint64_t firstSeq = 0;
};

RequestWorld::RequestWorld()
{
    // The folder and its environment variables are set up before the configuration is read and
    // before the components are built.
    setUpFolder();
    ServiceConfigParser& config = ServiceConfigParser::getInstance();
    const std::string configPath = m_dir + "/request.config";
    // Two fake devices with all latencies 0 and a limit of 3 graphs, so a short script can already
    // reach the graph limit and the per-device limit.
    writeFile(configPath,
              R"({"fake_device_settings": {"enable_fake_device": true, "fake_device_number": 2,
                   "alloc_graph_latency": 0, "load_tensor_latency": 0, "get_result_latency": 0,
                   "latency_distribution_stddev": 0},
                  "service_settings": {"max_graph_number": 3},
                  "scheduler_config": [{"subclass": 0, "max_graph_per_device": 2,
                                        "device_schedule_interval": 50}]})");
    if (!config.appendConfigFile(configPath, true)) {
        std::fprintf(stderr, "the configuration %s cannot be read\n", configPath.c_str());
        std::abort();
    }
    Log::setLevelMask(0);

    // The peer of every connection is this process, as a local client would be.
    int fds[2];
    // The socket pair only serves to read this process's credentials; both ends are closed at once
    // and m_peer is reused by every FeedConnection.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        std::abort();
    m_peer = PeerCredentials::ofSocket(fds[0]);
    ::close(fds[0]);
    ::close(fds[1]);

    // The factory keeps a raw pointer to the components, which the dispatcher owns, and hands them
    // m_answers so every answer the daemon sends is logged.
    m_dispatcher = std::make_unique<MessageDispatcher>(
        "MsgDispatcher", [this](MessageDispatcher& dispatcher) {
            auto components = std::make_unique<ServiceComponents>(
                dispatcher, ServiceConfigParser::getInstance(), &m_answers);
            m_components = components.get();
            return components;
        });
    if (!m_dispatcher->isInitialized()) {
        std::fprintf(stderr, "the daemon's components did not start\n");
        std::abort();
    }
}

RequestWorld::~RequestWorld()
{
    // The service stops before the dispatcher is destroyed; then the shared block and the folder
    // go, and errors from the folder removal are ignored.
    m_dispatcher->stopService();
    m_dispatcher.reset();
    ::shm_unlink(("/" + m_blockName).c_str());
    boost::system::error_code ignored;
    boost::filesystem::remove_all(m_dir, ignored);
}

void RequestWorld::setUpFolder()
{
    // mkdtemp replaces the XXXXXX with a unique suffix, and the daemon's install, runtime and home
    // folders are pointed inside it.
    char tmpl[] = "/tmp/vexa-request-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr)
        std::abort();
    m_dir = tmpl;
    for (const char* sub : {"/install", "/install/config", "/run", "/home"})
        boost::filesystem::create_directories(m_dir + sub);
    ::setenv("VEXA_INSTALL_DIR", (m_dir + "/install").c_str(), 1);
    ::setenv("VEXA_RUNTIME_DIR", (m_dir + "/run").c_str(), 1);
    ::setenv("HOMEPATH", (m_dir + "/home").c_str(), 1);
    m_graphFileA = m_dir + "/a.graph";
    m_graphFileB = m_dir + "/b.graph";
    // Two graph files of different sizes (4096 and 100 bytes) that create-graph requests name by
    // path.
    writeFile(m_graphFileA, std::string(4096, 'a'));
    writeFile(m_graphFileB, std::string(100, 'b'));

    // The pid in the name keeps the shared blocks of separate fuzzer processes apart. The block is
    // sized to kInputSize and outlives the closed descriptor until the destructor unlinks it.
    m_blockName = "vexa-request-fuzz-" + std::to_string(::getpid());
    const int fd = ::shm_open(("/" + m_blockName).c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(kInputSize)) != 0)
        std::abort();
    ::close(fd);
}

void RequestWorld::writeFile(const std::string& path, const std::string& text) const
{
    FILE* f = std::fopen(path.c_str(), "wb");
    // Any failed open, short write or failed close aborts.
    if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0)
        std::abort();
}

void RequestWorld::run(const RequestScript& script)
{
    Run run{script, {}, {}, {}, {}, {}, m_nextSeq};
    run.conns.resize(static_cast<size_t>(script.connections));
    for (Conn& conn : run.conns) {
        conn.link = std::make_unique<FeedConnection>(m_peer);
        conn.fd = conn.link->fd();
        conn.assembler = std::make_unique<RequestAssembler>(conn.fd);
    }
    // Answers that arrive late from an earlier run can still land in the log; they are filtered
    // out by firstSeq.
    m_answers.clear();

    for (const RequestScript::Step& step : script.steps) {
        Conn& conn = run.conns[step.conn];
        // The listen thread reads nothing more of a connection it closed.
        if (conn.closed)
            continue;
        // A step naming its own connection's client on a connection with no register yet first
        // gets a register with variant 0 that wants an answer, so clientOf always finds a slot for
        // OWN and OWN_FIRST.
        if (step.kind != RequestScript::REGISTER && conn.slots.empty() &&
            (step.who == RequestScript::OWN || step.who == RequestScript::OWN_FIRST))
            registerClient(run, step.conn, 0, true);
        if (step.kind == RequestScript::REGISTER) {
            registerClient(run, step.conn, step.variant, step.needReply);
            continue;
        }

        int slot = -1;
        // clientOf and fillRequest may wait on earlier answers, and both run before feed takes
        // this request's sequence number.
        const uint64_t clientId = clientOf(run, step, slot);
        VexaMsgReqBase request;
        request.mutable_header()->set_client_id(clientId);
        request.set_need_reply(step.needReply);
        std::string graphBytes;
        fillRequest(run, step, request, graphBytes);
        const size_t at = feed(run, step.conn, request, graphBytes, slot);
        // graphs and tasks record every create-graph and inference, refused or not; idOfRef later
        // reads whatever id their answers carry.
        run.sent[at].kind = step.kind;
        if (step.kind == RequestScript::CREATE_GRAPH)
            run.graphs.push_back(at);
        else if (step.kind == RequestScript::INFER)
            run.tasks.push_back(at);
        else if (step.kind == RequestScript::UNREGISTER && slot >= 0 && clientId != 0)
            run.slots[static_cast<size_t>(slot)].removed = true;
    }

    // Waits until allAnswered holds for the log, checking again as answers come in, for at most
    // kAnswerLimit.
    if (!m_answers.waitFor([&](const std::vector<AnswerLog::Answer>& a) { return allAnswered(run, a); },
                           kAnswerLimit))
        fail(run, "a request owed an answer got none");
    checkAnswers(run, m_answers.snapshot());
    leave(run);
}

void RequestWorld::fillRequest(Run& run, const RequestScript::Step& step, VexaMsgReqBase& request,
                               std::string& graphBytes)
{
    const uint8_t v = step.variant;
    switch (step.kind) {
    case RequestScript::UNREGISTER:
        request.mutable_header()->set_msg_type(VEXA_MESSAGE_UNREGISTER_REQ);
        request.mutable_unregister_client();
        break;
    case RequestScript::CREATE_GRAPH: {
        request.mutable_header()->set_msg_type(VEXA_MESSAGE_CREATE_GRAPH_REQ);
        VexaMsgReqCreateGraph& body = *request.mutable_create_graph();
        // v % 8 picks the source. 0 to 3 give inline bytes: source 2 gives "graph-2;" three times,
        // 24 bytes, so graph_data_size is 24 and feed sends those bytes after the frame. 4 and 5
        // name the graph files, 6 names a path never written, and 7 gives neither.
        const int source = v % 8;
        if (source < 4) {
            // Few contents, so that clients share graphs and the limit is reached.
            for (int i = 0; i <= source; ++i)
                graphBytes += "graph-" + std::to_string(source) + ";";
            body.set_graph_data_size(graphBytes.size());
        } else if (source == 4) {
            body.set_graph_path(m_graphFileA);
        } else if (source == 5) {
            body.set_graph_path(m_graphFileB);
        } else if (source == 6) {
            body.set_graph_path(m_dir + "/missing.graph");
        }
        body.set_graph_name("g" + std::to_string(source));
        // The upper five bits of v each add one optional field, valued from ref. For example, v =
        // 0x35 reads file B and sets a device tag "dev" + ref % 2 and an expected device count of
        // 1 + ref % 3.
        if ((v & 0x08) != 0)
            body.set_graph_tag("tag");
        if ((v & 0x10) != 0)
            body.set_device_tag("dev" + std::to_string(step.ref % 2));
        if ((v & 0x20) != 0)
            body.set_expect_devices(1 + step.ref % 3);
        if ((v & 0x40) != 0) {
            body.set_update_runtime_priority(true);
            body.set_runtime_priority(step.ref % 4);
        }
        if ((v & 0x80) != 0)
            body.set_subclass(1 + step.ref % 2);
        break;
    }
    case RequestScript::DESTROY_GRAPH:
        request.mutable_header()->set_msg_type(VEXA_MESSAGE_DESTROY_GRAPH_REQ);
        request.mutable_destroy_graph()->set_graph_id(idOfRef(run, run.graphs, step.ref));
        if ((v & 1) != 0)
            request.mutable_destroy_graph()->set_device_tag("dev" + std::to_string(step.ref % 2));
        break;
    case RequestScript::INFER: {
        request.mutable_header()->set_msg_type(VEXA_MESSAGE_INFER_TASK_REQ);
        VexaMsgReqInferTask& body = *request.mutable_infer_task();
        body.set_graph_id(idOfRef(run, run.graphs, step.ref));
        // The buffers are input, output and aux, each of type shared memory in the block made in
        // setUpFolder. Bit 0x10 gives the input another type, bit 0x20 empties the output's name,
        // and bit 0x40 shrinks the input to 1 byte.
        VexaBufferMsg* buffers[] = {body.mutable_input_buffer(), body.mutable_output_buffer(),
                                    body.mutable_aux_buffer()};
        const uint64_t sizes[] = {kInputSize, kOutputSize, 524};
        for (int i = 0; i < 3; ++i) {
            VexaBufferMsg& b = *buffers[i];
            // Never an ION buffer: the framing refuses it before any handler.
            b.set_buffer_type((v & 0x10) != 0 && i == 0 ? VexaBufferMsg::UNKNOWN_BUFFER
                                                        : VexaBufferMsg::SHARE_MEMORY_BUFFER);
            b.set_name((v & 0x20) != 0 && i == 1 ? std::string() : m_blockName);
            b.set_size((v & 0x40) != 0 && i == 0 ? 1 : sizes[i]);
        }
        body.mutable_aux_buffer()->set_in_use((v & 1) != 0);
        const VexaBufferMsg::BufferAttr attrs[] = {VexaBufferMsg::ATTR_NONE, VexaBufferMsg::ATTR_TIME_TAKEN,
                                                   VexaBufferMsg::ATTR_THERMAL, VexaBufferMsg::ATTR_DEBUG_INFO,
                                                   VexaBufferMsg::ATTR_ALL};
        // For example, v = 6 gives (6 / 2) % 5 = 3, ATTR_DEBUG_INFO, and an aux buffer not in use
        // because bit 0 is clear.
        body.mutable_aux_buffer()->set_buffer_attr(attrs[(v / 2) % 5]);
        break;
    }
    case RequestScript::CANCEL_TASK:
        request.mutable_header()->set_msg_type(VEXA_MESSAGE_CANCEL_TASK_REQ);
        request.mutable_cancel_task()->set_task_id(idOfRef(run, run.tasks, step.ref));
        break;
    case RequestScript::QUERY_BUFFER_SIZE:
        request.mutable_header()->set_msg_type(VEXA_MESSAGE_QUERY_BUFFER_SIZE_REQ);
        request.mutable_query_buffer_size()->set_graph_id(idOfRef(run, run.graphs, step.ref));
        break;
    case RequestScript::QUERY_STATUS:
        request.mutable_header()->set_msg_type(VEXA_MESSAGE_QUERY_STATUS_REQ);
        // The raw variant goes through unchecked, so every query type from 0 to 255 is tried.
        request.mutable_query_status()->set_query_type(v);
        break;
    case RequestScript::NO_HANDLER:
        // A response's type where a request's belongs.
        request.mutable_header()->set_msg_type(static_cast<VexaMessageType>(1 + 2 * (v % 4)));
        break;
    // Register steps go through registerClient and never get here.
    case RequestScript::REGISTER:
        break;
    }
}

size_t RequestWorld::feed(Run& run, int connIndex, VexaMsgReqBase& request, const std::string& graphBytes,
                          int slot)
{
    // The Sent record is pushed before anything is written, so at and the sequence number are
    // fixed even when a later check fails.
    Conn& conn = run.conns[static_cast<size_t>(connIndex)];
    Sent sent;
    sent.type = request.header().msg_type();
    sent.seq = m_nextSeq++;
    sent.conn = connIndex;
    sent.needReply = request.need_reply();
    sent.slot = slot;
    request.set_req_seq_no(sent.seq);
    run.sent.push_back(sent);
    const size_t at = run.sent.size() - 1;

    std::string frame = request.SerializeAsString();
    const uint32_t length = static_cast<uint32_t>(frame.size());
    // A 4-byte little-endian length of the serialized message: 300 bytes give the prefix 0x2C 0x01
    // 0x00 0x00. The graph bytes follow and are not counted in it.
    const char prefix[4] = {static_cast<char>(length), static_cast<char>(length >> 8),
                            static_cast<char>(length >> 16), static_cast<char>(length >> 24)};
    frame.insert(0, prefix, 4);
    frame += graphBytes;
    size_t done = 0;
    // The frame goes in as chunks the size of the space the assembler offers, each committed
    // before the next is asked for.
    while (done < frame.size()) {
        const RequestAssembler::Space space = conn.assembler->space();
        const size_t n = std::min(space.size, frame.size() - done);
        std::memcpy(space.data, frame.data() + done, n);
        conn.assembler->commit(n);
        done += n;
    }
    std::unique_ptr<VexaMsgReqBase> whole;
    int rc = 0;
    // Every complete message is drained and dispatched. A false from dispatch closes the
    // connection, so a further message from the same feed is a fault.
    while ((rc = conn.assembler->next(whole)) == 1) {
        if (conn.closed) {
            fail(run, "a request followed one that closed its connection");
        }
        if (!m_dispatcher->dispatch(std::move(whole), conn.fd))
            conn.closed = true;
    }
    // A negative result, or a message still half read once the bytes are drained, fails the run.
    // So the graph bytes after the frame must have been taken as part of this message.
    if (rc < 0 || conn.assembler->inMessage())
        fail(run, "the framing did not put the request together");
    return at;
}

size_t RequestWorld::registerClient(Run& run, int connIndex, uint8_t variant, bool needReply)
{
    VexaMsgReqBase request;
    request.mutable_header()->set_msg_type(VEXA_MESSAGE_REGISTER_REQ);
    request.set_need_reply(needReply);
    VexaMsgReqRegister& body = *request.mutable_register_client();
    // An empty name is refused.
    body.set_client_name(variant % 8 == 7 ? std::string() : "fuzz" + std::to_string(variant % 3));
    body.set_api_major_version(variant / 64);
    body.set_api_minor_version((variant / 8) % 8);
    const size_t at = feed(run, connIndex, request, std::string(), -1);
    run.sent[at].kind = RequestScript::REGISTER;
    Slot slot;
    slot.conn = connIndex;
    slot.sent = at;
    // The slot is added whether or not the register succeeds; idOfSlot later gives 0 for one that
    // was refused or got no answer.
    run.slots.push_back(slot);
    run.conns[static_cast<size_t>(connIndex)].slots.push_back(static_cast<int>(run.slots.size() - 1));
    return at;
}

uint64_t RequestWorld::clientOf(Run& run, const RequestScript::Step& step, int& slot)
{
    slot = -1;
    const Conn& own = run.conns[step.conn];
    switch (step.who) {
    case RequestScript::OWN:
        // The auto-register in run ensures slots is not empty here.
        slot = own.slots.back();
        break;
    case RequestScript::OWN_FIRST:
        slot = own.slots.front();
        break;
    case RequestScript::NOBODY:
        return 0;
    case RequestScript::OTHER: {
        // The next connection wraps around, and it yields 0 when that connection has no register
        // yet. The slot is set only when it is the step's own connection, so an unregister there
        // can mark it removed.
        const Conn& other = run.conns[(step.conn + 1) % run.conns.size()];
        if (other.slots.empty())
            return 0;
        const int otherSlot = other.slots.back();
        const uint64_t id = idOfSlot(run, otherSlot);
        // With one connection the next one is itself.
        if (&other == &own)
            slot = otherSlot;
        return id;
    }
    case RequestScript::UNKNOWN:
        // kUnknownId plus the sequence number this request is about to get: with m_nextSeq at 5
        // the id is 2^48 + 5.
        return kUnknownId + m_nextSeq;
    }
    return idOfSlot(run, slot);
}

uint64_t RequestWorld::idOfSlot(Run& run, int slot)
{
    const std::optional<AnswerLog::Answer> answer = answerOf(run, run.slots[static_cast<size_t>(slot)].sent);
    // Only a successful register answer gives an id; no answer, or an error status, gives 0.
    return answer && answer->status == 0 ? answer->clientId : 0;
}

uint64_t RequestWorld::idOfRef(Run& run, const std::vector<size_t>& earlier, uint8_t ref)
{
    // ref % 8 == 7 always asks for an unknown id. Otherwise the index wraps: ref 10 with three
    // graphs gives 10 % 3 = 1, the second create-graph. An answer yields its id whatever its
    // status.
    if (ref % 8 == 7 || earlier.empty())
        return kUnknownId + m_nextSeq;
    const std::optional<AnswerLog::Answer> answer = answerOf(run, earlier[ref % earlier.size()]);
    return answer ? answer->id : 0;
}

std::optional<AnswerLog::Answer> RequestWorld::answerOf(Run& run, size_t index)
{
    const Sent& sent = run.sent[index];
    std::optional<AnswerLog::Answer> found;
    auto find = [&](const std::vector<AnswerLog::Answer>& answers) {
        for (const AnswerLog::Answer& a : answers) {
            // Matching type + 1 keeps task-done events, which carry the same sequence number, from
            // being taken for the answer.
            if (a.reqSeqNo == sent.seq && a.type == sent.type + 1) {
                found = a;
                return true;
            }
        }
        return false;
    };
    if (owed(run, sent)) {
        if (!m_answers.waitFor(find, kAnswerLimit))
            fail(run, "request " + std::to_string(sent.seq) + " owed an answer got none");
    } else {
        // A request owed no answer is looked up once without waiting; an answer may still come
        // later.
        m_answers.waitFor(find, std::chrono::milliseconds(0));
    }
    return found;
}

bool RequestWorld::owed(const Run& run, const Sent& sent) const
{
    // Nothing is owed to a request that wanted no answer, to one with no handler, or on a closed
    // connection.
    if (!sent.needReply || sent.kind == RequestScript::NO_HANDLER ||
        run.conns[static_cast<size_t>(sent.conn)].closed)
        return false;
    // Answers to a client that has gone are dropped, but for the unregister's own,
    // which goes to the connection it came on.
    if (sent.kind == RequestScript::UNREGISTER)
        return true;
    // A request with no own-connection slot is owed its answer; one whose slot has been
    // unregistered is not.
    return sent.slot < 0 || !run.slots[static_cast<size_t>(sent.slot)].removed;
}

bool RequestWorld::allAnswered(const Run& run, const std::vector<AnswerLog::Answer>& answers) const
{
    std::map<uint64_t, const AnswerLog::Answer*> bySeq;
    std::map<uint64_t, bool> done;    // inference requests with their task-done event
    std::map<uint64_t, bool> stopped; // tasks a cancel reported cancelled
    for (const AnswerLog::Answer& a : answers) {
        // Answers from earlier runs are skipped. bySeq keeps the last answer per request other
        // than a task-done event, and stopped is keyed by task id.
        if (a.reqSeqNo < run.firstSeq)
            continue;
        if (a.type == VEXA_MESSAGE_TASK_DONE_MSG)
            done[a.reqSeqNo] = true;
        else
            bySeq[a.reqSeqNo] = &a;
        if (a.type == VEXA_MESSAGE_CANCEL_TASK_RSP && a.canceled)
            stopped[a.id] = true;
    }
    for (const Sent& sent : run.sent) {
        if (!owed(run, sent))
            continue;
        const auto it = bySeq.find(sent.seq);
        if (it == bySeq.end())
            return false;
        // An accepted task of a client still there ends with its event, also when its
        // graph went; only a cancel that took it out spares it.
        const AnswerLog::Answer& a = *it->second;
        // An accepted inference keeps the wait going until its task-done event comes, unless a
        // cancel reported its task cancelled.
        if (sent.kind == RequestScript::INFER && a.status == 0 && !stopped.count(a.id) &&
            !done.count(sent.seq))
            return false;
    }
    return true;
}

void RequestWorld::checkAnswers(const Run& run, const std::vector<AnswerLog::Answer>& answers)
{
    std::map<uint64_t, int> answered;
    std::map<uint64_t, int> events;
    std::map<uint64_t, bool> refused; // inference requests answered with an error
    // The first pass collects every refused inference, so the second can refuse a task-done event
    // for any of them.
    for (const AnswerLog::Answer& a : answers) {
        if (a.type == VEXA_MESSAGE_INFER_TASK_RSP && a.status != 0)
            refused[a.reqSeqNo] = true;
    }
    for (const AnswerLog::Answer& a : answers) {
        if (a.reqSeqNo < run.firstSeq)
            continue; // a late answer of an earlier run
        // The index comes from the contiguous sequence numbers of the run; a number beyond sent
        // fails the run.
        const size_t index = static_cast<size_t>(a.reqSeqNo - run.firstSeq);
        if (index >= run.sent.size())
            fail(run, "an answer names request " + std::to_string(a.reqSeqNo) + ", never sent");
        const Sent& sent = run.sent[index];
        if (a.type == VEXA_MESSAGE_TASK_DONE_MSG) {
            // An event is allowed only for an inference, once, and never after an error answer to
            // it.
            if (sent.kind != RequestScript::INFER || ++events[a.reqSeqNo] > 1 || refused.count(a.reqSeqNo))
                fail(run, "a second or stray task-done event for request " + std::to_string(a.reqSeqNo));
            continue;
        }
        // Every other answer must be of type + 1, to a request that wanted one, and come once.
        // That the owed answers came at all was already checked by allAnswered.
        if (a.type != sent.type + 1)
            fail(run, "request " + std::to_string(a.reqSeqNo) + " was answered with type " + std::to_string(a.type));
        if (!sent.needReply)
            fail(run, "request " + std::to_string(a.reqSeqNo) + " wanted no answer and got one");
        if (++answered[a.reqSeqNo] > 1)
            fail(run, "request " + std::to_string(a.reqSeqNo) + " was answered twice");
    }
}

void RequestWorld::leave(Run& run)
{
    // Every client still there unregisters, as a well-behaved client does.
    std::vector<size_t> unregisters;
    // First pass: each slot with a known id on an open connection gets an unregister, and idOfSlot
    // may wait for that id. removed is set before waiting, so later lookups treat the slot as
    // gone.
    for (size_t s = 0; s < run.slots.size(); ++s) {
        Slot& slot = run.slots[s];
        if (slot.removed || run.conns[static_cast<size_t>(slot.conn)].closed)
            continue;
        const uint64_t id = idOfSlot(run, static_cast<int>(s));
        if (id == 0)
            continue;
        VexaMsgReqBase request;
        request.mutable_header()->set_msg_type(VEXA_MESSAGE_UNREGISTER_REQ);
        request.mutable_header()->set_client_id(id);
        request.set_need_reply(true);
        request.mutable_unregister_client();
        const size_t at = feed(run, slot.conn, request, std::string(), static_cast<int>(s));
        run.sent[at].kind = RequestScript::UNREGISTER;
        slot.removed = true;
        unregisters.push_back(at);
    }
    // The unregister answers are owed, so this waits for each, or fails after kAnswerLimit.
    for (size_t at : unregisters)
        answerOf(run, at);
    // A client whose id never came back (its register wanted no answer) leaves with its
    // connection, as when the client program ends.
    for (const Slot& slot : run.slots) {
        Conn& conn = run.conns[static_cast<size_t>(slot.conn)];
        if (slot.removed || conn.closed)
            continue;
        VexaMsgReqBase request;
        request.mutable_header()->set_msg_type(VEXA_MESSAGE_REGISTER_RSP);
        request.set_need_reply(true);
        // A register response's type has no handler, so the connection must close. Its kind is
        // NO_HANDLER, so no answer is owed, and any later slot on that connection is skipped as
        // closed.
        const size_t at = feed(run, slot.conn, request, std::string(), -1);
        run.sent[at].kind = RequestScript::NO_HANDLER;
        if (!conn.closed)
            fail(run, "a request of no handler's type left its connection open");
    }

    // Then nothing of theirs is left: no client, graph, task or client thread.
    ServiceComponents::Holdings held;
    // Cleanup in the daemon may lag behind the answers, so its holdings are polled every 50
    // microseconds until empty, or the run fails after kAnswerLimit.
    const auto limit = std::chrono::steady_clock::now() + kAnswerLimit;
    for (;;) {
        held = m_components->holdings();
        if (!held.clients && held.graphs == 0 && held.tasks == 0 && held.clientPools == 0)
            break;
        if (std::chrono::steady_clock::now() > limit) {
            std::ostringstream what;
            what << "left behind: clients " << held.clients << ", graphs " << held.graphs << ", tasks "
                 << held.tasks << ", client threads " << held.clientPools;
            fail(run, what.str());
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    // Only now no component looks the connections up any more.
    run.conns.clear();
}

void RequestWorld::fail(const Run& run, const std::string& what)
{
    std::ostringstream out;
    // Writes each sent request with its removed and closed marks, then this run's answers, to
    // stderr and aborts. conns is checked for emptiness before it is indexed.
    out << "request fuzzer: " << what << "\nconnections " << run.script.connections << "\nsent:\n";
    for (const Sent& s : run.sent)
        out << "  seq " << s.seq << " " << kindName(s.kind) << " type " << s.type << " conn " << s.conn
            << (s.needReply ? "" : " no-reply") << " slot " << s.slot
            << (s.slot >= 0 && run.slots[static_cast<size_t>(s.slot)].removed ? " (removed)" : "")
            << (run.conns.empty() || !run.conns[static_cast<size_t>(s.conn)].closed ? "" : " (closed)") << "\n";
    out << "answers:\n";
    for (const AnswerLog::Answer& a : m_answers.snapshot())
        if (a.reqSeqNo >= run.firstSeq)
            out << "  seq " << a.reqSeqNo << " type " << a.type << " status " << a.status << " client "
                << a.clientId << " id " << a.id << (a.canceled ? " canceled" : "") << "\n";
    std::fputs(out.str().c_str(), stderr);
    std::abort();
}

} // namespace vexa
