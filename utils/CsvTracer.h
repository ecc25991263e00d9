#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace vexa {

class CsvObjWriter;

// One timed interval; pooled and reused once finished (keeping its id).
struct CsvObj {
    uint64_t id = 0;
    uint64_t start_tsc = 0;
    uint64_t end_tsc = 0;
    std::string pid;
    std::string tid;
    std::string name;
};

// The timing tracer: records opened by name and finished by id, each finished one
// a row in the frames and tasks CSV files. Off until enabled; while off, opening
// returns 0 and finishing does nothing. Ids are unique among the open records only.
// Thread-safety: m_mutex (the tracer lock) guards the writer, the id counter, the
// live map and the pool; it is taken before the logger's lock, never with the
// writer's.
class CsvTracer {
public:
    CsvTracer();
    ~CsvTracer();

    CsvTracer(const CsvTracer&) = delete;
    CsvTracer& operator=(const CsvTracer&) = delete;

    // The process's tracer; it turns off at normal exit after flushing its rows.
    static CsvTracer& instance();

    // With no writer yet: takes this one (this process's files when null).
    void enable(std::shared_ptr<CsvObjWriter> writer = nullptr);
    // Turns off; the writer writes what it holds and stops.
    void disable();

    uint64_t createCsvObject(const char* name);
    void finishCsvObject(uint64_t id);
    std::shared_ptr<CsvObj> fetchCsvObject(uint64_t id);

private:
    std::atomic<bool> m_on{false};
    std::mutex m_mutex;
    std::shared_ptr<CsvObjWriter> m_writer;
    uint64_t m_nextId = 0;
    std::map<uint64_t, std::shared_ptr<CsvObj>> m_live;
    std::set<std::shared_ptr<CsvObj>> m_pool;
};

// The process's tracer, as the components call it.
void enableTracer();
uint64_t createCsvObject(const char* name);
void finishCsvObject(uint64_t id);
std::shared_ptr<CsvObj> fetchCsvObject(uint64_t id);

} // namespace vexa
