/*
 * Reports the daemon's own memory use from one source in two forms: a log line in KB each time the
 * print thread calls onPrintInfo, and the memory entry of a snapshot package in MB. The
 * constructor registers with the printer only when the print switch is on, and the destructor
 * unregisters only if that registration succeeded.
 */
#include "service/src/front/MemoryReporter.h"

#include "protocol/vexa_message.pb.h"
#include "service/src/core/ServiceConfigParser.h"
#include "service/src/ports/InfoPrinterPort.h"
#include "utils/Log.h"
#include "utils/ProcessMemory.h"

namespace vexa {

MemoryReporter::MemoryReporter(const ServiceConfigParser& config, InfoPrinterPort* printer,
                               const ProcessMemorySource& source)
    : m_source(source), m_printer(printer), m_totalMemory(source.totalMemory())
{
    if (m_printer != nullptr && config.getPrintMemoryUsage())
        m_registered = m_printer->registerListener(this);
}

MemoryReporter::~MemoryReporter()
{
    // The print thread must not call into a destroyed listener.
    if (m_registered)
        m_printer->unregisterListener(this);
}

ProcessMemory MemoryReporter::getProcessMemory() const { return m_source.processMemory(); }

void MemoryReporter::onPrintInfo()
{
    const ProcessMemory m = getProcessMemory();
    // Shifting right by 10 turns bytes into whole KB, truncated; for example, 3,145,728 resident
    // bytes are logged as RES = 3072.
    LOG_INFO("Service Memory Status (KB): VIRT = %ld, RES = %ld, SHR = %ld, TOTAL = %ld",
             m.virtualBytes >> 10, m.residentBytes >> 10, m.sharedBytes >> 10,
             m_totalMemory >> 10);
}

void MemoryReporter::updateInfoPackage(InfoPackage* package) const
{
    const ProcessMemory m = getProcessMemory();
    InfoMemory* entry = package->mutable_memory();
    // Shifting right by 20 gives whole MB, truncated, so 3,145,728 bytes is stored as 3 and
    // anything under 1,048,576 bytes as 0.
    entry->set_virt(m.virtualBytes >> 20);
    entry->set_res(m.residentBytes >> 20);
    entry->set_shr(m.sharedBytes >> 20);
    entry->set_total(m_totalMemory >> 20);
}

} // namespace vexa
