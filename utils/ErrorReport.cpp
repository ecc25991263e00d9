#include "utils/ErrorReport.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <mutex>
#include <stdexcept>

namespace vexa {

namespace {

std::terminate_handler g_previousTerminate = nullptr; // written once, under the once-flag

[[noreturn]] void chainingTerminate()
{
    if (g_previousTerminate != nullptr)
        g_previousTerminate();
    std::abort();
}

void installTerminateHandler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        g_previousTerminate = std::set_terminate(chainingTerminate);
        if (g_previousTerminate != nullptr)
            std::cerr << "WARNNING: errorWithException() replacing existing terminate_handler!!!"
                      << std::endl;
    });
}

std::string systemErrorText(int code)
{
    char buf[256] = {};
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = strerror_r(code, buf, sizeof buf);
    return text != nullptr ? text : buf;
}

} // namespace

void errorWithException(std::string message, const char* file, int line, int errorCode, bool fatal)
{
    installTerminateHandler();
    std::cerr << "error at " << file << ":" << line << "\n\t" << message << std::endl;
    if (errorCode != 0)
        std::cerr << "\t(" << errorCode << ") " << systemErrorText(errorCode) << std::endl;
    if (fatal)
        std::abort();
    throw std::runtime_error(message);
}

} // namespace vexa
