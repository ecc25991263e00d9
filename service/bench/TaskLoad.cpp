// Load on the task path of a whole daemon: N clients keep K inference tasks each in
// flight over the real socket with real shared-memory buffers, on simulated devices
// with zero latency. Prints tasks per second, submit-to-task-done latency, a bare
// Unix-socket round trip measured in the same run, and the daemon's CPU per task.
//
// Without --clients it runs the standard set: one task at a time (latency against
// the bare round trip), 8 clients at 1/4/16 in flight, and 1 and 4 clients at 16.
//
// --graphs G gives every client G graphs of its own bytes, through which it cycles its
// tasks; --pipeline G is one client with one task at a time through G graphs, as a
// pipeline of models runs, on devices with the daemon's default latencies.
//
// With --graph-mib it times instead create-graph requests that name a file of that
// size by path: the time to the answer, which covers reading and hashing the file.

#include "service/tests/support/DaemonTestSupport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace vexa {
namespace {

using Clock = std::chrono::steady_clock;
using test::ClientBlock;
using test::ServiceTestClient;

// Size of each input and output shared-memory block; every in-flight slot gets one of each.
constexpr size_t kBlockSize = 256;

// Settings from the command line. runProgram and runAll choose the mode from them: graphMib above
// zero wins over everything else, then pipeline, then clients, and with none of these the standard
// set runs.
struct Options {
    int clients = 0; // 0: the standard set
    int inFlight = 1;
    // Graphs of each client's own; 0: every client shares one graph.
    int graphs = 0;
    // The simulated devices keep the daemon's default latencies instead of none.
    bool defaultLatency = false;
    // Set only by --pipeline, together with one client, one task in flight and the default
    // latencies.
    bool pipeline = false;
    // The measuring window and the warmup before it, in seconds; every run of the standard set
    // uses both.
    double seconds = 2.0;
    double warmupSeconds = 0.5;
    int devices = 3;
    int graphMib = 0;       // > 0: time create-graph by path of a file this large instead
    std::string runtimeDir; // a running daemon's; empty: start one
    pid_t pid = -1;         // the running daemon's, for its CPU time
    // The daemon binary to start, replaced by --vexad.
    std::string program = VEXAD_PROGRAM;
};

// Nearest-rank style: the index is p times the count, clamped to the last element, and nth_element
// finds it on the copy taken by value, so the caller's order is kept. Example: 200 values at p
// 0.99 give index 198, at p 0.5 index 100. Empty input gives 0.
double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
    return values[at];
}

double microsSince(Clock::time_point start, Clock::time_point end)
{
    return std::chrono::duration<double, std::micro>(end - start).count();
}

// User plus system time of a process in microseconds; -1 when unreadable.
double cpuMicros(pid_t pid)
{
    // A pid of 0 or less means no daemon to read, as in a --runtime-dir run without --pid.
    if (pid <= 0)
        return -1;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may itself hold spaces or ')', so fields are split only
    // after the last ')'; skipping it and the space after leaves the state field first.
    const size_t close = stat.rfind(')');
    // An unreadable file leaves the string empty, so no ')' is found and the result is -1.
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // Fields from the third on: state is 3, utime 14, stime 15.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14)
            utime = std::stoull(field);
        if (index == 15)
            stime = std::stoull(field);
    }
    // utime and stime are in clock ticks; dividing by ticks per second gives seconds, scaled to
    // microseconds, e.g. 250 ticks at 100 ticks per second give 2,500,000 us.
    return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Median round trip of a small message between two threads over a Unix stream socket.
