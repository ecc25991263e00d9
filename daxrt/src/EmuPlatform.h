#pragma once

#include "daxrt/src/FaultFile.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace daxemu {

enum LogSeverity { LOG_SEV_DEBUG = 0, LOG_SEV_INFO = 1, LOG_SEV_WARN = 2, LOG_SEV_ERROR = 3 };

// The process-wide half of the library: global options, the library's own log lines
// (standard error, gated by DAX_RW_GLOBAL_LOG_LEVEL), the faults of calls bound to no
// device, and the operations on the bus (firmware load, resets). Options are atomics;
// m_mutex guards the platform fault file.
class EmuPlatform {
public:
    static EmuPlatform& instance();

    int setOption(int option, const void* data, unsigned int length);
    int commonTimeoutSec() const { return m_commonTimeoutSec.load(); }
    int allocTimeoutSec() const { return m_allocTimeoutSec.load(); }

    void log(int severity, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // DAX_OK, or the code of a fault armed in <root>/.daxemu/faults for this call.
    int checkPlatformFault(const char* call);

    int init(int resetDevices);
    int loadFirmware(const char* deviceName, const char* firmwarePath);
    int resetAll();
    int resetById(uint32_t id);

private:
    EmuPlatform() = default;

    std::atomic<int> m_logLevel{4};
    std::atomic<int> m_commonTimeoutSec{1};
    std::atomic<int> m_allocTimeoutSec{12};
    std::mutex m_mutex;
    std::string m_faultRoot;
    std::unique_ptr<FaultFile> m_faults;
};

// The result a fired rule gives its call; a stall sleeps here first.
int applyFault(const FaultAction& action);
// The file whose content changes whenever the stalls under root are released, and
// that content (empty before the first release).
std::string stallReleasePath(const std::string& root);
std::string stallReleaseGeneration(const std::string& root);

} // namespace daxemu
