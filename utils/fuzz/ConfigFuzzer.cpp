// libFuzzer target for configuration files. Each input is one file's bytes; it is
// appended on top of a fixed good file, as a -c file lands on the installed one, and
// then read with every kind of lookup the programs make.

#include "utils/ConfigParser.h"
#include "utils/SelvaneConfigParser.h"
#include "utils/Log.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

using namespace vexa;

struct Files {
    Files()
    {
        char tmpl[] = "/tmp/vexa-config-fuzz-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr)
            std::abort();
        dir = tmpl;
        base = dir + "/base.config";
        input = dir + "/input.config";
        write(base, R"({"service_settings": {"max_graph_number": 4},
                        "log_level": {"log_info": "on"},
                        "scheduler_config": [{"subclass": 1, "max_graph_per_device": 2,
                                              "graph_tag_map": {"a": 1}}]})");
        Log::setLevelMask(0);
    }
    static void write(const std::string& path, const std::string& text)
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0)
            std::abort();
    }
    std::string dir;
    std::string base;
    std::string input;
};

Files* g_files = nullptr; // lives as long as the process

void removeFiles()
{
    std::remove(g_files->base.c_str());
    std::remove(g_files->input.c_str());
    ::rmdir(g_files->dir.c_str());
}

Files& files()
{
    if (g_files == nullptr) {
        g_files = new Files();
        std::atexit(removeFiles);
    }
    return *g_files;
}

// A parser that knows the boot tool's keys, so the input's values are also judged
// against a key table.
class TabledParser : public ConfigParser {
public:
    TabledParser() { setKeyTable(&SelvaneConfigParser::keys()); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Files& f = files();
    Files::write(f.input, std::string(reinterpret_cast<const char*>(data), size));
    TabledParser parser;
    if (!parser.appendConfigFile(f.base, true))
        std::abort();
    const bool added = parser.appendConfigFile(f.input, true);

    // The good file's values survive anything the input holds that does not convert.
    volatile int sink = parser.get("service_settings.max_graph_number", -1);
    if (!added && sink != 4)
        std::abort();
    sink = parser.get("service_settings.common_timeout", 1);
    sink = parser.get("debug_settings.debug_service", true) ? 1 : 0;
    sink = static_cast<int>(parser.get("fake_device_settings.latency", 0.5));
    sink = static_cast<int>(parser.get("security_settings.user_group", std::string("x")).size());
    sink = static_cast<int>(parser.getDefault("security_settings.user_group", "users").size());
    sink = parser.readLogLevelMask();
    sink = parser.isLogDebugOn() ? 1 : 0;
    for (int subclass = 0; subclass < 3; ++subclass) {
        sink = parser.parseIntegerFromConfigListWithSubclass("scheduler_config", "max_graph_per_device",
                                                             subclass, 1);
        sink = parser.parseBooleanFromConfigListWithSubclass("scheduler_config", "sgad", subclass, false) ? 1 : 0;
        TagMap map;
        sink = parser.parseTagMapFromConfigListWithSubclass("scheduler_config", "graph_tag_map", subclass, map)
                   ? 1
                   : 0;
    }
    parser.reportUnusableValues();
    (void)sink;
    return 0;
}
