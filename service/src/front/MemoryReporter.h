#pragma once

#include "utils/PrintInfoListener.h"

#include <cstdint>

namespace vexa {

class InfoPackage;
class InfoPrinterPort;
class ProcessMemorySource;
class ServiceConfigParser;
struct ProcessMemory;

// The daemon's own memory use: a periodic log line (when the memory-usage print switch
// is on) and the memory entry of every snapshot package.
// State: m_totalMemory is fixed at construction; nothing else is kept, so any thread
// may call it (the print thread and the snapshot thread do).
class MemoryReporter : public PrintInfoListener {
public:
    // Registers with the printer (when given) only while the print switch is on; the
    // printer and the source must outlive the reporter.
    MemoryReporter(const ServiceConfigParser& config, InfoPrinterPort* printer,
                   const ProcessMemorySource& source);
    ~MemoryReporter() override;
    MemoryReporter(const MemoryReporter&) = delete;
    MemoryReporter& operator=(const MemoryReporter&) = delete;

    ProcessMemory getProcessMemory() const;
    void onPrintInfo() override;
    // Fills the package's memory entry, in MB; called directly on the snapshot thread.
    void updateInfoPackage(InfoPackage* package) const;

    uint64_t totalMemory() const { return m_totalMemory; }

private:
    const ProcessMemorySource& m_source;
    InfoPrinterPort* m_printer;
    bool m_registered = false;
    const uint64_t m_totalMemory;
};

} // namespace vexa
