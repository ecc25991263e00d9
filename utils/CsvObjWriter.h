#pragma once

#include "utils/Semaphore.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace vexa {

struct CsvObj;

// Buffers the tracer's rows in memory and appends them to the frames and tasks CSV
// files from its writer thread, every period or sooner once a buffer passes 1 MiB.
// Rows go to the current pair of buffers; a pass flips the pair and writes the old
// one without the lock. A file that will not open keeps its rows for a later pass.
// Thread-safety: m_mutex guards the buffers and m_current; after a flip only the
// writer thread touches the previous pair, until it flips again.
class CsvObjWriter {
public:
    static constexpr size_t kWakeThreshold = 0xFFFFF;
    static constexpr std::chrono::milliseconds kDefaultPeriod{2000};

    // This process's files in the temporary directory.
    CsvObjWriter();
    CsvObjWriter(std::string framesPath, std::string tasksPath,
                 std::chrono::milliseconds period = kDefaultPeriod);
    // Stops the writer thread after it has written every row appended so far.
    ~CsvObjWriter();

    CsvObjWriter(const CsvObjWriter&) = delete;
    CsvObjWriter& operator=(const CsvObjWriter&) = delete;

    void appendFramesRow(const CsvObj& obj);
    void appendTasksRow(const CsvObj& obj);

    const std::string& framesPath() const { return m_framesPath; }
    const std::string& tasksPath() const { return m_tasksPath; }

    // tempDir() + "/vexa-<pid>-<kind>-hostname-<host>.csv", kind "frames" or "tasks".
    static std::string defaultPath(const char* kind);

private:
    void append(std::string (&buffers)[2], const std::string& row);
    void writerRoutine();
    void writePass();

    const std::string m_framesPath;
    const std::string m_tasksPath;
    const std::chrono::milliseconds m_period;
    std::mutex m_mutex;
    std::atomic<bool> m_stop{false};
    Semaphore m_wakeUp;
    int m_current = 0; // the pair rows go to; frames and tasks flip together
    std::string m_frames[2];
    std::string m_tasks[2];
    std::thread m_thread; // last: starts once everything above exists
};

} // namespace vexa