double bareRoundTripMicros(int rounds)
{
    // Two connected ends: the measuring loop writes on fds[0], the echo thread answers on fds[1].
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return -1;
    char buf[64] = {};
    // The echo thread ends on end of file, an error or a short write; the shutdown below is what
    // ends it.
    std::thread echo([&] {
        char in[64];
        for (;;) {
            const ssize_t n = ::read(fds[1], in, sizeof in);
            if (n <= 0 || ::write(fds[1], in, static_cast<size_t>(n)) != n)
                return;
        }
    });
    std::vector<double> times;
    times.reserve(static_cast<size_t>(rounds));
    for (int i = 0; i < rounds; ++i) {
        const Clock::time_point start = Clock::now();
        // Each round sends 32 bytes and expects all 32 back in one read; any other result ends
        // measuring early with the rounds done so far.
        if (::write(fds[0], buf, 32) != 32 || ::read(fds[0], buf, sizeof buf) != 32)
            break;
        times.push_back(microsSince(start, Clock::now()));
    }
    ::shutdown(fds[0], SHUT_RDWR);
    // The shutdown of fds[0] makes the echo thread's read return 0, so join does not block.
    echo.join();
    ::close(fds[0]);
    ::close(fds[1]);
    // Median over the completed rounds; 0 when none completed.
    return percentile(times, 0.5);
}

// What the clients of one run share: the measuring window and its counts.
struct Window {
    // Set by runLoad after the warmup and cleared at the end; a task counts only when it was
    // submitted and completed while this was set.
    std::atomic<bool> measuring{false};
    // Once set, clients stop resubmitting and leave their loops when their pending tasks have
    // drained.
    std::atomic<bool> stop{false};
    // Tasks counted inside the window, summed over all clients.
    std::atomic<uint64_t> done{0};
    // The first failure of any client; every client's loop checks it and stops.
    std::atomic<bool> failed{false};
};

// One registered client with its graphs, keeping its tasks in flight on its own thread
// and sending each next task to its next graph.
class LoadClient {
public:
    // Registers and creates every graph synchronously, one request and its answer at a time,
    // before any task; on any failure it stops early, leaving ready() false.
    LoadClient(const std::string& socketPath, const std::vector<std::string>& graphPaths, int index, int inFlight)
        : m_client(socketPath), m_graphCount(graphPaths.size())
    {
        // One sequence counter per connection: 1 for registration, then one per create-graph, then
        // one per task, so each request on this connection has its own number.
        m_id = m_client.connected() ? m_client.registerAs("load" + std::to_string(index), m_seq++) : 0;
        if (m_id == 0)
            return;
        for (size_t g = 0; g < graphPaths.size(); ++g) {
            VexaMsgReqBase create = ServiceTestClient::request(VEXA_MESSAGE_CREATE_GRAPH_REQ, m_id, m_seq++);
            create.mutable_create_graph()->set_graph_path(graphPaths[g]);
            create.mutable_create_graph()->set_graph_name("load" + std::to_string(index) + "." + std::to_string(g));
            VexaMsgRspBase rsp;
            if (!m_client.send(create) || !m_client.receive(rsp) || rsp.status() != 0)
                return;
            m_graphs.push_back(rsp.create_graph().graph_id());
        }
        // One slot per task in flight, each with its own input and output blocks, reused by every
        // task resubmitted on it.
        for (int i = 0; i < inFlight; ++i)
            m_slots.push_back(Slot{std::make_unique<ClientBlock>(kBlockSize), std::make_unique<ClientBlock>(kBlockSize)});
    }

    // True only when every path produced a graph; the non-empty check also keeps the modulo in
    // submit away from zero.
    bool ready() const { return !m_graphs.empty() && m_graphs.size() == m_graphCount; }
    const std::vector<double>& latencies() const { return m_latencies; }

