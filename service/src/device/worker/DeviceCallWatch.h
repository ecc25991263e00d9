#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vexa {

// The device-library calls in progress, so that a stop that a call holds can say
// which one. Each calling thread has a record of its own, written with atomics as a
// call begins and ends, so a call costs no lock; the list of records, and the
// interned device names they point to, are guarded by one mutex taken only when a
// thread makes its first call, when it ends and when the calls are listed. Records
// and names are never freed while the process runs, so a listing reads no dangling
// pointer however calls end meanwhile.
class DeviceCallWatch {
public:
    struct Call {
        std::string call;   // the library function's name
        std::string device; // empty for a call bound to no device
        std::chrono::milliseconds running{0};
    };
    // One thread's call in progress.
    struct Record;

    // Marks the calling thread as inside call (a literal that starts with the function's
    // name, as the "to call" lines give it) on device (from internName, or null) until
    // the scope ends.
    class Scope {
    public:
        Scope(const std::string* device, const char* call);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        Record* m_record;
        const char* m_outerCall;
        const std::string* m_outerDevice;
        int64_t m_outerSinceNs;
    };

    // A name that stays valid for the whole process; one copy per distinct name.
    static const std::string* internName(const std::string& device);
    // The calls in progress, the longest-running first.
    static std::vector<Call> inProgress();
};

} // namespace vexa
