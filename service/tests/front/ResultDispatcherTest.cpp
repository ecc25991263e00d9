/*
 * Exercises ResultDispatcher against fakes that stand in for its client directory, task manager,
 * status printer, socket writer and clock. Each test builds a dispatcher through the fixture, or
 * by hand when it needs its own ports, and queues responses, results and status jobs. It then
 * waits for the fake writer or settles the "ResDp" thread, or destroys the dispatcher so every
 * queued job runs. Finally it inspects what the writer recorded: socket, sending thread name,
 * batch sizes and message fields. The cases cover per-client lanes versus the shared send pool,
 * holding a task result until its create response has gone, dropping answers for gone clients and
 * building response bodies.
 */
#include "service/src/front/ResultDispatcher.h"

#include "service/src/core/VexaErrorCode.h"
#include "service/src/core/VexaGraph.h"
#include "service/src/core/VexaTask.h"
#include "service/tests/support/FakeClock.h"
#include "service/tests/support/FrontendTestSupport.h"
#include "utils/Log.h"
#include "utils/Poller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace vexa {
namespace {

using test::captureStdout;
using test::countOccurrences;
using test::FakeClientDirectory;
using test::FakeClock;
using test::FakeStatusParts;
using test::FakeTaskDone;
using test::FakeWriter;
using test::newRequest;
using test::DeviceConfig;

// The debug switches turn on the dispatcher's process log lines and the service-fps print. Tests
// that count log lines pair this with the PROC log mask.
const char kProcOn[] = R"({"debug_settings": {"debug_process": {"result_dispatcher": "on"},
                                              "info_printer": {"service_fps": "on"}}})";

class ResultDispatcherTest : public ::testing::Test {
protected:
    // The dispatcher holds raw pointers to the fakes and to the fixture's tasks, so it is
    // destroyed first, while they still exist. The log mask is restored because some tests add
    // PROC to it.
    void TearDown() override
    {
        m_dispatcher.reset();
        Log::setLevelMask(kDefaultLogMask);
    }

    // Wires every port to a fixture fake and replaces any earlier dispatcher. A test that calls
    // this twice gets a fresh dispatcher built with the given config.
    ResultDispatcher& dispatcher(const DeviceConfig& config)
    {
        ResultDispatcherPorts ports;
        ports.clientManager = &clients;
        ports.taskManager = &tasks;
        ports.infoPrinter = &printer;
        ports.writer = &writer;
        m_dispatcher.reset(new ResultDispatcher(ports, config, clock));
        return *m_dispatcher;
    }
    ResultDispatcher& dispatcher() { return dispatcher(m_config); }

    // Runs every queued job and ends the dispatcher.
    void drain() { m_dispatcher.reset(); }

    // Returns once every job posted to "ResDp" so far has run.
    void settle()
    {
        // Socket -1 and no request make the marker a bare status job. Its pointer identifies it
        // among other status parts, because the printer records every part with the record it was
        // filled for. The ASSERT inside this void helper only returns from the helper, so callers
        // see the failure but keep running.
        auto marker = std::make_shared<VexaStatusExtend>(0, 0, -1, nullptr);
        m_dispatcher->enqueueQueryStatus(marker);
        ASSERT_TRUE(printer.waitFor([&] {
            for (const auto& part : printer.statusParts)
                if (part.first == marker)
                    return true;
            return false;
        }));
    }

    // Tasks live in the fixture so the pointers handed to the dispatcher outlive it. Each task is
    // bound to whatever client object the fake directory returns for clientId.
    VexaTask* task(uint64_t id, uint64_t clientId, uint64_t reqSeq)
    {
        m_tasks.emplace_back(
            new VexaTask(id, clients.client(clientId), nullptr, nullptr, reqSeq, clock));
        return m_tasks.back().get();
    }

    FakeClientDirectory clients;
    FakeTaskDone tasks;
    FakeStatusParts printer;
    FakeWriter writer;
    FakeClock clock;

private:
    DeviceConfig m_config;
    std::vector<std::unique_ptr<VexaTask>> m_tasks;
    std::unique_ptr<ResultDispatcher> m_dispatcher;
};

// A register response for client id 0 counts as refused and goes from the shared send thread to
// the socket it came in on. The accepted one goes on client 3's own lane to socket 30, and only
// that lane creates a pool.
TEST_F(ResultDispatcherTest, AnswersWithoutClientIdLeaveOnTheSendPoolToTheRequestSocket)
{
    clients.add(3, 30);
    clients.add(4, 40);
    clients.setAlive(4, false);
    ResultDispatcher& rd = dispatcher();
    // Refused registers, whatever client id the request claims: none, an alive client
    // on another connection, a leaving one.
    const uint64_t claims[] = {0, 3, 4};
    // The loop index doubles as the request's sequence number, 0 to 2. The accepted request uses
    // 12 so the checks below can tell them apart.
    for (uint64_t seq = 0; seq < std::size(claims); ++seq)
        rd.enqueueSendRegisterResponse(0, 7, VEXA_ERROR_INVALID_CLIENT_NAME,
                                       newRequest(VEXA_MESSAGE_REGISTER_REQ, claims[seq], seq));
    rd.enqueueSendRegisterResponse(3, 30, VEXA_OK, newRequest(VEXA_MESSAGE_REGISTER_REQ, 0, 12));
    // Four writes in all: three refusals plus the accepted register.
    ASSERT_TRUE(writer.waitSent(std::size(claims) + 1));
    EXPECT_EQ(rd.getClientPoolNum(), 1u);
    drain();

    const auto answers = writer.ofType(VEXA_MESSAGE_REGISTER_RSP);
    ASSERT_EQ(answers.size(), std::size(claims) + 1);
    for (const auto& s : answers) {
        // Sequence number 12 marks the single accepted register. Every other answer must carry
        // client id 0 and the refusal status.
        const bool accepted = s.message.req_seq_no() == 12;
        SCOPED_TRACE(s.message.req_seq_no());
        EXPECT_EQ(s.socket, accepted ? 30 : 7);
        EXPECT_EQ(s.thread, accepted ? "ResDpLane3T0" : "ResDpSendT0");
        EXPECT_EQ(s.message.header().client_id(), accepted ? 3u : 0u);
        EXPECT_EQ(statusFromField(s.message.status()),
                  accepted ? VEXA_OK : VEXA_ERROR_INVALID_CLIENT_NAME);
        EXPECT_FALSE(s.message.has_rsp_seq_no());
    }
}

