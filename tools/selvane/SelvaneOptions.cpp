/*
 * Parses the boot tool's command line with boost::program_options into the SelvaneOptions fields,
 * and rebuilds an argument list from those fields for a background copy. The switches write their
 * fields through bool_switch. Config files reach m_configFiles only through the notifier, which
 * runs in po::notify after the help check.
 */
#include "tools/selvane/SelvaneOptions.h"

#include <boost/program_options.hpp>

#include <iostream>

namespace po = boost::program_options;

namespace vexa {

namespace {

void printUsage(const char* program, const po::options_description& options)
{
    std::cout << "Usage:\n  " << program << " [options]\n" << std::endl << options << std::endl;
}

} // namespace

bool SelvaneOptions::parse(int argc, const char* const* argv)
{
    // 80 is the line length of the usage text and 40 its minimum description width.
    po::options_description options("Options", 80, 40);
    // clang-format off
    options.add_options()
        ("help,h", "print this help message and exit.")
        ("daemon,d", po::bool_switch(&m_daemon), "execute this program as daemon.")
        ("silent,s", po::bool_switch(&m_silent), "execute this program in silence.")
        ("recover,r", po::bool_switch(&m_recover),
         "selvane recover from previous state, not reset (Linux only).")
        ("auxiliary,a", po::bool_switch(&m_auxiliary), "selvane starts/stops with service.")
        ("config-file,c", po::value<std::vector<std::string>>()->composing()->notifier(
             [this](const std::vector<std::string>& files) {
                 // composing() collects repeated -c values, so each file is announced and kept in
                 // the order given.
                 for (const std::string& file : files) {
                     std::cout << "## Specified config file: " << file << std::endl;
                     m_configFiles.push_back(file);
                 }
             }),
         "specify selvane config file.")
        ("daxrt-log-level", po::value<int>(&m_daxrtLogLevel)->default_value(4),
         "specify daxrt log level.");
    // clang-format on

    const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "selvane";
    po::variables_map values;
    try {
        // The empty positional description makes any stray token throw, just as an unknown option
        // does.
        po::store(po::command_line_parser(argc, argv).options(options).positional(po::positional_options_description()).run(), values);
        // Checked before notify, so --help neither announces nor stores config files.
        if (values.count("help") != 0) {
            printUsage(program, options);
            return false;
        }
        // Runs the notifier and writes the log level, including its default of 4, into the fields.
        po::notify(values);
    } catch (const std::exception& e) {
        std::cerr << "Invalid commandline, detailed error:\n" << e.what() << "\n" << std::flush;
        printUsage(program, options);
        return false;
    }
    return true;
}

// The log level is always passed, even at its default. For example, "-sd -c a.json" gives
// {"--silent", "--config-file=a.json", "--daxrt-log-level", "4"}.
std::vector<std::string> SelvaneOptions::daemonCopyArguments() const
{
    std::vector<std::string> args;
    if (m_silent)
        args.push_back("--silent");
    if (m_recover)
        args.push_back("--recover");
    if (m_auxiliary)
        args.push_back("--auxiliary");
    for (const std::string& file : m_configFiles) {
        // One token, so a file name that starts with "-" stays a value.
        args.push_back("--config-file=" + file);
    }
    args.push_back("--daxrt-log-level");
    args.push_back(std::to_string(m_daxrtLogLevel));
    return args;
}

} // namespace vexa
