/*
 * Drives one soak client process through sessions with the daemon until a deadline, recording
 * every outcome in counters shared with the parent. A session either reads a few snapshot packages
 * or registers, creates graphs, sends bursts of inference tasks (some then cancelled), queries and
 * destroys graphs, and ends by closing, unregistering, or leaving with tasks in flight. send
 * records each request in m_pending by sequence number; pumpUntil reads answers and passes each to
 * handle, which matches it to its request or task and updates slots, graphs and counters. A
 * session that cannot finish ends through countLost.
 */
#include "service/bench/SoakClient.h"

#include <cstdio>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace vexa {
namespace soak {

namespace {

// Status answered for a broken device; only this code counts as broken.
constexpr int kBroken = -126;
// An unregistered connection still open, or closed later than this, counts as lingering.
constexpr auto kLingerLimit = std::chrono::seconds(10);
// Longest single poll, in ms, for the daemon to close the connection after the unregister answer.
constexpr int kEndWaitMs = 30000;

// Names a shared-memory block together with the size the graph asks for, which is sent as is.
VexaBufferMsg bufferOf(const test::ClientBlock& block, uint64_t size)
{
    VexaBufferMsg b;
    b.set_buffer_type(VexaBufferMsg::SHARE_MEMORY_BUFFER);
    b.set_name(block.name());
    b.set_size(size);
    return b;
}

} // namespace

SoakClient::SoakClient(const SoakWorld& world, int index, uint64_t seed, std::chrono::steady_clock::time_point begin,
                       SoakCounters& counters)
    : m_world(world), m_index(index), m_random(seed), m_begin(begin), m_counters(counters), m_slotBusy(kSlots, false)
{
    // Each slot gets its own input and output block; input byte k of slot i holds k * 7 + i, so
    // slot 1 byte 2 holds 15.
    for (int i = 0; i < kSlots; ++i) {
        m_inputs.push_back(std::make_unique<test::ClientBlock>(kInputBlock));
        m_outputs.push_back(std::make_unique<test::ClientBlock>(kOutputBlock));
        for (size_t k = 0; k < kInputBlock; ++k)
            m_inputs.back()->view()[k] = static_cast<char>(k * 7 + i);
    }
}

void SoakClient::run(std::chrono::steady_clock::time_point deadline)
{
    while (std::chrono::steady_clock::now() < deadline) {
        // Only clients whose index is a multiple of 3 read snapshots, and then on about a fifth of
        // their sessions.
        if (m_index % 3 == 0 && chance(0.2))
            snapshotSession();
        else
            serviceSession();
    }
}

void SoakClient::snapshotSession()
{
    test::ServiceTestClient reader(m_world.snapshotPath());
    if (!reader.connected()) {
        ++m_counters.connectFailures;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return;
    }
    ++m_counters.snapshotSessions;
    const int wanted = pick(1, 3);
    // Asks for 1 to 3 frames; a failed read or parse counts one failure and ends the session
    // without reading the rest.
    for (int i = 0; i < wanted; ++i) {
        std::string body;
        InfoPackage package;
        if (!reader.receiveFrame(body) || !package.ParseFromString(body)) {
            ++m_counters.snapshotFailures;
            return;
        }
        ++m_counters.snapshotPackages;
    }
}

void SoakClient::serviceSession()
{
    // All per-session state is reset here, since a session that ended through countLost leaves its
    // maps as they were.
    m_client = std::make_unique<test::ServiceTestClient>(m_world.servicePath());
    m_clientId = 0;
    m_pending.clear();
    m_tasks.clear();
    m_seqOfTask.clear();
    m_graphs.clear();
    m_slotBusy.assign(kSlots, false);
    m_sessionBroken = false;
    if (!m_client->connected()) {
        ++m_counters.connectFailures;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return;
    }

    VexaMsgReqBase reg = request(VEXA_MESSAGE_REGISTER_REQ);
    reg.mutable_register_client()->set_client_name("soak-" + std::to_string(m_index) + "-" +
                                                   std::to_string(++m_sessionNumber));
    reg.mutable_register_client()->set_api_major_version(1);
    send(reg);
    if (!pumpUntil([&] { return allAnswered(); }))
        return countLost();
    // A refused register leaves m_clientId at 0, and the session ends without being counted.
    if (m_clientId == 0)
        return;
    ++m_counters.sessions;

    const int rounds = pick(1, 3);
    for (int round = 0; round < rounds; ++round) {
        // A refused create moves on to the next round; a broken connection ends the session with
        // its unanswered requests counted as lost.
        if (!createGraph()) {
            if (m_sessionBroken)
                return countLost();
            continue;
        }
        // Copied, because a destroy below pops it from m_graphs.
        const Graph graph = m_graphs.back();
        if (chance(0.5)) {
            VexaMsgReqBase q = request(VEXA_MESSAGE_QUERY_BUFFER_SIZE_REQ);
            q.mutable_query_buffer_size()->set_graph_id(graph.id);
            send(q);
            ++m_counters.bufferQueries;
        }
        const int bursts = pick(1, 3);
        for (int b = 0; b < bursts; ++b) {
            // Up to 12 tasks, fewer when all slots are busy; each burst is drained until every
            // request is answered and every accepted task finished or cancelled.
            sendTasks(graph, pick(1, 12), chance(0.3));
            if (!pumpUntil([&] { return allAnswered(); }))
                return countLost();
        }
        if (chance(0.3)) {
            static const uint64_t kTypes[] = {1, 2, 4, 8, 15};
            VexaMsgReqBase q = request(VEXA_MESSAGE_QUERY_STATUS_REQ);
            q.mutable_query_status()->set_query_type(kTypes[pick(0, 4)]);
            send(q);
            ++m_counters.statusQueries;
        }
        if (chance(0.6)) {
            VexaMsgReqBase d = request(VEXA_MESSAGE_DESTROY_GRAPH_REQ);
            d.mutable_destroy_graph()->set_graph_id(graph.id);
            send(d);
            // Dropped from m_graphs once the destroy is sent, so a later in-flight close picks
            // only a graph not yet destroyed.
            m_graphs.pop_back();
        }
        if (!pumpUntil([&] { return allAnswered(); }))
            return countLost();
    }

    // One draw picks the ending: below 0.05 with a graph left, go with tasks in flight; below 0.5,
    // close without unregistering; otherwise unregister and wait for the close. 0.03 with no
    // graphs falls through to a plain close.
    const double end = std::uniform_real_distribution<double>(0, 1)(m_random);
    if (end < 0.05 && !m_graphs.empty()) {
        // Gone with tasks on their way: the daemon drops them, nobody waits for them,
        // and an unregister is answered all the same.
        sendTasks(m_graphs.back(), pick(2, 12), false);
        ++m_counters.inFlightCloses;
        if (chance(0.5)) {
            m_client.reset();
            return;
        }
        const uint64_t unregister = send(request(VEXA_MESSAGE_UNREGISTER_REQ));
        // Only the unregister's answer is awaited, not the tasks just sent; if it never comes,
        // only the unregister is reported lost and the tasks are dropped from the books.
        if (!pumpUntil([&] { return m_pending.count(unregister) == 0; })) {
            m_pending = {{unregister, VEXA_MESSAGE_UNREGISTER_REQ}};
            m_tasks.clear();
            return countLost();
        }
        ++m_counters.unregisters;
        return awaitClose();
    }
    if (end < 0.5) {
        ++m_counters.plainCloses;
        m_client.reset();
        return;
    }

    send(request(VEXA_MESSAGE_UNREGISTER_REQ));
    if (!pumpUntil([&] { return allAnswered(); }))
        return countLost();
    ++m_counters.unregisters;
    awaitClose();
}

void SoakClient::awaitClose()
{
    // The daemon closes an unregistered client's connection once the client is gone.
    const auto answered = std::chrono::steady_clock::now();
    pollfd p{m_client->raw().fd(), POLLIN, 0};
    bool ended = false;
    // Reads and discards until recv gives 0 or an error, meaning the connection closed, or one
    // poll waits kEndWaitMs with nothing, which leaves ended false.
    while (!ended && ::poll(&p, 1, kEndWaitMs) > 0) {
        char c;
        const ssize_t r = ::recv(p.fd, &c, 1, 0);
        if (r <= 0)
            ended = true;
        // Bytes here are answers to the tasks left behind, cut short: not counted.
    }
    const auto waited = std::chrono::steady_clock::now() - answered;
    const uint64_t ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
    // Lingering when still open after the wait or closed only after more than 10 s, so a close at
    // 12000 ms counts.
    if (!ended || waited > kLingerLimit) {
        ++m_counters.lingering;
        const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_begin).count();
        std::printf("[%.1f s] client %d (id %lu): connection %s %lu ms after the unregister answer\n", at, m_index,
                    static_cast<unsigned long>(m_clientId), ended ? "closed" : "still open", static_cast<unsigned long>(ms));
        std::fflush(stdout);
    }
    // Raises the shared longest-linger figure; a failed compare_exchange_weak reloads seen, so the
    // loop ends once the stored value is at least ms.
    uint64_t seen = m_counters.maxLingerMs.load();
    while (ms > seen && !m_counters.maxLingerMs.compare_exchange_weak(seen, ms)) {
    }
    m_client.reset();
}

