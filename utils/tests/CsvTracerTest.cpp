/*
 * Tests the CSV tracing path from record to file. A CsvTracer hands out record ids from
 * createCsvObject, and finishCsvObject stamps each record and queues it as a row. A CsvObjWriter
 * attached through enable writes the queued rows to a frames file and a tasks file on its period,
 * when woken early, and when it shuts down. Each fixture test points TMPDIR and both output paths
 * into a fresh temporary directory, so whatever the tracer or writer creates can be read back
 * there. A child process checks that the process-wide tracer flushes its files at exit.
 */
#include "utils/CsvTracer.h"

#include "utils/CsvObjWriter.h"
#include "utils/FileHelper.h"
#include "utils/Helpers.h"
#include "utils/tests/TestSupport.h"
#include "utils/tests/stubs/ProcessStub.h"

#include <gtest/gtest.h>

#include <boost/algorithm/string/split.hpp>

#include <thread>

namespace vexa {
namespace {

// First line of every frames file; a writer pass with no rows still writes it.
const std::string kFramesHeader = "name,start_tsc.RDTSC,end_tsc";
// A tasks row repeats the three frames columns and then adds the process id and the thread id.
const std::string kTasksHeader = "name,start_tsc.RDTSC,end_tsc,pid,tid";

// Splits on every comma and keeps empty fields, so a row with a blank pid and tid still yields
// five fields; names in these tests contain no commas.
std::vector<std::string> fields(const std::string& line)
{
    std::vector<std::string> out;
    boost::algorithm::split(out, line, [](char c) { return c == ','; });
    return out;
}

class CsvTracerTest : public ::testing::Test {
protected:
    // A writer whose own period never comes during a test: only wake-ups, shutdown
    // or a given period write.
    std::shared_ptr<CsvObjWriter> makeWriter(std::chrono::milliseconds period = std::chrono::minutes(10))
    {
        // Uses the fixture's two paths, so the tracer writes to the same files the test reads
        // back.
        return std::make_shared<CsvObjWriter>(m_frames, m_tasks, period);
    }

