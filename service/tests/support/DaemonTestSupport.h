#pragma once

#include "service/src/core/VexaStatus.h"
#include "service/src/front/MessageDispatcher.h"
#include "service/tests/support/FrontTestSupport.h"
#include "service/tests/support/ServiceTestClient.h"
#include "service/tests/support/StrangerTestSupport.h"

#include <chrono>
#include <csignal>
#include <functional>
#include <grp.h>
#include <memory>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace vexa {
namespace test {

// The daemon program as a child in a test's world; killed at scope exit unless the
// test stopped it. Its output (and that of the programs it starts) goes to
// outputPath when one is given.
class DaemonProcess {
public:
    DaemonProcess(const FrontWorld& world, const std::string& program, const std::string& outputPath = std::string(),
                  std::vector<std::string> args = {})
        : m_world(world), m_outputPath(outputPath)
    {
        args.insert(args.begin(), program);
        m_pid = spawnProgram(args, outputPath);
    }
    ~DaemonProcess()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            waitExit(m_pid);
        }
    }
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    pid_t pid() const { return m_pid; }
    std::string output() const { return m_outputPath.empty() ? std::string() : readText(m_outputPath); }

    // A client once the socket takes connections; null when it does not within the limit.
    // A start under a sanitizer on a loaded machine takes well over ten seconds.
    std::unique_ptr<ServiceTestClient> connect(std::chrono::milliseconds limit = kWaitLimit)
    {
        const std::string path = m_world.runtimeDir() + "/" + MessageDispatcher::kServicePipeName;
        std::unique_ptr<ServiceTestClient> client;
        waitUntil(
            [&] {
                client = std::make_unique<ServiceTestClient>(path);
                return client->connected();
            },
            limit);
        return client->connected() ? std::move(client) : nullptr;
    }

    // Sends the signal (none with 0) and waits for the end: the exit status, or minus
    // the signal that ended the daemon.
    int stop(int sig)
    {
        if (sig != 0)
            ::kill(m_pid, sig);
        const int code = waitExit(m_pid);
        m_pid = -1;
        return code;
    }
    // The same, but a daemon still there after limit is killed: then -SIGKILL.
    int stop(int sig, std::chrono::milliseconds limit)
    {
        if (sig != 0)
            ::kill(m_pid, sig);
        int status = 0;
        const bool ended = waitUntil([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, limit);
        if (!ended) {
            ::kill(m_pid, SIGKILL);
            waitExit(m_pid);
            m_pid = -1;
            return -SIGKILL;
        }
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }

private:
    const FrontWorld& m_world;
    std::string m_outputPath;
    pid_t m_pid = -1;
};

// The request's description of a client's shared-memory block.
inline VexaBufferMsg bufferOf(const ClientBlock& block)
{
    VexaBufferMsg b;
    b.set_buffer_type(VexaBufferMsg::SHARE_MEMORY_BUFFER);
    b.set_name(block.name());
    b.set_size(block.size());
    return b;
}

// An infer request with its buffers in the client's blocks; aux may be null.
inline VexaMsgReqBase inferOf(uint64_t clientId, uint64_t graphId, uint64_t seq, const ClientBlock& input,
                              const ClientBlock& output, const ClientBlock* aux)
{
    VexaMsgReqBase infer = ServiceTestClient::request(VEXA_MESSAGE_INFER_TASK_REQ, clientId, seq);
    infer.mutable_infer_task()->set_graph_id(graphId);
    *infer.mutable_infer_task()->mutable_input_buffer() = bufferOf(input);
    *infer.mutable_infer_task()->mutable_output_buffer() = bufferOf(output);
    if (aux != nullptr)
        *infer.mutable_infer_task()->mutable_aux_buffer() = bufferOf(*aux);
    return infer;
}

// The names of the clients the daemon lists to this client; none when unanswered.
inline std::optional<std::vector<std::string>> listedClients(ServiceTestClient& client, uint64_t clientId)
{
    VexaMsgReqBase query = ServiceTestClient::request(VEXA_MESSAGE_QUERY_STATUS_REQ, clientId, 50);
    query.mutable_query_status()->set_query_type(VEXA_QUERY_CLIENTS);
    VexaMsgRspBase rsp;
    if (!client.send(query) || !client.receive(rsp) || rsp.status() != 0)
        return std::nullopt;
    const auto& names = rsp.query_status().client_name();
    return std::vector<std::string>(names.begin(), names.end());
}

} // namespace test
} // namespace vexa
