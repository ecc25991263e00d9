#pragma once

#include <cstdint>
#include <functional>
#include <grp.h>
#include <map>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vexa {
namespace test {

// The which-th id (from 0) that names no user and no group here.
inline uid_t unusedId(int which = 0)
{
    for (uid_t id = 47000;; ++id) {
        if (::getpwuid(id) == nullptr && ::getgrgid(id) == nullptr && which-- == 0)
            return id;
    }
}

// A forked child that has become another user: the which-th unused uid and gid, with
// the one supplementary group given (the socket's, so it may connect). It runs body at
// once; what body returns comes back through finish() ("" when the child could not
// switch). Only root can start one. The body may tell the test it got somewhere
// (ready) and wait until the test lets it go on (waitRelease).
class Stranger {
public:
    struct Hooks {
        std::function<void()> ready;
        std::function<void()> waitRelease;
    };

    Stranger(gid_t group, int which, const std::function<std::string(const Hooks&)>& body) : m_uid(unusedId(which))
    {
        int out[2];
        int ready[2];
        int gate[2];
        if (::pipe(out) != 0 || ::pipe(ready) != 0 || ::pipe(gate) != 0)
            throw std::runtime_error("no pipes for a stranger");
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(out[0]);
            ::close(ready[0]);
            ::close(gate[1]);
            std::string text;
            const uid_t id = m_uid;
            if (::setgroups(1, &group) == 0 && ::setresgid(id, id, id) == 0 && ::setresuid(id, id, id) == 0) {
                Hooks hooks;
                hooks.ready = [&] { (void)!::write(ready[1], "r", 1); };
                hooks.waitRelease = [&] {
                    char c;
                    (void)!::read(gate[0], &c, 1);
                };
                try {
                    text = body(hooks);
                } catch (const std::exception& e) {
                    text = std::string("exception ") + e.what();
                }
            }
            (void)!::write(out[1], text.data(), text.size());
            ::_exit(0); // nothing of the parent's test may run down here
        }
        ::close(out[1]);
        ::close(ready[1]);
        ::close(gate[0]);
        m_out = out[0];
        m_ready = ready[0];
        m_gate = gate[1];
    }
    ~Stranger() { finish(); }
    Stranger(const Stranger&) = delete;
    Stranger& operator=(const Stranger&) = delete;

    uid_t uid() const { return m_uid; }
    // False when the body ended without calling ready.
    bool waitReady()
    {
        char c;
        return ::read(m_ready, &c, 1) == 1;
    }
    void release()
    {
        if (m_gate >= 0)
            ::close(m_gate);
        m_gate = -1;
    }
    std::string finish()
    {
        release();
        if (m_pid <= 0)
            return m_text;
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(m_out, buffer, sizeof buffer)) > 0)
            m_text.append(buffer, static_cast<size_t>(n));
        ::close(m_out);
        ::close(m_ready);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return m_text;
    }

private:
    uid_t m_uid;
    pid_t m_pid = -1;
    int m_out = -1;
    int m_ready = -1;
    int m_gate = -1;
    std::string m_text;
};

// "key value" lines as a stranger wrote them.
inline std::map<std::string, int64_t> resultsOf(const std::string& text)
{
    std::map<std::string, int64_t> out;
    std::istringstream in(text);
    std::string key;
    int64_t value = 0;
    while (in >> key >> value)
        out[key] = value;
    return out;
}

// Runs body as a stranger (see Stranger) and returns what it returned.
inline std::string runAsStranger(gid_t group, const std::function<std::string()>& body, int which = 0)
{
    Stranger stranger(group, which, [&](const Stranger::Hooks&) { return body(); });
    return stranger.finish();
}

} // namespace test
} // namespace vexa
