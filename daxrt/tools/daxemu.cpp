// daxemu: creates and removes emulated devices, boots and resets them, makes graph
// files and firmware images, and injects faults. See daxrt/README.md.
#include "daxrt/EmuControl.h"
#include "daxrt/GraphSession.h"
#include "daxrt/daxrt.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

using namespace daxemu;

namespace {

// Printed by usage(); it is the only help text the tool has.
const char* kUsage =
    "Usage: daxemu [--root DIR] COMMAND ...\n"
    "  list\n"
    "  create NAME [--booted] [--subclass N] [--memory-mb N] [--latency-us N] [--id N]\n"
    "              [--temperature C] [--model M]\n"
    "  remove NAME\n"
    "  set NAME temperature|latency_us|memory_mb VALUE\n"
    "  boot NAME FIRMWARE          load firmware as the boot tool does\n"
    "  reset [NAME]                reset one booted device, or all\n"
    "  fault NAME|--platform RULE  e.g. fail daxFifoReadElem -6 count=1 | stall daxGraphAllocate\n"
    "                              | vanish after=3\n"
    "  faults NAME|--platform      list the armed rules\n"
    "  clear-faults NAME|--platform\n"
    "  make-graph FILE [--input BYTES] [--output BYTES] [--inputs N] [--outputs N]\n"
    "             [--latency-us N] [--memory-bytes N] [--time-taken BYTES] [--thermal BYTES]\n"
    "             [--debug BYTES] [--body BYTES]\n"
    "  make-firmware FILE [--model M]\n"
    "  infer NAME GRAPH [--count N]  run inferences and check every output\n"
    "NAME is the monitor's name (1.3-) or the sysfs entry (1-3). DIR defaults to\n"
    "$VEXA_USB_SYSFS_ROOT, else /sys/bus/usb/devices.\n";

// Exit status 2 marks a malformed command line, and every handler returns it when its words or
// options do not fit.
int usage()
{
    std::cerr << kUsage;
    return 2;
}

// Maps DAX_OK to exit status 0 and any other library code to 1, printing the code.
int report(int rc, const std::string& what)
{
    if (rc != DAX_OK) {
        std::cerr << "daxemu: " << what << " failed, rc=" << rc << "\n";
        return 1;
    }
    return 0;
}

// Splits "--key value" pairs (and bare "--flag"s) from the positional words.
struct Args {
    // Positional words in command-line order, options mixed in anywhere among them.
    std::vector<std::string> words;
    // Option name, "--" included, to its text; a repeated option keeps its last value.
    std::map<std::string, std::string> options;

    // A word is an option only if it starts with "--" and its third character is not a digit, so
    // "-6" and "--5" stay positional (fault rules need such words). Names in flags take no value
    // and store "1"; any other option consumes the next word and fails the parse if none is left.
    bool parse(int argc, char** argv, int from, const std::vector<std::string>& flags)
    {
        for (int i = from; i < argc; ++i) {
            const std::string a = argv[i];
            if (a.rfind("--", 0) == 0 && a.size() > 2 && !std::isdigit(static_cast<unsigned char>(a[2]))) {
                bool flag = false;
                for (const std::string& f : flags)
                    flag = flag || f == a;
                if (flag) {
                    options[a] = "1";
                } else {
                    if (i + 1 >= argc)
                        return false;
                    options[a] = argv[++i];
                }
            } else {
                words.push_back(a);
            }
        }
        return true;
    }

