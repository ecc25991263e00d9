/*
 * Loads JSON configuration files, with "//" line comments allowed, into property trees and answers
 * typed lookups against them, newest file first, so a later file overrides an earlier one key by
 * key. Lookups check each found value against the key table m_keys through usable() and
 * ConfigKey::fits, and skip values that do not fit or do not convert, falling back to older files
 * and then to the caller's default. reportUnusableValues walks the same trees to warn about
 * unknown keys and ill-typed values. The last loaded file whose path contains the install
 * directory is also kept as defaultTree, which getDefault reads without layering. Files must be
 * appended before any lookup can see them.
 */
#include "utils/ConfigParser.h"

#include "utils/FileHelper.h"
#include "utils/Helpers.h"
#include "utils/Log.h"

#include <boost/optional.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <type_traits>

namespace vexa {

using boost::property_tree::ptree;

// Parsed trees with their file names at matching indexes, plus the install-dir tree read by
// getDefault.
struct ConfigParser::Data {
    std::vector<ptree> trees;          // append order
    std::vector<std::string> fileNames; // in step with trees
    // Stays empty until a file under the install directory is loaded; each later matching file
    // replaces it whole, with no merging.
    ptree defaultTree;
};

namespace {

// Keys are dotted paths: "log_level.log_debug" names member log_debug of object log_level, so a
// member name containing a dot cannot be reached.
ptree::path_type dotted(const std::string& key)
{
    return ptree::path_type(key, '.');
}

// A number as an operator writes it: no fraction for whole numbers.
std::string numberText(double value)
{
    // Precision 15 prints 1.0 as "1" and 0.5 as "0.5", with no trailing zeros.
    std::ostringstream out;
    out << std::setprecision(15) << value;
    return out.str();
}

// How a value is shown in a log line.
std::string shown(const ptree& node)
{
    // The JSON reader stores array elements under empty names, so an empty first child name marks
    // a list and any other name marks an object.
    if (node.empty())
        return "'" + node.data() + "'";
    return node.begin()->first.empty() ? "[...]" : "{...}";
}

// Where the JSON reader stopped, as a 1-based column of the line it names: the
// stream's position, moved past blanks onto the token that failed and kept within
// that line.
int columnOf(const std::string& text, std::istringstream& in, unsigned long line)
{
    // The failed read leaves the stream in a fail state where tellg returns -1; clearing it first
    // gives the real position, and a still-negative one is taken as the end of the text.
    in.clear();
    const std::streamoff pos = in.tellg();
    size_t at = pos < 0 ? text.size() : static_cast<size_t>(pos);
    size_t lineStart = 0;
    // Skips line-1 feeds to find where the named line starts; if the text has fewer lines, the
    // last line start found is kept.
    for (unsigned long n = 1; n < line; ++n) {
        const size_t feed = text.find('\n', lineStart);
        if (feed == std::string::npos)
            break;
        lineStart = feed + 1;
    }
    size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string::npos)
        lineEnd = text.size();
    // Example: the line "  x" starting at offset 8, stream at offset 9: blanks are skipped to
    // offset 10, giving column 3.
    at = std::max(at, lineStart);
    while (at < lineEnd && (text[at] == ' ' || text[at] == '\t'))
        ++at;
    at = std::min(at, lineEnd);
    return static_cast<int>(at - lineStart + 1);
}

// Cuts every line at its first "//" and drops a carriage return before the line
// feed, as a text-mode read does.
std::string stripComments(const std::string& text)
{
    std::string out;
    // One extra byte because a final line without a feed still gets one appended below.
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
        // A line shorter than two characters cannot hold "//".
        if (line.size() >= 2) {
            const size_t cut = line.find("//");
            if (cut != std::string::npos)
                line.erase(cut);
        }
        // Every line is kept, even when emptied, so line numbers in parse errors match the file as
        // written.
        out += line;
        out += '\n';
        // On the last line end equals the text size, so begin passes it and the loop ends.
        begin = end + 1;
    }
    return out;
}

// The JSON reader recurses once per nesting level, so a file nested deep enough
// would overflow the stack. Real configuration files nest a few levels.
constexpr int kMaxNestingDepth = 100;

