// libFuzzer target for the receive path. Each input is everything one client sends
// before it stops; the server side takes the client and receives frames as the
// request server does, until a receive fails or the client is gone.

#include "protocol/src/vexa_protocol.h"
#include "utils/ConnectionNamedPipe.h"
#include "utils/Log.h"
#include "utils/Poller.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace vexa;

constexpr size_t kMaxInput = 1 << 16; // stays within the socket's buffer

struct Harness {
    Harness()
    {
        char tmpl[] = "/tmp/vexa-fuzz-XXXXXX";
        dir = ::mkdtemp(tmpl);
        ::setenv("VEXA_RUNTIME_DIR", dir.c_str(), 1);
        Log::setLevelMask(0);
        listener = std::make_unique<IPC::ConnectionNamedPipe>(&poller);
        listener->listen("fuzz_pipe", IPC::AccessAttribute{0600, "", ""});
        listener->wait_for_connection();
        path = dir + "/fuzz_pipe";
    }

    // The next event, or none within a second (which would be a fault of its own).
    bool next(IPC::IpcEvent& evt)
    {
        for (int pass = 0; pass < 10; ++pass) {
            if (poller.wait(&evt, 100))
                return true;
        }
        return false;
    }

    std::string dir;
    std::string path;
    IPC::Poller poller;
    std::unique_ptr<IPC::ConnectionNamedPipe> listener;
};

Harness* g_harness = nullptr; // lives as long as the process

void removeRuntimeDir()
{
    g_harness->listener->close(); // removes its socket file
    ::rmdir(g_harness->dir.c_str());
}

Harness& harness()
{
    if (g_harness == nullptr) {
        g_harness = new Harness();
        std::atexit(removeRuntimeDir);
    }
    return *g_harness;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Harness& h = harness();
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, h.path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        std::abort();
    size = size < kMaxInput ? size : kMaxInput;
    for (size_t sent = 0; sent < size;) {
        const ssize_t n = ::send(client, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0)
            std::abort();
        sent += static_cast<size_t>(n);
    }
    // A frame cut short ends in a closed stream, not in the read's time limit.
    ::shutdown(client, SHUT_WR);

    IPC::IpcEvent evt;
    if (!h.next(evt) || evt.conn != h.listener.get())
        std::abort();
    IPC::ConnectionNamedPipe* conn = h.listener->acceptConnection();
    if (conn == nullptr)
        std::abort();
    for (;;) {
        if (!h.next(evt) || evt.conn != conn)
            std::abort();
        if (evt.type & IPC::IPC_EVENT_CLOSED)
            break;
        VexaMsgReqBase request;
        if (vexaReceiveReqMessage(conn->fd(), &request) != 0)
            break;
        releaseGraphData(&request);
    }
    conn->pauseRead();
    IPC::closeByFd(conn->fd());
    h.poller.wait(&evt, 0);
    ::close(client);
    return 0;
}