TEST_F(ResultDispatcherTest, ResponsesThatCannotOrNeedNotGoAreDropped)
{
    clients.add(2, 20);
    clients.add(4, 40);
    clients.setAlive(4, false);
    ResultDispatcher& rd = dispatcher();
    // Reply not wanted.
    rd.enqueueSendDestroyGraphResponse(VEXA_OK, 20,
                                       newRequest(VEXA_MESSAGE_DESTROY_GRAPH_REQ, 2, 1, false));
    // Neither an alive client nor a socket.
    rd.enqueueSendDestroyGraphResponse(VEXA_OK, -1, newRequest(VEXA_MESSAGE_DESTROY_GRAPH_REQ, 4, 2));
    // No request at all.
    rd.enqueueSendDestroyGraphResponse(VEXA_OK, 20, nullptr);
    // The client id comes from the request; the client's own connection is used.
    rd.enqueueSendDestroyGraphResponse(VEXA_ERROR_INVALID_GRAPH_ID, 99,
                                       newRequest(VEXA_MESSAGE_DESTROY_GRAPH_REQ, 2, 3));
    drain();

    // Of the four responses, only the last reaches the writer. It goes to client 2's socket 20,
    // not the 99 passed in.
    const auto sent = writer.all();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].message.req_seq_no(), 3u);
    EXPECT_EQ(sent[0].message.header().client_id(), 2u);
    EXPECT_EQ(sent[0].socket, 20);
    EXPECT_EQ(statusFromField(sent[0].message.status()), VEXA_ERROR_INVALID_GRAPH_ID);
}

TEST_F(ResultDispatcherTest, UnregisterResponseReachesTheLeavingClientAndIsReportedOnce)
{
    // Runs once with a writer that succeeds and once with one that fails. The departure must be
    // reported exactly once either way.
    for (bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "write fails" : "written");
        // A local directory and writer keep the fixture's fakes untouched. The dispatcher is
        // declared after them so it is destroyed first at the end of each pass.
        FakeClientDirectory leaving;
        leaving.add(2, 20);
        leaving.setAlive(2, false);
        FakeWriter out;
        out.failing = failing;
        ResultDispatcherPorts ports;
        ports.clientManager = &leaving;
        ports.taskManager = &tasks;
        ports.writer = &out;
        // No info printer or clock is passed here, so the dispatcher runs with its own defaults
        // for those.
        ResultDispatcher rd(ports, DeviceConfig());
        rd.enqueueSendUnregisterResponse(2, 20, VEXA_OK,
                                         newRequest(VEXA_MESSAGE_UNREGISTER_REQ, 2, 5));
        // The test expects the write to be recorded by the time the departure is reported, so the
        // size check needs no further wait.
        ASSERT_TRUE(leaving.waitFor([&] { return !leaving.unregisterSent.empty(); }));
        ASSERT_EQ(out.all().size(), 1u);
        EXPECT_EQ(out.all()[0].socket, 20);
        EXPECT_EQ(out.all()[0].thread, "ResDpLane2T0");
        // The pool went with the response: nothing keeps a thread for the client.
        EXPECT_TRUE(test::waitUntil([&] { return rd.getClientPoolNum() == 0; }));
        EXPECT_EQ(leaving.unregisterSent, std::vector<uint64_t>{2});
    }
}

// With no reply wanted nothing is written, yet client 2's departure is still reported. The refused
// unregister, with client id 0 and an error, adds no second entry.
TEST_F(ResultDispatcherTest, UnregisterWithoutReplyStillCompletesTheDeparture)
{
    clients.add(2, 20);
    clients.setAlive(2, false);
    ResultDispatcher& rd = dispatcher();
    rd.enqueueSendUnregisterResponse(2, 20, VEXA_OK,
                                     newRequest(VEXA_MESSAGE_UNREGISTER_REQ, 2, 5, false));
    // A refused one is no departure.
    rd.enqueueSendUnregisterResponse(0, 20, VEXA_ERROR_INVALID_CLIENT_ID,
                                     newRequest(VEXA_MESSAGE_UNREGISTER_REQ, 7, 6, false));
    drain();
    EXPECT_TRUE(writer.all().empty());
    EXPECT_EQ(clients.unregisterSent, std::vector<uint64_t>{2});
}