bool nestsTooDeep(const std::string& text)
{
    // Only brackets outside string literals count; the escape flag keeps \" from ending a string.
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

// Returns none both when the key is absent and when its text does not convert to T, such as "abc"
// read as int.
template <typename T>
boost::optional<T> valueAt(const ptree& tree, const std::string& key)
{
    const boost::optional<const ptree&> node = tree.get_child_optional(dotted(key));
    if (!node)
        return boost::none;
    return node->get_value_optional<T>();
}

// No conversion: any present node yields its raw text, so an object or list yields its empty data.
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
    // Leading blanks are skipped and a '-' before the first other character rejects the text: "
    // -1" gives none, "12" gives 12.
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
        // An element whose "subclass" is missing or not a whole number stops the walk for this
        // file.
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
    // Each element needs "name", "num" and "path"; the first element lacking one ends the list
    // with false and no log line.
    for (const ptree::value_type& element : list) {
        const boost::optional<const ptree&> name = element.second.get_child_optional("name");
        const boost::optional<const ptree&> num = element.second.get_child_optional("num");
        const boost::optional<const ptree&> path = element.second.get_child_optional("path");
        if (!name || !num || !path)
            return false;
        // A "num" that is not a whole number logs the caller's error text and also ends the list.
        const boost::optional<int> count = num->get_value_optional<int>();
        if (!count) {
            LOG_ERROR("Error: %s", errorText);
            return false;
        }
        FirmwareConfig fw{name->data(), *count, path->data()};
        const bool isDefault = fw.deviceName == "default";
        // The "default" entry may have num 0; every other entry needs at least 1, so
        // {"name":"1.3-","num":0,...} is skipped and the walk continues.
        if (fw.deviceNum < (isDefault ? 0 : 1)) {
            LOG_ERROR("Error: invalid bootNum %d for firmware %s, skip this firmware", fw.deviceNum,
                      fw.deviceName);
            continue;
        }
        // An empty path is allowed only for the "default" entry.
        if (fw.firmwarePath.empty() && !isDefault) {
            LOG_ERROR("Error: invalid firmwarePath \"%s\" for non-default firmware", fw.firmwarePath);
            continue;
        }
        // "default" or empty resolves to the preferred default image; a relative path is joined to
        // the install dir's firmware folder; an absolute path is kept.
        if (fw.firmwarePath == "default" || fw.firmwarePath.empty())
            fw.firmwarePath = getDefaultFWPathFromInstallDir(std::string());
        else if (!isAbsolutePath(fw.firmwarePath))
            fw.firmwarePath = getDefaultFWPathFromInstallDir(fw.firmwarePath);
        // The resolved path must exist, else only this entry is dropped.
        if (!fileExists(fw.firmwarePath)) {
            LOG_ERROR("Error: invalid firmwarePath \"%s\"", fw.firmwarePath);
            continue;
        }
        firmwares.push_back(std::move(fw));
    }
    // True even when every entry was skipped, which makes the caller stop at this file.
    return true;
}

} // namespace

// Factory functions for the key table; min and max are read only by the Int and Double kinds,
// choices only by Choice.
ConfigKey ConfigKey::boolean(const char* path, const char* defaultText)
{
    return ConfigKey{path, Kind::Bool, defaultText, 0, 0, nullptr, false};
}

ConfigKey ConfigKey::integer(const char* path, const char* defaultText, double min, double max)
{
    // The range is inclusive at both ends.
    return ConfigKey{path, Kind::Int, defaultText, min, max, nullptr, false};
}

ConfigKey ConfigKey::real(const char* path, const char* defaultText, double min, double max)
{
    return ConfigKey{path, Kind::Double, defaultText, min, max, nullptr, false};
}

ConfigKey ConfigKey::text(const char* path, const char* defaultText)
{
    return ConfigKey{path, Kind::Text, defaultText, 0, 0, nullptr, false};
}

ConfigKey ConfigKey::onOff(const char* path, const char* defaultText)
{
    return ConfigKey{path, Kind::Switch, defaultText, 0, 0, nullptr, false};
}

ConfigKey ConfigKey::hexId(const char* path, const char* defaultText)
{
    return ConfigKey{path, Kind::HexId, defaultText, 0, 0, nullptr, false};
}

ConfigKey ConfigKey::choice(const char* path, const char* defaultText, const char* choices)
{
    return ConfigKey{path, Kind::Choice, defaultText, 0, 0, choices, false};
}

ConfigKey ConfigKey::choiceAnyCase(const char* path, const char* defaultText, const char* choices)
{
    return ConfigKey{path, Kind::Choice, defaultText, 0, 0, choices, true};
}

