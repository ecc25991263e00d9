#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace vexa {

// The daemon's command line.
struct ServiceOptions {
    bool daemon = false;
    std::vector<std::string> bootConfigFiles;
    std::vector<std::string> configFiles;

    // Fills the options; false when the program is to stop with 0 (help, the
    // scheduler list, or a command-line error, each already written to out or err).
    bool parse(int argc, const char* const argv[], std::ostream& out, std::ostream& err);

    // The arguments of the detached copy: the options as parsed, without the daemon
    // switch. Rebuilt from the parsed values rather than by dropping tokens, so no
    // spelling of the switch ("--daem", "-dc a.config") makes the copy start another.
    std::vector<std::string> daemonCopyArguments() const;
};

} // namespace vexa
