#pragma once

#include <cstdint>
#include <string>

namespace vexa {

// Names the calling thread for debuggers and tools (the kernel keeps 15 bytes).
void setThreadName(const std::string& name);
void setThreadName(const char* name);

// Appends "[NN] threadId=<id> threadName=<name>" to "thread.info" in the runtime
// directory (runtimeDir()); the first call of the process empties the file.
void recordThreadName(std::string name);

std::string getHostName();
uint32_t getProcessId();
uint32_t getThreadId();
uint64_t readTimeStampCounter();

std::string padRight(const char* text, unsigned width);
std::string padRight(const std::string& text, unsigned width);
std::string padLeft(const char* text, unsigned width);
std::string padLeft(const std::string& text, unsigned width);
std::string abbreviate(std::string s, unsigned width);
// ASCII letters lowered; factories compare names this way.
std::string toLower(std::string s);

// Ticks are 100-nanosecond units since 1970-01-01 00:00:00 UTC.
int64_t currentTicks();
std::string formatTime(int64_t ticks, const char* format);
std::string formatTimestampMs(int64_t ticks);
// Hours, minutes and seconds, two digits each at least ("27:46:40"); hours are not capped.
std::string formatDuration(int64_t seconds);

} // namespace vexa
