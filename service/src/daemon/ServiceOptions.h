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

    // Set by parse when the command line could not be parsed (an unknown option, a
    // missing value, a stray token): the program then stops with a failure.
    bool invalid = false;

    // Fills the options; false when the program is to stop (help, the scheduler
    // list, or a command-line error, each already written to out or err).
    bool parse(int argc, const char* const argv[], std::ostream& out, std::ostream& err);

    // The arguments of the detached copy: the options as parsed, without the daemon
    // switch. Rebuilt from the parsed values rather than by dropping tokens, so no
    // spelling of the switch ("--daem", "-dc a.config") makes the copy start another.
    std::vector<std::string> daemonCopyArguments() const;
};

} // namespace vexa