    // Fills every slot, then reads answers until nothing is pending or some client has failed.
    // Each task done resubmits on its slot until stop, so after stop the pending set drains and
    // the loop ends.
    void run(Window& window)
    {
        for (size_t slot = 0; slot < m_slots.size(); ++slot)
            submit(slot, window);
        while (!m_pending.empty() && !window.failed) {
            VexaMsgRspBase rsp;
            if (!m_client.receive(rsp))
                return fail(window, "no answer from the daemon");
            const Clock::time_point now = Clock::now();
            const VexaMessageType type = rsp.header().msg_type();
            // The create-task answer only marks the task answered; it stays pending until its
            // task-done event.
            if (type == VEXA_MESSAGE_INFER_TASK_RSP) {
                auto it = m_pending.find(rsp.req_seq_no());
                if (it == m_pending.end() || rsp.status() != 0)
                    return fail(window, "create-task response refused or unexpected");
                it->second.answered = true;
            } else if (type == VEXA_MESSAGE_TASK_DONE_MSG) {
                auto it = m_pending.find(rsp.task_done().req_seq_no());
                // Its create-task response comes first.
                if (it == m_pending.end() || !it->second.answered || rsp.task_done().status() != 0)
                    return fail(window, "task-done event out of order or failed");
                // Copied before erase, since the entry the iterator points to goes away.
                const Pending pending = it->second;
                m_pending.erase(it);
                // Both the submit and the completion must fall inside the window, so tasks
                // straddling its start or end are left out of counts and latencies.
                if (window.measuring && pending.measured) {
                    m_latencies.push_back(microsSince(pending.submitted, now));
                    ++window.done;
                }
                // Resubmitting on the same slot keeps one task per slot outstanding while the run
                // lasts.
                if (!window.stop)
                    submit(pending.slot, window);
            }
        }
        // Reached when the loop ends without an early return; unregisters and discards other
        // messages still arriving until the unregister answer.
        VexaMsgReqBase bye = ServiceTestClient::request(VEXA_MESSAGE_UNREGISTER_REQ, m_id, m_seq++);
        VexaMsgRspBase rsp;
        if (m_client.send(bye))
            while (m_client.receive(rsp) && rsp.header().msg_type() != VEXA_MESSAGE_UNREGISTER_RSP) {
            }
    }

private:
    struct Slot {
        std::unique_ptr<ClientBlock> input;
        std::unique_ptr<ClientBlock> output;
    };
    struct Pending {
        size_t slot;
        Clock::time_point submitted;
        bool measured;
        bool answered;
    };

    // Records the task as pending before sending so its answers can be matched; whether it is
    // measured is fixed now. Graphs go round robin across all slots: with 3 graphs, tasks go to 0,
    // 1, 2, 0 and so on.
    void submit(size_t slot, Window& window)
    {
        const uint64_t seq = m_seq++;
        m_pending[seq] = Pending{slot, Clock::now(), window.measuring.load(), false};
        const uint64_t graph = m_graphs[m_nextGraph];
        m_nextGraph = (m_nextGraph + 1) % m_graphs.size();
        // The slot's blocks carry the task's input and output; after a failed send the task stays
        // pending and the failure flag ends the loop.
        if (!m_client.send(test::inferOf(m_id, graph, seq, *m_slots[slot].input, *m_slots[slot].output, nullptr)))
            fail(window, "send failed");
    }
    // exchange lets only the first failing client of the run print, across all threads.
    void fail(Window& window, const char* what)
    {
        if (!window.failed.exchange(true))
            std::cerr << "load client " << m_id << ": " << what << "\n";
    }

    ServiceTestClient m_client;
    // How many graphs were asked for; ready() compares against it.
    const size_t m_graphCount;
    uint64_t m_id = 0;
    std::vector<uint64_t> m_graphs;
    // Index of the next graph for submit, shared by all slots.
    size_t m_nextGraph = 0;
    uint64_t m_seq = 1;
    std::vector<Slot> m_slots;
    // Tasks sent but not done, by sequence number; both the create-task answer and the task-done
    // event find their entry by it.
    std::unordered_map<uint64_t, Pending> m_pending;
    // Submit-to-done microseconds of measured tasks; runLoad reads them only after this client's
    // thread has joined.
    std::vector<double> m_latencies;
};

// ok is false when a client failed or no task finished in the window; cpuPerTask stays -1 when the
// daemon's CPU time could not be read.
struct RunResult {
    bool ok = false;
    double tasksPerSecond = 0;
    double p50 = 0;
    double p99 = 0;
    double worst = 0;
    double cpuPerTask = -1;
};

