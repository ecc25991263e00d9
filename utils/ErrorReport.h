#pragma once

#include <sstream>
#include <string>

namespace vexa {

// Writes "error at <file>:<line>", a tab and the message (and, for a non-zero
// code, a tab, "(<code>) " and the system's text) to stderr, then aborts when
// fatal, else throws std::runtime_error(message). The first report installs a
// terminate handler that chains to the one it replaced.
[[noreturn]] void errorWithException(std::string message, const char* file, int line,
                                     int errorCode, bool fatal);

template <typename... Args>
void streamAll(std::ostream& out, const Args&... values)
{
    (void)std::initializer_list<int>{((void)(out << values), 0)...};
}

} // namespace vexa

#define VEXA_CR_ASSERT_IMPL(cond, fatal, ...)                                                \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            std::ostringstream vexaAssertOut_;                                                \
            vexaAssertOut_ << "CR_ASSERT(" #cond ") failed. ";                                \
            ::vexa::streamAll(vexaAssertOut_, ##__VA_ARGS__);                                 \
            const int vexaAssertErr_ = errno;                                                 \
            ::vexa::errorWithException(vexaAssertOut_.str(), __FILE__, __LINE__,              \
                                       vexaAssertErr_, (fatal));                              \
        }                                                                                     \
    } while (0)

// Broken internal invariant: report and end the process.
#define CR_ASSERT(cond, ...) VEXA_CR_ASSERT_IMPL(cond, true, ##__VA_ARGS__)
// Check of outside input: report and throw.
#define CR_ASSERT_THROW(cond, ...) VEXA_CR_ASSERT_IMPL(cond, false, ##__VA_ARGS__)

// Unconditional report of a failed call; errno is read after the message is built.
#define CR_ERROR_REPORT(...)                                                                  \
    do {                                                                                      \
        std::ostringstream vexaReportOut_;                                                    \
        ::vexa::streamAll(vexaReportOut_, ##__VA_ARGS__);                                     \
        const int vexaReportErr_ = errno;                                                     \
        ::vexa::errorWithException(vexaReportOut_.str(), __FILE__, __LINE__, vexaReportErr_,  \
                                   false);                                                    \
    } while (0)

// The same with the code the failed call gave, saved at the site.
#define CR_ERROR_REPORT_CODE(code, ...)                                                       \
    do {                                                                                      \
        std::ostringstream vexaReportOut_;                                                    \
        ::vexa::streamAll(vexaReportOut_, ##__VA_ARGS__);                                     \
        ::vexa::errorWithException(vexaReportOut_.str(), __FILE__, __LINE__, (code), false);  \
    } while (0)
