// A client of vexad, as docs/client-guide.md walks through it: register, create one
// graph from a file and one from bytes, read the buffer sizes, run an inference with
// an aux block, cancel a task, ask for the status, destroy the graphs and unregister.
//
//   example_client SOCKET GRAPH_FILE GRAPH_TO_SEND
//
// It prints each step and exits 1 at the first answer it did not expect. Only the
// generated message classes of protocol/vexa_message.proto and POSIX calls are used.
#include "protocol/vexa_message.pb.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using namespace vexa;

namespace {

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what);
}

// The socket: every message is a 4-byte little-endian length, then the message.
// Answers come in the order of the requests; task-done events come in between.
class Connection {
public:
    explicit Connection(const std::string& path)
    {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
        if (m_fd < 0 || ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            fail("cannot connect to " + path + ": " + std::strerror(errno));
    }
    ~Connection() { ::close(m_fd); }

    // A request of this type, with the client id and the next sequence number. The
    // header's msg_type decides what the daemon does, not the body that is set.
    VexaMsgReqBase request(VexaMessageType type)
    {
        VexaMsgReqBase r;
        r.mutable_header()->set_msg_type(type);
        r.mutable_header()->set_client_id(m_clientId);
        r.set_req_seq_no(++m_seq);
        r.set_need_reply(true);
        return r;
    }

    // Sends the request (and bytes that follow it: a graph) and returns its answer.
    VexaMsgRspBase call(const VexaMsgReqBase& request, const std::string& trailing = std::string())
    {
        const std::string body = request.SerializeAsString();
        std::string frame;
        for (int i = 0; i < 4; ++i)
            frame.push_back(static_cast<char>((body.size() >> (8 * i)) & 0xff));
        writeAll(frame + body + trailing);
        for (;;) {
            VexaMsgRspBase message = receive();
            if (message.header().msg_type() != VEXA_MESSAGE_TASK_DONE_MSG) {
                if (message.req_seq_no() != request.req_seq_no() ||
                    message.header().msg_type() != request.header().msg_type() + 1)
                    fail("an answer to another request came");
                return message;
            }
            // Never the event of the task this request creates: its answer comes first.
            if (message.task_done().req_seq_no() == request.req_seq_no())
                fail("a task-done event came before its infer answer");
            m_done[message.task_done().task_id()] = message.task_done();
        }
    }

    // The task-done event of a task, whether it came already or is still to come.
    VexaMsgRspTaskDone waitTaskDone(uint64_t taskId)
    {
        while (m_done.count(taskId) == 0) {
            VexaMsgRspBase message = receive();
            if (message.header().msg_type() != VEXA_MESSAGE_TASK_DONE_MSG)
                fail("an answer came that no request waits for");
            m_done[message.task_done().task_id()] = message.task_done();
        }
        return m_done.at(taskId);
    }

    void setClientId(uint64_t id) { m_clientId = id; }

private:
    void writeAll(const std::string& bytes)
    {
        for (size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                fail(std::string("send failed: ") + std::strerror(errno));
            done += static_cast<size_t>(n);
        }
    }

    std::string readExactly(size_t size)
    {
        std::string bytes(size, '\0');
        for (size_t done = 0; done < size;) {
            const ssize_t n = ::recv(m_fd, &bytes[done], size - done, 0);
            if (n <= 0)
                fail("the daemon closed the connection");
            done += static_cast<size_t>(n);
        }
        return bytes;
    }

    VexaMsgRspBase receive()
    {
        const std::string prefix = readExactly(4);
        uint32_t length = 0;
        for (int i = 0; i < 4; ++i)
            length |= uint32_t(static_cast<unsigned char>(prefix[i])) << (8 * i);
        VexaMsgRspBase message;
        if (!message.ParseFromString(readExactly(length)))
            fail("an answer that does not parse");
        return message;
    }

    int m_fd = -1;
    uint64_t m_clientId = 0;
    uint64_t m_seq = 0;
    std::map<uint64_t, VexaMsgRspTaskDone> m_done;
};

// The envelope's status is unsigned: a negative code comes as its two's complement.
int statusOf(const VexaMsgRspBase& answer) { return static_cast<int>(answer.status()); }

void expectStatus(const char* step, int status, int wanted = 0)
{
    std::printf("%-24s status %d\n", step, status);
    if (status != wanted)
        fail(std::string(step) + ": status " + std::to_string(status) + ", wanted " + std::to_string(wanted));
}

// A named shared-memory block for one buffer of a task. The daemon opens it by name
// with the client's rights: read for the input, read and write for output and aux.
class SharedBlock {
public:
    SharedBlock(const std::string& name, size_t size) : m_name(name), m_size(size)
    {
        const int fd = ::shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0)
            fail("cannot make the block " + name);
        m_data = static_cast<uint8_t*>(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        ::close(fd);
        if (m_data == MAP_FAILED)
            fail("cannot map the block " + name);
    }
    ~SharedBlock()
    {
        ::munmap(m_data, m_size);
        ::shm_unlink(m_name.c_str());
    }

