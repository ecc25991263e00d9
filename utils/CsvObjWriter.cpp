#include "utils/CsvObjWriter.h"

#include "utils/CsvTracer.h"
#include "utils/FileHelper.h"
#include "utils/Helpers.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace vexa {

namespace {

// Appends the buffer to the file and empties it; a file that will not open, or a
// write that stops short, leaves the unwritten rows in the buffer.
void appendToFile(const std::string& path, std::string& buffer)
{
    if (buffer.empty())
        return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return;
    const size_t written = writeFully(fd, buffer.data(), buffer.size());
    ::close(fd);
    buffer.erase(0, written);
}

} // namespace

constexpr std::chrono::milliseconds CsvObjWriter::kDefaultPeriod;

std::string CsvObjWriter::defaultPath(const char* kind)
{
    return tempDir() + "/vexa-" + std::to_string(getProcessId()) + "-" + kind + "-hostname-" + getHostName() +
           ".csv";
}

CsvObjWriter::CsvObjWriter() : CsvObjWriter(defaultPath("frames"), defaultPath("tasks")) {}

CsvObjWriter::CsvObjWriter(std::string framesPath, std::string tasksPath, std::chrono::milliseconds period)
    : m_framesPath(std::move(framesPath)), m_tasksPath(std::move(tasksPath)), m_period(period)
{
    m_frames[0] = "name,start_tsc.RDTSC,end_tsc\n";
    m_tasks[0] = "name,start_tsc.RDTSC,end_tsc,pid,tid\n";
    m_thread = std::thread(&CsvObjWriter::writerRoutine, this);
}

CsvObjWriter::~CsvObjWriter()
{
    m_stop = true;
    // Woken rather than left to finish its wait, so the process does not linger at exit.
    m_wakeUp.post();
    m_thread.join();
}

void CsvObjWriter::append(std::string (&buffers)[2], const std::string& row)
{
    bool full;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::string& buffer = buffers[m_current];
        buffer += row;
        full = buffer.size() > kWakeThreshold;
    }
    if (full)
        m_wakeUp.post();
}

void CsvObjWriter::appendFramesRow(const CsvObj& obj)
{
    append(m_frames, obj.name + "," + std::to_string(obj.start_tsc) + "," + std::to_string(obj.end_tsc) + "\n");
}

void CsvObjWriter::appendTasksRow(const CsvObj& obj)
{
    append(m_tasks, obj.name + "," + std::to_string(obj.start_tsc) + "," + std::to_string(obj.end_tsc) + "," +
                        obj.pid + "," + obj.tid + "\n");
}

void CsvObjWriter::writerRoutine()
{
    setThreadName("CsvObjWriter");
    while (!m_stop) {
        (void)m_wakeUp.timedWait(static_cast<int>(m_period.count()));
        writePass();
    }
    // Stopped, possibly before the first wait: both pairs go out once more, so
    // nothing appended before the stop is lost to a file that opens.
    writePass();
    writePass();
}

void CsvObjWriter::writePass()
{
    int previous;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        previous = m_current ^ 1;
        if (!m_frames[m_current].empty() || !m_tasks[m_current].empty()) {
            previous = m_current;
            m_current ^= 1;
        }
    }
    // Without new rows the previous pair is written again: rows a file refused
    // last time do not wait for new ones.
    appendToFile(m_framesPath, m_frames[previous]);
    appendToFile(m_tasksPath, m_tasks[previous]);
}

} // namespace vexa