// The client's lane is blocked on a first write, so the create response for task 5 is still queued
// when its result arrives. The result must be held, not sent and not destroyed, and then follow
// the create response out.
TEST_F(ResultDispatcherTest, ResultBeforeItsCreateResponseWaitsAndFollowsIt)
{
    Log::setLevelMask(kDefaultLogMask | PROC);
    clients.add(1, 10);
    ResultDispatcher& rd = dispatcher(DeviceConfig(kProcOn));
    VexaTask* t = task(5, 1, 42);
    const std::string log = captureStdout([&] {
        // The create response waits in the client's lane behind a blocked write.
        writer.block(10);
        rd.enqueueSendDestroyGraphResponse(VEXA_OK, 10,
                                           newRequest(VEXA_MESSAGE_DESTROY_GRAPH_REQ, 1, 41));
        ASSERT_TRUE(writer.waitEntered(1));
        rd.enqueueSendCreateTaskResponse(t, VEXA_OK, 10,
                                         newRequest(VEXA_MESSAGE_INFER_TASK_REQ, 1, 42));
        rd.enqueueSendTaskDoneResponse(t, -3);
        // After settle the task done job has run on "ResDp". An empty destroyed list then shows
        // the result is being held rather than dropped.
        settle();
        EXPECT_TRUE(tasks.destroyed.empty());
        writer.release(10);
        drain();
    });

    auto sent = writer.all();
    ASSERT_EQ(sent.size(), 3u);
    // Drops the blocking destroy response so only the infer response and the event are checked, in
    // that order.
    sent.erase(sent.begin());
    EXPECT_EQ(sent[0].message.header().msg_type(), VEXA_MESSAGE_INFER_TASK_RSP);
    EXPECT_EQ(sent[0].message.infer_task().task_id(), 5u);
    const VexaMsgRspBase& event = sent[1].message;
    EXPECT_EQ(event.header().msg_type(), VEXA_MESSAGE_TASK_DONE_MSG);
    // The task done event carries no header client id and no top-level status. Its result -3
    // appears both as status and as task_status inside the task_done body.
    EXPECT_FALSE(event.header().has_client_id());
    EXPECT_FALSE(event.has_status());
    EXPECT_EQ(event.task_done().req_seq_no(), 42u);
    EXPECT_EQ(event.task_done().task_id(), 5u);
    EXPECT_EQ(event.task_done().status(), -3);
    EXPECT_EQ(event.task_done().task_status(), -3);
    EXPECT_EQ(sent[1].socket, 10);
    EXPECT_EQ(sent[1].thread, "ResDpLane1T0");

    EXPECT_EQ(tasks.count(tasks.destroyed, t), 1u);
    EXPECT_EQ(tasks.count(tasks.responseDone, t), 1u);
    // Only task 5 is traced, once, when its result finally goes out.
    EXPECT_EQ(tasks.traces, std::vector<uint64_t>{5});
    EXPECT_EQ(countOccurrences(log, "Task(5) create response is not sent yet, cache task done "
                                    "response"),
              1u);
    EXPECT_EQ(countOccurrences(log, "Found cached task done response with taskId(5), send it!"),
              1u);
}

// Both create responses are confirmed sent before the results arrive, so neither result is cached
// and no cache log line appears.
TEST_F(ResultDispatcherTest, ResultAfterItsCreateResponseGoesStraightOnTheClientPool)
{
    Log::setLevelMask(kDefaultLogMask | PROC);
    clients.add(1, 10);
    clients.add(2, 20);
    ResultDispatcher& rd = dispatcher(DeviceConfig(kProcOn));
    VexaTask* a = task(5, 1, 42);
    VexaTask* b = task(6, 2, 43);
    const std::string log = captureStdout([&] {
        rd.enqueueSendCreateTaskResponse(a, VEXA_OK, 10,
                                         newRequest(VEXA_MESSAGE_INFER_TASK_REQ, 1, 42));
        rd.enqueueSendCreateTaskResponse(b, VEXA_OK, 20,
                                         newRequest(VEXA_MESSAGE_INFER_TASK_REQ, 2, 43));
        // Waits for both create responses to finish, so the results below find them already sent.
        ASSERT_TRUE(tasks.waitFor([&] { return tasks.responseDone.size() == 2; }));
        rd.enqueueSendTaskDoneResponse(a, VEXA_OK);
        rd.enqueueSendTaskDoneResponse(b, VEXA_OK);
        drain();
    });

    const auto events = writer.ofType(VEXA_MESSAGE_TASK_DONE_MSG);
    ASSERT_EQ(events.size(), 2u);
    // Keys each event's sequence number by socket, because the two clients' lanes may finish in
    // either order.
    std::map<int, uint64_t> seqBySocket;
    for (const auto& e : events)
        seqBySocket[e.socket] = e.message.task_done().evt_seq_no();
    // Counted across all clients, in the order the results came.
    EXPECT_EQ(seqBySocket[10] + 1, seqBySocket[20]);
    for (VexaTask* t : {a, b}) {
        EXPECT_EQ(tasks.count(tasks.destroyed, t), 1u);
        EXPECT_EQ(tasks.count(tasks.responseDone, t), 1u);
    }
    EXPECT_EQ(countOccurrences(log, "cache task done response"), 0u);
    EXPECT_EQ(countOccurrences(log, "Found cached"), 0u);
}

