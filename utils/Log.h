#pragma once

#include "utils/Singleton.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>

#include <boost/format.hpp>

namespace vexa {

enum LogLevel : int {
    PROC = 1,
    DEBUG = 2,
    INFO = 4,
    WARN = 8,
    FREQ = 16,
    FORCED = 32,
    ERROR = 64,
    FATAL = 128,
};

constexpr int kDefaultLogMask = INFO | WARN | ERROR | FATAL;

// Boost.Format of fmt with the values; a format it rejects yields fmt followed by
// "[BoostError: <text>]" so the line is never lost.
template <typename... Args>
std::string formatMessage(const char* fmt, Args... values)
{
    try {
        boost::format f(fmt);
        (void)std::initializer_list<int>{((void)(f % values), 0)...};
        return f.str();
    } catch (const std::exception& e) {
        return std::string(fmt) + "[BoostError: " + e.what() + "]";
    }
}

// File-name part of a source path: text after the last '/' or '\\'; "." when it ends in one.
std::string baseName(const char* path);

// Writes text to fd in one write(2), retrying only what the kernel cut short or an
// interrupt stopped, so that lines of other writers to the same file never land inside
// it; errors are ignored. Every line the programs write outside the logger goes this way.
void writeWhole(int fd, const std::string& text);

// "HH:MM:SS.ffff" of the ticks (100 ns units since 1970) in local time.
std::string logTimestamp(int64_t ticks);

// The process's one logger. Every line goes out as a single write(2) on fd 1 so
// nothing is held in a buffer. Warnings and errors are coloured only when fd 1 is a
// terminal at the first log call: codes in a file, pipe or journal are noise. The instance is never destroyed: threads that
// outlive static destruction can still log.
// Thread-safety: m_mutex (a leaf lock) serialises composing and writing; the mask
// is read without it.
class Log : public Singleton<Log> {
public:
    static Log& getInstance();
    static void setLevelMask(int mask);

    int levelMask() const { return m_levelMask.load(std::memory_order_relaxed); }
    // Whether warning and error lines carry colour codes.
    void setColour(bool colour) { m_colour.store(colour, std::memory_order_relaxed); }

    bool isPrinted(bool moduleEnabled, int level) const
    {
        const int mask = levelMask();
        if (mask == 0)
            return false;
        return level == FORCED || (moduleEnabled && (level & mask) != 0);
    }

    template <typename... Args>
    void print(bool moduleEnabled, int level, const char* levelName, const char* file,
               const char* function, int line, const char* tag, const char* fmt, Args... values)
    {
        (void)function;
        if (!isPrinted(moduleEnabled, level))
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        writeLine(composeLine(level, levelName, file, line, tag,
                              formatMessage(fmt, values...), currentTicksForLog(), threadIdForLog()));
    }

    // The whole line as written, from its parts; exposed for byte-exact tests.
    std::string composeLine(int level, const char* levelName, const char* file, int line,
                            const char* tag, const std::string& message, int64_t ticks,
                            uint32_t threadId) const;

    virtual ~Log();

private:
    friend class Singleton<Log>;
    Log();

    static int64_t currentTicksForLog();
    static uint32_t threadIdForLog();
    static void writeLine(const std::string& text);

    std::mutex m_mutex;
    std::string m_prefix;
    std::string m_suffix;
    std::atomic<int32_t> m_levelMask{kDefaultLogMask};
    std::atomic<bool> m_colour{false};
};

} // namespace vexa

#define VEXA_LOG(enabled, level, name, tag, ...)                                              \
    do {                                                                                       \
        ::vexa::Log& vexaLog_ = ::vexa::Log::getInstance();                                    \
        if (vexaLog_.isPrinted((enabled), (level)))                                            \
            vexaLog_.print((enabled), (level), name, __FILE__, __func__, __LINE__, tag,        \
                           __VA_ARGS__);                                                       \
    } while (0)

// PROC and FREQ lines pass the component's own module switch.
#define LOG_PROC(enabled, ...) VEXA_LOG(enabled, ::vexa::PROC, "PROC", nullptr, __VA_ARGS__)
#define LOG_FREQ(enabled, ...) VEXA_LOG(enabled, ::vexa::FREQ, "FREQ", nullptr, __VA_ARGS__)
#define LOG_DEBUG(...) VEXA_LOG(true, ::vexa::DEBUG, "DEBUG", nullptr, __VA_ARGS__)
#define LOG_INFO(...) VEXA_LOG(true, ::vexa::INFO, "INFO", nullptr, __VA_ARGS__)
#define LOG_WARN(...) VEXA_LOG(true, ::vexa::WARN, "WARN", nullptr, __VA_ARGS__)
#define LOG_ERROR(...) VEXA_LOG(true, ::vexa::ERROR, "ERROR", nullptr, __VA_ARGS__)
#define LOG_FORCED(...) VEXA_LOG(true, ::vexa::FORCED, "INFO", nullptr, __VA_ARGS__)

// Tagged forms, for components that log on behalf of one of several like objects.
#define LOG_PROC_TAG(enabled, tag, ...) VEXA_LOG(enabled, ::vexa::PROC, "PROC", tag, __VA_ARGS__)
#define LOG_FREQ_TAG(enabled, tag, ...) VEXA_LOG(enabled, ::vexa::FREQ, "FREQ", tag, __VA_ARGS__)
#define LOG_DEBUG_TAG(tag, ...) VEXA_LOG(true, ::vexa::DEBUG, "DEBUG", tag, __VA_ARGS__)
#define LOG_INFO_TAG(tag, ...) VEXA_LOG(true, ::vexa::INFO, "INFO", tag, __VA_ARGS__)
#define LOG_WARN_TAG(tag, ...) VEXA_LOG(true, ::vexa::WARN, "WARN", tag, __VA_ARGS__)
#define LOG_ERROR_TAG(tag, ...) VEXA_LOG(true, ::vexa::ERROR, "ERROR", tag, __VA_ARGS__)