    // An absent option returns true and leaves value untouched, so the caller's default stands; a
    // present one is decided by parseUint32 on its text.
    bool number(const char* key, uint32_t& value) const
    {
        auto it = options.find(key);
        return it == options.end() || parseUint32(it->second, value);
    }
};

// One line per device that listDevices reports, with vid and pid as four hex digits each, e.g.
// 1a2b:0003.
int cmdList(const std::string& root)
{
    for (const DeviceEntry& d : listDevices(root)) {
        char ids[32];
        std::snprintf(ids, sizeof(ids), "%04x:%04x", d.vid, d.pid);
        std::cout << deviceNameOf(d.entry) << " entry=" << d.entry << " id=" << ids
                  << " state=" << (d.booted() ? "booted" : "unbooted") << " subclass=" << d.config.subclass
                  << " memory_mb=" << d.config.memoryMb << " latency_us=" << d.config.latencyUs
                  << " device_id=" << d.config.id << " temperature=" << d.config.temperature << "\n";
    }
    return 0;
}

// Exactly one word, NAME; options not given keep DeviceSpec's own values. --subclass is read as
// unsigned and then cast to int.
int cmdCreate(const std::string& root, const Args& args)
{
    if (args.words.size() != 1)
        return usage();
    DeviceSpec spec;
    spec.name = args.words[0];
    spec.booted = args.options.count("--booted") != 0;
    uint32_t subclass = 0;
    if (!args.number("--subclass", subclass) || !args.number("--memory-mb", spec.memoryMb) ||
        !args.number("--latency-us", spec.latencyUs) || !args.number("--id", spec.id))
        return usage();
    spec.subclass = static_cast<int>(subclass);
    if (args.options.count("--temperature"))
        spec.temperature = std::strtof(args.options.at("--temperature").c_str(), nullptr);
    if (args.options.count("--model"))
        spec.model = args.options.at("--model");
    return report(createDevice(root, spec), "create " + spec.name);
}

// Defaults give one input tensor of 36000 bytes, one output of 4000 and a 64-byte body filled with
// 0x5A. The built bytes are parsed back before writing, so values that yield no valid graph leave
// no file behind.
int cmdMakeGraph(const Args& args)
{
    if (args.words.size() != 1)
        return usage();
    uint32_t input = 36000, output = 4000, inputs = 1, outputs = 1, body = 64;
    GraphSpec spec;
    if (!args.number("--input", input) || !args.number("--output", output) || !args.number("--inputs", inputs) ||
        !args.number("--outputs", outputs) || !args.number("--latency-us", spec.latencyUs) ||
        !args.number("--memory-bytes", spec.memoryBytes) || !args.number("--time-taken", spec.timeTakenSize) ||
        !args.number("--thermal", spec.thermalSize) || !args.number("--debug", spec.debugInfoSize) ||
        !args.number("--body", body) || inputs > kMaxTensors || outputs > kMaxTensors)
        return usage();
    spec.inputs.assign(inputs, daxTensorDescriptor_t{1, 1, input, 1, input});
    spec.outputs.assign(outputs, daxTensorDescriptor_t{1, 1, output, 1, output});
    spec.body.assign(body, 0x5A);
    const std::vector<uint8_t> bytes = buildGraph(spec);
    GraphInfo check;
    if (parseGraph(bytes.data(), bytes.size(), check) != DAX_OK) {
        std::cerr << "daxemu: these values make no valid graph\n";
        return 1;
    }
    if (!writeBytes(args.words[0], bytes.data(), bytes.size())) {
        std::cerr << "daxemu: cannot write " << args.words[0] << "\n";
        return 1;
    }
    return 0;
}

// Inference i fills byte k of the input with (i*7 + k) mod 256 (i=40, k=0 gives 24) and tags it
// 1000+i. A result counts as wrong unless the tag comes back and the output equals
// session.expected(input). A failed open skips the loop, and any write or read error ends it and
// is reported instead of the counts.
int cmdInfer(const Args& args)
{
    uint32_t count = 1;
    if (args.words.size() != 2 || !args.number("--count", count))
        return usage();
    std::string graph;
    FILE* f = std::fopen(args.words[1].c_str(), "rb");
    if (f == nullptr) {
        std::cerr << "daxemu: cannot read " << args.words[1] << "\n";
        return 1;
    }
    char buf[65536];
    // Reads the whole graph file in 64 KiB pieces.
    for (size_t n; (n = std::fread(buf, 1, sizeof(buf), f)) > 0;)
        graph.append(buf, n);
    std::fclose(f);

    GraphSession session;
    int rc = session.open(args.words[0].c_str(), std::vector<uint8_t>(graph.begin(), graph.end()), 2);
    int failed = 0;
    for (uint32_t i = 0; i < count && rc == DAX_OK; ++i) {
        std::vector<uint8_t> input(session.m_inSize), output;
        for (size_t k = 0; k < input.size(); ++k)
            input[k] = static_cast<uint8_t>(i * 7 + k);
        uint64_t user = 0;
        if ((rc = session.write(input, 1000 + i)) != DAX_OK || (rc = session.read(output, user)) != DAX_OK)
            break;
        failed += user == 1000 + i && output == session.expected(input) ? 0 : 1;
    }
    // Closed whether or not open succeeded.
    session.close();
    if (rc != DAX_OK)
        return report(rc, "inference");
    std::cout << "infer: " << count << " results read, " << failed << " wrong\n";
    return failed == 0 ? 0 : 1;
}

// With no NAME every device is reset. Otherwise both the given name and each entry go through
// deviceNameOf, so either naming form matches; an empty normalized name matches nothing, and the
// first match is reset by its configured device id.
int cmdReset(const std::string& root, const Args& args)
{
    if (args.words.empty())
        return report(daxDeviceResetAll(), "daxDeviceResetAll");
    const std::string name = deviceNameOf(args.words[0]);
    for (const DeviceEntry& d : listDevices(root)) {
        if (!name.empty() && deviceNameOf(d.entry) == name)
            return report(daxDeviceHWResetbyDeviceID(d.config.id), "daxDeviceHWResetbyDeviceID");
    }
    std::cerr << "daxemu: no device " << args.words[0] << "\n";
    return 1;
}

} // namespace