bool SoakClient::createGraph()
{
    // One pool graph picked uniformly; the pool must hold at least one graph.
    const PoolGraph& g = m_world.graphs()[static_cast<size_t>(pick(0, static_cast<int>(m_world.graphs().size()) - 1))];
    VexaMsgReqBase create = request(VEXA_MESSAGE_CREATE_GRAPH_REQ);
    create.mutable_create_graph()->set_graph_name(g.name);
    create.mutable_create_graph()->set_subclass(static_cast<uint32_t>(m_world.subclass()));
    const size_t before = m_graphs.size();
    // Half the creates name the graph's file; the others send its bytes after the request, with
    // their size declared in the message.
    if (chance(0.5)) {
        create.mutable_create_graph()->set_graph_path(g.path);
        send(create);
    } else {
        create.mutable_create_graph()->set_graph_data_size(g.bytes.size());
        send(create, g.bytes);
    }
    if (!pumpUntil([&] { return allAnswered(); }))
        return false;
    // Success means handle added a graph on the create answer.
    return m_graphs.size() > before;
}

void SoakClient::sendTasks(const Graph& graph, int count, bool cancelSome)
{
    for (int i = 0; i < count; ++i) {
        int slot = -1;
        // Takes the first free slot; when none is free the rest of the count is not sent.
        for (int s = 0; s < kSlots && slot < 0; ++s) {
            if (!m_slotBusy[static_cast<size_t>(s)])
                slot = s;
        }
        if (slot < 0)
            return;
        m_slotBusy[static_cast<size_t>(slot)] = true;
        VexaMsgReqBase infer = request(VEXA_MESSAGE_INFER_TASK_REQ);
        infer.mutable_infer_task()->set_graph_id(graph.id);
        *infer.mutable_infer_task()->mutable_input_buffer() = bufferOf(*m_inputs[static_cast<size_t>(slot)],
                                                                      graph.inputSize);
        *infer.mutable_infer_task()->mutable_output_buffer() = bufferOf(*m_outputs[static_cast<size_t>(slot)],
                                                                       graph.outputSize);
        // Keyed by request sequence number; the task id is filled in when the accept answer
        // arrives.
        Task& task = m_tasks[infer.req_seq_no()];
        task.slot = slot;
        // With cancelSome about half the tasks get a cancel once accepted.
        task.cancel = cancelSome && chance(0.5);
        send(infer);
        ++m_counters.tasksSent;
    }
}

