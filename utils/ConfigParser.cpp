#include "utils/ConfigParser.h"

#include "utils/FileHelper.h"
#include "utils/Log.h"

#include <boost/optional.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <type_traits>

namespace vexa {

using boost::property_tree::ptree;

struct ConfigParser::Data {
    std::vector<ptree> trees;          // append order
    std::vector<std::string> fileNames; // in step with trees
    ptree defaultTree;
};

namespace {

ptree::path_type dotted(const std::string& key)
{
    return ptree::path_type(key, '.');
}

// Cuts every line at its first "//" and drops a carriage return before the line
// feed, as a text-mode read does.
std::string stripComments(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + 1);
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        const bool lastLine = end == std::string::npos;
        if (lastLine)
            end = text.size();
        std::string line = text.substr(begin, end - begin);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.size() >= 2) {
            const size_t cut = line.find("//");
            if (cut != std::string::npos)
                line.erase(cut);
        }
        out += line;
        out += '\n';
        begin = end + 1;
    }
    return out;
}

// The JSON reader recurses once per nesting level, so a file nested deep enough
// would overflow the stack. Real configuration files nest a few levels.
constexpr int kMaxNestingDepth = 100;

bool nestsTooDeep(const std::string& text)
{
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxNestingDepth)
                return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

template <typename T>
boost::optional<T> valueAt(const ptree& tree, const std::string& key)
{
    const boost::optional<const ptree&> node = tree.get_child_optional(dotted(key));
    if (!node)
        return boost::none;
    return node->get_value_optional<T>();
}

template <>
boost::optional<std::string> valueAt<std::string>(const ptree& tree, const std::string& key)
{
    const boost::optional<const ptree&> node = tree.get_child_optional(dotted(key));
    if (!node)
        return boost::none;
    return node->data();
}

// The stream conversion wraps "-1" round to the largest count; a count is never negative.
boost::optional<uint64_t> toCount(const std::string& text)
{
    for (char c : text) {
        if (c == '-')
            return boost::none;
        if (!std::isspace(static_cast<unsigned char>(c)))
            break;
    }
    ptree node(text);
    return node.get_value_optional<uint64_t>();
}

// Visits in order the elements of the tree's list that belong to the subclass,
// until visit returns false. An element without a class ends the walk, even if
// a later element would belong to the subclass.
template <typename Visit>
void visitClassElements(const ptree& tree, const std::string& listKey, int subclass, Visit visit)
{
    const boost::optional<const ptree&> list = tree.get_child_optional(dotted(listKey));
    if (!list)
        return;
    for (const ptree::value_type& element : *list) {
        const boost::optional<int> elementClass = valueAt<int>(element.second, "subclass");
        if (!elementClass)
            return;
        if (*elementClass == subclass && !visit(element.second))
            return;
    }
}

// Appends the usable entries of one file's firmware list; false when the file's
// list ended early at a faulty element.
bool readFirmwareList(const ptree& list, const std::string& errorText,
                      std::vector<FirmwareConfig>& firmwares)
{
    for (const ptree::value_type& element : list) {
        const boost::optional<const ptree&> name = element.second.get_child_optional("name");
        const boost::optional<const ptree&> num = element.second.get_child_optional("num");
        const boost::optional<const ptree&> path = element.second.get_child_optional("path");
        if (!name || !num || !path)
            return false;
        const boost::optional<int> count = num->get_value_optional<int>();
        if (!count) {
            LOG_ERROR("Error: %s", errorText);
            return false;
        }
        FirmwareConfig fw{name->data(), *count, path->data()};
        const bool isDefault = fw.deviceName == "default";
        if (fw.deviceNum < (isDefault ? 0 : 1)) {
            LOG_ERROR("Error: invalid bootNum %d for firmware %s, skip this firmware", fw.deviceNum,
                      fw.deviceName);
            continue;
        }
        if (fw.firmwarePath.empty() && !isDefault) {
            LOG_ERROR("Error: invalid firmwarePath \"%s\" for non-default firmware", fw.firmwarePath);
            continue;
        }
        if (fw.firmwarePath == "default" || fw.firmwarePath.empty())
            fw.firmwarePath = getDefaultFWPathFromInstallDir(std::string());
        else if (!isAbsolutePath(fw.firmwarePath))
            fw.firmwarePath = getDefaultFWPathFromInstallDir(fw.firmwarePath);
        if (!fileExists(fw.firmwarePath)) {
            LOG_ERROR("Error: invalid firmwarePath \"%s\"", fw.firmwarePath);
            continue;
        }
        firmwares.push_back(std::move(fw));
    }
    return true;
}

} // namespace

