#pragma once

// Test support for code that talks over the connection layer: a private runtime
// directory, a raw client socket, and a server running a poller on its own thread.

#include "utils/ConnectionNamedPipe.h"
#include "utils/Poller.h"
#include "utils/tests/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vexa {
namespace IPC {
namespace test {

// A connection without a transport: it counts its deletions and may hold a real
// descriptor so that a poller registers it.
class FakeConnection : public ConnectionBase {
public:
    FakeConnection(Poller* poller, int* deletions, OS_HANDLE handle = INVALID_OS_HANDLE)
        : ConnectionBase(poller), m_deletions(deletions), m_handle(handle)
    {
    }
    ~FakeConnection() override
    {
        if (m_deletions != nullptr)
            ++*m_deletions;
        if (m_handle != INVALID_OS_HANDLE) {
            if (Poller* p = poller())
                p->remove(this);
            ::close(m_handle);
        }
    }
    OS_HANDLE nativeHandle() const override { return m_handle; }
    void read(OS_HANDLE&) override {}
    void read(void*, int, int*) override {}
    void write(OS_HANDLE) override {}
    void write(const void*, int) override {}
    int receive(void*, int) override { return 0; }
    void enqueueWrite(const void*, int) override {}
    void listen(const std::string&, AccessAttribute) override {}
    bool connect(const std::string&) override { return false; }
    void wait_for_connection() override {}
    void accept(ConnectionBase*) override {}
    void close() override {}
    bool isConnected() const override { return false; }
    void onCompletion(const Completion&, IpcEvent*) override {}

private:
    int* m_deletions;
    OS_HANDLE m_handle;
};

// Takes every free connection number until released, so the table is full.
class TableFiller {
public:
    explicit TableFiller(Poller* poller)
    {
        testing::internal::CaptureStderr();
        for (;;) {
            try {
                m_all.push_back(std::make_unique<FakeConnection>(poller, nullptr));
            } catch (const std::runtime_error&) {
                break;
            }
        }
        testing::internal::GetCapturedStderr();
    }
    void release() { m_all.clear(); }

private:
    std::vector<std::unique_ptr<FakeConnection>> m_all;
};

// A fresh VEXA_RUNTIME_DIR for one test, removed with its content afterwards.
class RuntimeDir {
public:
    RuntimeDir() : m_env("VEXA_RUNTIME_DIR", m_dir.path()) {}
    const std::string& path() const { return m_dir.path(); }
    std::string file(const std::string& name) const { return m_dir.file(name); }

private:
    vexa::test::TempDir m_dir;
    vexa::test::ScopedEnv m_env;
};

// A blocking client socket; receives give up after kWaitLimit so a broken test fails,
// not hangs.
class RawClient {
public:
    // Unconnected: the socket exists, connectTo comes later.
    RawClient()
    {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{static_cast<time_t>(vexa::test::kWaitLimit.count()), 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    explicit RawClient(const std::string& path) : RawClient() { connectTo(path); }

    bool connectTo(const std::string& path)
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        return m_connected;
    }
    ~RawClient() { closeNow(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return m_connected; }
    int fd() const { return m_fd; }

    bool send(const std::string& bytes)
    {
        return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // Exactly n bytes; fewer when the stream ends or kWaitLimit passes.
    std::string receive(size_t n)
    {
        std::string out(n, '\0');
        size_t got = 0;
        while (got < n) {
            const ssize_t r = ::recv(m_fd, &out[got], n - got, 0);
            if (r <= 0)
                break;
            got += static_cast<size_t>(r);
        }
        out.resize(got);
        return out;
    }
    // True when the server ended the stream (end of file or reset) within kWaitLimit.
    bool seesEnd()
    {
        char c;
        const ssize_t r = ::recv(m_fd, &c, 1, 0);
        return r == 0 || (r < 0 && errno == ECONNRESET);
    }
    void closeNow()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
    bool m_connected = false;
};

// A server as the daemon runs one: a poller, a listener on pipeName and a thread that
// waits (100 ms) in a loop, accepts every client and hands readable connections to the
// test's handler on the poller thread. A closed connection is paused and handed to
// closeByFd, as the request server does. The handler shares mutex() with waitUntil().
class TestServer {
public:
    using Handler = std::function<void(TestServer&, ConnectionNamedPipe*)>;

    TestServer(const std::string& pipeName, Handler onReadable,
               int ioTimeoutMs = ConnectionNamedPipe::kDefaultIoTimeoutMs)
        : m_onReadable(std::move(onReadable)), m_poller(std::make_shared<Poller>())
    {
        m_listener = std::make_shared<ConnectionNamedPipe>(m_poller.get());
        m_listener->setIoTimeout(ioTimeoutMs);
        m_listener->listen(pipeName, AccessAttribute{0660, "", ""});
        m_listener->wait_for_connection();
        m_thread = std::thread([this] { loop(); });
    }
    ~TestServer() { stop(); }

    void stop()
    {
        if (!m_thread.joinable())
            return;
        m_stop = true;
        m_thread.join();
        // The listener goes before its poller.
        m_listener->close();
        m_listener.reset();
        m_poller.reset();
    }

    // Runs fn on the poller thread and returns when it ran.
    void runOnPoller(std::function<void()> fn)
    {
        std::mutex doneMutex;
        std::condition_variable doneCv;
        bool done = false;
        m_poller->post([&] {
            fn();
            std::lock_guard<std::mutex> lock(doneMutex);
            done = true;
            doneCv.notify_all();
        });
        std::unique_lock<std::mutex> lock(doneMutex);
        doneCv.wait(lock, [&] { return done; });
    }

    // Waits until pred (checked under mutex()) holds; false after kWaitLimit.
    bool waitUntil(const std::function<bool()>& pred)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, vexa::test::kWaitLimit, pred);
    }

    // For handlers: stops reading the connection and hands it to closeByFd, as the
    // request server does after a failed receive.
    void drop(ConnectionBase* conn)
    {
        const int number = conn->fd();
        conn->pauseRead();
        closeByFd(number);
        std::lock_guard<std::mutex> lock(m_mutex);
        dropped.push_back(number);
    }

    std::mutex& mutex() { return m_mutex; }
    ConnectionNamedPipe& listener() { return *m_listener; }
    Poller& poller() { return *m_poller; }

    // Under mutex(): numbers in order of acceptance and of closing, and refusals.
    std::vector<int> accepted;
    std::vector<int> closed;
    std::vector<int> dropped;
    int acceptFailures = 0;
    int readableEvents = 0;

private:
    void loop()
    {
        while (!m_stop) {
            IpcEvent evt;
            if (!m_poller->wait(&evt, 100))
                continue;
            if (evt.conn == m_listener.get()) {
                ConnectionNamedPipe* conn = m_listener->acceptConnection();
                std::lock_guard<std::mutex> lock(m_mutex);
                if (conn != nullptr)
                    accepted.push_back(conn->fd());
                else
                    ++acceptFailures;
            } else if (evt.type & IPC_EVENT_READABLE) {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    ++readableEvents;
                }
                m_onReadable(*this, static_cast<ConnectionNamedPipe*>(evt.conn));
            } else if (evt.type & IPC_EVENT_CLOSED) {
                const int number = evt.conn->fd();
                evt.conn->pauseRead();
                closeByFd(number);
                std::lock_guard<std::mutex> lock(m_mutex);
                closed.push_back(number);
            }
            m_changed.notify_all();
        }
    }

    Handler m_onReadable;
    std::shared_ptr<Poller> m_poller;
    std::shared_ptr<ConnectionNamedPipe> m_listener;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace test
} // namespace IPC
} // namespace vexa
