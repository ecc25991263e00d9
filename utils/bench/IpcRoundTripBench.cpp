// Round trip of one small message (client writes, server answers, client reads the
// answer) through a poller-driven server, against a bare blocking ping-pong over a
// socket pair. The ratio of the two is the cost of the connection layer.

#include "utils/ConnectionNamedPipe.h"
#include "utils/Poller.h"

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace vexa::IPC;

constexpr int kMessage = 64;

// A stream read may return fewer bytes than asked, so it loops; end of stream or any error, EINTR
// included, ends it with false.
bool readAll(int fd, char* buf, int n)
{
    for (int got = 0; got < n;) {
        const ssize_t r = ::read(fd, buf + got, static_cast<size_t>(n - got));
        if (r <= 0)
            return false;
        got += static_cast<int>(r);
    }
    return true;
}

bool writeAll(int fd, const char* buf, int n)
{
    for (int sent = 0; sent < n;) {
        // MSG_NOSIGNAL: a peer that has gone gives an error here instead of a SIGPIPE that would
        // end the benchmark.
        const ssize_t r = ::send(fd, buf + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
        if (r <= 0)
            return false;
        sent += static_cast<int>(r);
    }
    return true;
}

void BM_BareSocketPingPong(benchmark::State& state)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    // The echo ends when its read fails, which the shutdown of fds[0] below causes.
    std::thread echo([fd = fds[1]] {
        char buf[kMessage];
        while (readAll(fd, buf, kMessage) && writeAll(fd, buf, kMessage)) {
        }
    });
    char buf[kMessage] = {};
    // Each iteration is one full round trip: 64 bytes out and the same 64 back.
    for (auto _ : state) {
        if (!writeAll(fds[0], buf, kMessage) || !readAll(fds[0], buf, kMessage)) {
            state.SkipWithError("ping-pong broke");
            break;
        }
    }
    ::shutdown(fds[0], SHUT_RDWR);
    // Joined before closing, so the echo thread never works on a closed descriptor number.
    echo.join();
    ::close(fds[0]);
    ::close(fds[1]);
}
// Real time, because most of a round trip is spent waiting on the other thread, which this
// thread's CPU time would miss.
BENCHMARK(BM_BareSocketPingPong)->UseRealTime();

void BM_PollerRoundTrip(benchmark::State& state)
{
    char dirTemplate[] = "/tmp/vexa-bench-XXXXXX";
    const std::string dir = ::mkdtemp(dirTemplate);
    ::setenv("VEXA_RUNTIME_DIR", dir.c_str(), 1);
    {
        // Declared before the listener, so the poller outlives it when the block ends.
        auto poller = std::make_shared<Poller>();
        auto listener = std::make_shared<ConnectionNamedPipe>(poller.get());
        listener->listen("bench_pipe", AccessAttribute{0600, "", ""});
        // Arms the listener, so the client's arrival is reported to the server loop.
        listener->wait_for_connection();
        std::atomic<bool> stop{false};
        std::thread server([&] {
            char buf[kMessage];
            while (!stop) {
                IpcEvent evt;
                // With a 100 ms wait, the loop sees stop within about 100 ms.
                if (!poller->wait(&evt, 100))
                    continue;
                if (evt.conn == listener.get()) {
                    // The accepted connection is made on the same poller, so its reports come
                    // through this loop.
                    listener->acceptConnection();
                } else if (evt.type & IPC_EVENT_READABLE) {
                    // As the service socket reads: what is there, never waiting; the
                    // answer goes out through the connection's output path.
                    const int n = evt.conn->receive(buf, kMessage);
                    if (n > 0)
                        evt.conn->enqueueWrite(buf, n);
                } else if (evt.type & IPC_EVENT_CLOSED) {
                    evt.conn->pauseRead();
                    closeByFd(evt.conn->fd());
                }
            }
        });

        // A plain blocking socket as client, so its side costs the same system calls as the
        // baseline.
        const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // At most sun_path less one byte is copied, so the zeroed address keeps its terminator.
        std::strncpy(addr.sun_path, (dir + "/bench_pipe").c_str(), sizeof addr.sun_path - 1);
        if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            state.SkipWithError("connect failed");
        } else {
            char buf[kMessage] = {};
            for (auto _ : state) {
                if (!writeAll(client, buf, kMessage) || !readAll(client, buf, kMessage)) {
                    state.SkipWithError("round trip broke");
                    break;
                }
            }
        }
        ::close(client);
        // The client closes before stop is set; the server ends after its current wait.
        stop = true;
        server.join();
        // The listener closes before the directory is removed, so its socket file is gone first.
        listener->close();
    }
    // The error_code form, so a failure to remove does not throw.
    boost::system::error_code ec;
    boost::filesystem::remove_all(dir, ec);
    ::unsetenv("VEXA_RUNTIME_DIR");
}
BENCHMARK(BM_PollerRoundTrip)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
