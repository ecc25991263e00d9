/*
 * Unix stream sockets in a runtime directory serve as named pipes in two roles: a listener,
 * published under its name only once it is bound, given its access attribute and listening, and
 * connections, made by connect() or accepted from a listener. A listener is armed on the Poller,
 * each report for it becomes IPC_EVENT_READABLE, and the owner's acceptConnection takes one
 * client, checks its peer share and re-arms the listener, or schedules a paced retry after a
 * resource shortage. On a connection, receive and enqueueWrite never block; output that cannot
 * leave at once waits in a queue guarded by m_ioMutex. That queue is flushed on the poller's write
 * reports, capped by m_outputCap and a memory budget, and shut down by onTick when it or a started
 * message stalls. read, write and the descriptor-passing pair instead wait on poll until
 * m_ioTimeoutMs runs out, then shut the stream down.
 */
#include "utils/ConnectionNamedPipe.h"

#include "utils/ErrorReport.h"
#include "utils/FileHelper.h"
#include "utils/Log.h"
#include "utils/Poller.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vexa {
namespace IPC {

namespace {

// A client finds the backlog full: a busy pipe. 300 tries 10 ms apart.
constexpr int kConnectAttempts = 300;
// With the pause between tries, a client waits at most about 300 × 10 ms = 3 s for a backlog to
// drain, plus the time of the connect calls.
constexpr int kConnectRetryMs = 10;
// Pause before a listener that could not accept or be armed tries again.
constexpr int kListenRetryMs = 100;

// Steady clock: only differences are used (deadlines, stall and idle checks), and these must not
// jump when the wall clock is set.
int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The path must fit with its terminating zero, which the memset leaves in place: with a 108-byte
// sun_path, 107 characters fit and 108 are refused.
bool makeAddress(const std::string& path, sockaddr_un& addr)
{
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    return true;
}

// A name must be one path component, so the socket lands directly in the runtime directory; "."
// and ".." would name the directory itself or its parent.
bool validPipeName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// On these nonblocking Unix sockets, EAGAIN from connect means the server's backlog is full, while
// ECONNREFUSED means nothing listens on the file.
int connectTo(int sock, const sockaddr_un& addr)
{
    return ::connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
}

// One byte and, when one came with it, the descriptor the peer passed (else invalid).
ssize_t receiveByte(int sock, unsigned char* byte, OS_HANDLE* passed)
{
    *passed = INVALID_OS_HANDLE;
    // A descriptor travels with at least one byte of ordinary data, which is why exactly one byte
    // is read.
    iovec iov{byte, 1};
    // The union gives the control buffer the alignment cmsghdr needs.
    union {
        char buf[CMSG_SPACE(sizeof(int))];
        cmsghdr align;
    } control;
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buf;
    msg.msg_controllen = sizeof control.buf;
    // Returns at once when nothing waits; a received descriptor gets close-on-exec set on arrival.
    const ssize_t n = ::recvmsg(sock, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n > 0) {
        // Only the first int of a rights header is taken; when no rights header arrives, *passed
        // stays invalid.
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
                c->cmsg_len >= CMSG_LEN(sizeof(int)))
                std::memcpy(passed, CMSG_DATA(c), sizeof(int));
        }
    }
    // As recvmsg gives it: 1 for the byte, 0 at end of stream, -1 with errno set.
    return n;
}

// A client refused at accept: already logged (once per burst), never reported.
struct RefusedClient : std::runtime_error {
    RefusedClient() : std::runtime_error("client refused") {}
};