// A status job blocks "ResDp" through the printer hook. An answer routed through "ResDp" therefore
// waits there, while one written directly would not. Two create responses for the same client come
// from one caller thread: the first with a job queued behind it, the second with none. The second
// must still go out after the first.
TEST_F(ResultDispatcherTest, AnAnswerHandedOverByAnIdleThreadDoesNotOvertakeOneStillOnItsWay)
{
    clients.add(1, 10);
    // "ResDp" held in a status job, so what is handed to it waits there.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> holding{false};
    printer.whileReporting = [&] {
        holding = true;
        released.wait();
    };
    ResultDispatcher& rd = dispatcher();
    // The client's lane is there, as it is once its register response went.
    rd.enqueueSendDestroyGraphResponse(VEXA_OK, 10, newRequest(VEXA_MESSAGE_DESTROY_GRAPH_REQ, 1, 1));
    ASSERT_TRUE(writer.waitSent(1));
    rd.enqueueQueryStatus(std::make_shared<VexaStatusExtend>(0, 0, -1, nullptr));
    // Waits until the status job really holds "ResDp" before handing anything to it.
    ASSERT_TRUE(test::waitUntil([&] { return holding.load(); }));

    // The first answer comes from a thread with more work behind it, so it goes through
    // "ResDp"; the second from the same thread with nothing behind it.
    VexaTask* a = task(5, 1, 2);
    VexaTask* b = task(6, 1, 3);
    // A single caller thread runs both jobs in order. When the first runs, the second is already
    // queued behind it.
    ThreadPool caller("Caller", 1, 10);
    std::promise<void> bothQueued;
    std::shared_future<void> queued = bothQueued.get_future().share();
    // The future is captured by value, so each job keeps its own handle. Everything else is
    // captured by reference.
    caller.push(
        [&, queued] {
            queued.wait();
            rd.enqueueSendCreateTaskResponse(a, VEXA_OK, 10,
                                             newRequest(VEXA_MESSAGE_INFER_TASK_REQ, 1, 2));
        },
        false);
    caller.push(
        [&] {
            rd.enqueueSendCreateTaskResponse(b, VEXA_OK, 10,
                                             newRequest(VEXA_MESSAGE_INFER_TASK_REQ, 1, 3));
        },
        false);
    // Only now may the first job proceed, which guarantees the second is already queued behind it.
    bothQueued.set_value();
    // Both enqueue calls have returned while "ResDp" is still held. Releasing it next lets the
    // held answer go.
    caller.waitIdle();
    release.set_value();
    drain();

    const auto sent = writer.ofType(VEXA_MESSAGE_INFER_TASK_RSP);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].message.req_seq_no(), 2u);
    EXPECT_EQ(sent[1].message.req_seq_no(), 3u);
}

// Task 5 is cancelled and task 6 belongs to client 2, which is gone. Neither result is written,
// but both tasks are destroyed. A null task only logs an error.
TEST_F(ResultDispatcherTest, ResultsOfCancelledTasksAndGoneClientsAreNotSent)
{
    clients.add(1, 10);
    clients.add(2, 20);
    ResultDispatcher& rd = dispatcher();
    VexaTask* cancelled = task(5, 1, 1);
    cancelled->cancel();
    // The task is made while client 2 is still alive, so it is bound to that client before it
    // leaves.
    VexaTask* orphan = task(6, 2, 2);
    clients.setAlive(2, false);
    const std::string log = captureStdout([&] {
        rd.enqueueSendTaskDoneResponse(cancelled, VEXA_OK);
        rd.enqueueSendTaskDoneResponse(orphan, VEXA_OK);
        rd.enqueueSendTaskDoneResponse(nullptr, VEXA_OK);
        drain();
    });
    EXPECT_TRUE(writer.all().empty());
    EXPECT_EQ(tasks.count(tasks.destroyed, cancelled), 1u);
    EXPECT_EQ(tasks.count(tasks.destroyed, orphan), 1u);
    EXPECT_EQ(countOccurrences(log, "Destroy task(5), reason=canceled"), 1u);
    EXPECT_EQ(countOccurrences(log, "Error: send task done response failed: task == NULL"), 1u);
}

// Infer requests marked as wanting no reply produce no create response, but each task's result is
// still sent. That includes task 5, whose result arrives before its create-response job runs.
TEST_F(ResultDispatcherTest, TaskWhoseInferRequestWantsNoReplyStillGetsItsResult)
{
    clients.add(1, 10);
    ResultDispatcher& rd = dispatcher();
    VexaTask* early = task(5, 1, 1);
    VexaTask* late = task(6, 1, 2);
    // The result of the first comes before its (absent) create response.
    rd.enqueueSendTaskDoneResponse(early, VEXA_OK);
    rd.enqueueSendCreateTaskResponse(early, VEXA_OK, 10,
                                     newRequest(VEXA_MESSAGE_INFER_TASK_REQ, 1, 1, false));
    rd.enqueueSendCreateTaskResponse(late, VEXA_OK, 10,
                                     newRequest(VEXA_MESSAGE_INFER_TASK_REQ, 1, 2, false));
    rd.enqueueSendTaskDoneResponse(late, VEXA_OK);
    drain();

    const auto sent = writer.all();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].message.task_done().task_id(), 5u);
    EXPECT_EQ(sent[1].message.task_done().task_id(), 6u);
    for (VexaTask* t : {early, late}) {
        EXPECT_EQ(tasks.count(tasks.destroyed, t), 1u);
        EXPECT_EQ(tasks.count(tasks.responseDone, t), 1u);
    }
}

// The client's socket is blocked with the create response mid-write and the task's result held.
// The flood of cancel responses fills the client's queue. The held result must still go out right
// after its create response, ahead of all the cancels.
TEST_F(ResultDispatcherTest, HeldResultGoesOutWhileTheClientQueueIsFull)
{
    clients.add(1, 10);
    ResultDispatcher& rd = dispatcher();
    VexaTask* t = task(5, 1, 1);
    writer.block(10);
    rd.enqueueSendCreateTaskResponse(t, VEXA_OK, 10, newRequest(VEXA_MESSAGE_INFER_TASK_REQ, 1, 1));
    ASSERT_TRUE(writer.waitEntered(1));
    rd.enqueueSendTaskDoneResponse(t, VEXA_OK);
    // More than the client's queue holds: "ResDp" waits for room behind them.
    const int kMore = 250;
    for (int i = 0; i < kMore; ++i) {
        auto* cancel = newRequest(VEXA_MESSAGE_CANCEL_TASK_REQ, 1, 100 + i);
        // Distinct task ids give each cancel response its own body.
        cancel->mutable_cancel_task()->set_task_id(static_cast<uint64_t>(i));
        rd.enqueueSendCancelTaskResponse(false, VEXA_OK, 10, cancel);
    }
    writer.release(10);
    // Total writes: the infer response, the task done event and the 250 cancel responses.
    ASSERT_TRUE(writer.waitSent(kMore + 2));
    drain();

    const auto sent = writer.all();
    ASSERT_EQ(sent.size(), static_cast<size_t>(kMore + 2));
    EXPECT_EQ(sent[0].message.header().msg_type(), VEXA_MESSAGE_INFER_TASK_RSP);
    EXPECT_EQ(sent[1].message.header().msg_type(), VEXA_MESSAGE_TASK_DONE_MSG);
    for (int i = 0; i < kMore; ++i)
        ASSERT_EQ(sent[2 + i].message.req_seq_no(), static_cast<uint64_t>(100 + i));
    EXPECT_EQ(tasks.count(tasks.destroyed, t), 1u);
}

