/*
 * Watches the daemon from outside and inside. sample reads the daemon process's resident size,
 * thread count, open descriptors and mappings from /proc, then, if the constructor's registration
 * succeeded, adds the device, client, graph and waiting-task counts from a status query on the
 * monitor's own connection. waitIdle repeats sample until the status lists one client and no
 * graph. probe opens a separate connection with its own sequence counter, registers, creates pool
 * graphs, runs tasks on shared-memory blocks, destroys the graphs and unregisters. call is the
 * request-and-answer step both connections use.
 */
#include "service/bench/SoakMonitor.h"

#include "utils/tests/TestSupport.h"

#include <boost/filesystem.hpp>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

namespace vexa {
namespace soak {

namespace {

// Returns -1 when the directory cannot be opened or stepped through, so a sample can tell an
// unreadable directory from an empty one (0).
int countEntries(const std::string& dir)
{
    boost::system::error_code ec;
    int n = 0;
    // The error_code overloads keep the loop from throwing; it stops as soon as ec is set, and the
    // count gathered so far is dropped.
    for (boost::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        ++n;
    return ec ? -1 : n;
}

// For /proc/<pid>/maps each line is one mapping; -1 when the file cannot be opened.
int countLines(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        return -1;
    int n = 0;
    std::string line;
    while (std::getline(in, line))
        ++n;
    return n;
}

// The number after "<key>:" in /proc/<pid>/status.
long statusValue(const std::string& path, const std::string& key)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // The colon keeps a key that is a prefix of a longer key from matching; std::stol skips
        // the spaces after it and stops at the unit, so "VmRSS:   1234 kB" gives 1234.
        if (line.compare(0, key.size() + 1, key + ":") == 0)
            return std::stol(line.substr(key.size() + 1));
    }
    // -1 when the file cannot be read or lacks the key, the same value the DaemonSample fields
    // start with.
    return -1;
}

} // namespace

SoakMonitor::SoakMonitor(const SoakWorld& world)
    : m_world(world), m_client(std::make_unique<test::ServiceTestClient>(world.servicePath()))
{
    // Registration is sent with client id 0; if connecting, the call or the status fails,
    // m_clientId stays 0, registered() is false and samples carry only /proc figures.
    VexaMsgReqBase reg = test::ServiceTestClient::request(VEXA_MESSAGE_REGISTER_REQ, 0, ++m_seq);
    reg.mutable_register_client()->set_client_name("soak-monitor");
    reg.mutable_register_client()->set_api_major_version(1);
    VexaMsgRspBase rsp;
    if (m_client->connected() && call(*m_client, reg, rsp) && rsp.status() == 0)
        m_clientId = rsp.header().client_id();
}

// Returns false if the send fails or receive gives up before an answer with this request's
// sequence number arrives; answers to other requests are skipped as well.
bool SoakMonitor::call(test::ServiceTestClient& client, const VexaMsgReqBase& request, VexaMsgRspBase& rsp)
{
    if (!client.send(request))
        return false;
    // Only the answer to this request counts; events of earlier tasks are read past.
    while (client.receive(rsp)) {
        if (rsp.header().msg_type() != VEXA_MESSAGE_TASK_DONE_MSG && rsp.req_seq_no() == request.req_seq_no())
            return true;
    }
    return false;
}

DaemonSample SoakMonitor::sample(double atSeconds)
{
    DaemonSample s;
    s.atSeconds = atSeconds;
    const std::string proc = "/proc/" + std::to_string(m_world.daemonPid());
    s.rssKb = statusValue(proc + "/status", "VmRSS");
    // Threads goes through the same parser, narrowed to int, so a missing line still yields -1.
    s.threads = static_cast<int>(statusValue(proc + "/status", "Threads"));
    s.fds = countEntries(proc + "/fd");
    s.mappings = countLines(proc + "/maps");
    // Unregistered, the status fields stay -1.
    if (!registered())
        return s;
    VexaMsgReqBase query = test::ServiceTestClient::request(VEXA_MESSAGE_QUERY_STATUS_REQ, m_clientId, ++m_seq);
    query.mutable_query_status()->set_query_type(1);
    VexaMsgRspBase rsp;
    if (call(*m_client, query, rsp) && rsp.status() == 0) {
        const VexaMsgRspQueryStatus& q = rsp.query_status();
        s.devices = q.device_name_size();
        s.clients = q.client_name_size();
        s.graphs = q.graph_name_size();
        // Reset from -1 only once the query succeeded; per-graph wait counts 2, 0 and 5 sum to 7.
        s.waitingTasks = 0;
        for (uint32_t n : q.graph_wait_num())
            s.waitingTasks += n;
    }
    return s;
}

bool SoakMonitor::waitIdle(int limitSeconds, DaemonSample& last)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    for (;;) {
        last = sample(0);
        // One client because the monitor lists itself; a failed query leaves clients at -1, which
        // never counts as idle.
        if (last.clients == 1 && last.graphs == 0)
            return true;
        // The deadline is checked after sampling, so at least one sample is taken and last always
        // holds the final one; with 500 ms pauses a 10 s limit gives about 20 samples.
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

bool SoakMonitor::probe(int count, std::string& why)
{
    // A separate connection, so the monitor's own session and sequence numbers are untouched.
    test::ServiceTestClient client(m_world.servicePath());
    uint64_t seq = 0;
    VexaMsgReqBase reg = test::ServiceTestClient::request(VEXA_MESSAGE_REGISTER_REQ, 0, ++seq);
    reg.mutable_register_client()->set_client_name("soak-probe");
    reg.mutable_register_client()->set_api_major_version(1);
    VexaMsgRspBase rsp;
    if (!client.connected() || !call(client, reg, rsp) || rsp.status() != 0) {
        why = "the probe could not register";
        return false;
    }
    const uint64_t id = rsp.header().client_id();
    const int tasks = 4;
    std::vector<std::unique_ptr<test::ClientBlock>> blocks;
    // Input of task t is blocks[2t], output blocks[2t+1]; the same eight blocks serve every graph,
    // as graphs are run one after another.
    for (int i = 0; i < 2 * tasks; ++i)
        blocks.push_back(std::make_unique<test::ClientBlock>(40000));

    // All graphs at once, so that they spread over the devices.
    std::vector<VexaMsgRspCreateGraph> created;
    // count is capped at the pool size: count 10 with 6 pool graphs creates 6.
    for (int g = 0; g < count && g < static_cast<int>(m_world.graphs().size()); ++g) {
        const PoolGraph& graph = m_world.graphs()[static_cast<size_t>(g)];
        VexaMsgReqBase create = test::ServiceTestClient::request(VEXA_MESSAGE_CREATE_GRAPH_REQ, id, ++seq);
        create.mutable_create_graph()->set_graph_name(graph.name);
        create.mutable_create_graph()->set_subclass(static_cast<uint32_t>(m_world.subclass()));
        create.mutable_create_graph()->set_graph_data_size(graph.bytes.size());
        // receive is read directly here, not through call, so any message other than this create's
        // answer fails the probe.
        if (!client.send(create, graph.bytes) || !client.receive(rsp) || rsp.req_seq_no() != seq ||
            rsp.status() != 0) {
            why = "create-graph of " + graph.name + " answered " + std::to_string(static_cast<int32_t>(rsp.status()));
            return false;
        }
        created.push_back(rsp.create_graph());
    }
    for (const VexaMsgRspCreateGraph& graph : created) {
        const std::string name = "graph " + std::to_string(graph.graph_id());
        for (int t = 0; t < tasks; ++t) {
            VexaMsgReqBase infer = test::ServiceTestClient::request(VEXA_MESSAGE_INFER_TASK_REQ, id, ++seq);
            infer.mutable_infer_task()->set_graph_id(graph.graph_id());
            for (int k = 0; k < 2; ++k) {
                VexaBufferMsg* b = k == 0 ? infer.mutable_infer_task()->mutable_input_buffer()
                                          : infer.mutable_infer_task()->mutable_output_buffer();
                b->set_buffer_type(VexaBufferMsg::SHARE_MEMORY_BUFFER);
                b->set_name(blocks[static_cast<size_t>(2 * t + k)]->name());
                b->set_size(k == 0 ? graph.input_buffer_size() : graph.output_buffer_size());
            }
            // The send result is not checked; a failed send shows up later as an answer that never
            // comes.
            client.send(infer);
        }
        // Each of the four tasks should yield one create-task answer and one task-done event,
        // eight messages in any order; they are only counted, not matched to tasks.
        for (int answers = 0; answers < 2 * tasks; ++answers) {
            if (!client.receive(rsp)) {
                why = "tasks of " + name + " got no answer within the limit";
                return false;
            }
            const bool event = rsp.header().msg_type() == VEXA_MESSAGE_TASK_DONE_MSG;
            const int status = event ? rsp.task_done().status() : static_cast<int32_t>(rsp.status());
            if (status != 0) {
                why = "a task of " + name + " was answered " + std::to_string(status);
                return false;
            }
        }
    }
    for (const VexaMsgRspCreateGraph& graph : created) {
        VexaMsgReqBase destroy = test::ServiceTestClient::request(VEXA_MESSAGE_DESTROY_GRAPH_REQ, id, ++seq);
        destroy.mutable_destroy_graph()->set_graph_id(graph.graph_id());
        if (!call(client, destroy, rsp) || rsp.status() != 0) {
            why = "destroy-graph of graph " + std::to_string(graph.graph_id()) + " failed";
            return false;
        }
    }
    // The unregister answer is not checked; the probe has passed once every graph is destroyed.
    VexaMsgReqBase unreg = test::ServiceTestClient::request(VEXA_MESSAGE_UNREGISTER_REQ, id, ++seq);
    call(client, unreg, rsp);
    return true;
}

} // namespace soak
} // namespace vexa
