#include "utils/Helpers.h"

#include "utils/FileHelper.h"
#include "utils/platform/linux/UniqueFd.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace vexa {

namespace {

std::mutex& threadListMutex()
{
    static std::mutex m;
    return m;
}

uint32_t g_threadListCounter = 0; // guarded by threadListMutex()

} // namespace

void recordThreadName(std::string name)
{
    std::lock_guard<std::mutex> lock(threadListMutex());
    const uint32_t number = g_threadListCounter++;
    // The runtime folder may be one others can write: a planted link or special file
    // named "thread.info" must not redirect the write. Non-blocking, so a FIFO there
    // cannot hold the open up.
    const std::string path = runtimeDir() + "/thread.info";
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK |
                                          O_NOCTTY | O_CLOEXEC,
                       0666));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    if (number == 0 && ::ftruncate(fd.get(), 0) != 0)
        return;
    char line[64];
    const int n = std::snprintf(line, sizeof line, "[%02u] threadId=%u threadName=", number, getThreadId());
    const std::string text = std::string(line, static_cast<size_t>(n)) + name + "\n";
    (void)writeFully(fd.get(), text.data(), text.size());
}

void setThreadName(const std::string& name)
{
    // The kernel keeps 15 bytes; "thread.info" keeps the whole name.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

void setThreadName(const char* name)
{
    setThreadName(std::string(name != nullptr ? name : ""));
}

std::string getHostName()
{
    char buf[128] = {};
    (void)gethostname(buf, sizeof buf - 1);
    return std::string(buf);
}

uint32_t getProcessId()
{
    return static_cast<uint32_t>(getpid());
}

uint32_t getThreadId()
{
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

uint64_t readTimeStampCounter()
{
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

} // namespace vexa
