/*
 * Builds and writes the logger's lines. Each line is composed in full into one string: a colour
 * code, the prefix, a timestamp, the thread id, the level, the source file and line, an optional
 * tag and the message. The string then goes to writeWhole, so it reaches fd 1 as one piece. The
 * logger is a single leaked instance whose colour choice depends on whether fd 1 is a terminal
 * when the instance is built.
 */
#include "utils/Log.h"

#include "utils/Helpers.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace vexa {

namespace {
const char kRed[] = "\x1b[1;31;40m";
const char kCyan[] = "\x1b[1;36;40m";
const char kReset[] = "\x1b[0m";
} // namespace

// A null path gives "", "src/a/Log.cpp" gives "Log.cpp", and a path ending in a separator, such as
// "dir/", gives ".".
std::string baseName(const char* path)
{
    const std::string p(path != nullptr ? path : "");
    const size_t cut = p.find_last_of("/\\");
    if (cut == std::string::npos)
        return p;
    if (cut + 1 == p.size())
        return ".";
    return p.substr(cut + 1);
}

// Ticks are 100 ns units, so 12345678 / 10 = 1234567 microseconds, % 1000000 = 234567 within the
// second, / 100 = 2345, and the fraction is ".2345".
std::string logTimestamp(int64_t ticks)
{
    char fraction[32];
    std::snprintf(fraction, sizeof fraction, ".%04lld",
                  static_cast<long long>(((ticks / 10) % 1000000) / 100));
    return formatTime(ticks, "%T") + fraction;
}

Log& Log::getInstance()
{
    // Deliberately leaked: detached threads may still log during static destruction.
    static Log* instance = new Log();
    return *instance;
}

Log::Log() : m_colour(::isatty(STDOUT_FILENO) == 1) {}

Log::~Log() = default;

void Log::setLevelMask(int mask)
{
    Log& log = getInstance();
    std::lock_guard<std::mutex> lock(log.m_mutex);
    log.m_levelMask.store(mask, std::memory_order_relaxed);
}

std::string Log::composeLine(int level, const char* levelName, const char* file, int line,
                             const char* tag, const std::string& message, int64_t ticks,
                             uint32_t threadId) const
{
    std::string out;
    out.reserve(64 + message.size());
    const bool colour = m_colour.load(std::memory_order_relaxed);
    const bool red = colour && (level == ERROR || level == FATAL);
    const bool cyan = colour && level == WARN;
    if (red)
        out += kRed;
    else if (cyan)
        out += kCyan;
    out += m_prefix;
    out += '[';
    out += logTimestamp(ticks);
    out += "][";
    out += std::to_string(threadId);
    out += ']';
    // ERROR and FATAL are the only levels at 64 or above, and they show their full name. Every
    // other level shows one letter, so WARN gives "W" and LOG_FORCED, which passes "INFO", gives
    // "I".
    if (level >= 64)
        out += levelName;
    else if (levelName != nullptr && levelName[0] != '\0')
        out += levelName[0];
    out += '[';
    out += baseName(file);
    out += ':';
    out += std::to_string(line);
    out += ']';
    if (tag != nullptr) {
        out += '[';
        out += tag;
        out += ']';
    }
    out += ' ';
    out += message;
    out += m_suffix;
    if (red || cyan)
        out += kReset;
    out += '\n';
    return out;
}

int64_t Log::currentTicksForLog()
{
    return currentTicks();
}

uint32_t Log::threadIdForLog()
{
    return getThreadId();
}

void writeWhole(int fd, const std::string& text)
{
    const char* p = text.data();
    size_t left = text.size();
    // After a short write the loop moves past the bytes already taken and writes the rest. EINTR
    // retries the same call, and any other error drops whatever is left.
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void Log::writeLine(const std::string& text)
{
    writeWhole(STDOUT_FILENO, text);
}

} // namespace vexa
