#pragma once

#include <string>
#include <vector>

namespace vexa {

// The boot tool's command line.
// Thread-safety: filled once by the main thread before any other thread runs.
class SelvaneOptions {
public:
    // False after --help or a command line that cannot be parsed (an unknown option or
    // a stray token among them); the usage has then been written.
    bool parse(int argc, const char* const* argv);

    bool isDaemon() const { return m_daemon; }
    int getDaxrtLogLevel() const { return m_daxrtLogLevel; }
    bool isSilent() const { return m_silent; }
    bool isRecover() const { return m_recover; }
    bool isAuxiliary() const { return m_auxiliary; }
    const std::vector<std::string>& getConfigFiles() const { return m_configFiles; }

    // The arguments of a copy that runs in the background: the options as parsed,
    // without the daemon switch. Built from the parsed values rather than by dropping
    // tokens, so no spelling of the switch ("-sd", "--dae") can make the copy start
    // yet another copy.
    std::vector<std::string> daemonCopyArguments() const;

private:
    bool m_daemon = false;
    int m_daxrtLogLevel = 0;
    bool m_silent = false;
    bool m_recover = false;
    bool m_auxiliary = false;
    std::vector<std::string> m_configFiles;
};

} // namespace vexa
