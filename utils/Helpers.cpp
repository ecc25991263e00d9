/*
 * Pads, shortens and lowers text, and turns durations and 100-nanosecond ticks into clock text in
 * the local time zone.
 */
#include "utils/Helpers.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <mutex>
#include <sstream>

namespace vexa {

namespace {

std::string pad(const char* text, unsigned width, bool left)
{
    // Null text gives an empty string with no padding; text already at least width long comes back
    // whole, never cut.
    if (text == nullptr)
        return std::string();
    std::string s(text);
    if (s.size() >= width)
        return s;
    std::string fill(width - s.size(), ' ');
    return left ? fill + s : s + fill;
}

} // namespace

std::string padRight(const char* text, unsigned width) { return pad(text, width, false); }
std::string padRight(const std::string& text, unsigned width) { return pad(text.c_str(), width, false); }
std::string padLeft(const char* text, unsigned width) { return pad(text, width, true); }
std::string padLeft(const std::string& text, unsigned width) { return pad(text.c_str(), width, true); }

std::string abbreviate(std::string s, unsigned width)
{
    if (s.size() <= width)
        return s;
    // Widths of 7 or less get a plain cut; wider ones keep k characters at each end around "...",
    // so width 10 gives k = 3 and nine characters.
    if (width <= 7)
        return s.substr(0, width);
    const size_t k = (width - 3) / 2;
    return s.substr(0, k) + "..." + s.substr(s.size() - k);
}

std::string toLower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string formatDuration(int64_t seconds)
{
    // A negative count shows as zero; 100000 gives "27:46:40".
    const int64_t s = seconds < 0 ? 0 : seconds;
    char text[48];
    std::snprintf(text, sizeof(text), "%02lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
    return text;
}

int64_t currentTicks()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
}

std::string formatTime(int64_t ticks, const char* format)
{
    // Whole seconds only; the fraction is dropped here and shown by formatTimestampMs.
    const std::time_t seconds = static_cast<std::time_t>(ticks / 10000000);
    std::tm tm{};
    localtime_r(&seconds, &tm);
    std::ostringstream out;
    out << std::put_time(&tm, format);
    return out.str();
}

std::string formatTimestampMs(int64_t ticks)
{
    // Milliseconds within the second: ticks 12345678901 give 1234567 - 1234000 = 567, so ".567".
    const int64_t ms = ticks / 10000 - (ticks / 10000000) * 1000;
    char buf[32];
    std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(ms));
    return formatTime(ticks, "%T") + buf;
}

} // namespace vexa