// Four messages pile up behind the blocked destroy response, including a result that is held and
// then slotted in right after its create response. They must leave together as a single batch of
// four.
TEST_F(ResultDispatcherTest, WhatWaitsForAClientLeavesInOneWriteInTheOrderHandedOver)
{
    clients.add(1, 10);
    ResultDispatcher& rd = dispatcher();
    VexaTask* a = task(5, 1, 2);
    VexaTask* b = task(6, 1, 3);
    writer.block(10);
    rd.enqueueSendDestroyGraphResponse(VEXA_OK, 10, newRequest(VEXA_MESSAGE_DESTROY_GRAPH_REQ, 1, 1));
    ASSERT_TRUE(writer.waitEntered(1));
    // All of these wait behind the blocked write; the result of a is held until its
    // create response is on its way, and goes right behind it.
    rd.enqueueSendCreateTaskResponse(a, VEXA_OK, 10, newRequest(VEXA_MESSAGE_INFER_TASK_REQ, 1, 2));
    rd.enqueueSendTaskDoneResponse(a, VEXA_OK);
    rd.enqueueSendCreateTaskResponse(b, VEXA_OK, 10, newRequest(VEXA_MESSAGE_INFER_TASK_REQ, 1, 3));
    auto* cancel = newRequest(VEXA_MESSAGE_CANCEL_TASK_REQ, 1, 4);
    cancel->mutable_cancel_task()->set_task_id(9);
    rd.enqueueSendCancelTaskResponse(false, VEXA_OK, 10, cancel);
    settle();
    EXPECT_TRUE(tasks.destroyed.empty());
    writer.release(10);
    drain();

    // One batch of four, holding the infer response and result for task 5, the infer response for
    // task 6 and the cancel response.
    EXPECT_EQ(writer.batchSizes(), std::vector<size_t>{4});
    std::vector<std::pair<int, uint64_t>> order;
    for (const auto& s : writer.all()) {
        const int type = s.message.header().msg_type();
        // The task done event carries its request sequence number inside the task_done body, so
        // that is read instead of the top-level field.
        order.emplace_back(type, type == VEXA_MESSAGE_TASK_DONE_MSG ? s.message.task_done().req_seq_no()
                                                                    : s.message.req_seq_no());
    }
    const std::vector<std::pair<int, uint64_t>> expected{
        {VEXA_MESSAGE_DESTROY_GRAPH_RSP, 1}, {VEXA_MESSAGE_INFER_TASK_RSP, 2},
        {VEXA_MESSAGE_TASK_DONE_MSG, 2}, {VEXA_MESSAGE_INFER_TASK_RSP, 3},
        {VEXA_MESSAGE_CANCEL_TASK_RSP, 4}};
    EXPECT_EQ(order, expected);
    EXPECT_EQ(tasks.count(tasks.destroyed, a), 1u);
    EXPECT_EQ(tasks.count(tasks.responseDone, b), 1u);
    // Only task 5 has a result, so only it is traced. Task 6 just has its create response
    // completed.
    EXPECT_EQ(tasks.traces, std::vector<uint64_t>{5});
}

// Client 1's socket is blocked. Client 2's answer, queued last, must be the first one written, and
// client 1's three answers still leave in order once released.
TEST_F(ResultDispatcherTest, OneSlowClientDoesNotHoldUpAnother)
{
    clients.add(1, 10);
    clients.add(2, 20);
    ResultDispatcher& rd = dispatcher();
    writer.block(10);
    for (uint64_t seq = 1; seq <= 3; ++seq)
        rd.enqueueSendDestroyGraphResponse(VEXA_OK, 10,
                                           newRequest(VEXA_MESSAGE_DESTROY_GRAPH_REQ, 1, seq));
    rd.enqueueSendDestroyGraphResponse(VEXA_OK, 20, newRequest(VEXA_MESSAGE_DESTROY_GRAPH_REQ, 2, 9));
    ASSERT_TRUE(writer.waitSent(1));
    EXPECT_EQ(writer.all()[0].socket, 20);
    writer.release(10);
    drain();

    std::vector<uint64_t> order;
    for (const auto& s : writer.all())
        if (s.socket == 10)
            order.push_back(s.message.req_seq_no());
    EXPECT_EQ(order, (std::vector<uint64_t>{1, 2, 3}));
}

