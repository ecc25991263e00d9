#include "utils/Helpers.h"

#include <chrono>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace vexa {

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