uint64_t SoakClient::send(VexaMsgReqBase request, const std::string& trailing)
{
    const uint64_t seq = request.req_seq_no();
    m_pending[seq] = request.header().msg_type();
    ++m_counters.requests;
    // A failed send only marks the session broken; the request stays pending, so countLost reports
    // it.
    if (!m_client->send(request, trailing))
        m_sessionBroken = true;
    return seq;
}

bool SoakClient::pumpUntil(const std::function<bool()>& done)
{
    // Receives until the condition holds; a broken session or a failed receive returns false and
    // leaves the session marked broken.
    while (!done()) {
        VexaMsgRspBase rsp;
        if (m_sessionBroken || !m_client->receive(rsp)) {
            m_sessionBroken = true;
            return false;
        }
        handle(rsp);
    }
    return true;
}

void SoakClient::handle(const VexaMsgRspBase& rsp)
{
    const VexaMessageType type = rsp.header().msg_type();
    // Task-done messages are matched by their infer request's sequence number: unknown or not yet
    // accepted (id 0) is unexpected, a second one a duplicate.
    if (type == VEXA_MESSAGE_TASK_DONE_MSG) {
        const auto it = m_tasks.find(rsp.task_done().req_seq_no());
        if (it == m_tasks.end() || it->second.taskId == 0) {
            ++m_counters.unexpected;
            return;
        }
        if (it->second.finished) {
            ++m_counters.duplicates;
            return;
        }
        it->second.finished = true;
        m_slotBusy[static_cast<size_t>(it->second.slot)] = false;
        ++m_counters.tasksDone;
        if (rsp.task_done().status() != 0) {
            ++m_counters.tasksFailed;
            noteFailure(rsp.task_done().status());
        }
        return;
    }

    const uint64_t seq = rsp.req_seq_no();
    const auto pending = m_pending.find(seq);
    // An answer to no pending request counts as a duplicate.
    if (pending == m_pending.end()) {
        ++m_counters.duplicates;
        return;
    }
    const VexaMessageType asked = pending->second;
    m_pending.erase(pending);
    ++m_counters.answers;
    // Each answer type must be its request type plus one; otherwise it is unexpected, though the
    // request is still taken as answered.
    if (static_cast<int>(type) != static_cast<int>(asked) + 1) {
        ++m_counters.unexpected;
        return;
    }
    const int status = static_cast<int32_t>(rsp.status());
    if (status != 0)
        noteFailure(status);
    switch (asked) {
    case VEXA_MESSAGE_REGISTER_REQ:
        if (status == 0)
            m_clientId = rsp.header().client_id();
        break;
    case VEXA_MESSAGE_CREATE_GRAPH_REQ:
        if (status == 0 && rsp.create_graph().graph_id() != 0) {
            m_graphs.push_back(Graph{rsp.create_graph().graph_id(), rsp.create_graph().input_buffer_size(),
                                     rsp.create_graph().output_buffer_size()});
            ++m_counters.graphsCreated;
        } else {
            ++m_counters.createFailures;
        }
        break;
    case VEXA_MESSAGE_DESTROY_GRAPH_REQ:
        if (status == 0)
            ++m_counters.graphsDestroyed;
        break;
    case VEXA_MESSAGE_INFER_TASK_REQ: {
        const auto it = m_tasks.find(seq);
        if (it == m_tasks.end())
            break;
        // A refused task frees its slot and is forgotten; an accepted one is mapped from task id
        // back to sequence number so a cancel answer can find it.
        if (status != 0) {
            ++m_counters.tasksRefused;
            m_slotBusy[static_cast<size_t>(it->second.slot)] = false;
            m_tasks.erase(it);
            break;
        }
        ++m_counters.tasksAccepted;
        it->second.taskId = rsp.infer_task().task_id();
        m_seqOfTask[it->second.taskId] = seq;
        if (it->second.cancel) {
            VexaMsgReqBase cancel = request(VEXA_MESSAGE_CANCEL_TASK_REQ);
            cancel.mutable_cancel_task()->set_task_id(it->second.taskId);
            send(cancel);
            ++m_counters.cancelsSent;
        }
        break;
    }
    case VEXA_MESSAGE_CANCEL_TASK_REQ: {
        if (!rsp.cancel_task().canceled())
            break; // its task-done comes (or came) instead
        // Task id to sequence number to task: missing at either step is unexpected, already
        // finished (its task-done came first) a duplicate.
        const auto bySeq = m_seqOfTask.find(rsp.cancel_task().task_id());
        const auto it = bySeq == m_seqOfTask.end() ? m_tasks.end() : m_tasks.find(bySeq->second);
        if (it == m_tasks.end()) {
            ++m_counters.unexpected;
        } else if (it->second.finished) {
            ++m_counters.duplicates;
        } else {
            it->second.finished = true;
            m_slotBusy[static_cast<size_t>(it->second.slot)] = false;
            ++m_counters.tasksCanceled;
        }
        break;
    }
    default:
        break;
    }
}