ConfigParser::ConfigParser() : m_data(new Data) {}

ConfigParser::~ConfigParser() = default;

bool ConfigParser::appendConfigFile(std::string path, bool reportMissing)
{
    if (!fileExists(path)) {
        if (reportMissing)
            LOG_ERROR("Error: config file '%s' is not exist", path);
        return false;
    }
    std::string text;
    if (!readRegularFile(path, text)) {
        LOG_ERROR("Error: failed to open '%s'", path);
        return false;
    }

    const std::string json = stripComments(text);
    if (nestsTooDeep(json)) {
        LOG_ERROR("Error: config file '%s' nests deeper than %d levels", path, kMaxNestingDepth);
        return false;
    }
    ptree tree;
    try {
        std::istringstream in(json);
        boost::property_tree::read_json(in, tree);
    } catch (const std::exception&) {
        LOG_ERROR("Error: config file '%s' is not in json format", path);
        return false;
    }
    if (tree.empty()) {
        LOG_ERROR("Error: config file '%s' is empty", path);
        return false;
    }

    m_data->trees.push_back(tree);
    m_data->fileNames.push_back(path);
    const std::string install = installDir();
    // An empty install directory would match every path and let any file, the
    // per-user one included, supply the access group.
    if (!install.empty() && path.find(install) != std::string::npos)
        m_data->defaultTree = tree;
    return true;
}

std::vector<std::string> ConfigParser::appendLayeredConfigFiles(
    const std::string& installFile, const std::string& homeFile,
    const std::vector<std::string>& commandLineFiles)
{
    std::vector<std::string> loaded;
    auto append = [&](const std::string& path, bool reportMissing) {
        if (appendConfigFile(path, reportMissing))
            loaded.push_back(path);
    };
    const std::string install = installDir();
    if (!install.empty())
        append(install + installFile, true);
    if (const char* home = homeDir())
        append(std::string(home) + homeFile, false);
    for (const std::string& file : commandLineFiles)
        append(file, false);
    return loaded;
}

template <typename T>
bool ConfigParser::getLayered(const std::string& key, T& value) const
{
    for (auto it = m_data->trees.rbegin(); it != m_data->trees.rend(); ++it) {
        const boost::optional<T> v = valueAt<T>(*it, key);
        if (v) {
            value = *v;
            return true;
        }
    }
    return false;
}

bool ConfigParser::get(const std::string& key, bool defaultValue) const
{
    getLayered(key, defaultValue);
    return defaultValue;
}

int ConfigParser::get(const std::string& key, int defaultValue) const
{
    getLayered(key, defaultValue);
    return defaultValue;
}

double ConfigParser::get(const std::string& key, double defaultValue) const
{
    getLayered(key, defaultValue);
    return defaultValue;
}

std::string ConfigParser::get(const std::string& key, std::string defaultValue) const
{
    getLayered(key, defaultValue);
    return defaultValue;
}

std::string ConfigParser::get(const std::string& key, const char* defaultValue) const
{
    return get(key, std::string(defaultValue != nullptr ? defaultValue : ""));
}

std::string ConfigParser::getDefault(const std::string& key, std::string defaultValue) const
{
    const boost::optional<std::string> v = valueAt<std::string>(m_data->defaultTree, key);
    return v ? *v : defaultValue;
}

bool ConfigParser::isOn(const std::string& key, std::string defaultText) const
{
    return get(key, std::move(defaultText)) == "on";
}

int ConfigParser::readLogLevelMask() const
{
    struct Switch {
        const char* key;
        int bit;
        const char* defaultText;
    };
    static const Switch kSwitches[] = {
        {"log_level.log_frequent", FREQ, "off"}, {"log_level.log_process", PROC, "off"},
        {"log_level.log_debug", DEBUG, "off"},   {"log_level.log_info", INFO, "on"},
        {"log_level.log_warn", WARN, "on"},      {"log_level.log_error", ERROR, "on"},
        {"log_level.log_fatal", FATAL, "on"},
    };
    int mask = 0;
    for (const Switch& s : kSwitches) {
        if (isOn(s.key, s.defaultText))
            mask |= s.bit;
    }
    return mask;
}

