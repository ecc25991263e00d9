/*
 * Starts a child through posix_spawn with a null-terminated argv built from the strings. Every
 * signal is reset to its default action, the signal mask is emptied and descriptors from 3 upward
 * are closed.
 */
#include "utils/platform/linux/Spawn.h"

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace vexa {

int spawnChild(const std::vector<std::string>& args, bool ownSession, pid_t& pid)
{
    // Empty args return EINVAL without spawning anything.
    if (args.empty())
        return EINVAL;
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    int rc = posix_spawnattr_init(&attr);
    if (rc != 0)
        return rc;
    rc = posix_spawn_file_actions_init(&actions);
    if (rc != 0) {
        posix_spawnattr_destroy(&attr);
        return rc;
    }
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // SETSIGDEF combined with the full set below resets every signal the parent caught or ignored
    // to its default in the child.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (ownSession)
        flags |= POSIX_SPAWN_SETSID;
    // Each setter runs only while rc is still 0. The first failure's error is the one returned,
    // and both objects are still destroyed below.
    if (rc == 0)
        rc = posix_spawnattr_setflags(&attr, flags);
    if (rc == 0)
        rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0)
        rc = posix_spawnattr_setsigdefault(&attr, &all);
    // Descriptors opened without O_CLOEXEC (by us or a library) must not leak:
    // an inherited lock-file descriptor would keep a named mutex alive.
    if (rc == 0)
        rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t child = 0;
    if (rc == 0)
        rc = posix_spawn(&child, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // pid is written only on success and is otherwise left as the caller passed it.
    if (rc == 0)
        pid = child;
    return rc;
}

} // namespace vexa