ConfigKey ConfigKey::list(const char* path)
{
    // "[]" and "{}" are only shown as the default; list and map values are read by their own
    // methods.
    return ConfigKey{path, Kind::List, "[]", 0, 0, nullptr, false};
}

ConfigKey ConfigKey::map(const char* path)
{
    return ConfigKey{path, Kind::Map, "{}", 0, 0, nullptr, false};
}

bool ConfigKey::fits(const std::string& text) const
{
    // The text is wrapped in a temporary tree so the tree's stream conversions parse it as a
    // lookup would.
    const ptree node(text);
    switch (kind) {
    case Kind::Bool:
        return static_cast<bool>(node.get_value_optional<bool>());
    case Kind::Int: {
        const boost::optional<int> v = node.get_value_optional<int>();
        // Text that does not convert to int fails; example: "70000" against a max of 65535 fails
        // the range.
        return v && *v >= min && *v <= max;
    }
    case Kind::Double: {
        const boost::optional<double> v = node.get_value_optional<double>();
        // Infinity and NaN are refused even though they would compare within some ranges.
        return v && std::isfinite(*v) && *v >= min && *v <= max;
    }
    case Kind::Text:
        return true;
    case Kind::Switch:
        // Exact lowercase match only.
        return text == "on" || text == "off";
    case Kind::HexId:
        // parseHexId returns 0 on failure, so an id of 0 is never accepted.
        return ConfigParser::parseHexId(text) != 0;
    case Kind::Choice: {
        std::istringstream all(choices);
        std::string one;
        // Only the text is lowercased, so with anyCase the choices must be written in lowercase:
        // choices "auto|manual" accept "AUTO".
        const std::string wanted = anyCase ? toLower(text) : text;
        while (std::getline(all, one, '|')) {
            if (one == wanted)
                return true;
        }
        return false;
    }
    case Kind::List:
    case Kind::Map:
        // The reader stores [] and {} as leaves with empty text, so only that fits here; non-empty
        // lists and objects are judged in usable().
        return text.empty(); // an empty list or object
    }
    return false;
}

std::string ConfigKey::expected() const
{
    switch (kind) {
    case Kind::Bool:
        return "true or false";
    case Kind::Int:
    case Kind::Double: {
        const std::string what = kind == Kind::Int ? "a whole number" : "a number";
        // A max at or above INT_MAX reads as having no upper bound: min 1, max INT_MAX gives "a
        // whole number of at least 1".
        if (max >= INT_MAX)
            return what + " of at least " + numberText(min);
        return what + " from " + numberText(min) + " to " + numberText(max);
    }
    case Kind::Text:
        return "a text";
    case Kind::Switch:
        return "\"on\" or \"off\"";
    case Kind::HexId:
        return "a hexadecimal USB id (such as 0x5a1d)";
    case Kind::Choice: {
        std::string out = "one of";
        std::istringstream all(choices);
        std::string one;
        while (std::getline(all, one, '|'))
            out += " \"" + one + "\"";
        return anyCase ? out + " (in any case)" : out;
    }
    case Kind::List:
        return "a list of objects";
    case Kind::Map:
        return "an object";
    }
    return std::string();
}

namespace {

// Pairs each log-level switch key with the mask bit it turns on.
struct LogSwitch {
    ConfigKey key;
    int bit;
};

// One table serves both logLevelKeys and readLogLevelMask, so the keys listed and the bits read
// always agree.
const LogSwitch kLogSwitches[] = {
    {ConfigKey::onOff("log_level.log_frequent", "off"), FREQ}, {ConfigKey::onOff("log_level.log_process", "off"), PROC},
    {ConfigKey::onOff("log_level.log_debug", "off"), DEBUG},   {ConfigKey::onOff("log_level.log_info", "on"), INFO},
    {ConfigKey::onOff("log_level.log_warn", "on"), WARN},      {ConfigKey::onOff("log_level.log_error", "on"), ERROR},
    {ConfigKey::onOff("log_level.log_fatal", "on"), FATAL},
};

} // namespace

const std::vector<ConfigKey>& logLevelKeys()
{
    // Built once, on the first call, from the switch table.
    static const std::vector<ConfigKey> keys = [] {
        std::vector<ConfigKey> out;
        for (const LogSwitch& s : kLogSwitches)
            out.push_back(s.key);
        return out;
    }();
    return keys;
}

ConfigParser::ConfigParser() : m_data(new Data) {}

ConfigParser::~ConfigParser() = default;