    test::TempDir m_dir;
    // Declared after m_dir so the directory exists before TMPDIR points at it for the fixture's
    // lifetime; the child process in ProcessFilesAreFlushedAtExit inherits this value.
    test::ScopedEnv m_tmp{"TMPDIR", m_dir.path()};
    std::string m_frames = m_dir.file("frames.csv");
    std::string m_tasks = m_dir.file("tasks.csv");
};

TEST_F(CsvTracerTest, OffDoesNothing)
{
    // The tracer is never enabled, so every name, including an empty one, gets id 0, and finishing
    // id 0 or id 12 writes nothing.
    CsvTracer tracer;
    const std::string out = test::captureStdout([&] {
        for (const char* name : {"task_1", "load_graph_2", ""})
            EXPECT_EQ(tracer.createCsvObject(name), 0u);
        tracer.finishCsvObject(0);
        tracer.finishCsvObject(12);
        // The process's tracer is never enabled in this test program.
        EXPECT_EQ(createCsvObject("task_3"), 0u);
        finishCsvObject(0);
    });
    EXPECT_EQ(out, "");
    // No file appears in TMPDIR, so neither this tracer nor the process's tracer created output.
    EXPECT_TRUE(boost::filesystem::is_empty(m_dir.path()));
}

TEST_F(CsvTracerTest, FinishedRecordsBecomeOneRowInEachFileAndAreReused)
{
    CsvTracer tracer;
    // The first enable takes this writer; its 10-minute period means rows reach the files only
    // through disable.
    tracer.enable(makeWriter());
    const std::string unusedFrames = m_dir.file("unused.csv");
    // A second writer is not taken.
    tracer.enable(std::make_shared<CsvObjWriter>(unusedFrames, m_dir.file("unused-tasks.csv")));
    // The tracer keeps no reference to the refused writer, so it is destroyed with the statement
    // above, and its shutdown pass has left just the header.
    EXPECT_EQ(test::readText(unusedFrames), kFramesHeader + "\n");
    const uint64_t a = tracer.createCsvObject("task_7");
    EXPECT_EQ(a, 0u);
    tracer.finishCsvObject(a);
    const uint64_t b = tracer.createCsvObject("task_8_inference");
    // Record A was finished, so its id 0 is handed out again to the next create.
    EXPECT_EQ(b, a); // A's pooled record
    const uint64_t c = tracer.createCsvObject("load_graph_1");
    // Id 0 is held by b, so the next record gets id 1.
    EXPECT_EQ(c, 1u);
    tracer.finishCsvObject(c);
    tracer.finishCsvObject(b);

    // By now b, id 0, has already been finished, so finishing it again only prints an error and
    // adds no row.
    const std::string out = test::captureStdout([&] { tracer.finishCsvObject(b); });
    EXPECT_EQ(test::countOccurrences(out, "Error: cannot find csvObj with id(0)"), 2u) << out;
    // disable runs the writer's last pass. Afterwards the tracer is off again and hands out 0.
    tracer.disable(); // last pass
    EXPECT_EQ(tracer.createCsvObject("after"), 0u);

    const auto frames = test::readLines(m_frames);
    const auto tasks = test::readLines(m_tasks);
    // One header line plus three rows in each file.
    ASSERT_EQ(frames.size(), 4u);
    ASSERT_EQ(tasks.size(), 4u);
    EXPECT_EQ(frames[0], kFramesHeader);
    EXPECT_EQ(tasks[0], kTasksHeader);
    // Rows follow finish order, not create order: c (load_graph_1) was finished before b
    // (task_8_inference).
    const char* names[] = {"task_7", "load_graph_1", "task_8_inference"};
    uint64_t previousEnd = 0;
    for (size_t i = 1; i < 4; ++i) {
        SCOPED_TRACE(frames[i]);
        const auto f = fields(frames[i]);
        const auto t = fields(tasks[i]);
        ASSERT_EQ(f.size(), 3u);
        ASSERT_EQ(t.size(), 5u);
        EXPECT_EQ(f[0], names[i - 1]);
        // The first three fields of each tasks row must equal the matching frames row.
        EXPECT_EQ(std::vector<std::string>(t.begin(), t.begin() + 3), f);
        EXPECT_EQ(t[3], std::to_string(getProcessId()));
        EXPECT_EQ(t[4], std::to_string(getThreadId()));
        EXPECT_LE(std::stoull(f[1]), std::stoull(f[2]));
        // Row 3 is the reused record. It was created after A finished, so its start cannot be
        // earlier than A's end, which was saved from row 1.
        if (i == 3) { // the reused record carries its own stamps, not A's
            EXPECT_GE(std::stoull(f[1]), previousEnd);
        }
        if (i == 1)
            previousEnd = std::stoull(f[2]);
    }
}

TEST_F(CsvTracerTest, RowsFromManyThreadsAreAllWritten)
{
    CsvTracer tracer;
    // A 5 ms period makes writer passes run while the four threads are still appending rows.
    tracer.enable(makeWriter(std::chrono::milliseconds(5)));
    constexpr int kThreads = 4;
    constexpr int kRecords = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&tracer, t] {
            // Each thread finishes each record right away, so pooled ids are reused heavily across
            // threads.
            for (int i = 0; i < kRecords; ++i)
                tracer.finishCsvObject(
                    tracer.createCsvObject(("task_" + std::to_string(t * kRecords + i)).c_str()));
        });
    for (std::thread& thread : threads)
        thread.join();
    tracer.disable();

    for (const std::string& path : {m_frames, m_tasks}) {
        auto lines = test::readLines(path);
        // 4 threads times 500 records gives 2000 rows, plus the header: 2001 lines.
        ASSERT_EQ(lines.size(), 1u + kThreads * kRecords);
        std::set<std::string> seen;
        for (size_t i = 1; i < lines.size(); ++i)
            seen.insert(fields(lines[i])[0]);
        // All names are distinct, so 2000 distinct names means no row was lost or written twice.
        EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kRecords));
    }
}

