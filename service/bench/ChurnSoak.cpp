// Churn soak: client processes come and go against the real daemon for a given
// number of minutes, on emulated accelerators (booted by the real boot tool, with
// little memory so the device cache evicts) or on simulated devices. Every request
// must get exactly one answer and every accepted task exactly one task-done or
// cancelling answer; no device may start refusing; the daemon's memory, descriptors,
// threads and mappings must not grow once warmed up, and it must be idle again at
// the end. Prints a summary; exits 1 on any fault, 2 when it could not run.

#include "service/bench/SoakClient.h"
#include "service/bench/SoakCounters.h"
#include "service/bench/SoakMonitor.h"
#include "service/bench/SoakWorld.h"

#include <boost/program_options.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <new>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace po = boost::program_options;
using namespace vexa::soak;
using Clock = std::chrono::steady_clock;

namespace {

// Fractional seconds on the monotonic clock since t; used for sample times, warm-up and the idle
// wait.
double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void printSample(const char* label, const DaemonSample& s)
{
    std::printf("  %-18s rss=%ld kB fds=%d threads=%d mappings=%d devices=%d clients=%d graphs=%d waiting=%ld\n",
                label, s.rssKb, s.fds, s.threads, s.mappings, s.devices, s.clients, s.graphs, s.waitingTasks);
}

// Mean of v over [from, to); an empty range gives 0, so callers need not guard. For {2, 4, 6} from
// 1 to 3 this gives 5.
double mean(const std::vector<double>& v, size_t from, size_t to)
{
    double sum = 0;
    for (size_t i = from; i < to; ++i)
        sum += v[i];
    return to > from ? sum / static_cast<double>(to - from) : 0;
}

// Growth from the first third of the loaded samples after warm-up to the last third,
// beyond both a share and an amount.
bool grows(const std::vector<double>& loaded, double share, double amount, double& first, double& last)
{
    first = last = 0;
    // Fewer than six samples would give thirds of under two, so no growth is reported and first
    // and last stay 0.
    if (loaded.size() < 6)
        return false;
    // Integer division: with 10 samples each third is 3, and the middle 4 samples are not
    // compared.
    const size_t third = loaded.size() / 3;
    first = mean(loaded, 0, third);
    last = mean(loaded, loaded.size() - third, loaded.size());
    // Both limits must be passed: with share 0.10 and amount 1024, 50000 to 52000 kB is over 1024
    // but under 10 % and is not growth, while 5000 to 6100 kB passes both.
    return last - first > amount && last > first * (1 + share);
}

// ERROR lines of the daemon's output, without their time and thread, counted.
std::map<std::string, int> errorLines(const std::string& path)
{
    std::map<std::string, int> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // The kind starts at the marker itself, so whatever precedes it on the line, such as a
        // time stamp, is dropped.
        const size_t at = line.find("ERROR[");
        if (at == std::string::npos)
            continue;
        // Ids and addresses vary; the kind of line is what counts.
        const size_t message = line.find(']', at);
        // The kind begins as the bracketed tag through its ']'; with no ']' it begins empty and
        // the whole rest of the line from the marker is copied below.
        std::string kind = line.substr(at, message == std::string::npos ? 0 : message + 1 - at);
        // Copies the message up to the first escape character, turning each run of digits into one
        // '#', so "task 1234 failed" and "task 56 failed" both become "task # failed".
        for (size_t i = at + kind.size(); i < line.size(); ++i) {
            if (line[i] == '\x1b')
                break;
            const bool digit = line[i] >= '0' && line[i] <= '9';
            if (!digit || kind.empty() || kind.back() != '#')
                kind += digit ? '#' : line[i];
        }
        // Kinds are counted in a std::map, so the summary later lists them in sorted order.
        ++out[kind];
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    // Fields of plan not set here or by an option keep the defaults SoakPlan gives them.
    SoakPlan plan;
    double minutes = 1;
    // Negative means not given; after parsing it becomes a fifth of the run capped at 3 minutes,
    // so 10 minutes gives 2 and 20 gives 3.
    double warmupMinutes = -1;
    int clients = 12;
    int sampleSeconds = 5;
    uint64_t seed = 1;
    std::string devices = "emulated";
    const char* tmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp; --dir, parsed later, overrides either.
    plan.baseDir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    plan.vexad = VEXAD_PROGRAM;
    plan.selvane = SELVANE_PROGRAM;
    int deviceCount = -1;

    // Each option writes straight into plan or a local above, and its shown default is that
    // variable's value at this point, so the defaults must be set before this.
    po::options_description desc("churn_soak options");
    desc.add_options()("help,h", "this text")(
        "minutes", po::value<double>(&minutes)->default_value(minutes), "how long the clients churn")(
        "devices", po::value<std::string>(&devices)->default_value(devices), "emulated or simulated")(
        "device-count", po::value<int>(&deviceCount), "devices (default 2 emulated, 3 simulated)")(
        "clients", po::value<int>(&clients)->default_value(clients), "client processes")(
        "device-memory-mb", po::value<uint32_t>(&plan.deviceMemoryMb)->default_value(plan.deviceMemoryMb),
        "memory of each emulated accelerator")(
        "graphs", po::value<int>(&plan.graphs)->default_value(plan.graphs), "graphs in the pool")(
        "graph-mb", po::value<uint32_t>(&plan.graphMemoryMb)->default_value(plan.graphMemoryMb),
        "device memory each graph needs")(
        "schedule-interval", po::value<int>(&plan.scheduleIntervalMs)->default_value(plan.scheduleIntervalMs),
        "device_schedule_interval of the devices' class, ms")(
        "warmup-minutes", po::value<double>(&warmupMinutes), "default: a fifth of the run, at most 3")(
        "sample-seconds", po::value<int>(&sampleSeconds)->default_value(sampleSeconds), "sampling period")(
        "seed", po::value<uint64_t>(&seed)->default_value(seed), "seed of the clients' choices")(
        "dir", po::value<std::string>(&plan.baseDir), "where the run's folder goes (default $TMPDIR or /tmp)")(
        "keep", po::bool_switch(&plan.keep), "keep the run's folder (the daemon's output is vexad.out there)")(
        "vexad", po::value<std::string>(&plan.vexad)->default_value(plan.vexad), "daemon program")(
        "selvane", po::value<std::string>(&plan.selvane)->default_value(plan.selvane), "boot tool program");
    po::variables_map vm;
    try {
        po::store(po::parse_command_line(argc, argv, desc), vm);
        // notify is what copies the parsed values into the bound variables; a bad or unknown
        // option lands in the catch and exits 2, the code for "could not run", leaving 1 for
        // faults found.
        po::notify(vm);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n" << desc << "\n";
        return 2;
    }
    if (vm.count("help")) {
        std::cout << desc << "\n";
        return 0;
    }
    if (devices != "emulated" && devices != "simulated") {
        std::cerr << "--devices is emulated or simulated\n";
        return 2;
    }
    plan.emulated = devices == "emulated";
    // A device count of zero or less, including the unset -1, picks 2 emulated or 3 simulated
    // devices.
    plan.devices = deviceCount > 0 ? deviceCount : (plan.emulated ? 2 : 3);
    if (warmupMinutes < 0)
        warmupMinutes = std::min(3.0, minutes / 5);
    // A write to a connection the daemon has closed then fails with an error instead of ending the
    // process; the forked clients inherit this setting.
    std::signal(SIGPIPE, SIG_IGN);

    SoakWorld world(plan);
    std::printf("churn soak: %d client processes, %.1f min on %d %s device(s), folder %s\n", clients, minutes,
                plan.devices, devices.c_str(), world.dir().c_str());
    std::fflush(stdout);
    // With no daemon taking connections nothing can be measured, so this exits 2 and shows the
    // daemon's output.
    if (!world.startDaemon(60)) {
        std::printf("the daemon did not take connections; its output:\n%s\n",
                    vexa::test::readText(world.daemonOutput()).c_str());
        return 2;
    }

    // Idle figures before any client, the devices all up.
    DaemonSample idleStart;
    {
        // This monitor lives only in this block, so it is destroyed before any client starts.
        SoakMonitor first(world);
        // Samples repeatedly until as many devices as planned are listed, or 60 seconds pass; the
        // last sample is the idle baseline that descriptors and threads are compared with at the
        // end.
        if (!first.registered() || !vexa::test::waitUntil(
                                       [&] {
                                           idleStart = first.sample(0);
                                           return idleStart.devices == plan.devices;
                                       },
                                       std::chrono::seconds(60))) {
            std::printf("the daemon did not show %d devices (%d); its output:\n%s\n", plan.devices, idleStart.devices,
                        vexa::test::readText(world.daemonOutput()).c_str());
            return 2;
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));

    // The counters sit in an anonymous shared mapping so increments made by the forked clients are
    // visible here; one block per client, each built in place since the mapping holds raw memory.
    void* shared = ::mmap(nullptr, sizeof(SoakCounters) * static_cast<size_t>(clients), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED)
        return 2;
    auto* counters = static_cast<SoakCounters*>(shared);
    for (int i = 0; i < clients; ++i)
        new (&counters[i]) SoakCounters();

    const Clock::time_point begin = Clock::now();
    // The end of the run as one absolute time shared by parent and every child: 1.5 minutes gives
    // begin plus 90000 ms.
    const Clock::time_point deadline = begin + std::chrono::milliseconds(static_cast<int64_t>(minutes * 60000));
    std::vector<pid_t> children;
    for (int i = 0; i < clients; ++i) {
        // Each child runs one client until the deadline and leaves with _exit, which runs none of
        // the parent's exit handlers or destructors copied into it; stdout is flushed first
        // because _exit does not flush it.
        const pid_t pid = ::fork();
        if (pid == 0) {
            {
                // A distinct seed per client: with seed 1, client 3 gets 1000003 + 3 = 1000006.
                // The inner block destroys the client before the flush and exit.
                SoakClient client(world, i, seed * 1000003 + static_cast<uint64_t>(i), begin, counters[i]);
                client.run(deadline);
            }
            std::fflush(stdout);
            ::_exit(0);
        }
        children.push_back(pid);
    }

    SoakMonitor monitor(world);
    // Sums one counter over all clients' blocks through a pointer to member, as in
    // total(&SoakCounters::answers).
    const auto total = [&](std::atomic<uint64_t> SoakCounters::*field) {
        uint64_t sum = 0;
        for (int i = 0; i < clients; ++i)
            sum += (counters[i].*field).load();
        return sum;
    };

    std::vector<DaemonSample> samples;
    DaemonSample afterWarmup;
    bool warmedUp = false;
    bool daemonDied = false;
    int maxClients = 0;
    double lastPrint = 0;
    while (Clock::now() < deadline) {
        // The sleep comes first, so the first load sample is taken sampleSeconds after the clients
        // start.
        std::this_thread::sleep_for(std::chrono::seconds(sampleSeconds));
        int status = 0;
        // A non-blocking wait that returns the daemon's pid means it has ended; sampling stops and
        // the end-of-run checks that need the daemon are skipped.
        if (::waitpid(world.daemonPid(), &status, WNOHANG) == world.daemonPid()) {
            daemonDied = true;
            std::printf("the daemon ended during the run (status %d)\n", status);
            break;
        }
        const double at = secondsSince(begin);
        const DaemonSample s = monitor.sample(at);
        maxClients = std::max(maxClients, s.clients);
        // Only samples at or after the warm-up go into the growth checks; the first of them is
        // kept as the after-warm-up row.
        if (at >= warmupMinutes * 60) {
            if (!warmedUp)
                afterWarmup = s;
            warmedUp = true;
            samples.push_back(s);
        }
        // A progress line about once a minute, the first near 60 s, plus one on a pass that ends
        // at or after the deadline.
        if (at - lastPrint >= 60 || Clock::now() >= deadline) {
            lastPrint = at;
            std::printf("[%5.1f min] sessions=%lu answers=%lu lost=%lu lost-tasks=%lu dup=%lu broken=%lu "
                        "tasks=%lu done=%lu rss=%ld kB fds=%d threads=%d mappings=%d clients=%d graphs=%d\n",
                        at / 60, static_cast<unsigned long>(total(&SoakCounters::sessions)),
                        static_cast<unsigned long>(total(&SoakCounters::answers)),
                        static_cast<unsigned long>(total(&SoakCounters::lostAnswers)),
                        static_cast<unsigned long>(total(&SoakCounters::lostTasks)),
                        static_cast<unsigned long>(total(&SoakCounters::duplicates)),
                        static_cast<unsigned long>(total(&SoakCounters::brokenAnswers)),
                        static_cast<unsigned long>(total(&SoakCounters::tasksAccepted)),
                        static_cast<unsigned long>(total(&SoakCounters::tasksDone)), s.rssKb, s.fds, s.threads,
                        s.mappings, s.clients, s.graphs);
            std::fflush(stdout);
        }
    }
    // With no sample past warm-up (a run shorter than it, or a daemon that died early) one is
    // taken now for the end-of-load row.
    const DaemonSample endOfLoad = samples.empty() ? monitor.sample(secondsSince(begin)) : samples.back();

    // The clients end their sessions; one that is still there after two minutes is stuck.
    int stuck = 0;
    // One two-minute limit shared by all children, not two minutes each; a child still running
    // then is killed, reaped and counted as stuck.
    const Clock::time_point waitEnd = Clock::now() + std::chrono::minutes(2);
    for (pid_t child : children) {
        int status = 0;
        // Polls every 100 ms instead of blocking so the shared limit can be checked between polls.
        while (::waitpid(child, &status, WNOHANG) == 0) {
            if (Clock::now() >= waitEnd) {
                ++stuck;
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    DaemonSample idle;
    const Clock::time_point idleFrom = Clock::now();
    // Skipped once the daemon has died, which leaves it false, and each skipped check then shows
    // as a fault of its own.
    const bool wentIdle = !daemonDied && monitor.waitIdle(60, idle);
    const double idleAfter = secondsSince(idleFrom);
    std::string probeWhy;
    // The probe is followed by a second idle wait, so the probe's own session must also leave the
    // daemon idle.
    const bool probed = !daemonDied && monitor.probe(4, probeWhy);
    DaemonSample idleEnd;
    const bool idleAgain = !daemonDied && monitor.waitIdle(60, idleEnd);
    // The final idle row is taken two seconds later; its descriptors and threads are what the idle
    // baseline is compared with.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    idleEnd = monitor.sample(secondsSince(begin));
    // Simulated devices use the planned count, so the unbooted-device fault can only arise on
    // emulated ones.
    const int booted = plan.emulated ? world.bootedDevices() : plan.devices;
    // -1 when the daemon already ended, which makes the stop check a fault as well; any non-zero
    // result is reported.
    const int stopCode = daemonDied ? -1 : world.stopDaemon(60);

    // ---- summary ----
    const uint64_t lost = total(&SoakCounters::lostAnswers);
    const uint64_t lostTasks = total(&SoakCounters::lostTasks);
    const uint64_t duplicates = total(&SoakCounters::duplicates);
    const uint64_t unexpected = total(&SoakCounters::unexpected);
    const uint64_t broken = total(&SoakCounters::brokenAnswers);
    const uint64_t lingering = total(&SoakCounters::lingering);
    uint64_t maxLinger = 0;
    // -1 means no client saw a broken answer; the loop keeps the earliest time any client did, in
    // ms since the start.
    int64_t firstBroken = -1;
    for (int i = 0; i < clients; ++i) {
        maxLinger = std::max<uint64_t>(maxLinger, counters[i].maxLingerMs.load());
        const int64_t b = counters[i].firstBrokenMs.load();
        if (b >= 0 && (firstBroken < 0 || b < firstBroken))
            firstBroken = b;
    }
    // Narrows the 64-bit counts for the %lu conversions.
    const auto u = [](uint64_t v) { return static_cast<unsigned long>(v); };
    std::printf("\n==== churn soak summary (%s, %d devices, %d clients, %.1f min) ====\n", devices.c_str(),
                plan.devices, clients, minutes);
    std::printf("  sessions %lu (unregistered %lu, closed %lu, closed with tasks in flight %lu), snapshot readers %lu "
                "(packages %lu, failed %lu), connect failures %lu\n",
                u(total(&SoakCounters::sessions)), u(total(&SoakCounters::unregisters)),
                u(total(&SoakCounters::plainCloses)), u(total(&SoakCounters::inFlightCloses)),
                u(total(&SoakCounters::snapshotSessions)), u(total(&SoakCounters::snapshotPackages)),
                u(total(&SoakCounters::snapshotFailures)), u(total(&SoakCounters::connectFailures)));
    std::printf("  requests %lu, answers %lu, lost %lu, duplicate %lu, unexpected %lu\n",
                u(total(&SoakCounters::requests)), u(total(&SoakCounters::answers)), u(lost), u(duplicates),
                u(unexpected));
    std::printf("  tasks sent %lu, accepted %lu, refused %lu, done %lu (with an error %lu), cancelled %lu, "
                "cancels sent %lu, lost %lu\n",
                u(total(&SoakCounters::tasksSent)), u(total(&SoakCounters::tasksAccepted)),
                u(total(&SoakCounters::tasksRefused)), u(total(&SoakCounters::tasksDone)),
                u(total(&SoakCounters::tasksFailed)), u(total(&SoakCounters::tasksCanceled)),
                u(total(&SoakCounters::cancelsSent)), u(lostTasks));
    std::printf("  graphs created %lu, refused %lu, destroyed %lu; status queries %lu, buffer-size queries %lu\n",
                u(total(&SoakCounters::graphsCreated)), u(total(&SoakCounters::createFailures)),
                u(total(&SoakCounters::graphsDestroyed)), u(total(&SoakCounters::statusQueries)),
                u(total(&SoakCounters::bufferQueries)));
    // The time of the first broken answer is shown in whole seconds, and only when one was
    // recorded.
    std::printf("  answers of -126 (device broken) %lu%s; connections open >10 s after unregister %lu "
                "(longest %lu ms); most clients listed %d\n",
                u(broken),
                firstBroken < 0 ? "" : (", the first at " + std::to_string(firstBroken / 1000) + " s").c_str(),
                u(lingering), u(maxLinger), maxClients);
    std::printf("  daemon samples:\n");
    printSample("idle at start", idleStart);
    printSample("after warm-up", afterWarmup);
    printSample("end of load", endOfLoad);
    printSample("idle at end", idleEnd);

    // Each finding adds one line; an empty list exits 0 and any entry exits 1.
    std::vector<std::string> faults;
    if (daemonDied)
        faults.push_back("the daemon ended during the run");
    if (lost > 0 || lostTasks > 0)
        faults.push_back("lost answers");
    if (duplicates > 0 || unexpected > 0)
        faults.push_back("duplicate or unexpected answers");
    if (broken > 0)
        faults.push_back("a device answered -126 (broken)");
    if (lingering > 0)
        faults.push_back("connections left open after unregister");
    if (stuck > 0)
        faults.push_back(std::to_string(stuck) + " client process(es) stuck at the end");
    if (!wentIdle)
        faults.push_back("not idle 60 s after the clients ended: clients=" + std::to_string(idle.clients) +
                         " graphs=" + std::to_string(idle.graphs));
    else
        std::printf("  idle %.1f s after the clients ended\n", idleAfter);
    if (!probed)
        faults.push_back("end probe: " + probeWhy);
    if (!idleAgain)
        faults.push_back("not idle after the probe");
    if (booted != plan.devices)
        faults.push_back(std::to_string(plan.devices - booted) + " device(s) left unbooted (reset)");
    // Compared only when the baseline count is non-negative, and only upward; fewer descriptors or
    // threads at the end is not a fault.
    if (idleStart.fds >= 0 && idleEnd.fds > idleStart.fds)
        faults.push_back("descriptors grew from " + std::to_string(idleStart.fds) + " to " +
                         std::to_string(idleEnd.fds) + " (idle)");
    if (idleStart.threads >= 0 && idleEnd.threads > idleStart.threads)
        faults.push_back("threads grew from " + std::to_string(idleStart.threads) + " to " +
                         std::to_string(idleEnd.threads) + " (idle)");
    // Only post-warm-up samples feed the growth checks, so memory taken while starting up does not
    // count as growth.
    std::vector<double> rss, mappings;
    for (const DaemonSample& s : samples) {
        rss.push_back(static_cast<double>(s.rssKb));
        mappings.push_back(s.mappings);
    }
    double first = 0, last = 0;
    // RSS is a fault only when it grows by more than 1024 kB and by more than 10 % from the first
    // third to the last.
    if (grows(rss, 0.10, 1024, first, last))
        faults.push_back("RSS grows under load after warm-up: " + std::to_string(static_cast<long>(first)) + " -> " +
                         std::to_string(static_cast<long>(last)) + " kB");
    // Printed whether or not it grew; both figures stay 0 with fewer than six samples.
    std::printf("  RSS under load after warm-up, first third %.0f kB, last third %.0f kB\n", first, last);
    // Mappings need more than 16 more and more than 10 % growth to count.
    if (grows(mappings, 0.10, 16, first, last))
        faults.push_back("mappings grow under load after warm-up: " + std::to_string(static_cast<long>(first)) +
                         " -> " + std::to_string(static_cast<long>(last)));
    std::printf("  mappings under load after warm-up, first third %.0f, last third %.0f\n", first, last);
    if (stopCode != 0)
        faults.push_back("the daemon's stop ended with " + std::to_string(stopCode));

    // ERROR lines alone do not make a fault; they are only counted and listed by kind.
    const std::map<std::string, int> errors = errorLines(world.daemonOutput());
    int errorCount = 0;
    for (const auto& e : errors)
        errorCount += e.second;
    std::printf("  daemon ERROR lines %d (%zu distinct)\n", errorCount, errors.size());
    // At most twelve kinds are shown, in the map's sorted order rather than by count.
    int shown = 0;
    for (const auto& e : errors) {
        if (++shown > 12)
            break;
        std::printf("    %5d x %s\n", e.second, e.first.c_str());
    }
    if (faults.empty()) {
        std::printf("RESULT: clean\n");
        return 0;
    }
    for (const std::string& f : faults)
        std::printf("FAULT: %s\n", f.c_str());
    // The hint to keep the folder is shown only when it was not kept.
    std::printf("RESULT: %zu fault(s)%s\n", faults.size(), plan.keep ? "" : " (run with --keep to keep the folder)");
    return 1;
}
