/*
 * Test doubles for the graph manager's three outgoing ports, plus helpers that build a
 * configuration string and create-graph records. FakeResponses records every response as an
 * Answer. FakeDevices records load and unload requests and, once answerLoads or answerUnloads has
 * been called, calls straight back into the given GraphManager on the caller's thread. FakeTasks
 * records destroy and client-left notices and, once answer has been called, reports all tasks done
 * at once. Each fake guards its records with its own mutex and hands out copies, so a test thread
 * can poll them with the wait helpers while manager threads keep adding.
 */
#pragma once

#include "protocol/vexa_message.pb.h"
#include "service/src/core/CreateGraphParam.h"
#include "service/src/core/VexaClient.h"
#include "service/src/core/VexaGraph.h"
#include "service/src/graph/GraphManager.h"
#include "service/src/ports/GraphLoadPort.h"
#include "service/src/ports/GraphResponsePort.h"
#include "service/src/ports/TaskCancelPort.h"
#include "service/tests/support/DeviceTestSupport.h"
#include "service/tests/support/FrontendTestSupport.h"
#include "utils/tests/TestSupport.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vexa {
namespace test {

// Every answer, as the result dispatcher would read it during the call.
struct Answer {
    // kind decides which fields carry data: CREATE fills graphId and outputSize from the graph,
    // BUFFER_SIZE fills outputSize and auxSize, and DESTROY leaves the id and both sizes at zero.
    enum Kind { CREATE, DESTROY, BUFFER_SIZE } kind;
    uint64_t graphId;
    int status;
    int socket;
    // Stored as it was passed and never deleted by this fake, so it is only good for comparing
    // identity.
    const VexaMsgReqBase* request;
    uint64_t outputSize;
    uint64_t auxSize;
};

class FakeResponses : public GraphResponsePort {
public:
    void enqueueSendCreateGraphResponse(VexaGraph* graph, int status, int socket,
                                        VexaMsgReqBase* request) override
    {
        // A refused create can come with a null graph; it is then recorded with id 0 and output
        // size 0.
        add({Answer::CREATE, graph != nullptr ? graph->getGraphId() : 0, status, socket, request,
             graph != nullptr ? graph->getOutputSize() : 0, 0});
    }
    void enqueueSendDestroyGraphResponse(int status, int socket, VexaMsgReqBase* request) override
    {
        add({Answer::DESTROY, 0, status, socket, request, 0, 0});
    }
    void enqueueSendQueryBufferSizeResponse(uint64_t outputSize, uint64_t auxSize, int status,
                                            int socket, VexaMsgReqBase* request) override
    {
        add({Answer::BUFFER_SIZE, 0, status, socket, request, outputSize, auxSize});
    }

    // Returns a copy taken under the lock, so the caller can iterate while responses keep
    // arriving.
    std::vector<Answer> all()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_answers;
    }
    std::vector<Answer> of(Answer::Kind kind)
    {
        std::vector<Answer> out;
        for (const Answer& a : all()) {
            if (a.kind == kind)
                out.push_back(a);
        }
        return out;
    }
    // Counts add up from the last clear, so n is a total: after two creates, waitCount(CREATE, 3)
    // waits for one more.
    bool waitCount(Answer::Kind kind, size_t n)
    {
        return waitUntil([&]() { return of(kind).size() >= n; });
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answers.clear();
    }

private:
    void add(const Answer& answer)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answers.push_back(answer);
    }

    std::mutex m_mutex;
    std::vector<Answer> m_answers;
};

// Records loads and unloads; may answer them at once on the caller's thread, as the
// device manager creator does when it refuses a request.
class FakeDevices : public GraphLoadPort {
public:
    // load is true for enqueueLoadGraph and false for enqueueUnloadGraph; params is kept by value
    // as it was passed.
    struct Call {
        bool load;
        VexaGraph* graph;
        LoadGraphParams params;
    };

    // Always reports the request as accepted; when answering is on, the done notice reaches the
    // manager before this call returns.
    bool enqueueLoadGraph(VexaGraph* graph, LoadGraphParams params) override
    {
        record({true, graph, params});
        if (m_answerLoads)
            m_manager->enqueueNotifyLoadGraphDone(graph, m_loadStatus);
        return true;
    }
    bool enqueueUnloadGraph(VexaGraph* graph, LoadGraphParams params) override
    {
        record({false, graph, params});
        if (m_answerUnloads)
            m_manager->enqueueNotifyUnloadGraphDone(graph);
        return true;
    }