// The graph files of the clients: one shared file, or per client its own, each with
// bytes of its own so that no two clients or graphs share a graph.
class GraphFiles {
public:
    // The shared file is written here even when each client gets files of its own.
    GraphFiles(const test::TempDir& dir, int graphsPerClient) : m_dir(dir), m_graphsPerClient(graphsPerClient)
    {
        m_shared = m_dir.write("load.graph", std::string(4096, 'g'));
    }
    // Writes a client's files on every call; the name prefix makes each content differ, e.g.
    // client 2's second graph holds "load2.1" followed by 4096 'g' bytes.
    std::vector<std::string> of(int client) const
    {
        if (m_graphsPerClient <= 0)
            return {m_shared};
        std::vector<std::string> paths;
        for (int g = 0; g < m_graphsPerClient; ++g) {
            const std::string name = "load" + std::to_string(client) + "." + std::to_string(g);
            paths.push_back(m_dir.write(name + ".graph", name + std::string(4096, 'g')));
        }
        return paths;
    }

private:
    // A reference, so the TempDir must outlive this object, as runProgram arranges by declaring it
    // first.
    const test::TempDir& m_dir;
    const int m_graphsPerClient;
    std::string m_shared;
};

// Builds clients one at a time and gives up on the first that is not ready, returning ok false;
// the clients built so far are destroyed on return.
RunResult runLoad(const std::string& socketPath, const GraphFiles& graphs, pid_t pid, int clients,
                  int inFlight, const Options& options)
{
    RunResult result;
    std::vector<std::unique_ptr<LoadClient>> all;
    for (int i = 0; i < clients; ++i) {
        all.push_back(std::make_unique<LoadClient>(socketPath, graphs.of(i), i, inFlight));
        if (!all.back()->ready()) {
            std::cerr << "client " << i << " could not register or create its graph\n";
            return result;
        }
    }
    Window window;
    std::vector<std::thread> threads;
    // One thread per client; the window lives on this stack and outlives them because every thread
    // is joined before return.
    for (auto& client : all)
        threads.emplace_back([&window, c = client.get()] { c->run(window); });

    // Tasks already run during the warmup but are not measured.
    std::this_thread::sleep_for(std::chrono::duration<double>(options.warmupSeconds));
    const double cpuStart = cpuMicros(pid);
    const Clock::time_point start = Clock::now();
    window.measuring = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
    // Rate and CPU per task use this count, read before the end time and the second CPU sample are
    // taken.
    const uint64_t done = window.done.load();
    const Clock::time_point end = Clock::now();
    const double cpuEnd = cpuMicros(pid);
    window.measuring = false;
    // With stop set, clients stop resubmitting and their threads end once their tasks drain.
    window.stop = true;
    for (std::thread& t : threads)
        t.join();
    // Any client's failure voids the whole run.
    if (window.failed)
        return result;

    std::vector<double> latencies;
    for (auto& client : all)
        latencies.insert(latencies.end(), client->latencies().begin(), client->latencies().end());
    result.ok = done > 0;
    // Rate over the measured wall time, e.g. 40,000 tasks in 2.0 s give 20,000 tasks/s.
    result.tasksPerSecond = static_cast<double>(done) / (microsSince(start, end) / 1e6);
    result.p50 = percentile(latencies, 0.5);
    result.p99 = percentile(latencies, 0.99);
    result.worst = latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
    // Daemon CPU over the window divided by tasks done, e.g. 500,000 us for 20,000 tasks gives 25
    // us per task; left at -1 when either sample failed.
    if (cpuStart >= 0 && cpuEnd >= 0 && done > 0)
        result.cpuPerTask = (cpuEnd - cpuStart) / static_cast<double>(done);
    return result;
}

void printRun(int clients, int inFlight, const RunResult& r)
{
    std::printf("clients %2d x %2d in flight: %9.0f tasks/s  p50 %8.1f us  p99 %8.1f us  daemon CPU %6.1f us/task\n",
                clients, inFlight, r.tasksPerSecond, r.p50, r.p99, r.cpuPerTask);
    // Flushed so each line shows as its run finishes, even with stdout piped.
    std::fflush(stdout);
}

