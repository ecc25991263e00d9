#pragma once

#include <string>
#include <vector>

namespace daxemu {

// One line of a fault file (<entry>/.emu/faults for a device's calls,
// <root>/.daxemu/faults for the calls bound to no device):
//   fail <call> <code> [count=N] [after=N]   the call returns <code>
//   stall <call> [count=N] [after=N] [ms=N]  the call hangs ms (default 0), then returns DAX_TIMEOUT
//   vanish [count=N] [after=N]               the device leaves the bus as an inference starts
// after=N lets N matching calls (inferences for vanish) pass first; count=N fires N times
// and then the rule is gone (default: it stays). '#' starts a comment.
struct FaultRule {
    enum class Kind { Fail, Stall, Vanish };

    // The call name that vanish rules answer to.
    static constexpr const char* kInference = "inference";

    Kind kind = Kind::Fail;
    std::string call;
    int code = 0;
    int count = -1; // -1: unlimited
    int after = 0;
    int ms = 0;

    bool matches(const char* callName) const { return call == callName; }

    std::string format() const;
    // Parses one line (without its line break); false and a reason on error.
    static bool parse(const std::string& line, FaultRule& out, std::string* error = nullptr);
};

std::string formatFaults(const std::vector<FaultRule>& rules);
bool parseFaults(const std::string& text, std::vector<FaultRule>& rules, std::string* error = nullptr);

} // namespace daxemu