TEST_F(CsvTracerTest, WriterPassesAppendAndWakeEarly)
{
    // Files are appended to, and each pass writes even with no rows: the headers.
    test::TempDir other;
    // The file already holds a line. The writer must keep it and append the header after it.
    const std::string frames = other.write("frames.csv", "old\n");
    {
        // With a 10 ms period, the first pass writes both headers with no rows queued. The closing
        // brace destroys this writer before the next part starts.
        CsvObjWriter writer(frames, other.file("tasks.csv"), std::chrono::milliseconds(10));
        EXPECT_TRUE(test::waitUntil([&] { return test::readText(other.file("tasks.csv")) == kTasksHeader + "\n"; }));
        EXPECT_EQ(test::readText(frames), "old\n" + kFramesHeader + "\n");
    }

    // A buffer past 1 MiB wakes the writer long before its period.
    CsvObjWriter writer(m_frames, m_tasks, std::chrono::minutes(10));
    CsvObj row;
    row.name = std::string(1000, 'x');
    // Appends 1000-byte rows until the running total passes kWakeThreshold; with a threshold of
    // 1048576, that is 1049 rows, 1049000 bytes.
    for (size_t bytes = 0; bytes <= CsvObjWriter::kWakeThreshold; bytes += row.name.size())
        writer.appendFramesRow(row);
    // The 10-minute period never comes and the writer is still alive, so only an early wake-up can
    // create the file.
    EXPECT_TRUE(test::waitUntil([&] { return fileExists(m_frames); }));
}

TEST_F(CsvTracerTest, RowsWaitForAFileThatWillNotOpen)
{
    // The directory "later" does not exist yet, so the tasks file cannot be opened.
    const std::string tasks = m_dir.file("later/tasks.csv");
    CsvObjWriter writer(m_frames, tasks, std::chrono::milliseconds(10));
    CsvObj row;
    row.name = "task_1";
    writer.appendTasksRow(row);
    // A pass has run, because the frames file was written, while the tasks row had to wait.
    ASSERT_TRUE(test::waitUntil([&] { return fileExists(m_frames); }));
    ASSERT_TRUE(boost::filesystem::create_directory(m_dir.file("later")));
    // Once the directory exists, a later pass writes the held row after the header.
    EXPECT_TRUE(test::waitUntil([&] { return test::readLines(tasks).size() == 2; }));
    // A default CsvObj has zero stamps and an empty pid and tid, giving "task_1,0,0,,".
    EXPECT_EQ(test::readLines(tasks), (std::vector<std::string>{kTasksHeader, "task_1,0,0,,"}));
}

TEST_F(CsvTracerTest, ProcessFilesAreFlushedAtExit)
{
    // The stub program traces one record named task_42 and exits. It inherits TMPDIR from the
    // fixture, so its files land in m_dir.
    const pid_t pid = test::spawnProgram({test::stubPath(), "trace", "task_42"});
    ASSERT_GT(pid, 0);
    ASSERT_EQ(test::waitExit(pid), 0);
    // File names are built from the child's pid and the host name:
    // vexa-<pid>-frames-hostname-<host>.csv, and the same with -tasks.
    const std::string stem = m_dir.path() + "/vexa-" + std::to_string(pid);
    const std::string host = "-hostname-" + getHostName() + ".csv";
    const auto frames = test::readLines(stem + "-frames" + host);
    const auto tasks = test::readLines(stem + "-tasks" + host);
    ASSERT_EQ(frames.size(), 2u);
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(frames[0], kFramesHeader);
    EXPECT_EQ(tasks[0], kTasksHeader);
    EXPECT_EQ(fields(frames[1])[0], "task_42");
    // The tasks row carries the child's pid, not this process's.
    EXPECT_EQ(fields(tasks[1])[3], std::to_string(pid));
}

} // namespace
} // namespace vexa