// A lane created for client 4 is removed once the client is gone. Removing unknown client 77
// changes nothing. Later answers for gone clients neither write nor create a lane.
TEST_F(ResultDispatcherTest, GoneClientsKeepNoSendThread)
{
    clients.add(3, 30);
    clients.add(4, 40);
    ResultDispatcher& rd = dispatcher();
    rd.enqueueSendDestroyGraphResponse(VEXA_OK, 40, newRequest(VEXA_MESSAGE_DESTROY_GRAPH_REQ, 4, 1));
    ASSERT_TRUE(writer.waitSent(1));
    EXPECT_EQ(rd.getClientPoolNum(), 1u);
    clients.setAlive(4, false);
    rd.enqueueRemoveClient(4);
    rd.enqueueRemoveClient(77); // never had one
    settle();
    EXPECT_EQ(rd.getClientPoolNum(), 0u);

    // Late answers for clients that are gone: nothing written, no thread made.
    clients.setAlive(3, false);
    rd.enqueueSendDestroyGraphResponse(VEXA_OK, 30, newRequest(VEXA_MESSAGE_DESTROY_GRAPH_REQ, 3, 2));
    rd.enqueueSendDestroyGraphResponse(VEXA_OK, 40, newRequest(VEXA_MESSAGE_DESTROY_GRAPH_REQ, 4, 3));
    settle();
    EXPECT_EQ(rd.getClientPoolNum(), 0u);
    drain();
    EXPECT_EQ(writer.all().size(), 1u);
}

TEST_F(ResultDispatcherTest, LeavingClientsConnectionIsNotFreedUnderAWriteNorReachedLater)
{
    // Uses a real poller and slow connections instead of the fake writer, so connection lifetime
    // is real.
    IPC::Poller poller;
    IPC::IpcEvent evt;
    int deletions = 0;
    auto* conn = new test::SlowConnection(&poller, &deletions);
    const int number = conn->fd();
    clients.add(1, number);
    ResultDispatcherPorts ports;
    ports.clientManager = &clients;
    ports.taskManager = &tasks;
    // With no writer port, the dispatcher writes through the IPC framing to the connection found
    // by number.
    auto rd = std::make_unique<ResultDispatcher>(ports, DeviceConfig()); // the framing's writer

    rd->enqueueSendDestroyGraphResponse(VEXA_OK, number,
                                        newRequest(VEXA_MESSAGE_DESTROY_GRAPH_REQ, 1, 1));
    // The write has started and blocks inside the slow connection until it is opened.
    ASSERT_TRUE(conn->waitEntered(1));
    // The client goes while its answer is being written: deleting it closes the
    // connection, and the poller makes its pass.
    clients.setAlive(1, false);
    IPC::closeByFd(number);
    poller.wait(&evt, 0);
    // Closing and polling mid-write must not delete the connection while the dispatcher is still
    // writing to it.
    EXPECT_EQ(deletions, 0);

    conn->open();
    // Once the write completes, further poller passes free the connection exactly once.
    ASSERT_TRUE(conn->waitWritten(1));
    ASSERT_TRUE(test::waitUntil([&] {
        poller.wait(&evt, 0);
        return deletions == 1;
    }));

    // The slot is taken by another client; late answers for the old number reach nobody.
    auto* next = new test::SlowConnection(&poller, &deletions);
    next->open();
    // The new connection shares the old number's low bits, which is the slot the mask selects. The
    // late answers below must not be delivered to it.
    ASSERT_EQ(next->fd() & (IPC::IPC_CONN_FD_MAX - 1), number & (IPC::IPC_CONN_FD_MAX - 1));
    rd->enqueueSendRegisterResponse(0, number, VEXA_ERROR_INVALID_CLIENT_NAME,
                                    newRequest(VEXA_MESSAGE_REGISTER_REQ, 0, 2));
    rd->enqueueSendUnregisterResponse(1, number, VEXA_OK,
                                      newRequest(VEXA_MESSAGE_UNREGISTER_REQ, 1, 3));
    // The unregister is reported for client 1 even though nothing can be written. Waiting for it
    // ensures both late jobs have run before the dispatcher is destroyed.
    ASSERT_TRUE(clients.waitFor([&] { return clients.unregisterSent.size() == 1; }));
    rd.reset();
    EXPECT_EQ(next->entered(), 0);
    IPC::closeByFd(next->fd());
    // Closes the second connection and lets the poller free it.
    poller.wait(&evt, 0);
}

