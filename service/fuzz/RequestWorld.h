#pragma once

#include "service/fuzz/AnswerLog.h"
#include "service/fuzz/RequestScript.h"
#include "utils/PeerCredentials.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vexa {

class FeedConnection;
class MessageDispatcher;
class RequestAssembler;
class ServiceComponents;
class VexaMsgReqBase;

// The daemon's components on simulated devices without latency, behind its message
// dispatcher, in a folder of their own; built once and kept for every run. A run feeds
// one script's requests, each framed and put together as the listen thread does, to
// the dispatcher's entry for parsed requests on connections of its own. It then checks
// that every request owed an answer got exactly one (and every accepted inference its
// one task-done event, a refused one none), unregisters every client still there, and checks that nothing of
// any of them is left. A fault prints what was fed and answered and aborts.
//
// Thread ownership: the feed's thread alone (the fuzzer's); the answers come in on the
// daemon's threads into the answer log, which has its own lock.
class RequestWorld {
public:
    RequestWorld();
    ~RequestWorld();
    RequestWorld(const RequestWorld&) = delete;
    RequestWorld& operator=(const RequestWorld&) = delete;

    void run(const RequestScript& script);

private:
    struct Conn;
    struct Sent;
    struct Slot;
    struct Run;

    void setUpFolder();
    void writeFile(const std::string& path, const std::string& text) const;

    // The step's type and body; graph bytes that follow the frame.
    void fillRequest(Run& run, const RequestScript::Step& step, VexaMsgReqBase& request,
                     std::string& graphBytes);
    // One request on the connection, framed with its graph bytes; its index in sent.
    size_t feed(Run& run, int conn, VexaMsgReqBase& request, const std::string& graphBytes,
                int slot);
    size_t registerClient(Run& run, int conn, uint8_t variant, bool needReply);
    // The client id the step's request carries, and the slot it names on its own
    // connection (-1 when none).
    uint64_t clientOf(Run& run, const RequestScript::Step& step, int& slot);
    uint64_t idOfSlot(Run& run, int slot);
    // The graph or task id an earlier request was answered with; an id never given out
    // for refs that name none.
    uint64_t idOfRef(Run& run, const std::vector<size_t>& earlier, uint8_t ref);
    // Waits for the answer when one is owed; none when none came and none is owed.
    std::optional<AnswerLog::Answer> answerOf(Run& run, size_t sent);
    bool owed(const Run& run, const Sent& sent) const;
    bool allAnswered(const Run& run, const std::vector<AnswerLog::Answer>& answers) const;
    void checkAnswers(const Run& run, const std::vector<AnswerLog::Answer>& answers);
    void leave(Run& run);
    [[noreturn]] void fail(const Run& run, const std::string& what);

    std::string m_dir;
    std::string m_graphFileA;
    std::string m_graphFileB;
    std::string m_blockName;
    PeerCredentials m_peer;
    uint64_t m_nextSeq = 1;
    AnswerLog m_answers;
    ServiceComponents* m_components = nullptr; // owned by the dispatcher
    std::unique_ptr<MessageDispatcher> m_dispatcher;
};

} // namespace vexa
