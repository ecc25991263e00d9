/*
 * Parses the daemon's command line into ServiceOptions with Boost.Program_options and rebuilds the
 * detached copy's arguments from the parsed values. parse returns false for help, the scheduler
 * list or a parse error, printing the usage for help and for errors; only an error sets invalid.
 * The config-file and boot-config options may repeat, each occurrence adding one file in
 * command-line order.
 */
#include "service/src/daemon/ServiceOptions.h"

#include <boost/program_options.hpp>

namespace vexa {

namespace po = boost::program_options;

namespace {

po::options_description describeOptions()
{
    // Help lines wrap at 80 columns, with at least 40 kept for each description.
    po::options_description desc("Options", 80, 40);
    desc.add_options()
        ("help,h", "print this help message and exit.")
        ("daemon,d", "execute this program as daemon.")
        ("config-file,c", po::value<std::vector<std::string>>(), "specify service config file.")
        ("list,l", "list available task scheduler name.")
        ("boot-config", po::value<std::vector<std::string>>(),
         "specify config files for selvane process.");
    return desc;
}

void printUsage(std::ostream& out, const char* program, const po::options_description& desc)
{
    // Without an argv[0] the usage names the program vexad.
    out << "Usage:\n  " << (program != nullptr ? program : "vexad") << " [options]\n" << std::endl;
    out << desc << std::endl;
}

} // namespace

bool ServiceOptions::parse(int argc, const char* const argv[], std::ostream& out, std::ostream& err)
{
    const po::options_description desc = describeOptions();
    const char* program = argc > 0 ? argv[0] : nullptr;
    po::variables_map vm;
    try {
        // No positional options: a stray token is refused, not ignored.
        const po::positional_options_description none;
        po::store(po::command_line_parser(argc, argv).options(desc).positional(none).run(), vm);
        po::notify(vm);
    } catch (const std::exception& e) {
        err << "Invalid commandline, detailed error:\n" << e.what() << "\n";
        printUsage(out, program, desc);
        invalid = true;
        return false;
    }
    // Help is checked first: with both -h and -l only the usage is printed.
    if (vm.count("help") != 0) {
        printUsage(out, program, desc);
        return false;
    }
    if (vm.count("list") != 0) {
        out << "Available Task Scheduler:" << std::endl;
        out << "  - First come first serve scheduler [name: \"fcfs\"]" << std::endl;
        out << "  - Task polling scheduler [name: \"polling\"]" << std::endl;
        out << std::endl;
        return false;
    }
    if (vm.count("daemon") != 0)
        daemon = true;
    // "-c a.config -c b.config" echoes two lines and stores a.config then b.config.
    if (vm.count("config-file") != 0) {
        for (const std::string& file : vm["config-file"].as<std::vector<std::string>>()) {
            out << "## Specified config file: " << file << std::endl;
            configFiles.push_back(file);
        }
    }
    if (vm.count("boot-config") != 0)
        bootConfigFiles = vm["boot-config"].as<std::vector<std::string>>();
    return true;
}

std::vector<std::string> ServiceOptions::daemonCopyArguments() const
{
    std::vector<std::string> args;
    // One token each, so a file name that starts with "-" stays a value.
    for (const std::string& file : configFiles)
        args.push_back("--config-file=" + file);
    for (const std::string& file : bootConfigFiles)
        args.push_back("--boot-config=" + file);
    return args;
}

} // namespace vexa
