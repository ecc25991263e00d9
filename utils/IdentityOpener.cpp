#include "utils/IdentityOpener.h"

#include <cerrno>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

namespace vexa {

namespace {

// Workers for the whole process: opens are short, so two keep a graph read and a
// device's block open from waiting on each other.
constexpr size_t kWorkers = 2;

// Raw calls: the library's setgroups and set*id change every thread of the process.
// The identity to return to is the one the worker started with.
class SystemSwitch : public IdentityOpener::Switch {
public:
    bool take(const PeerCredentials& peer) override
    {
        if (!m_ownKnown && !learnOwn())
            return false;
        if (::syscall(SYS_setgroups, peer.groups.size(), peer.groups.data()) != 0)
            return false;
        m_groupsTaken = true;
        return setFsgid(peer.gid) && setFsuid(peer.uid);
    }

    bool restore() override
    {
        // The user first: the rights to change the rest come back with it. The groups
        // only when take() changed them: a process that may not take them may not set
        // its own either.
        if (!m_ownKnown)
            return true;
        if (!setFsuid(m_uid) || !setFsgid(m_gid))
            return false;
        if (m_groupsTaken && ::syscall(SYS_setgroups, m_groups.size(), m_groups.data()) != 0)
            return false;
        m_groupsTaken = false;
        return true;
    }

private:
    bool learnOwn()
    {
        m_uid = static_cast<uid_t>(::syscall(SYS_setfsuid, -1));
        m_gid = static_cast<gid_t>(::syscall(SYS_setfsgid, -1));
        const long count = ::syscall(SYS_getgroups, 0, nullptr);
        if (count < 0)
            return false;
        m_groups.resize(static_cast<size_t>(count));
        if (::syscall(SYS_getgroups, count, m_groups.data()) != count)
            return false;
        m_ownKnown = true;
        return true;
    }

    // setfsuid and setfsgid report no error: the value is read back instead.
    static bool setFsId(long call, unsigned id)
    {
        ::syscall(call, id);
        if (static_cast<unsigned>(::syscall(call, -1)) == id)
            return true;
        errno = EPERM;
        return false;
    }
    static bool setFsuid(uid_t uid) { return setFsId(SYS_setfsuid, uid); }
    static bool setFsgid(gid_t gid) { return setFsId(SYS_setfsgid, gid); }

    bool m_ownKnown = false;
    bool m_groupsTaken = false;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    std::vector<gid_t> m_groups;
};

// One per worker thread: each keeps the identity it started with.
class PerThreadSwitch : public IdentityOpener::Switch {
public:
    bool take(const PeerCredentials& peer) override { return own().take(peer); }
    bool restore() override { return own().restore(); }

private:
    static SystemSwitch& own()
    {
        thread_local SystemSwitch identity;
        return identity;
    }
};

} // namespace

struct IdentityOpener::Answer {
    Outcome outcome = Outcome::NoWorker;
    int fd = -1;
    int error = 0;
};

// Answered through the promise, outside m_mutex: the caller's wake-up does not wait
// for the worker's lock.
struct IdentityOpener::Request {
    Request(const PeerCredentials& p, const std::function<int()>& f) : peer(p), openFile(f) {}

    const PeerCredentials& peer;
    const std::function<int()>& openFile;
    std::promise<Answer> answer;
};

IdentityOpener& IdentityOpener::instance()
{
    static IdentityOpener opener(systemSwitch(), kWorkers);
    return opener;
}

std::unique_ptr<IdentityOpener::Switch> IdentityOpener::systemSwitch()
{
    return std::make_unique<PerThreadSwitch>();
}

IdentityOpener::IdentityOpener(std::unique_ptr<Switch> identity, size_t maxWorkers)
    : m_identity(std::move(identity)), m_maxWorkers(maxWorkers)
{
    m_threads.reserve(maxWorkers);
}

IdentityOpener::~IdentityOpener()
{
    std::vector<Request*> refused;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        refused = takeQueued();
    }
    m_work.notify_all();
    refuse(refused);
    for (std::thread& thread : m_threads)
        thread.join();
}

IdentityOpener::Outcome IdentityOpener::open(const PeerCredentials& peer, const std::function<int()>& openFile,
                                             int& fd, int& error)
{
    Request request(peer, openFile);
    std::future<Answer> answered = request.answer.get_future();
    std::vector<Request*> refused;
    bool wake = false;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_stop)
            return Outcome::NoWorker;
        m_queue.push_back(&request);
        if (m_queue.size() > m_idle && m_alive + m_ended < m_maxWorkers) {
            ++m_alive;
            lock.unlock();
            std::thread worker;
            try {
                worker = std::thread([this] { run(); });
            } catch (const std::system_error&) {
            }
            lock.lock();
            if (worker.joinable())
                m_threads.push_back(std::move(worker));
            else if (--m_alive == 0)
                refused = takeQueued();
        } else if (m_alive == 0) {
            refused = takeQueued(); // every worker ended
        } else {
            wake = true;
        }
    }
    if (wake)
        m_work.notify_one();
    refuse(refused);
    const Answer answer = answered.get();
    fd = answer.fd;
    error = answer.error;
    return answer.outcome;
}

std::vector<IdentityOpener::Request*> IdentityOpener::takeQueued()
{
    std::vector<Request*> queued(m_queue.begin(), m_queue.end());
    m_queue.clear();
    return queued;
}

void IdentityOpener::refuse(const std::vector<Request*>& requests)
{
    for (Request* request : requests)
        request->answer.set_value(Answer());
}

void IdentityOpener::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        ++m_idle;
        m_work.wait(lock, [&] { return m_stop || !m_queue.empty(); });
        --m_idle;
        if (m_stop)
            break;
        Request* request = m_queue.front();
        m_queue.pop_front();
        lock.unlock();

        Answer answer;
        answer.outcome = Outcome::Opened;
        if (!m_identity->take(request->peer)) {
            answer.outcome = Outcome::NotTaken;
            answer.error = errno;
        } else {
            answer.fd = request->openFile();
            answer.error = errno;
        }
        if (!m_identity->restore()) {
            if (answer.fd >= 0)
                ::close(answer.fd);
            answer = Answer{Outcome::Refused, -1, EACCES};
            std::vector<Request*> refused;
            {
                // Never another request with rights left over from this one.
                std::lock_guard<std::mutex> guard(m_mutex);
                --m_alive;
                ++m_ended;
                if (m_alive == 0)
                    refused = takeQueued();
            }
            request->answer.set_value(answer);
            refuse(refused);
            return;
        }
        request->answer.set_value(answer);
        lock.lock();
    }
}

} // namespace vexa
