/*
 * Hands out timing records by id and, when one is finished, stamps its end and passes it to the
 * writer as one frames row and one tasks row. Open records sit in an id-keyed map, and finished
 * ones go to a pool and are reused with their old id, so a new id is drawn from the counter only
 * when the pool is empty. Whether a record is opened or written is decided by the writer pointer
 * checked under the tracer lock.
 */
#include "utils/CsvTracer.h"

#include "utils/CsvObjWriter.h"
#include "utils/Helpers.h"
#include "utils/Log.h"

namespace vexa {

namespace {

// System calls are dear on some hosts; these never change for a process or thread.
const std::string& processIdText()
{
    static const std::string text = std::to_string(getProcessId());
    return text;
}

const std::string& threadIdText()
{
    // One string per thread, so each row carries the id of the thread that opened the record, not
    // the one that finished it.
    thread_local const std::string text = std::to_string(getThreadId());
    return text;
}

} // namespace

CsvTracer::CsvTracer() = default;

CsvTracer::~CsvTracer()
{
    disable();
}

CsvTracer& CsvTracer::instance()
{
    // Never destroyed, so a thread still tracing during exit finds it off rather
    // than gone; the writer itself is flushed and stopped at exit.
    static CsvTracer* const tracer = new CsvTracer;
    static struct DisableAtExit {
        ~DisableAtExit() { tracer->disable(); }
    } disableAtExit;
    return *tracer;
}

void CsvTracer::enable(std::shared_ptr<CsvObjWriter> writer)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_writer)
        return;
    // A second enable while a writer is held is ignored, even when it passes a different writer;
    // after disable, a new writer is taken.
    m_writer = writer ? std::move(writer) : std::make_shared<CsvObjWriter>();
    m_on = true;
}

void CsvTracer::disable()
{
    std::shared_ptr<CsvObjWriter> writer;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_on = false;
        writer.swap(m_writer);
    }
    // Destroyed here unless a finishing call still holds it; the last holder then
    // stops it.
    writer.reset();
}

uint64_t CsvTracer::createCsvObject(const char* name)
{
    // A relaxed read is enough, because it only lets the call skip work early; the writer check
    // under the lock is what decides.
    if (!m_on.load(std::memory_order_relaxed))
        return 0;
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_writer)
        return 0;
    std::shared_ptr<CsvObj> obj;
    // The set orders by pointer, so the pooled record with the lowest address is taken, and it
    // keeps its id.
    if (!m_pool.empty()) {
        obj = *m_pool.begin();
        m_pool.erase(m_pool.begin());
    } else {
        obj = std::make_shared<CsvObj>();
        obj->id = m_nextId++;
    }
    obj->start_tsc = readTimeStampCounter();
    obj->pid = processIdText();
    obj->tid = threadIdText();
    obj->name = name != nullptr ? name : "";
    m_live[obj->id] = obj;
    return obj->id;
}

std::shared_ptr<CsvObj> CsvTracer::fetchCsvObject(uint64_t id)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_live.find(id);
    if (it == m_live.end()) {
        LOG_ERROR("Error: cannot find csvObj with id(%lu)", id);
        return nullptr;
    }
    // Removing the entry means each id is finished once; a second finish with that id finds
    // nothing and gets null.
    std::shared_ptr<CsvObj> obj = std::move(it->second);
    m_live.erase(it);
    return obj;
}

void CsvTracer::finishCsvObject(uint64_t id)
{
    if (!m_on.load(std::memory_order_relaxed))
        return;
    std::shared_ptr<CsvObjWriter> writer;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // The copy keeps the writer alive while the rows are appended without the tracer lock,
        // which is never held together with the writer's.
        writer = m_writer;
    }
    if (!writer)
        return;
    std::shared_ptr<CsvObj> obj = fetchCsvObject(id);
    if (!obj) {
        LOG_ERROR("Error: cannot find csvObj with id(%lu)", id);
        return;
    }
    obj->end_tsc = readTimeStampCounter();
    writer->appendFramesRow(*obj);
    writer->appendTasksRow(*obj);
    std::lock_guard<std::mutex> guard(m_mutex);
    m_pool.insert(std::move(obj));
}

void enableTracer()
{
    CsvTracer::instance().enable();
}

uint64_t createCsvObject(const char* name)
{
    return CsvTracer::instance().createCsvObject(name);
}

void finishCsvObject(uint64_t id)
{
    CsvTracer::instance().finishCsvObject(id);
}

std::shared_ptr<CsvObj> fetchCsvObject(uint64_t id)
{
    return CsvTracer::instance().fetchCsvObject(id);
}

} // namespace vexa