void printPipeline(const Options& o, const RunResult& r)
{
    // Latencies are converted from microseconds to milliseconds here.
    std::printf("pipeline %d graphs on %d devices: %9.2f tasks/s  p50 %10.1f ms  worst %10.1f ms\n", o.graphs,
                o.devices, r.tasksPerSecond, r.p50 / 1000.0, r.worst / 1000.0);
    std::fflush(stdout);
}

// Options are taken in order, so later ones override earlier ones; --pipeline also sets clients,
// in-flight and latency, so options after it can change those again. Returns false for --help, a
// missing value or an unknown option, and runProgram then exits with 2.
bool parse(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--default-latency") {
            o.defaultLatency = true;
            continue;
        }
        // Every option but --default-latency takes the next argument as its value; one without a
        // following argument prints the usage.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--help" || value == nullptr) {
            std::cout
                << "usage: service_task_load [--clients N --in-flight K] [--graphs G] [--default-latency]\n"
                   "       [--pipeline G] [--seconds S] [--warmup S] [--devices D] [--vexad PATH]\n"
                   "       [--runtime-dir DIR [--pid PID]] [--graph-mib M]\n"
                   "Starts the daemon (--vexad, default the one built beside this program) on D simulated\n"
                   "devices with no latency (default 3; --default-latency keeps the daemon's default\n"
                   "latencies); each of N clients (its own connection and graph) keeps K inference tasks\n"
                   "in flight. Each run warms up for S seconds (default 0.5), then measures for S seconds\n"
                   "(default 2): tasks done per second, p50 and p99 of submit to task-done, and the\n"
                   "daemon's CPU time (user + system) per task done.\n"
                   "Without --clients: the standard set, 1x1, 8x1, 8x4, 8x16, 1x16 and 4x16 (clients x in\n"
                   "flight), and a summary line:\n"
                   "  ratio     p50 of 1x1 over the median bare Unix-socket round trip between two threads\n"
                   "            measured in the same run: the daemon's latency in round trips\n"
                   "  tasks/s   the best of the three 8-client runs\n"
                   "  scaling   tasks/s of 4x16 over four times 1x16 (1.0: four clients do four times\n"
                   "            the work of one; below it when the machine or the daemon is saturated)\n"
                   "  CPU/task  the daemon's CPU per task at 8x16\n"
                   "--graphs G: each client cycles its tasks through G graphs of its own bytes.\n"
                   "--pipeline G: one client, one task at a time through G graphs of its own, on devices\n"
                   "with the default latencies, as a pipeline of models runs; tasks/s, p50 and worst\n"
                   "per-task time.\n"
                   "With --runtime-dir: a running daemon's socket; its CPU is read when --pid is given.\n"
                   "With --graph-mib M: instead, three create-graph requests naming an M MiB file by path\n"
                   "(written first, so read from the page cache), each from a new client; prints the time\n"
                   "to each answer and min / median / max. A graph larger than a simulated device's memory\n"
                   "(512 MB) is refused after it was read, hashed and tried for placement.\n";
            return false;
        }
        // Skips the value just consumed.
        ++i;
        // atoi and atof give 0 for text that is not a number, so --clients abc leads to the
        // standard set.
        if (arg == "--clients")
            o.clients = std::atoi(value);
        else if (arg == "--in-flight")
            o.inFlight = std::atoi(value);
        else if (arg == "--graphs")
            o.graphs = std::atoi(value);
        else if (arg == "--pipeline") {
            o.graphs = std::atoi(value);
            o.clients = 1;
            o.inFlight = 1;
            o.defaultLatency = true;
            o.pipeline = true;
        }
        else if (arg == "--seconds")
            o.seconds = std::atof(value);
        else if (arg == "--warmup")
            o.warmupSeconds = std::atof(value);
        else if (arg == "--devices")
            o.devices = std::atoi(value);
        else if (arg == "--vexad")
            o.program = value;
        else if (arg == "--runtime-dir")
            o.runtimeDir = value;
        else if (arg == "--graph-mib")
            o.graphMib = std::atoi(value);
        else if (arg == "--pid")
            o.pid = static_cast<pid_t>(std::atoi(value));
        else {
            std::cerr << "unknown option " << arg << "\n";
            return false;
        }
    }
    return true;
}

