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

    // The arguments of the detached copy: argv without any "-d" or "--daemon".
    static std::vector<std::string> daemonArguments(int argc, const char* const argv[]);
};

} // namespace vexa
