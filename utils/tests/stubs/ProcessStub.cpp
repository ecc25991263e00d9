// A helper program for the utilities' multi-process tests; one mode per first argument.
#include "utils/CsvTracer.h"
#include "utils/GlobalMutex.h"
#include "utils/SubProcess.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <string>
#include <unistd.h>

extern char** environ;

namespace {

void touch(const char* path)
{
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0)
        ::close(fd);
}

[[noreturn]] void waitForever()
{
    for (;;)
        ::pause();
}

void appendLine(const char* path, const std::string& line)
{
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        std::exit(100);
    const std::string text = line + "\n";
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        std::exit(100);
    ::close(fd);
}

// "SigBlk:", "SigIgn:" lines, "fds:" with the open descriptors, "session-leader:".
int report(const char* path)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    std::string out;
    while (std::getline(status, line))
        if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0)
            out += line + "\n";
    status.close();
    out += "fds:";
    DIR* dir = ::opendir("/proc/self/fd");
    const int own = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.' || std::atoi(e->d_name) == own)
            continue;
        out += std::string(" ") + e->d_name;
    }
    ::closedir(dir);
    out += std::string("\nsession-leader: ") + (::getsid(0) == ::getpid() ? "yes" : "no");
    appendLine(path, out);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 99;
    const std::string mode = argv[1];
    if (mode == "hold" && (argc == 4 || argc == 5)) {
        // hold <mutex> <ready file> [<pid file>]: locks the named mutex, with a pid
        // file first starts a sleeping child the plain way (inheriting whatever
        // descriptors are not close-on-exec), says so through the ready file, and
        // keeps the mutex.
        vexa::GlobalMutex mutex(argv[2]);
        if (!mutex.lock())
            return 1;
        if (argc == 5) {
            char* childArgv[] = {argv[0], const_cast<char*>("sleep"), nullptr};
            pid_t child = 0;
            if (::posix_spawn(&child, argv[0], nullptr, nullptr, childArgv, environ) != 0)
                return 1;
            appendLine(argv[4], std::to_string(child));
        }
        touch(argv[3]);
        waitForever();
    }
    if (mode == "try" && argc == 3) {
        vexa::GlobalMutex mutex(argv[2]);
        return mutex.tryLock() ? 0 : 1;
    }
    if (mode == "record" && argc >= 6) {
        // record <log> <first exit code> <exit code with --recover> <gate> [args...]:
        // logs its arguments, waits for the gate file, then exits.
        std::string line;
        bool recover = false;
        for (int i = 2; i < argc; ++i) {
            line += (i > 2 ? " " : "") + std::string(argv[i]);
            recover = recover || std::strcmp(argv[i], "--recover") == 0;
        }
        appendLine(argv[2], line);
        while (::access(argv[5], F_OK) != 0)
            ::usleep(5000);
        return std::atoi(recover ? argv[4] : argv[3]);
    }
    if (mode == "report" && argc == 3)
        return report(argv[2]);
    if (mode == "sleep")
        waitForever();
    if (mode == "stubborn" && argc == 3) {
        std::signal(SIGTERM, SIG_IGN);
        touch(argv[2]);
        waitForever();
    }
    if (mode == "sleep-as" && argc == 3) {
        const uid_t uid = static_cast<uid_t>(std::atoi(argv[2]));
        if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
            return 1;
        waitForever();
    }
    if (mode == "trace" && argc == 3) {
        // One finished record, flushed by the exit-time shutdown alone.
        vexa::enableTracer();
        vexa::finishCsvObject(vexa::createCsvObject(argv[2]));
        return 0;
    }
    return 99;
}