// Create-graph requests naming a large file by path, each from a client of its own that
// then leaves (its graph with it): milliseconds to each answer.
int runCreateGraph(const Options& options, const std::string& socketPath, const test::TempDir& scratch)
{
    // One file in the scratch directory, written once before all three requests.
    const std::string path = scratch.file("large.graph");
    {
        // One MiB piece, written graphMib times with only its first byte changed.
        std::string piece(1 << 20, '\0');
        for (size_t i = 0; i < piece.size(); ++i)
            piece[i] = static_cast<char>((i * 131) >> 3);
        std::ofstream out(path, std::ios::binary);
        for (int mib = 0; mib < options.graphMib; ++mib) {
            piece[0] = static_cast<char>(mib); // no two pieces alike
            out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        }
        // A failed open or write leaves the stream failed, ending the run with 1.
        if (!out)
            return 1;
    }
    std::vector<double> millis;
    // Three runs, each with a new connection, a new registration and sequence numbers from 1.
    for (int run = 0; run < 3; ++run) {
        ServiceTestClient client(socketPath);
        uint64_t seq = 1;
        const uint64_t id = client.connected() ? client.registerAs("graph" + std::to_string(run), seq++) : 0;
        if (id == 0)
            return 1;
        VexaMsgReqBase create = ServiceTestClient::request(VEXA_MESSAGE_CREATE_GRAPH_REQ, id, seq++);
        create.mutable_create_graph()->set_graph_path(path);
        create.mutable_create_graph()->set_graph_name("large" + std::to_string(run));
        VexaMsgRspBase rsp;
        // The clock starts after the request is built, so only sending and the answer are timed.
        const Clock::time_point start = Clock::now();
        if (!client.send(create) || !client.receive(rsp)) {
            std::cerr << "create-graph of " << options.graphMib << " MiB unanswered\n";
            return 1;
        }
        // Only a missing answer fails; a refused graph still gives a time and its status is
        // printed. MiB times 1.048576 gives MB, and per millisecond times 1000 gives MB/s: 100 MiB
        // in 200 ms prints 524 MB/s.
        millis.push_back(microsSince(start, Clock::now()) / 1000);
        // A graph larger than a simulated device's memory is refused once placement
        // tries it: after the file was read and hashed, which is what is timed here.
        std::printf("create-graph by path, %d MiB: %.0f ms (%.0f MB/s), status %d\n", options.graphMib,
                    millis.back(), options.graphMib * 1048.576 / millis.back(), rsp.status());
        // Unregistering drops the client's graph before the next run; messages before the
        // unregister answer are discarded.
        VexaMsgReqBase bye = ServiceTestClient::request(VEXA_MESSAGE_UNREGISTER_REQ, id, seq++);
        if (client.send(bye))
            while (client.receive(rsp) && rsp.header().msg_type() != VEXA_MESSAGE_UNREGISTER_RSP) {
            }
    }
    // With three times sorted, indices 0, 1 and 2 are min, median and max.
    std::sort(millis.begin(), millis.end());
    std::printf("create-graph by path, %d MiB: min / median / max %.0f / %.0f / %.0f ms\n", options.graphMib,
                millis[0], millis[1], millis[2]);
    return 0;
}

