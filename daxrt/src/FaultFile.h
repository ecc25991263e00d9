#pragma once

#include "daxrt/src/FaultRule.h"

#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace daxemu {

// What a fired rule asks of the call.
struct FaultAction {
    FaultRule::Kind kind = FaultRule::Kind::Fail;
    int code = 0;
    int ms = 0;
    // The emulated bus's folder: a stall also ends when its stalls are released.
    std::string root;
};

// Watches one fault file and fires its rules. A call costs one stat while nothing
// is armed for it; the file is re-read when it changed, and counts are consumed
// under the root lock with a re-read, so processes sharing the file never fire one
// firing twice. Guarded by m_mutex (callers' threads).
class FaultFile {
public:
    // dirFd/name is the fault file (dirFd may be AT_FDCWD with an absolute name); dirFd is not owned.
    FaultFile(std::string root, int dirFd, std::string name);

    // True and the action when a rule fires for this call.
    bool take(const char* call, FaultAction& action);

private:
    bool refresh();

    std::mutex m_mutex;
    std::string m_root;
    int m_dirFd;
    std::string m_name;
    bool m_present = false;
    ino_t m_ino = 0;
    dev_t m_dev = 0;
    struct timespec m_mtime = {0, 0};
    off_t m_size = 0;
    std::vector<FaultRule> m_rules;
};

} // namespace daxemu