bool ConfigParser::appendConfigFile(std::string path, bool reportMissing)
{
    // A missing file is logged only when the caller asks; either way nothing is appended.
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

    // Comments are stripped before the depth check and the parse, so both work on the text the
    // reader sees and error lines match the file.
    const std::string json = stripComments(text);
    if (nestsTooDeep(json)) {
        LOG_ERROR("Error: config file '%s' nests deeper than %d levels", path, kMaxNestingDepth);
        return false;
    }
    ptree tree;
    std::istringstream in(json);
    try {
        boost::property_tree::read_json(in, tree);
    } catch (const boost::property_tree::json_parser_error& e) {
        LOG_ERROR("Error: config file '%s' is not in json format: line %lu, column %d: %s", path, e.line(),
                  columnOf(json, in, e.line()), e.message());
        return false;
    } catch (const std::exception&) {
        LOG_ERROR("Error: config file '%s' is not in json format", path);
        return false;
    }
    // A file that parses to nothing, such as "{}", is refused, not appended.
    if (tree.empty()) {
        LOG_ERROR("Error: config file '%s' is empty", path);
        return false;
    }

    // Appended last, it outranks every earlier file in the newest-first lookups.
    m_data->trees.push_back(tree);
    m_data->fileNames.push_back(path);
    // Any later file whose path contains the install directory replaces the default tree.
    const std::string install = installDir();
    // An empty install directory would match every path and let any file, the
    // per-user one included, supply the access group.
    if (!install.empty() && path.find(install) != std::string::npos)
        m_data->defaultTree = tree;
    return true;
}

ConfigParser::LayeredFiles ConfigParser::appendLayeredConfigFiles(
    const std::string& installFile, const std::string& homeFile,
    const std::vector<std::string>& commandLineFiles)
{
    // Load order install, home, command line makes command-line files override the home file,
    // which overrides the install file.
    LayeredFiles files;
    auto append = [&](const std::string& path, bool reportMissing) {
        if (appendConfigFile(path, reportMissing)) {
            files.loaded.push_back(path);
            return true;
        }
        return false;
    };
    const std::string install = installDir();
    // A missing install file is reported; a missing home file is silently skipped.
    if (!install.empty())
        append(install + installFile, true);
    if (const char* home = homeDir())
        append(std::string(home) + homeFile, false);
    for (const std::string& file : commandLineFiles) {
        // Only command-line files are listed as refused when missing, unreadable, malformed or
        // empty.
        if (!append(file, true))
            files.refused.push_back(file);
    }
    return files;
}

// Throws for a path not in the table, and also when no table is set, since findKey then returns
// null.
const ConfigKey& ConfigParser::keyOf(const std::string& path) const
{
    const ConfigKey* key = findKey(path);
    if (key == nullptr)
        throw std::logic_error("configuration key " + path + " is not in the key table");
    return *key;
}

bool ConfigParser::boolOf(const std::string& path) const
{
    // Any default text other than "true" counts as false.
    return get(path, std::string(keyOf(path).defaultText) == "true");
}

int ConfigParser::intOf(const std::string& path) const
{
    // std::stoi throws if the table's default text is not a whole number.
    return get(path, std::stoi(keyOf(path).defaultText));
}

double ConfigParser::doubleOf(const std::string& path) const
{
    return get(path, std::stod(keyOf(path).defaultText));
}

std::string ConfigParser::textOf(const std::string& path) const
{
    return get(path, std::string(keyOf(path).defaultText));
}

bool ConfigParser::switchOf(const std::string& path) const
{
    return isOn(path, keyOf(path).defaultText);
}

int ConfigParser::listIntOf(const std::string& listKey, const std::string& key, int subclass) const
{
    // Members of list elements are entered in the table as "list[].member".
    return parseIntegerFromConfigListWithSubclass(listKey, key, subclass,
                                                  std::stoi(keyOf(listKey + "[]." + key).defaultText));
}

bool ConfigParser::listBoolOf(const std::string& listKey, const std::string& key, int subclass) const
{
    return parseBooleanFromConfigListWithSubclass(
        listKey, key, subclass, std::string(keyOf(listKey + "[]." + key).defaultText) == "true");
}

// Linear search; with duplicate paths the first entry wins.
const ConfigKey* ConfigParser::findKey(const std::string& path) const
{
    if (m_keys == nullptr)
        return nullptr;
    for (const ConfigKey& key : *m_keys) {
        if (path == key.path)
            return &key;
    }
    return nullptr;
}