    // Takes effect only for loads requested afterwards; every later load is answered with this
    // same status.
    void answerLoads(GraphManager* manager, int status)
    {
        m_manager = manager;
        m_answerLoads = true;
        m_loadStatus = status;
    }
    void answerUnloads(GraphManager* manager)
    {
        m_manager = manager;
        m_answerUnloads = true;
    }

    std::vector<Call> calls(bool load)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Call> out;
        for (const Call& c : m_calls) {
            if (c.load == load)
                out.push_back(c);
        }
        return out;
    }
    // Forgets the calls and stops answering.
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.clear();
        m_manager = nullptr;
        m_answerLoads = false;
        m_answerUnloads = false;
    }
    std::vector<Call> loads() { return calls(true); }
    std::vector<Call> unloads() { return calls(false); }
    bool waitLoads(size_t n)
    {
        return waitUntil([&]() { return loads().size() >= n; });
    }
    bool waitUnloads(size_t n)
    {
        return waitUntil([&]() { return unloads().size() >= n; });
    }

private:
    void record(const Call& call)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(call);
    }

    std::mutex m_mutex;
    std::vector<Call> m_calls;
    GraphManager* m_manager = nullptr;
    bool m_answerLoads = false;
    bool m_answerUnloads = false;
    int m_loadStatus = 0;
};

// Records the manager's cancel requests; only graph destruction can be answered, client-left
// notices are only recorded.
class FakeTasks : public TaskCancelPort {
public:
    void enqueueNotifyGraphInDestroy(VexaGraph* graph) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_graphs.push_back(graph);
        }
        // The lock is already released here, so m_mutex is not held during the call into the
        // manager.
        if (m_manager != nullptr)
            m_manager->enqueueNotifyAllTasksDone(graph);
    }
    void enqueueNotifyClientLeftGraph(uint64_t clientId, VexaGraph* graph) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_clientsLeft.emplace_back(clientId, graph);
    }
    void answer(GraphManager* manager) { m_manager = manager; }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_graphs.clear();
        m_clientsLeft.clear();
        m_manager = nullptr;
    }
    // The (client, graph) pairs whose tasks were to be cancelled, in order.
    std::vector<std::pair<uint64_t, VexaGraph*>> clientsLeft()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_clientsLeft;
    }

    std::vector<VexaGraph*> graphs()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_graphs;
    }
    // n counts destroy notices since the last clear.
    bool waitCount(size_t n)
    {
        return waitUntil([&]() { return graphs().size() >= n; });
    }

private:
    std::mutex m_mutex;
    std::vector<VexaGraph*> m_graphs;
    std::vector<std::pair<uint64_t, VexaGraph*>> m_clientsLeft;
    GraphManager* m_manager = nullptr;
};

// A configuration with simulated devices (so graph sizes come from their table) and
// the given members of service_settings and debug_settings.
inline std::string graphConfig(const std::string& service = "", const std::string& debug = "",
                               bool fakeDevices = true)
{
    // service and debug are pasted into the JSON as they are, so each must be zero or more
    // comma-separated members; graphConfig() gives {"fake_device_settings": {"enable_fake_device":
    // true}, "service_settings": {}, "debug_settings": {}}.
    return std::string("{\"fake_device_settings\": {\"enable_fake_device\": ") +
           (fakeDevices ? "true" : "false") + "}, \"service_settings\": {" + service +
           "}, \"debug_settings\": {" + debug + "}}";
}

// A create-graph record carrying bytes as a client would send them.
inline CreateGraphParam memoryGraph(const std::string& bytes, const std::string& name)
{
    CreateGraphParam param;
    param.graphName = name;
    // At least one byte is allocated, so empty bytes still give a non-null buffer while
    // graphDataSize stays 0.
    param.graphData.reset(std::malloc(bytes.size() > 0 ? bytes.size() : 1));
    std::memcpy(param.graphData.get(), bytes.data(), bytes.size());
    param.graphDataSize = bytes.size();
    return param;
}

// Leaves graphData empty and graphDataSize untouched; the graph is named only by its path.
inline CreateGraphParam fileGraph(const std::string& path, const std::string& name)
{
    CreateGraphParam param;
    param.graphPath = path;
    param.graphName = name;
    return param;
}

} // namespace test
} // namespace vexa