// Errors meaning no descriptor can be made now; the client stays queued in the backlog.
bool isResourceShortage(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

void ignoreSigpipeOnce()
{
    // A peer that goes away must never end the process; every send also says MSG_NOSIGNAL.
    static std::once_flag once;
    // call_once makes the handler change happen once, however many connections are built and on
    // whatever threads.
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// What listen() sets up in a private directory until it is published; undone unless
// released.
struct PrivateBind {
    std::string dir;
    int dirFd = -1;
    int sock = -1;
    bool bound = false;

    // Order matters: the socket file goes first, because rmdir removes only an empty directory;
    // unlinkat through dirFd reaches the same directory even if its path is replaced.
    ~PrivateBind()
    {
        if (bound)
            (void)::unlinkat(dirFd, "s", 0);
        if (sock >= 0)
            ::close(sock);
        if (dirFd >= 0)
            ::close(dirFd);
        if (!dir.empty())
            (void)::rmdir(dir.c_str());
    }
};

} // namespace

// Used only in error texts; a value outside the four states gives an empty string.
const char* connectionStateName(int state)
{
    switch (state) {
    case EMPTY:
        return "EMPTY";
    case LISTEN:
        return "LISTEN";
    case CONN:
        return "CONN";
    case DISCONN:
        return "DISCONN";
    default:
        return "";
    }
}

ConnectionNamedPipe::ConnectionNamedPipe(Poller* poller) : ConnectionBase(poller)
{
    ignoreSigpipeOnce();
}

// The form acceptConnection uses; whether it got a connection number is checked afterwards through
// numbered().
ConnectionNamedPipe::ConnectionNamedPipe(Poller* poller, std::nothrow_t) : ConnectionBase(poller, std::nothrow)
{
    ignoreSigpipeOnce();
}

ConnectionNamedPipe::~ConnectionNamedPipe()
{
    close();
}

// Returns a connection owned by the caller, or null. *refused tells a refusal (no number, peer
// share used up) from a failure, so the owner can treat only failures as faults.
ConnectionNamedPipe* ConnectionNamedPipe::acceptConnection(bool* refused)
{
    if (refused != nullptr)
        *refused = false;
    std::unique_ptr<ConnectionNamedPipe> conn;
    try {
        // Even when the object cannot be made, the waiting client is taken off the backlog and
        // closed, and the listener re-armed, so it is not reported again at once.
        conn.reset(new ConnectionNamedPipe(poller(), std::nothrow));
    } catch (...) {
        writeWhole(STDERR_FILENO, "Error: bad alloc exception occured\n");
        refuseWaitingClient("out of memory");
        return nullptr;
    }
    if (!conn->numbered()) {
        // Clients can open that many connections: a refusal, never a fault.
        refuseWaitingClient("no free connection number");
        if (refused != nullptr)
            *refused = true;
        return nullptr;
    }
    try {
        // Once accept4 has run, accept re-arms the listener before any later failure, so none of
        // the paths below do it.
        conn->accept(this);
    } catch (const RefusedClient&) {
        if (refused != nullptr)
            *refused = true;
        return nullptr;
    } catch (const std::exception&) {
        // Already reported; the half-made connection must not keep its number.
        return nullptr;
    }
    // Ownership passes to the caller; the connection is already added to the poller and watched
    // for reading.
    return conn.release();
}

void ConnectionNamedPipe::listen(const std::string& name, AccessAttribute attribute)
{
    // A listener can only be made from a fresh or closed object.
    if (m_state != EMPTY)
        CR_ERROR_REPORT_CODE(0, "m_state=", connectionStateName(m_state), " when create");
    const std::string dir = runtimeDir();
    const std::string path = dir + "/" + name;
    sockaddr_un finalAddr;
    if (!validPipeName(name) || !makeAddress(path, finalAddr))
        CR_ERROR_REPORT_CODE(0, "listen() invalid pipe name ", path);
    m_attribute = attribute;

    // The socket is bound in a private directory first, where nobody can reach it, and
    // only published under its name once its access attribute is in place and it
    // listens: no client can ever connect with the wrong rights.
    PrivateBind priv;
    // The template is built in a vector because mkdtemp writes into it; sizeof suffix takes the
    // suffix's terminating zero too, so for a directory "/d" the buffer holds "/d/.vexa-XXXXXX"
    // and its zero.
    std::vector<char> tmpl(dir.begin(), dir.end());
    const char suffix[] = "/.vexa-XXXXXX";
    tmpl.insert(tmpl.end(), suffix, suffix + sizeof suffix);
    if (::mkdtemp(tmpl.data()) == nullptr)
        CR_ERROR_REPORT("listen() mkdtemp failed in ", dir);
    priv.dir = tmpl.data();
    sockaddr_un privAddr;
    // The private path can be longer than the final one, so it is checked on its own.
    if (!makeAddress(priv.dir + "/s", privAddr))
        CR_ERROR_REPORT_CODE(0, "listen() invalid pipe name ", path);
    // Later steps name "s" relative to this descriptor, so they act on this exact directory,
    // whatever happens to its path.
    priv.dirFd = ::open(priv.dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (priv.dirFd < 0)
        CR_ERROR_REPORT("listen() open failed: ", priv.dir);
    // Nonblocking, so accept4 on the listener returns at once when the backlog is empty.
    priv.sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (priv.sock < 0)
        CR_ERROR_REPORT("listen() socket failed.");
    // bind gives the file the socket's own mode less the umask: owner only, whatever
    // the umask says.
    if (::fchmod(priv.sock, 0600) != 0)
        CR_ERROR_REPORT("listen() fchmod failed.");
    if (::bind(priv.sock, reinterpret_cast<const sockaddr*>(&privAddr), sizeof privAddr) != 0)
        CR_ERROR_REPORT("listen() bind failed: ", path);
    // From here a failing step leaves cleanup to priv's destructor, which also removes "s".
    priv.bound = true;
    // A bound socket's file is reached by an O_PATH descriptor. When the attribute
    // cannot be applied (unknown group, no right to change it) it is logged and the
    // socket keeps the owner-only mode it was bound with.
    const int fileFd = ::openat(priv.dirFd, "s", O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fileFd < 0)
        CR_ERROR_REPORT("listen() cannot open the bound socket ", path);
    (void)updateAccessAttribute(fileFd, path.c_str(), m_attribute.group, m_attribute.owner,
                                m_attribute.mode);
    ::close(fileFd);
    // It listens before the name is published, so a client that finds the name can connect at
    // once.
    if (::listen(priv.sock, SOMAXCONN) != 0)
        CR_ERROR_REPORT("listen() listen failed: ", path);

    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            CR_ERROR_REPORT_CODE(EEXIST, "listen() ", path, " exists and is not a socket.");
        // A socket that still answers belongs to a live server: not stale.
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        // A connect that succeeds, or EAGAIN for a full backlog, shows a server still listening;
        // ECONNREFUSED leaves it as a stale file to remove.
        const bool live = probe >= 0 && (connectTo(probe, finalAddr) == 0 || errno == EAGAIN);
        if (probe >= 0)
            ::close(probe);
        if (live)
            CR_ERROR_REPORT_CODE(EADDRINUSE, "listen() ", path, " is in use.");
        // ENOENT means another process removed it meanwhile, which is as good.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            CR_ERROR_REPORT("listen() unlink of stale socket failed: ", path);
    }
    // Device and inode are taken before the move; renaming or linking keeps them, so
    // unlinkSocketFile can later tell this socket from a successor under the same name.
    if (::fstatat(priv.dirFd, "s", &st, AT_SYMLINK_NOFOLLOW) != 0)
        CR_ERROR_REPORT("listen() fstatat failed: ", path);
    // Never replaces what appeared meanwhile.
    if (::renameat2(priv.dirFd, "s", AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
        // EINVAL or ENOSYS are what a file system or kernel without RENAME_NOREPLACE returns; any
        // other error ends listen.
        if (errno != EINVAL && errno != ENOSYS)
            CR_ERROR_REPORT("listen() rename failed: ", path);
        // A file system without RENAME_NOREPLACE: link() refuses an existing name too.
        if (::linkat(priv.dirFd, "s", AT_FDCWD, path.c_str(), 0) != 0)
            CR_ERROR_REPORT("listen() link failed: ", path);
    } else {
        // After a rename nothing is left at the private name. After a link, bound stays true, so
        // the destructor removes the private name and only the published one remains.
        priv.bound = false;
    }

    // The socket moves from priv to the connection; -1 keeps the destructor from closing it, while
    // it still removes the emptied private directory.
    m_oshd = priv.sock;
    priv.sock = -1;
    m_socketPath = path;
    m_socketDev = static_cast<uint64_t>(st.st_dev);
    m_socketIno = static_cast<uint64_t>(st.st_ino);
    m_pipeName = name;
    m_state = LISTEN;
    // Added but not armed: wait_for_connection arms it for reading.
    poller()->add(this);
}

bool ConnectionNamedPipe::connect(const std::string& name)
{
    if (m_state != EMPTY)
        CR_ERROR_REPORT_CODE(0, "m_state=", connectionStateName(m_state), " when connect");
    sockaddr_un addr;
    int sock = -1;
    // An invalid or too long name skips the loop, leaves sock at -1 and gives the same false
    // return as a busy pipe.
    if (validPipeName(name) && makeAddress(runtimeDir() + "/" + name, addr)) {
        for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
            sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (sock < 0)
                break;
            if (connectTo(sock, addr) == 0)
                break;
            const int err = errno;
            ::close(sock);
            sock = -1;
            // Only a full backlog is worth waiting for; no server means no pipe.
            if ((err != EAGAIN && err != EINTR) || attempt == kConnectAttempts)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(kConnectRetryMs));
        }
    }
    if (sock < 0) {
        LOG_ERROR("Error: NamedPipe is busy for a long time.");
        return false;
    }
    m_oshd = sock;
    m_pipeName = name;
    m_state = CONN;
    poller()->add(this);
    // The connection starts watched for reading, unless it was paused.
    watchRead();
    return true;
}