// A key outside the table accepts any value; a node with children fits only List and Map kinds; a
// leaf goes through fits. Example: log_level.log_info "yes" is not usable, so older files or the
// default decide.
bool ConfigParser::usable(const std::string& path, const ptree& node) const
{
    const ConfigKey* key = findKey(path);
    if (key == nullptr)
        return true;
    if (!node.empty())
        return key->kind == ConfigKey::Kind::List || key->kind == ConfigKey::Kind::Map;
    return key->fits(node.data());
}

// Mirrors the lookup order: newest usable value first, else the table's default text.
std::string ConfigParser::valueInUse(const ConfigKey& key) const
{
    for (auto it = m_data->trees.rbegin(); it != m_data->trees.rend(); ++it) {
        const boost::optional<const ptree&> node = static_cast<const ptree&>(*it).get_child_optional(dotted(key.path));
        if (node && usable(key.path, *node))
            return shown(*node);
    }
    return std::string("'") + key.defaultText + "' (the default)";
}

void ConfigParser::reportUnusableValues() const
{
    // Starts each file at its root with an empty path so top-level keys are matched directly.
    for (size_t i = 0; i < m_data->trees.size(); ++i)
        reportTree(m_data->fileNames[i], m_data->trees[i], std::string());
}

void ConfigParser::reportTree(const std::string& file, const ptree& node, const std::string& path) const
{
    // Without a key table nothing can be judged, so nothing is warned.
    if (m_keys == nullptr)
        return;
    // Members of a list's elements are looked up per element: the value in use is
    // that of another element or file, or the default.
    const bool inList = path.size() > 2 && path.compare(path.size() - 2, 2, "[]") == 0;
    for (const ptree::value_type& child : node) {
        const std::string childPath = path.empty() ? child.first : path + "." + child.first;
        const ConfigKey* key = findKey(childPath);
        if (key == nullptr) {
            // A name that prefixes some table path plus a dot, such as "log_level" for
            // "log_level.log_debug", is an object to descend into.
            const bool parent = std::any_of(m_keys->begin(), m_keys->end(), [&](const ConfigKey& k) {
                const std::string p = k.path;
                return p.compare(0, childPath.size() + 1, childPath + ".") == 0;
            });
            // Only an object with named members is descended; "log_level": "on" is warned as an
            // unknown key.
            if (parent && !child.second.empty() && !child.second.begin()->first.empty()) {
                reportTree(file, child.second, childPath);
                continue;
            }
            LOG_WARN("Warning: config file '%s': unknown key '%s' (value %s) is ignored.", file, childPath,
                     shown(child.second));
            continue;
        }
        // Each element of a non-empty list must be an object, whose members are checked under
        // "list[]"; an empty list falls through and fits.
        if (key->kind == ConfigKey::Kind::List && !child.second.empty()) {
            for (const ptree::value_type& element : child.second) {
                if (element.second.empty() || element.second.begin()->first.empty()) {
                    LOG_WARN("Warning: config file '%s': an element %s of '%s' is not an object; it is ignored.",
                             file, shown(element.second), childPath);
                    continue;
                }
                reportTree(file, element.second, childPath + "[]");
            }
            continue;
        }
        if (usable(childPath, child.second))
            continue;
        // Inside a list element the value in use depends on the element, so the table default is
        // shown instead of valueInUse.
        if (inList) {
            LOG_WARN("Warning: config file '%s': key '%s' has value %s, which is not %s; it is ignored "
                     "(default '%s').",
                     file, childPath, shown(child.second), key->expected(), key->defaultText);
        } else {
            LOG_WARN("Warning: config file '%s': key '%s' has value %s, which is not %s; %s is used.", file,
                     childPath, shown(child.second), key->expected(), valueInUse(*key));
        }
    }
}