// Eight responses of different kinds go to one lane, so they arrive in handing-over order. Each
// body is checked against the values passed in or copied from the request.
TEST_F(ResultDispatcherTest, ResponseBodies)
{
    clients.add(1, 10);
    DeviceConfig config;
    VexaGraph graph(8, 1, nullptr, 0, "net", config);
    graph.setInputSize(100);
    graph.setOutputSize(200);
    graph.setDebugInfoSize(3);
    graph.setTimeTakenSize(4);
    graph.setThermalSize(5);
    ResultDispatcher& rd = dispatcher();

    rd.enqueueSendCreateGraphResponse(&graph, VEXA_OK, 10,
                                      newRequest(VEXA_MESSAGE_CREATE_GRAPH_REQ, 1, 1));
    // A failed create has no graph, yet the body is still present with graph id 0 and no buffer
    // sizes.
    rd.enqueueSendCreateGraphResponse(nullptr, VEXA_ERROR_INVALID_GRAPH_PATH, 10,
                                      newRequest(VEXA_MESSAGE_CREATE_GRAPH_REQ, 1, 2));
    auto* cancel = newRequest(VEXA_MESSAGE_CANCEL_TASK_REQ, 1, 3);
    cancel->mutable_cancel_task()->set_task_id(77);
    rd.enqueueSendCancelTaskResponse(true, VEXA_OK, 10, cancel);
    auto* sizes = newRequest(VEXA_MESSAGE_QUERY_BUFFER_SIZE_REQ, 1, 4);
    sizes->mutable_query_buffer_size()->set_graph_id(8);
    // The graph id comes from the request. The output size 200 and aux size 12 come from the
    // arguments.
    rd.enqueueSendQueryBufferSizeResponse(200, 12, VEXA_OK, 10, sizes);
    auto* reset = newRequest(VEXA_MESSAGE_RESET_DEVICE_REQ, 1, 5);
    reset->mutable_reset_device()->set_device_id(3);
    reset->mutable_reset_device()->set_reset_all_devices(1);
    rd.enqueueSendResetDeviceResponse(-4, 10, reset);
    rd.enqueueSendGroupDeviceResponse(VEXA_OK, 10, newRequest(VEXA_MESSAGE_GROUP_DEVICE_REQ, 1, 6));
    rd.enqueueSendUngroupDeviceResponse(VEXA_ERROR_GROUP_IN_USE, 10,
                                        newRequest(VEXA_MESSAGE_UNGROUP_DEVICE_REQ, 1, 7));
    // A null task with an error still gets an infer_task body, with task id 0.
    rd.enqueueSendCreateTaskResponse(nullptr, VEXA_ERROR_TOO_MANY_TASK, 10,
                                     newRequest(VEXA_MESSAGE_INFER_TASK_REQ, 1, 8));
    drain();

    const auto sent = writer.all();
    ASSERT_EQ(sent.size(), 8u);
    // Expected header types and statuses, listed in the order the responses were handed over.
    const int types[] = {5, 5, 12, 14, 18, 20, 22, 9};
    const int statuses[] = {0, -110, 0, 0, -4, 0, 2, -124};
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i].message.header().msg_type(), types[i]);
        // Requests were numbered 1 through 8 in handing-over order, so the position in sent gives
        // the sequence number.
        EXPECT_EQ(sent[i].message.req_seq_no(), i + 1);
        EXPECT_EQ(statusFromField(sent[i].message.status()), statuses[i]);
    }
    const VexaMsgRspCreateGraph& made = sent[0].message.create_graph();
    EXPECT_EQ(made.graph_id(), 8u);
    EXPECT_EQ(made.input_buffer_size(), 100u);
    EXPECT_EQ(made.output_buffer_size(), 200u);
    EXPECT_EQ(made.debug_info_size(), 3u);
    EXPECT_EQ(made.time_taken_size(), 4u);
    EXPECT_EQ(made.thermal_size(), 5u);
    EXPECT_TRUE(sent[1].message.has_create_graph());
    EXPECT_EQ(sent[1].message.create_graph().graph_id(), 0u);
    EXPECT_FALSE(sent[1].message.create_graph().has_input_buffer_size());
    EXPECT_EQ(sent[2].message.cancel_task().task_id(), 77u);
    EXPECT_TRUE(sent[2].message.cancel_task().canceled());
    EXPECT_EQ(sent[3].message.query_buffer_size().graph_id(), 8u);
    EXPECT_EQ(sent[3].message.query_buffer_size().output_buffer_size(), 200u);
    EXPECT_EQ(sent[3].message.query_buffer_size().aux_buffer_size(), 12u);
    EXPECT_EQ(sent[4].message.reset_device().device_id(), 3u);
    EXPECT_EQ(sent[4].message.reset_device().reset_all_devices(), 1u);
    // Group and ungroup responses carry only header and status, with no body.
    EXPECT_EQ(sent[5].message.body_case(), VexaMsgRspBase::BODY_NOT_SET);
    EXPECT_EQ(sent[6].message.body_case(), VexaMsgRspBase::BODY_NOT_SET);
    EXPECT_TRUE(sent[7].message.has_infer_task());
    EXPECT_EQ(sent[7].message.infer_task().task_id(), 0u);
}

// Builds a status record for two devices, one graph and one client. The request and socket 10 go
// into it. The second device's group id -1 and its empty load-record list exercise the edge cases
// checked below.
std::shared_ptr<VexaStatusExtend> statusRecord(uint64_t queryType)
{
    std::unique_ptr<VexaMsgReqBase> request(newRequest(VEXA_MESSAGE_QUERY_STATUS_REQ, 1, 9));
    request->mutable_query_status()->set_query_type(queryType);
    auto s = std::make_shared<VexaStatusExtend>(1, queryType, 10, std::move(request));
    s->serviceFps = 2.5f;
    s->presentDevices = 2;
    s->groupedDevices = 1;
    s->deviceNames = {"dev0", "dev1"};
    s->groupIds = {-1, 3};
    s->deviceIds = {0, 1};
    s->workerFps = {1.5f, 0.5f};
    s->temperatures = {40.0f, 41.0f};
    s->subclasses = {255, 255};
    s->deviceUtilizations = {0.5f, 0.25f};
    s->memoryUsed = {10, 20};
    s->memorySizes = {512, 512};
    s->deviceTags = {"a", ""};
    s->graphTags = {"", "g"};
    s->streamIds = {"", "s"};
    GraphLoadRecord loaded;
    loaded.graphName = "net";
    // The test expects load_time 12345 for this value, which is the value divided by 10000.
    loaded.loadTime = 123450000;
    loaded.msSinceLoad = 77;
    loaded.fps = 3.0f;
    loaded.resultsRead = 9;
    loaded.runtimePriority = 2;
    // The second device filled no load records.
    s->graphLoadInfos = {{loaded}};
    s->graphNames = {"net"};
    s->graphIds = {8};
    s->graphFpsIn = {1.0f};
    s->graphFpsOut = {1.0f};
    s->graphWaitingTasks = {4};
    s->graphActiveDevices = {1};
    s->clientNames = {"cam"};
    s->clientFps = {6.0f};
    return s;
}

