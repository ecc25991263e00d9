#include "utils/ErrorReport.h"

#include "utils/Log.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unistd.h>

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
            writeWhole(STDERR_FILENO, "WARNNING: errorWithException() replacing existing terminate_handler!!!\n");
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
    // The whole report in one write: the log lines of other threads go to the same
    // file when both streams are redirected together.
    std::string report = "error at " + std::string(file) + ":" + std::to_string(line) + "\n\t" + message + "\n";
    if (errorCode != 0)
        report += "\t(" + std::to_string(errorCode) + ") " + systemErrorText(errorCode) + "\n";
    writeWhole(STDERR_FILENO, report);
    if (fatal)
        std::abort();
    throw std::runtime_error(message);
}

} // namespace vexa