// --root counts only as the first two arguments; the command is the next word, and everything
// after it goes to Args.
int main(int argc, char** argv)
{
    int first = 1;
    std::string root;
    if (argc > 2 && std::strcmp(argv[1], "--root") == 0) {
        root = argv[2];
        // The library reads its root from the environment, as the programs do.
        setenv("VEXA_USB_SYSFS_ROOT", root.c_str(), 1);
        first = 3;
    } else {
        root = defaultRoot();
    }
    if (first >= argc)
        return usage();
    const std::string cmd = argv[first];
    Args args;
    // --booted and --platform take no value; every other option expects one.
    if (!args.parse(argc, argv, first + 1, {"--booted", "--platform"}))
        return usage();
    const bool platform = args.options.count("--platform") != 0;
    // With --platform the faults belong to the platform, so target is empty and all words form the
    // rule; otherwise the first word names the device.
    const std::string target = platform ? std::string() : (args.words.empty() ? std::string() : args.words[0]);
    // Index of the first rule word, and also the word count that faults and clear-faults require.
    const size_t ruleFrom = platform ? 0 : 1;

    // Commands run only when their word count fits; a mismatch falls through to usage() at the
    // end.
    if (cmd == "list" && args.words.empty())
        return cmdList(root);
    if (cmd == "create")
        return cmdCreate(root, args);
    if (cmd == "remove" && args.words.size() == 1)
        return report(removeDevice(root, args.words[0]), "remove " + args.words[0]);
    if (cmd == "set" && args.words.size() == 3)
        return report(setDeviceValue(root, args.words[0], args.words[1], args.words[2]), "set");
    if (cmd == "boot" && args.words.size() == 2)
        return report(daxDeviceLoadFirmwareWithPath(args.words[0].c_str(), args.words[1].c_str()),
                      "daxDeviceLoadFirmwareWithPath");
    if (cmd == "reset" && args.words.size() <= 1)
        return cmdReset(root, args);
    // Rule words are joined with single spaces, so "fail daxFifoReadElem -6 count=1" reaches
    // FaultRule::parse as one string; a rule that does not parse exits with status 2 and its
    // reason.
    if (cmd == "fault" && (platform || !target.empty()) && args.words.size() > ruleFrom) {
        std::string rule;
        for (size_t i = ruleFrom; i < args.words.size(); ++i)
            rule += (rule.empty() ? "" : " ") + args.words[i];
        std::string why;
        FaultRule parsed;
        if (!FaultRule::parse(rule, parsed, &why)) {
            std::cerr << "daxemu: " << why << "\n";
            return 2;
        }
        return report(addFault(root, target, parsed), "fault");
    }
    if (cmd == "faults" && args.words.size() == ruleFrom) {
        for (const FaultRule& r : listFaults(root, target))
            std::cout << r.format() << "\n";
        return 0;
    }
    if (cmd == "clear-faults" && args.words.size() == ruleFrom)
        return report(clearFaults(root, target), "clear-faults");
    if (cmd == "make-graph")
        return cmdMakeGraph(args);
    if (cmd == "make-firmware" && args.words.size() == 1) {
        const std::string model = args.options.count("--model") ? args.options.at("--model") : kDefaultModel;
        const std::string image = makeFirmware(model);
        // A failed write is reported as DAX_FILE_ERROR, giving exit status 1.
        return writeBytes(args.words[0], image.data(), image.size()) ? 0 : report(DAX_FILE_ERROR, "make-firmware");
    }
    if (cmd == "infer")
        return cmdInfer(args);
    // Reached by unknown commands and by known ones with the wrong number of words.
    return usage();
}