template <typename T>
bool ConfigParser::getLayered(const std::string& key, T& value) const
{
    // Files are tried newest first; a value that is absent, unusable or not convertible to T
    // passes to the next older file, and value is left untouched when none fits.
    for (auto it = m_data->trees.rbegin(); it != m_data->trees.rend(); ++it) {
        const boost::optional<const ptree&> node = static_cast<const ptree&>(*it).get_child_optional(dotted(key));
        if (!node || !usable(key, *node))
            continue;
        // Looked up again from the tree root, because valueAt also does the typed conversion.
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
    // The default survives unless some file holds a usable value that converts.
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
    // A null default becomes the empty text.
    return get(key, std::string(defaultValue != nullptr ? defaultValue : ""));
}

std::string ConfigParser::getDefault(const std::string& key, std::string defaultValue) const
{
    // Reads only the install-dir tree as raw text, with no layering and no key-table check.
    const boost::optional<std::string> v = valueAt<std::string>(m_data->defaultTree, key);
    return v ? *v : defaultValue;
}

bool ConfigParser::isOn(const std::string& key, std::string defaultText) const
{
    // Only the exact text "on" counts as on.
    return get(key, std::move(defaultText)) == "on";
}

int ConfigParser::readLogLevelMask() const
{
    int mask = 0;
    // Each switch that is on adds its bit; with every switch at its default the mask is
    // INFO|WARN|ERROR|FATAL.
    for (const LogSwitch& s : kLogSwitches) {
        if (isOn(s.key.path, s.key.defaultText))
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
    // Per file, newest first, the first class element with a usable, convertible member wins; a
    // class element without one logs a warning and the walk goes on to the next element.
    for (auto it = m_data->trees.rbegin(); it != m_data->trees.rend(); ++it) {
        boost::optional<T> found;
        visitClassElements(*it, listKey, subclass, [&](const ptree& element) {
            const boost::optional<const ptree&> node = element.get_child_optional(dotted(key));
            if (node && usable(listKey + "[]." + key, *node))
                found = valueAt<T>(element, key);
            if (found)
                return false;
            // The format is picked at compile time so a bool default prints as true or false.
            if constexpr (std::is_same<T, bool>::value) {
                LOG_WARN("Warning: Cannot find key, path=%s.%s subclass=%d, use default value: %s.",
                         listKey, key, subclass, defaultValue ? "true" : "false");
            } else {
                LOG_WARN("Warning: Cannot find key, path=%s.%s subclass=%d, use default value: %d.",
                         listKey, key, subclass, defaultValue);
            }
            return true;
        });
        // A file with no match hands over to the next older one; when none matches, the default is
        // returned.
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
            // A present member fixes the result even when it fails to parse, so false is returned
            // without trying older files.
            if (member)
                result = getTagMapFromSubnode(*member, subclass, map);
            return false;
        });
        if (result)
            return *result;
    }
    // No file supplies the member: the map is left empty and that counts as success.
    map.clear();
    return true;
}

bool ConfigParser::getTagMapFromSubnode(const ptree& node, int subclass, TagMap& map)
{
    // Cleared first, so on failure the map keeps the entries read before the bad one.
    map.clear();
    for (const ptree::value_type& child : node) {
        // Nested objects or lists inside the tag map are skipped silently.
        if (!child.second.empty())
            continue;
        // Values must be non-negative counts: "-3" fails the whole map.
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
    // Newest file first; files without the list are skipped. A list that ends early keeps the
    // entries it already appended, and older files then add theirs after them.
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

// strtol in base 16 accepts an optional "0x" prefix, so "0x5a1d" and "5a1d" both give 23069; 0
// means the text could not be read or does not fit an int.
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

bool configuredGroupExists(const ConfigParser& config)
{
    // Without one the default group is requested and, where it is missing, the
    // default rights stay.
    const std::string group = config.getDefault("security_settings.user_group", "");
    if (group.empty() || groupExists(group))
        return true;
    LOG_ERROR("Error: security_settings.user_group '%s' is not a group of this system", group);
    return false;
}

std::string buildFwPath(const std::string& directory, const std::string& fileName)
{
    // Firmware images live in lib/daxrt under the given directory.
    return directory + "/lib/daxrt/" + fileName;
}

// With no install directory set an empty path is returned, which callers then fail to find as a
// file.
std::string getDefaultFWPathFromInstallDir(const std::string& fileName)
{
    const std::string install = installDir();
    if (install.empty()) {
        LOG_ERROR("Error: failed to getEnv('VEXA_INSTALL_DIR')");
        return std::string();
    }
    if (!fileName.empty())
        return buildFwPath(install, fileName);
    // The usb-kr7x1x image is preferred when present; otherwise the usb-kr7310 path is returned
    // without checking that it exists.
    const std::string preferred = buildFwPath(install, "usb-kr7x1x.zlpak");
    return fileExists(preferred) ? preferred : buildFwPath(install, "usb-kr7310.zlpak");
}

} // namespace vexa