    // The buffer as the infer request names it.
    void describe(VexaBufferMsg* buffer, VexaBufferMsg::BufferAttr attr = VexaBufferMsg::ATTR_NONE) const
    {
        buffer->set_buffer_type(VexaBufferMsg::SHARE_MEMORY_BUFFER);
        buffer->set_name(m_name);
        buffer->set_size(m_size);
        buffer->set_buffer_attr(attr);
        buffer->set_in_use(true); // an aux block without it is not filled
    }

    uint8_t* data() const { return m_data; }

private:
    std::string m_name;
    size_t m_size;
    uint8_t* m_data = nullptr;
};

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

float floatAt(const uint8_t* bytes)
{
    float value;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

int run(const std::string& socketPath, const std::string& graphFile, const std::string& graphToSend)
{
    Connection daemon(socketPath);

    // 1. Register: the client id comes in the answer's header.
    VexaMsgReqBase reg = daemon.request(VEXA_MESSAGE_REGISTER_REQ);
    reg.mutable_register_client()->set_client_name("example");
    VexaMsgRspBase answer = daemon.call(reg);
    expectStatus("register", statusOf(answer));
    daemon.setClientId(answer.header().client_id());

    // 2. A graph from a file the daemon opens with the client's rights.
    VexaMsgReqBase create = daemon.request(VEXA_MESSAGE_CREATE_GRAPH_REQ);
    create.mutable_create_graph()->set_graph_name("by-path");
    create.mutable_create_graph()->set_graph_path(graphFile);
    answer = daemon.call(create);
    expectStatus("create graph (path)", statusOf(answer));
    const VexaMsgRspCreateGraph graph = answer.create_graph();
    std::printf("  graph %lu: input %lu, output %lu, time-taken %lu, thermal %lu, debug-info %lu bytes\n",
                graph.graph_id(), graph.input_buffer_size(), graph.output_buffer_size(), graph.time_taken_size(),
                graph.thermal_size(), graph.debug_info_size());

    // 3. A graph sent as bytes right after the request's frame.
    const std::string bytes = readFile(graphToSend);
    VexaMsgReqBase send = daemon.request(VEXA_MESSAGE_CREATE_GRAPH_REQ);
    send.mutable_create_graph()->set_graph_name("by-bytes");
    send.mutable_create_graph()->set_graph_data_size(bytes.size());
    answer = daemon.call(send, bytes);
    expectStatus("create graph (bytes)", statusOf(answer));
    const VexaMsgRspCreateGraph sent = answer.create_graph();

    // 4. The output and aux sizes, asked again (the create answer had them too).
    VexaMsgReqBase sizes = daemon.request(VEXA_MESSAGE_QUERY_BUFFER_SIZE_REQ);
    sizes.mutable_query_buffer_size()->set_graph_id(graph.graph_id());
    answer = daemon.call(sizes);
    expectStatus("query buffer size", statusOf(answer));
    const uint64_t auxSize = answer.query_buffer_size().aux_buffer_size();
    std::printf("  output %lu, aux %lu bytes\n", answer.query_buffer_size().output_buffer_size(), auxSize);

    // 5. An inference: the input block holds the input tensor, the output block gets
    // the result, the aux block time-taken floats, thermal floats and debug text.
    const std::string prefix = "/vexa-example-" + std::to_string(::getpid());
    SharedBlock input(prefix + "-in", graph.input_buffer_size());
    SharedBlock output(prefix + "-out", graph.output_buffer_size());
    SharedBlock aux(prefix + "-aux", auxSize);
    for (uint64_t i = 0; i < graph.input_buffer_size(); ++i)
        input.data()[i] = static_cast<uint8_t>(i);
    VexaMsgReqBase infer = daemon.request(VEXA_MESSAGE_INFER_TASK_REQ);
    infer.mutable_infer_task()->set_graph_id(graph.graph_id());
    input.describe(infer.mutable_infer_task()->mutable_input_buffer());
    output.describe(infer.mutable_infer_task()->mutable_output_buffer());
    aux.describe(infer.mutable_infer_task()->mutable_aux_buffer(), VexaBufferMsg::ATTR_ALL);
    answer = daemon.call(infer);
    expectStatus("infer", statusOf(answer));
    const uint64_t taskId = answer.infer_task().task_id();

    // 6. The task-done event: after the infer answer, with the infer's sequence number.
    const VexaMsgRspTaskDone done = daemon.waitTaskDone(taskId);
    expectStatus("task done", done.status());
    if (done.req_seq_no() != infer.req_seq_no())
        fail("the task-done event names another request");
    const uint8_t* parts = aux.data();
    const uint64_t timeTakenFloats = graph.time_taken_size() / sizeof(float);
    const uint8_t* thermal = parts + graph.time_taken_size();
    const char* debugInfo = reinterpret_cast<const char*>(thermal + graph.thermal_size());
    std::printf("  task %lu (event %lu): output starts %02x %02x %02x %02x\n", taskId, done.evt_seq_no(),
                output.data()[0], output.data()[1], output.data()[2], output.data()[3]);
    std::printf("  inference %.3f ms; %.1f C (peak %.1f C); debug \"%.*s\"\n",
                floatAt(parts + (timeTakenFloats - 1) * 4) - floatAt(parts + (timeTakenFloats - 2) * 4),
                floatAt(thermal), floatAt(thermal + 4), static_cast<int>(graph.debug_info_size()), debugInfo);

    // 7. Several tasks in flight, each with an output block of its own (the input is
    // only read: they share it), and a cancel of the last. A task still waiting in the daemon is taken out (canceled) and gets no
    // task-done event; one already on a device runs to its end (canceled false), and
    // one already done is unknown (-114): those two have their event.
    const int inFlight = 12;
    SharedBlock sentInput(prefix + "-in2", sent.input_buffer_size());
    std::vector<std::unique_ptr<SharedBlock>> outputs;
    std::vector<uint64_t> tasks;
    for (int i = 0; i < inFlight; ++i) {
        const std::string name = prefix + "-out2-" + std::to_string(i);
        outputs.push_back(std::make_unique<SharedBlock>(name, sent.output_buffer_size()));
        VexaMsgReqBase more = daemon.request(VEXA_MESSAGE_INFER_TASK_REQ);
        more.mutable_infer_task()->set_graph_id(sent.graph_id());
        sentInput.describe(more.mutable_infer_task()->mutable_input_buffer());
        outputs.back()->describe(more.mutable_infer_task()->mutable_output_buffer());
        answer = daemon.call(more);
        if (statusOf(answer) != 0)
            expectStatus("infer", statusOf(answer));
        tasks.push_back(answer.infer_task().task_id());
    }
    std::printf("%-24s %d tasks\n", "infer", inFlight);
    VexaMsgReqBase cancel = daemon.request(VEXA_MESSAGE_CANCEL_TASK_REQ);
    cancel.mutable_cancel_task()->set_task_id(tasks.back());
    answer = daemon.call(cancel);
    const int cancelStatus = statusOf(answer);
    if (cancelStatus != -114)
        expectStatus("cancel", cancelStatus);
    if (answer.cancel_task().canceled()) {
        std::printf("  the last task was taken out before it ran\n");
        tasks.pop_back();
    } else {
        std::printf("  too late (%d): the last task runs\n", cancelStatus);
    }
    for (uint64_t id : tasks)
        expectStatus("task done", daemon.waitTaskDone(id).status());

    // 8. The status: bit 1 asks for the summary of devices, graphs and clients.
    VexaMsgReqBase status = daemon.request(VEXA_MESSAGE_QUERY_STATUS_REQ);
    status.mutable_query_status()->set_query_type(1);
    answer = daemon.call(status);
    expectStatus("query status", statusOf(answer));
    std::printf("  %d devices, %d graphs, %d clients\n", answer.query_status().device_name_size(),
                answer.query_status().graph_id_size(), answer.query_status().client_name_size());

    // 9. An unknown graph id, to show a failure: -111.
    VexaMsgReqBase wrong = daemon.request(VEXA_MESSAGE_DESTROY_GRAPH_REQ);
    wrong.mutable_destroy_graph()->set_graph_id(sent.graph_id() + 1000);
    expectStatus("destroy unknown graph", statusOf(daemon.call(wrong)), -111);

    // 10. Destroy the graphs and unregister.
    for (uint64_t id : {graph.graph_id(), sent.graph_id()}) {
        VexaMsgReqBase destroy = daemon.request(VEXA_MESSAGE_DESTROY_GRAPH_REQ);
        destroy.mutable_destroy_graph()->set_graph_id(id);
        expectStatus("destroy graph", statusOf(daemon.call(destroy)));
    }
    expectStatus("unregister", statusOf(daemon.call(daemon.request(VEXA_MESSAGE_UNREGISTER_REQ))));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s SOCKET GRAPH_FILE GRAPH_TO_SEND\n", argv[0]);
        return 2;
    }
    try {
        return run(argv[1], argv[2], argv[3]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "example_client: %s\n", e.what());
        return 1;
    }
}