void ConnectionNamedPipe::wait_for_connection()
{
    CR_ASSERT(nativeHandle() != INVALID_OS_HANDLE);
    // Armed for reading only, never writing: a report then always means a waiting client.
    if (!poller()->arm(m_oshd, true, false)) {
        const int err = errno;
        LOG_ERROR("listener %s cannot be armed (errno %d), trying again", m_pipeName, err);
        scheduleListenRetry();
    }
}

void ConnectionNamedPipe::accept(ConnectionBase* listener)
{
    auto* from = dynamic_cast<ConnectionNamedPipe*>(listener);
    if (from == nullptr)
        CR_ERROR_REPORT_CODE(0, "listener is not of type ConnectionNamedPipe");
    if (m_state != EMPTY)
        CR_ERROR_REPORT_CODE(0, "m_state=", connectionStateName(m_state), " when accept");
    if (from->m_state != LISTEN)
        CR_ERROR_REPORT_CODE(0, "listener->m_state=", connectionStateName(from->m_state),
                             " when accept");
    const int client = ::accept4(from->m_oshd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    const int err = client < 0 ? errno : 0;
    // Re-armed before this client's errors are reported, so a failed accept does not leave the
    // listener deaf; err is 0 on success.
    from->rearmListener(err);
    if (client < 0)
        CR_ERROR_REPORT_CODE(err, "accept() accept4 failed.");
    const PeerCredentials peer = PeerCredentials::ofSocket(client);
    // A peer already holding m_peerShare connections on this listener is closed at once and
    // counted among the refusals.
    if (!admitPeer(peer, from->m_peerShare)) {
        ::close(client);
        from->m_refusals.refused(from->m_pipeName,
                                 peer.describe() + " holds its share of " + std::to_string(from->m_peerShare) +
                                     " connections",
                                 nowMs());
        throw RefusedClient();
    }
    m_oshd = client;
    // Output of this connection is charged to the peer's share only when the listener has a
    // budget.
    if (from->m_budget)
        m_memory.bind(from->m_budget, peer.shareKey());
    // An accepted connection inherits its listener's limits and timeouts.
    m_pipeName = from->m_pipeName;
    m_ioTimeoutMs = from->m_ioTimeoutMs;
    m_messageIdleMs = from->m_messageIdleMs;
    m_writeStallMs = from->m_writeStallMs;
    m_outputCap = from->m_outputCap;
    m_state = CONN;
    poller()->add(this);
    watchRead();
}

void ConnectionNamedPipe::refuseWaitingClient(const char* why)
{
    // The waiting client is accepted only to be closed, so it sees its connection end instead of
    // waiting in the backlog, and its identity goes into the refusal record.
    const int client = ::accept4(m_oshd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    const int err = client < 0 ? errno : 0;
    if (client >= 0) {
        const PeerCredentials peer = PeerCredentials::ofSocket(client);
        ::close(client);
        m_refusals.refused(m_pipeName, peer.describe() + ": " + why, nowMs());
    }
    rearmListener(err);
}

// acceptError is 0 after a successful accept; any error other than a resource shortage re-arms at
// once.
void ConnectionNamedPipe::rearmListener(int acceptError)
{
    if (isResourceShortage(acceptError)) {
        // Arming now would report the same waiting client at once, again and again.
        LOG_ERROR("listener %s cannot accept now (errno %d), trying again", m_pipeName,
                  acceptError);
        scheduleListenRetry();
        return;
    }
    wait_for_connection();
}

void ConnectionNamedPipe::scheduleListenRetry()
{
    // Each call pushes the retry time back to kListenRetryMs from now, while at most one posted
    // retry is pending.
    m_listenRetryAtMs = nowMs() + kListenRetryMs;
    if (!m_listenRetryPending)
        postListenRetry();
}

void ConnectionNamedPipe::postListenRetry()
{
    m_listenRetryPending = true;
    const int number = fd();
    // The task captures the descriptor number, not this, so a listener closed meanwhile is looked
    // up, not found, and nothing runs.
    poller()->post([number] {
        if (auto* conn = dynamic_cast<ConnectionNamedPipe*>(findConnectionOfFd(number)))
            conn->retryListen();
    });
}

void ConnectionNamedPipe::retryListen()
{
    m_listenRetryPending = false;
    // A listener closed or reset since the post is left alone.
    if (m_state != LISTEN || m_oshd == INVALID_OS_HANDLE)
        return;
    if (nowMs() < m_listenRetryAtMs) {
        // Posted from the wait thread, it waits for the next pass; with the listener
        // unarmed, that pass may sleep its whole timeout, which paces the retries.
        postListenRetry();
        return;
    }
    wait_for_connection();
}

void ConnectionNamedPipe::close()
{
    if (m_oshd != INVALID_OS_HANDLE) {
        // Leave the poller before the descriptor's number can be reused.
        if (Poller* p = poller())
            p->remove(this);
        ::close(m_oshd);
        m_oshd = INVALID_OS_HANDLE;
    }
    // Only after the descriptor is closed does the published name go, and only if it is still this
    // socket.
    unlinkSocketFile();
    {
        std::lock_guard<std::mutex> lock(m_ioMutex);
        dropOutputLocked();
        m_readWanted = false;
        m_armedRead = false;
        m_armedWrite = false;
        // Resetting m_broken lets the object be used again from EMPTY.
        m_broken = false;
    }
    m_paused = false;
    m_inMessage = false;
    m_state = EMPTY;
}

void ConnectionNamedPipe::unlinkSocketFile()
{
    if (m_socketPath.empty())
        return;
    struct stat st;
    // Only while the name is still this listener's socket, not a successor's.
    if (::lstat(m_socketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
        static_cast<uint64_t>(st.st_dev) == m_socketDev &&
        static_cast<uint64_t>(st.st_ino) == m_socketIno)
        (void)::unlink(m_socketPath.c_str());
    // Cleared, so a second close leaves whatever now holds the name alone.
    m_socketPath.clear();
}

void ConnectionNamedPipe::pauseRead()
{
    if (m_paused)
        return;
    // m_paused is set even when there is nothing to arm; close clears it.
    m_paused = true;
    if (m_oshd == INVALID_OS_HANDLE || m_state != CONN)
        return;
    // A report that slips through is ignored while paused.
    std::lock_guard<std::mutex> lock(m_ioMutex);
    m_readWanted = false;
    // Only read interest is dropped; armLocked keeps write armed while output waits, so queued
    // bytes still leave.
    armLocked();
}

void ConnectionNamedPipe::resumeRead()
{
    if (!m_paused)
        return;
    m_paused = false;
    watchRead();
}

void ConnectionNamedPipe::watchRead()
{
    if (m_oshd == INVALID_OS_HANDLE || m_paused)
        return;
    std::lock_guard<std::mutex> lock(m_ioMutex);
    m_readWanted = true;
    armLocked();
}

// Callers hold m_ioMutex. Compares what is wanted with what was last armed and calls the poller
// only on a change.
void ConnectionNamedPipe::armLocked()
{
    if (m_oshd == INVALID_OS_HANDLE)
        return;
    // Write is armed only while output waits on a socket not shut down.
    const bool write = !m_out.empty() && !m_broken;
    // One call fewer per report: a handle the report disarmed that is wanted for
    // nothing now stays as it is.
    if (m_armedRead == m_readWanted && m_armedWrite == write)
        return;
    m_armedRead = m_readWanted;
    m_armedWrite = write;
    if (!poller()->arm(m_oshd, m_readWanted, write)) {
        // Unwatched, it would never report anything again: report it closed instead.
        const int err = errno != 0 ? errno : EIO;
        // A completion with no events and this error is what onCompletion turns into
        // IPC_EVENT_CLOSED.
        poller()->postCompletion(fd(), err);
    }
}

void ConnectionNamedPipe::onReportHandled()
{
    if (!m_rearmPending)
        return;
    // Set by onCompletion for a readable report; read is armed again here only once the owner has
    // handled that report.
    m_rearmPending = false;
    rearm();
}

void ConnectionNamedPipe::rearm()
{
    if (m_paused || m_state != CONN)
        return;
    watchRead();
}

void ConnectionNamedPipe::onCompletion(const Completion& completion, IpcEvent* pevt)
{
    if (m_state == LISTEN) {
        // For a listener every report is a waiting client; it is not re-armed here but by
        // acceptConnection's accept or refusal.
        pevt->type = IPC_EVENT_READABLE;
        pevt->conn = this;
        return;
    }
    if (m_state != CONN || m_oshd == INVALID_OS_HANDLE)
        return;
    // Events of 0 come only from armLocked's posted record of a failed arm.
    if (completion.events == 0) {
        // A record of its own: the handle could not be watched.
        if (completion.errorCode != 0 && !m_paused) {
            pevt->type = IPC_EVENT_CLOSED;
            pevt->conn = this;
        }
        return;
    }
    // The report disarmed the handle; whatever is still wanted is armed again below.
    std::lock_guard<std::mutex> lock(m_ioMutex);
    m_armedRead = false;
    m_armedWrite = false;
    // An error or hang-up also flushes: the failing send then breaks the connection and drops its
    // output.
    if ((completion.events & EPOLLOUT) != 0 || (completion.events & (EPOLLERR | EPOLLHUP)) != 0)
        flushLocked();
    const uint32_t readEvents = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
    if (m_readWanted && !m_paused && (completion.events & readEvents) != 0) {
        m_readWanted = false;
        // EPOLLHUP alone gives closed. EPOLLIN with EPOLLRDHUP while FIONREAD shows 10 bytes gives
        // readable; when a later report finds 0 bytes, it gives closed.
        bool closed = (completion.events & EPOLLIN) == 0;
        if (!closed && (completion.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
            // The peer has gone: readable only while its last bytes wait.
            int available = 0;
            closed = ::ioctl(m_oshd, FIONREAD, &available) != 0 || available <= 0;
        }
        pevt->type = closed ? IPC_EVENT_CLOSED : IPC_EVENT_READABLE;
        pevt->conn = this;
        // Closed is reported once and nothing follows; readable is armed again after
        // the handler.
        m_rearmPending = !closed;
    }
    // Write is armed again here if output still waits; read stays off, since m_readWanted is
    // false, until onReportHandled.
    armLocked();
}

// Returns the bytes read, 0 when nothing waits, or -1; each successful read restarts the idle
// clock onTick checks for a started message.
int ConnectionNamedPipe::receive(void* buffer, int length)
{
    if (m_oshd == INVALID_OS_HANDLE || buffer == nullptr || length <= 0)
        CR_ERROR_REPORT_CODE(0, "receive() invalid argument m_oshd=", m_oshd, " pvbuff=", buffer,
                             " len=", length);
    for (;;) {
        const ssize_t n = ::recv(m_oshd, buffer, static_cast<size_t>(length), MSG_DONTWAIT);
        if (n > 0) {
            m_lastReadMs = nowMs();
            return static_cast<int>(n);
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        return -1; // end of stream, reset, or a broken socket
    }
}

void ConnectionNamedPipe::enqueueWrite(const void* buffer, int length)
{
    if (m_oshd == INVALID_OS_HANDLE || buffer == nullptr || length <= 0)
        CR_ERROR_REPORT_CODE(0, "enqueueWrite() invalid argument m_oshd=", m_oshd,
                             " pvbuff=", buffer, " len=", length);
    const auto* in = static_cast<const char*>(buffer);
    const size_t total = static_cast<size_t>(length);
    std::lock_guard<std::mutex> lock(m_ioMutex);
    if (m_broken)
        CR_ERROR_REPORT_CODE(EPIPE, "enqueueWrite() connection ", fd(), " is shut down.");
    size_t sent = 0;
    if (m_out.empty()) {
        // Nothing waits: the socket may take it all now, without a copy.
        const ssize_t n = sendNowLocked(in, total);
        if (n < 0)
            CR_ERROR_REPORT("enqueueWrite send() failed.");
        sent = static_cast<size_t>(n);
        if (sent == total)
            return;
    }
    // Offset 0, since the copy already leaves out the bytes sent.
    const std::string why = queueLocked(std::make_shared<const std::string>(in + sent, total - sent), 0);
    if (!why.empty())
        CR_ERROR_REPORT_CODE(ENOBUFS, "enqueueWrite() connection ", fd(), " of ", peerCredentials().describe(), ": ",
                             why, "; connection shut down.");
}

// Keeps at most one frame behind the one being sent: with A half sent and B waiting, a new C drops
// B, leaving A then C. Returns false instead of reporting.
bool ConnectionNamedPipe::enqueueLatest(std::shared_ptr<const std::string> frame)
{
    if (m_oshd == INVALID_OS_HANDLE || !frame || frame->empty())
        return false;
    std::lock_guard<std::mutex> lock(m_ioMutex);
    if (m_broken)
        return false;
    size_t sent = 0;
    if (m_out.empty()) {
        // A frame that leaves in part is queued itself, shared, with the sent bytes as its offset:
        // no copy.
        const ssize_t n = sendNowLocked(frame->data(), frame->size());
        if (n < 0)
            return false;
        sent = static_cast<size_t>(n);
        if (sent == frame->size())
            return true;
    } else if (m_out.size() > 1) {
        // Only the front has begun to leave; the one behind it is out of date.
        m_outBytes -= m_out.back().bytes->size();
        m_memory.release(m_out.back().bytes->size());
        m_out.pop_back();
    }
    const std::string why = queueLocked(std::move(frame), sent);
    if (why.empty())
        return true;
    LOG_ERROR("connection %d of %s: %s; shut down", fd(), peerCredentials().describe(), why);
    return false;
}

// Returns the bytes sent, fewer than size when the socket is full, or -1 after breaking the
// connection with errno kept.
ssize_t ConnectionNamedPipe::sendNowLocked(const char* bytes, size_t size)
{
    size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(m_oshd, bytes + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        const int err = errno;
        breakLocked();
        // errno is restored because breakLocked's shutdown may overwrite it.
        errno = err;
        return -1;
    }
    return static_cast<ssize_t>(sent);
}

// Returns an empty string on success, or the reason after breaking the connection. With 900 bytes
// waiting, 200 more and a cap of 1000, 1100 passes the cap and the connection is shut down.
std::string ConnectionNamedPipe::queueLocked(std::shared_ptr<const std::string> frame, size_t offset)
{
    const size_t more = frame->size() - offset;
    if (m_outBytes + more > m_outputCap) {
        const size_t waiting = m_outBytes;
        breakLocked();
        return std::to_string(waiting) + " bytes unsent and " + std::to_string(more) + " more pass the cap of " +
               std::to_string(m_outputCap);
    }
    if (!m_memory.charge(more)) {
        const size_t waiting = m_outBytes;
        breakLocked();
        return std::to_string(waiting) + " bytes unsent and " + std::to_string(more) +
               " more pass its user's share of the memory budget";
    }
    const bool wasEmpty = m_out.empty();
    m_out.push_back(Pending{std::move(frame), nowMs()});
    // A nonzero offset only arrives with an empty queue, since callers send directly only then; it
    // applies to the front frame.
    if (wasEmpty)
        m_outOffset = offset;
    m_outBytes += more;
    // Only the first frame needs to arm write; while output waits, write is already wanted.
    if (wasEmpty)
        armLocked();
    return std::string();
}

void ConnectionNamedPipe::flushLocked()
{
    while (!m_out.empty() && !m_broken) {
        const std::string& front = *m_out.front().bytes;
        const ssize_t n = ::send(m_oshd, front.data() + m_outOffset, front.size() - m_outOffset,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            // The counts and the budget fall per byte sent, not per frame, so m_outBytes is always
            // the unsent total.
            m_outBytes -= static_cast<size_t>(n);
            m_memory.release(static_cast<size_t>(n));
            m_outOffset += static_cast<size_t>(n);
            if (m_outOffset == front.size()) {
                m_out.pop_front();
                m_outOffset = 0;
            }
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // Any other outcome breaks the connection, which ends the loop through m_broken.
        breakLocked();
    }
}

void ConnectionNamedPipe::dropOutputLocked()
{
    // The whole unsent total goes back to the budget, offset part included.
    m_memory.release(m_outBytes);
    m_out.clear();
    m_outOffset = 0;
    m_outBytes = 0;
}

void ConnectionNamedPipe::breakLocked()
{
    // Output is dropped even when already broken; shutdown happens once and makes the poller
    // report a hang-up, so the owner sees the connection closed.
    dropOutputLocked();
    if (m_broken || m_oshd == INVALID_OS_HANDLE)
        return;
    m_broken = true;
    (void)::shutdown(m_oshd, SHUT_RDWR);
}

void ConnectionNamedPipe::setInMessage(bool inMessage)
{
    // The idle clock starts when a message begins, not at some older read.
    if (inMessage && !m_inMessage)
        m_lastReadMs = nowMs();
    m_inMessage = inMessage;
}

void ConnectionNamedPipe::onTick(int64_t now)
{
    if (m_state == LISTEN) {
        // A listener only passes the tick on to its refusal record.
        m_refusals.onTick(m_pipeName, now);
        return;
    }
    if (m_state != CONN || m_oshd == INVALID_OS_HANDLE)
        return;
    std::lock_guard<std::mutex> lock(m_ioMutex);
    if (m_broken)
        return;
    // Output must leave about as fast as it comes: a reader that takes a little now
    // and then while its output grows keeps the oldest byte waiting.
    if (!m_out.empty() && now - m_out.front().sinceMs > m_writeStallMs) {
        LOG_ERROR("connection %d of %s: the oldest of its %lu waiting bytes has waited %d ms; shut down", fd(),
                  peerCredentials().describe(), static_cast<unsigned long>(m_outBytes), m_writeStallMs);
        breakLocked();
    } else if (m_inMessage && now - m_lastReadMs > m_messageIdleMs) {
        LOG_ERROR("connection %d of %s: no byte of a started message for %d ms; shut down", fd(),
                  peerCredentials().describe(), m_messageIdleMs);
        breakLocked();
    }
}

bool ConnectionNamedPipe::holdsUnsentOutput()
{
    // Reading is paused as a side effect, even when nothing waits.
    pauseRead();
    std::lock_guard<std::mutex> lock(m_ioMutex);
    return !m_out.empty() && !m_broken;
}

void ConnectionNamedPipe::read(void* buffer, int length, int* count)
{
    if (m_oshd == INVALID_OS_HANDLE || buffer == nullptr || length <= 0)
        CR_ERROR_REPORT_CODE(0, "read() invalid argument m_oshd=", m_oshd, " pvbuff=", buffer,
                             " len=", length);
    auto* out = static_cast<unsigned char*>(buffer);
    int got = 0;
    int amount = length;
    // With count, only what FIONREAD shows is read and nothing is waited for: a length of 64 with
    // 10 bytes there reads 10; with none there, *count is 0.
    if (count != nullptr) {
        int available = 0;
        if (::ioctl(m_oshd, FIONREAD, &available) != 0)
            CR_ERROR_REPORT("read() FIONREAD failed.");
        amount = std::min(length, available);
    }
    // One deadline for the whole call, not for each wait.
    const int64_t deadline = nowMs() + m_ioTimeoutMs;
    while (got < amount) {
        const ssize_t n = ::recv(m_oshd, out + got, static_cast<size_t>(amount - got), MSG_DONTWAIT);
        if (n > 0) {
            got += static_cast<int>(n);
            continue;
        }
        if (n == 0)
            CR_ERROR_REPORT_CODE(0, "read() peer closed after ", got, " of ", amount, " bytes.");
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (count != nullptr)
                break;
            waitReady(POLLIN, deadline, "read()");
            continue;
        }
        CR_ERROR_REPORT("read recv() failed.");
    }
    if (count != nullptr)
        *count = got;
}

void ConnectionNamedPipe::write(const void* buffer, int length)
{
    if (m_oshd == INVALID_OS_HANDLE || buffer == nullptr || length <= 0)
        CR_ERROR_REPORT_CODE(0, "write() invalid argument m_oshd=", m_oshd, " pvbuff=", buffer,
                             " len=", length);
    const auto* in = static_cast<const unsigned char*>(buffer);
    int sent = 0;
    const int64_t deadline = nowMs() + m_ioTimeoutMs;
    // Writes all of length, waiting for room until the deadline; a timeout or failure reports an
    // error instead of returning a short count.
    while (sent < length) {
        const ssize_t n = ::send(m_oshd, in + sent, static_cast<size_t>(length - sent),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<int>(n);
            continue;
        }
        if (n == 0)
            CR_ERROR_REPORT_CODE(0, "Unexpected error code");
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            waitReady(POLLOUT, deadline, "write()");
            continue;
        }
        CR_ERROR_REPORT("write send() failed.");
    }
}

void ConnectionNamedPipe::write(OS_HANDLE handle)
{
    CR_ASSERT(nativeHandle() != INVALID_OS_HANDLE);
    unsigned char marker = 'H';
    iovec iov{&marker, 1};
    union {
        char buf[CMSG_SPACE(sizeof(int))];
        cmsghdr align;
    } control;
    // Zeroed so no stray bytes of the control buffer go out with the header.
    std::memset(control.buf, 0, sizeof control.buf);
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buf;
    msg.msg_controllen = sizeof control.buf;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &handle, sizeof(int));
    const int64_t deadline = nowMs() + m_ioTimeoutMs;
    for (;;) {
        // Done once the marker byte has gone, since the descriptor travels with it.
        if (::sendmsg(m_oshd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT) == 1)
            return;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            CR_ERROR_REPORT("write(OS_HANDLE) sendmsg failed.");
        waitReady(POLLOUT, deadline, "write(OS_HANDLE)");
    }
}

void ConnectionNamedPipe::read(OS_HANDLE& handle)
{
    CR_ASSERT(nativeHandle() != INVALID_OS_HANDLE);
    const int64_t deadline = nowMs() + m_ioTimeoutMs;
    for (;;) {
        unsigned char byte = 0;
        OS_HANDLE passed = INVALID_OS_HANDLE;
        const ssize_t n = receiveByte(m_oshd, &byte, &passed);
        if (n == 1) {
            // A byte without a descriptor means the two sides are out of step.
            if (passed == INVALID_OS_HANDLE)
                CR_ERROR_REPORT_CODE(0, "read(OS_HANDLE) no descriptor received.");
            handle = passed;
            return;
        }
        if (n == 0)
            CR_ERROR_REPORT_CODE(0, "read(OS_HANDLE) peer closed.");
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            CR_ERROR_REPORT("read(OS_HANDLE) recvmsg failed.");
        waitReady(POLLIN, deadline, "read(OS_HANDLE)");
    }
}

void ConnectionNamedPipe::waitReady(short events, int64_t deadlineMs, const char* operation)
{
    for (;;) {
        // Recomputed each pass, so an interrupted poll does not push the deadline back.
        const int64_t left = deadlineMs - nowMs();
        if (left <= 0)
            break;
        pollfd p{m_oshd, events, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(left));
        // Any event, error or hang-up included, returns; the caller's next send or recv then sees
        // what happened.
        if (rc > 0)
            return;
        if (rc < 0 && errno != EINTR)
            CR_ERROR_REPORT(operation, " poll failed.");
    }
    // The stream is out of step now; shutting it down tells the peer, and the poller
    // reports the connection closed so its owner lets it go.
    (void)::shutdown(m_oshd, SHUT_RDWR);
    CR_ERROR_REPORT_CODE(ETIMEDOUT, operation, " timed out after ", m_ioTimeoutMs,
                         " ms; connection shut down.");
}

} // namespace IPC
} // namespace vexa
