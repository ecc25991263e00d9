#pragma once

#include "utils/FirmwareConfig.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vexa {

// Device count per graph tag.
using TagMap = std::map<std::string, uint64_t>;

// What one configuration key may hold. A program lists every key it reads; a value
// that does not fit its key is passed over by the lookups like a missing one, and
// reportUnusableValues names it. A list element's members are "<list>[].<member>".
struct ConfigKey {
    enum class Kind { Bool, Int, Double, Text, Switch, HexId, Choice, List, Map };

    const char* path;
    Kind kind;
    const char* defaultText;
    double min; // Int and Double
    double max;
    const char* choices; // Choice: the texts, separated by "|"
    bool anyCase;        // Choice: the texts match in any case

    static ConfigKey boolean(const char* path, const char* defaultText);
    static ConfigKey integer(const char* path, const char* defaultText, double min, double max);
    static ConfigKey real(const char* path, const char* defaultText, double min, double max);
    static ConfigKey text(const char* path, const char* defaultText);
    static ConfigKey onOff(const char* path, const char* defaultText);
    static ConfigKey hexId(const char* path, const char* defaultText);
    static ConfigKey choice(const char* path, const char* defaultText, const char* choices);
    // A choice whose reader lower-cases the text first, so "FCFS" is "fcfs".
    static ConfigKey choiceAnyCase(const char* path, const char* defaultText, const char* choices);
    static ConfigKey list(const char* path);
    static ConfigKey map(const char* path);

    // Whether a scalar text fits the key.
    bool fits(const std::string& text) const;
    // What fits, for the log line: "a whole number from 0 to 10".
    std::string expected() const;
};

// The log_level switches both programs read.
const std::vector<ConfigKey>& logLevelKeys();

// A stack of JSON configuration files answering typed lookups by dotted key; a
// file appended later overrides the earlier ones key by key, and a value that is
// missing or does not convert falls through to earlier files, then to the
// caller's default. "//" starts a comment anywhere on a line, inside quotes too.
// Files are appended by the start-up thread before anyone reads; afterwards the
// lookups only read, from any thread, without a lock.
class ConfigParser {
public:
    ConfigParser();
    virtual ~ConfigParser();
    ConfigParser(const ConfigParser&) = delete;
    ConfigParser& operator=(const ConfigParser&) = delete;

    // Puts the file on top of the stack; false (and logged) when it is missing,
    // unreadable, not JSON (with the line and column of the fault) or has no
    // top-level member.
    bool appendConfigFile(std::string path, bool reportMissing);

    struct LayeredFiles {
        std::vector<std::string> loaded;  // in load order
        std::vector<std::string> refused; // command-line files that could not be used
    };
    // The layering both programs use: "<install dir><installFile>" (a missing file
    // is reported), "<home dir><homeFile>" when there is a home directory, then
    // each command-line file in order (a missing one is reported). Files that fail
    // are skipped; a command-line file that fails is also listed as refused, since
    // the operator named it.
    LayeredFiles appendLayeredConfigFiles(const std::string& installFile, const std::string& homeFile,
                                          const std::vector<std::string>& commandLineFiles);

    // One WARN per value of the loaded files that no lookup will use: a key the
    // program does not read, or a value of the wrong kind or out of range, each with
    // its file and the value used instead. Nothing without a key table.
    void reportUnusableValues() const;

    bool get(const std::string& key, bool defaultValue) const;
    int get(const std::string& key, int defaultValue) const;
    double get(const std::string& key, double defaultValue) const;
    std::string get(const std::string& key, std::string defaultValue) const;
    // Without it a string literal default would pick the bool overload.
    std::string get(const std::string& key, const char* defaultValue) const;

    // The key from the default tree alone: the last appended file whose path
    // contains the install directory.
    std::string getDefault(const std::string& key, std::string defaultValue) const;

    // True exactly when the string value is "on".
    bool isOn(const std::string& key, std::string defaultText) const;

    // The logger's level mask from the log_level switches (204 with none given).
    int readLogLevelMask() const;
    bool isLogDebugOn() const;

    // A member of the element of the list whose "subclass" equals subclass.
    int parseIntegerFromConfigListWithSubclass(const std::string& listKey, const std::string& key,
                                               int subclass, int defaultValue) const;
    bool parseBooleanFromConfigListWithSubclass(const std::string& listKey, const std::string& key,
                                                int subclass, bool defaultValue) const;
    // Fills map from the object member of that element; empty and true when no
    // file has it, false after a value that is not an unsigned integer.
    bool parseTagMapFromConfigListWithSubclass(const std::string& listKey, const std::string& key,
                                               int subclass, TagMap& map) const;
    static bool getTagMapFromSubnode(const boost::property_tree::ptree& node, int subclass,
                                     TagMap& map);

    // The firmware list of the newest file holding listKey, entries that fail the
    // count, path or existence rules logged and left out. Reading a file stops at an
    // element without "name", "num" or "path" (or with a "num" that is no integer,
    // logged as "Error: <errorText>"); the file loaded before it is then read on.
    std::vector<FirmwareConfig> parseFwFromConfigList(const std::string& listKey,
                                                      const std::string& errorText) const;

    // A USB id written as hex text ("0x7C42", "7c42"): leading blanks, a sign and a
    // "0x" are accepted and reading stops at the first other character. 0 when no
    // digit could be read or the value is outside the int range.
    static int parseHexId(const std::string& text);

protected:
    // The keys this program reads; lookups then pass over values that do not fit.
    // The table must outlive the parser.
    void setKeyTable(const std::vector<ConfigKey>* keys) { m_keys = keys; }

    // A key of the table (std::logic_error for one it lacks), and its value with
    // the table's default.
    const ConfigKey& keyOf(const std::string& path) const;
    bool boolOf(const std::string& path) const;
    int intOf(const std::string& path) const;
    double doubleOf(const std::string& path) const;
    std::string textOf(const std::string& path) const;
    bool switchOf(const std::string& path) const;
    int listIntOf(const std::string& listKey, const std::string& key, int subclass) const;
    bool listBoolOf(const std::string& listKey, const std::string& key, int subclass) const;

private:
    const ConfigKey* findKey(const std::string& path) const;
    bool usable(const std::string& path, const boost::property_tree::ptree& node) const;
    std::string valueInUse(const ConfigKey& key) const;
    void reportTree(const std::string& file, const boost::property_tree::ptree& node,
                    const std::string& path) const;

    template <typename T>
    bool getLayered(const std::string& key, T& value) const;
    template <typename T>
    T parseFromList(const std::string& listKey, const std::string& key, int subclass,
                    T defaultValue) const;

    struct Data;
    std::unique_ptr<Data> m_data;
    const std::vector<ConfigKey>* m_keys = nullptr;
};

// False, with an ERROR line, when the install directory's file names a
// security_settings.user_group that this system does not have: the sockets and lock
// files would be left to a group no client can be in.
bool configuredGroupExists(const ConfigParser& config);

// The firmware image fileName under the install directory's firmware folder; an
// empty name gives the default image. "" (logged) when VEXA_INSTALL_DIR is unset.
std::string getDefaultFWPathFromInstallDir(const std::string& fileName);
// directory + "/lib/daxrt/" + fileName.
std::string buildFwPath(const std::string& directory, const std::string& fileName);

} // namespace vexa