// Each query type selects which parts the response fills. Type 1 gives all but device details, and
// type 6 gives the union of the parts for 2 and 4.
TEST_F(ResultDispatcherTest, StatusResponseCarriesThePartsTheQueryAsksFor)
{
    struct Case {
        uint64_t type;
        bool service;
        bool devices;
        bool deviceDetails;
        bool graphs;
        bool clients;
    };
    const Case cases[] = {
        {1, true, true, false, true, true},    {2, false, true, true, false, false},
        {4, false, false, false, true, false}, {8, false, false, false, false, true},
        {6, false, true, true, true, false},
    };
    clients.add(1, 10);
    ResultDispatcher& rd = dispatcher();
    for (const Case& c : cases) {
        auto record = statusRecord(c.type);
        // The request's ownership passes to the dispatcher, while the record keeps the socket to
        // answer on.
        rd.enqueueSendQueryStatusResponse(record, record->socket, record->request.release());
    }
    drain();

    const auto sent = writer.all();
    ASSERT_EQ(sent.size(), std::size(cases));
    for (size_t i = 0; i < sent.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.type);
        const VexaMsgRspQueryStatus& body = sent[i].message.query_status();
        EXPECT_EQ(sent[i].message.header().msg_type(), VEXA_MESSAGE_QUERY_STATUS_RSP);
        EXPECT_EQ(body.query_type(), c.type);
        EXPECT_EQ(body.has_service_fps(), c.service);
        EXPECT_EQ(body.has_server_max_task_number(), c.service);
        if (c.service) {
            EXPECT_FLOAT_EQ(body.service_fps(), 2.5f);
            EXPECT_EQ(body.server_max_task_number(), 300u);
        }
        EXPECT_EQ(body.device_name_size(), c.devices ? 2 : 0);
        EXPECT_EQ(body.device_group_tag_size(), c.devices ? 2 : 0);
        EXPECT_EQ(body.device_fps_size(), c.devices ? 2 : 0);
        EXPECT_EQ(body.has_attached_device_count(), c.devices);
        EXPECT_EQ(body.device_thermal_size(), c.deviceDetails ? 2 : 0);
        EXPECT_EQ(body.device_stream_id_size(), c.deviceDetails ? 2 : 0);
        EXPECT_EQ(body.graph_load_info_size(), c.deviceDetails ? 2 : 0);
        EXPECT_EQ(body.graph_name_size(), c.graphs ? 1 : 0);
        EXPECT_EQ(body.graph_wait_num_size(), c.graphs ? 1 : 0);
        EXPECT_EQ(body.client_name_size(), c.clients ? 1 : 0);
        EXPECT_EQ(body.client_fps_size(), c.clients ? 1 : 0);
        if (c.devices) {
            // A group id of -1 reads back as 4294967295 once it is stored in the unsigned tag
            // field.
            EXPECT_EQ(body.device_group_tag(0), 4294967295u);
            EXPECT_EQ(body.device_group_tag(1), 3u);
            EXPECT_EQ(body.attached_device_count(), 2u);
            EXPECT_EQ(body.grouped_device_count(), 1u);
        }
        if (c.deviceDetails) {
            const GraphLoadInfo& first = body.graph_load_info(0);
            ASSERT_EQ(first.graph_name_size(), 1);
            // 123450000 from the record divided by 10000 gives 12345. The ms-since-load value 77
            // and the read-results count 9 pass through unchanged.
            EXPECT_EQ(first.load_time(0), 12345);
            EXPECT_EQ(first.run_time(0), 77);
            EXPECT_EQ(first.infer_times(0), 9u);
            EXPECT_EQ(first.runtime_priority(0), 2);
            EXPECT_EQ(body.graph_load_info(1).graph_name_size(), 0);
            EXPECT_EQ(body.device_memory_size(1), 512u);
            EXPECT_EQ(body.device_stream_id(1), "s");
        }
    }
}

// With kProcOn the dispatcher registers itself as a print listener. Results at steady 0 and 100
// ms, read at 200 ms, must give 10.0 both in the status record and in the printed line.
TEST_F(ResultDispatcherTest, ServiceRateFeedsStatusQueriesAndThePrintedLine)
{
    clients.add(1, 10);
    ResultDispatcher& rd = dispatcher(DeviceConfig(kProcOn));
    EXPECT_EQ(printer.listeners, std::vector<PrintInfoListener*>{&rd});
    for (int i = 0; i < 2; ++i) {
        VexaTask* t = task(static_cast<uint64_t>(i + 1), 1, 1);
        rd.enqueueSendCreateTaskResponse(t, VEXA_OK, 10,
                                         newRequest(VEXA_MESSAGE_INFER_TASK_REQ, 1, 1));
        // The create response must be sent before the clock is set and the result queued, so the
        // result is counted at its own time and not cached.
        ASSERT_TRUE(tasks.waitFor([&] { return tasks.responseDone.size() == size_t(i + 1); }));
        clock.setSteadyMs(100 * i);
        rd.enqueueSendTaskDoneResponse(t, VEXA_OK);
        // Each result is fully handled before the clock moves on.
        ASSERT_TRUE(tasks.waitFor([&] { return tasks.destroyed.size() == size_t(i + 1); }));
    }
    clock.setSteadyMs(200);
    auto record = std::make_shared<VexaStatusExtend>(1, 1, 10, nullptr);
    rd.enqueueQueryStatus(record);
    ASSERT_TRUE(printer.waitFor([&] { return !printer.statusParts.empty(); }));
    // The status part is filed under the dispatcher's name, and the record's serviceFps is filled
    // in.
    EXPECT_EQ(printer.statusParts[0].second, "ResultDispatcher");
    EXPECT_FLOAT_EQ(record->serviceFps, 10.0f);
    // The printed rate uses two decimals.
    EXPECT_EQ(countOccurrences(captureStdout([&] { rd.onPrintInfo(); }), "ServiceFps=10.00"), 1u);

    // Destroying the dispatcher unregisters it. A new dispatcher built with the default config,
    // without the service-fps switch, registers nothing.
    drain();
    EXPECT_TRUE(printer.listeners.empty());
    dispatcher();
    EXPECT_TRUE(printer.listeners.empty());
}

} // namespace
} // namespace vexa