// Refused tasks are no longer tracked, so they never hold this up.
bool SoakClient::allAnswered() const
{
    if (!m_pending.empty())
        return false;
    for (const auto& t : m_tasks) {
        if (!t.second.finished)
            return false;
    }
    return true;
}

void SoakClient::countLost()
{
    // Lost tasks are accepted (non-zero id) and unfinished; unaccepted ones are already covered by
    // their pending infer request. The log lists each pending request as type#sequence.
    uint64_t tasks = 0;
    for (const auto& t : m_tasks)
        tasks += t.second.taskId != 0 && !t.second.finished ? 1 : 0;
    m_counters.lostAnswers += m_pending.size();
    m_counters.lostTasks += tasks;
    const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_begin).count();
    std::string types;
    for (const auto& p : m_pending)
        types += " " + std::to_string(static_cast<int>(p.second)) + "#" + std::to_string(p.first);
    std::printf("[%.1f s] client %d (id %lu): no answer to%s; %lu task(s) unfinished\n", at, m_index,
                static_cast<unsigned long>(m_clientId), types.empty() ? " nothing" : types.c_str(),
                static_cast<unsigned long>(tasks));
    std::fflush(stdout);
    m_client.reset();
}

void SoakClient::noteFailure(int status)
{
    // Every failure code is kept as the last one, but only -126 counts as broken.
    m_counters.lastFailureCode = status;
    if (status != kBroken)
        return;
    ++m_counters.brokenAnswers;
    int64_t none = -1;
    const int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_begin).count();
    // Sets this client's first-broken time only while it is still -1, so later broken answers
    // leave it unchanged.
    m_counters.firstBrokenMs.compare_exchange_strong(none, ms);
}

} // namespace soak
} // namespace vexa