bool ConfigParser::isLogDebugOn() const
{
    return isOn("log_level.log_debug", "off");
}

template <typename T>
T ConfigParser::parseFromList(const std::string& listKey, const std::string& key, int subclass,
                              T defaultValue) const
{
    for (auto it = m_data->trees.rbegin(); it != m_data->trees.rend(); ++it) {
        boost::optional<T> found;
        visitClassElements(*it, listKey, subclass, [&](const ptree& element) {
            found = valueAt<T>(element, key);
            if (found)
                return false;
            if constexpr (std::is_same<T, bool>::value) {
                LOG_WARN("Warning: Cannot find key, path=%s.%s subclass=%d, use default value: %s.",
                         listKey, key, subclass, defaultValue ? "true" : "false");
            } else {
                LOG_WARN("Warning: Cannot find key, path=%s.%s subclass=%d, use default value: %d.",
                         listKey, key, subclass, defaultValue);
            }
            return true;
        });
        if (found)
            return *found;
    }
    return defaultValue;
}

int ConfigParser::parseIntegerFromConfigListWithSubclass(const std::string& listKey,
                                                         const std::string& key, int subclass,
                                                         int defaultValue) const
{
    return parseFromList<int>(listKey, key, subclass, defaultValue);
}

bool ConfigParser::parseBooleanFromConfigListWithSubclass(const std::string& listKey,
                                                          const std::string& key, int subclass,
                                                          bool defaultValue) const
{
    return parseFromList<bool>(listKey, key, subclass, defaultValue);
}

bool ConfigParser::parseTagMapFromConfigListWithSubclass(const std::string& listKey,
                                                         const std::string& key, int subclass,
                                                         TagMap& map) const
{
    for (auto it = m_data->trees.rbegin(); it != m_data->trees.rend(); ++it) {
        boost::optional<bool> result;
        // Only the first element of the class counts; without the member, the file is given up.
        visitClassElements(*it, listKey, subclass, [&](const ptree& element) {
            const boost::optional<const ptree&> member = element.get_child_optional(dotted(key));
            if (member)
                result = getTagMapFromSubnode(*member, subclass, map);
            return false;
        });
        if (result)
            return *result;
    }
    map.clear();
    return true;
}

bool ConfigParser::getTagMapFromSubnode(const ptree& node, int subclass, TagMap& map)
{
    map.clear();
    for (const ptree::value_type& child : node) {
        if (!child.second.empty())
            continue;
        const boost::optional<uint64_t> count = toCount(child.second.data());
        if (!count) {
            LOG_ERROR("Error: invalid key-value pair, subclass=%d key=%s", subclass, child.first);
            return false;
        }
        map.emplace(child.first, *count); // the first of duplicate names wins
    }
    return true;
}

std::vector<FirmwareConfig> ConfigParser::parseFwFromConfigList(const std::string& listKey,
                                                              const std::string& errorText) const
{
    std::vector<FirmwareConfig> firmwares;
    for (auto it = m_data->trees.rbegin(); it != m_data->trees.rend(); ++it) {
        const ptree& tree = *it;
        const boost::optional<const ptree&> list = tree.get_child_optional(dotted(listKey));
        if (!list)
            continue;
        if (readFirmwareList(*list, errorText, firmwares))
            break;
    }
    return firmwares;
}

int ConfigParser::parseHexId(const std::string& text)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(begin, &end, 16);
    if (end == begin || errno == ERANGE || value < INT_MIN || value > INT_MAX)
        return 0;
    return static_cast<int>(value);
}

std::string buildFwPath(const std::string& directory, const std::string& fileName)
{
    return directory + "/lib/daxrt/" + fileName;
}

std::string getDefaultFWPathFromInstallDir(const std::string& fileName)
{
    const std::string install = installDir();
    if (install.empty()) {
        LOG_ERROR("Error: failed to getEnv('VEXA_INSTALL_DIR')");
        return std::string();
    }
    if (!fileName.empty())
        return buildFwPath(install, fileName);
    const std::string preferred = buildFwPath(install, "usb-kr7x1x.zlpak");
    return fileExists(preferred) ? preferred : buildFwPath(install, "usb-kr7310.zlpak");
}

} // namespace vexa