int runAll(const Options& options, const std::string& socketPath, const GraphFiles& graphs, pid_t pid)
{
    // Pipeline mode takes one 1x1 run and skips the bare round trip.
    if (options.pipeline) {
        const RunResult r = runLoad(socketPath, graphs, pid, 1, 1, options);
        if (!r.ok)
            return 1;
        printPipeline(options, r);
        return 0;
    }
    // 20,000 rounds; its median is the unit the latencies below are reported against.
    const double bare = bareRoundTripMicros(20000);
    std::printf("bare Unix-socket round trip p50: %.1f us\n", bare);
    if (options.clients > 0) {
        const RunResult r = runLoad(socketPath, graphs, pid, options.clients, options.inFlight, options);
        if (!r.ok)
            return 1;
        printRun(options.clients, options.inFlight, r);
        std::printf("p50 / bare round trip: %.1f\n", r.p50 / bare);
        return 0;
    }

    struct Config {
        int clients;
        int inFlight;
    };
    // Order matters: the summary reads 1x1 at 0, the 8-client runs at 1 to 3 with 8x16 at 3, 1x16
    // at 4 and 4x16 at 5.
    const Config configs[] = {{1, 1}, {8, 1}, {8, 4}, {8, 16}, {1, 16}, {4, 16}};
    RunResult results[sizeof configs / sizeof configs[0]];
    for (size_t i = 0; i < sizeof configs / sizeof configs[0]; ++i) {
        results[i] = runLoad(socketPath, graphs, pid, configs[i].clients, configs[i].inFlight, options);
        // A failed run ends the set with 1, skipping the later runs and the summary.
        if (!results[i].ok)
            return 1;
        printRun(configs[i].clients, configs[i].inFlight, results[i]);
    }
    // Scaling compares 4x16 with four times 1x16, e.g. 160,000 tasks/s against 4 x 50,000 gives
    // 0.80.
    const double best8 = std::max({results[1].tasksPerSecond, results[2].tasksPerSecond, results[3].tasksPerSecond});
    std::printf("summary: ratio %.1f  tasks/s(8 clients, best) %.0f  scaling 1->4 %.2f  CPU/task(8x16) %.1f us\n",
                results[0].p50 / bare, best8, results[5].tasksPerSecond / (4 * results[4].tasksPerSecond),
                results[3].cpuPerTask);
    return 0;
}

// Parse failure exits with 2; a failed run or daemon stop exits with 1.
int runProgram(int argc, char** argv)
{
    Options options;
    if (!parse(argc, argv, options))
        return 2;
    // scratch holds the graph files and is declared before graphs, which keeps a reference to it.
    test::TempDir scratch;
    const GraphFiles graphs(scratch, options.graphs);

    // With a running daemon's runtime directory no daemon is started; CPU is read from the --pid
    // process, and without it CPU per task stays -1.
    if (!options.runtimeDir.empty()) {
        const std::string socketPath = options.runtimeDir + "/" + MessageDispatcher::kServicePipeName;
        return options.graphMib > 0 ? runCreateGraph(options, socketPath, scratch)
                                    : runAll(options, socketPath, graphs, options.pid);
    }

    test::FrontWorld world;
    // Unless default latencies are asked for, every simulated latency setting is set to 0,
    // appended inside fake_device_settings.
    const std::string latency = options.defaultLatency
                                    ? std::string()
                                    : ", \"alloc_graph_latency\": 0, \"load_tensor_latency\": 0, \"get_result_latency\": 0,"
                                      " \"latency_distribution_stddev\": 0";
    world.writeServiceConfig("{\"fake_device_settings\": {\"enable_fake_device\": true, \"fake_device_number\": " +
                             std::to_string(options.devices) + latency + "},\n" +
                             " \"service_settings\": {\"wait_seconds_before_exit\": -1}}\n");
    // The daemon's log goes to vexad.log in the world; a failed connect counts as the daemon not
    // starting.
    test::DaemonProcess daemon(world, options.program, world.path("vexad.log"));
    if (daemon.pid() <= 0 || daemon.connect() == nullptr) {
        std::cerr << "the daemon did not start; its output:\n" << daemon.output();
        return 1;
    }
    const std::string socketPath = world.runtimeDir() + "/" + MessageDispatcher::kServicePipeName;
    const int rc = options.graphMib > 0 ? runCreateGraph(options, socketPath, scratch)
                                        : runAll(options, socketPath, graphs, daemon.pid());
    // A nonzero result from stopping the daemon fails the program even after good runs; either
    // failure prints only the last 4000 characters of its output.
    if (daemon.stop(SIGTERM) != 0 || rc != 0) {
        std::cerr << "daemon output (tail):\n";
        const std::string out = daemon.output();
        std::cerr << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
        return 1;
    }
    return 0;
}

} // namespace
} // namespace vexa

int main(int argc, char** argv)
{
    return vexa::runProgram(argc, argv);
}
