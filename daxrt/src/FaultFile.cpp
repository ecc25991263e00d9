/*
 * Keeps a cached copy of one fault file's rules and fires them for named calls. refresh() decides
 * from stat fields alone whether the cached rules are current and re-parses only on a change.
 * take() uses that cache to skip calls no rule names, then re-reads the file under the root lock,
 * consumes counts and rewrites or removes it, so processes sharing the file agree on each firing.
 */
#include "daxrt/src/FaultFile.h"

#include "daxrt/src/FileOps.h"
#include "daxrt/src/RootLock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace daxemu {

FaultFile::FaultFile(std::string root, int dirFd, std::string name)
    : m_root(std::move(root)), m_dirFd(dirFd), m_name(std::move(name))
{
}

bool FaultFile::refresh()
{
    struct stat st;
    // A missing file clears the cache, so a later file with the same stat fields is still read.
    if (::fstatat(m_dirFd, m_name.c_str(), &st, 0) != 0) {
        m_present = false;
        m_rules.clear();
        return false;
    }
    // Same inode, device, size and nanosecond mtime means the cached parse is reused without
    // reading.
    if (m_present && st.st_ino == m_ino && st.st_dev == m_dev && st.st_size == m_size &&
        st.st_mtim.tv_sec == m_mtime.tv_sec && st.st_mtim.tv_nsec == m_mtime.tv_nsec)
        return !m_rules.empty();
    std::string text;
    std::vector<FaultRule> rules;
    // An unreadable or malformed file arms nothing; it is looked at again when it changes.
    if (readFileAt(m_dirFd, m_name, text))
        parseFaults(text, rules);
    // The stat is recorded even when parsing failed, so a broken file is not re-read until it
    // changes.
    m_present = true;
    m_ino = st.st_ino;
    m_dev = st.st_dev;
    m_size = st.st_size;
    m_mtime = st.st_mtim;
    m_rules.swap(rules);
    return !m_rules.empty();
}

bool FaultFile::take(const char* call, FaultAction& action)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!refresh())
        return false;
    bool relevant = false;
    for (const FaultRule& r : m_rules)
        relevant = relevant || r.matches(call);
    if (!relevant)
        return false;

    RootLock lock(m_root);
    if (!lock.locked())
        return false;
    std::string text;
    std::vector<FaultRule> rules;
    // The decision rests on this fresh read, not the cache; a parse failure here fires nothing.
    if (!readFileAt(m_dirFd, m_name, text) || !parseFaults(text, rules))
        return false;
    bool fired = false;
    bool changed = false;
    for (size_t i = 0; i < rules.size(); ++i) {
        FaultRule& r = rules[i];
        if (!r.matches(call))
            continue;
        // Example: after=2 count=1 lets two matching calls through, lowering after each time,
        // fires on the third and is then removed.
        if (r.after > 0) {
            // A waiting rule counts this call and lets the search go on.
            --r.after;
            changed = true;
            continue;
        }
        action.kind = r.kind;
        action.code = r.code;
        action.ms = r.ms;
        action.root = m_root;
        fired = true;
        if (r.count > 0) {
            changed = true;
            if (--r.count == 0)
                rules.erase(rules.begin() + static_cast<long>(i));
        }
        // Only the first rule that fires acts; waiting rules before it have each counted the call,
        // those after it have not.
        break;
    }
    // Unlimited rules without after leave the file untouched.
    if (changed) {
        if (rules.empty())
            ::unlinkat(m_dirFd, m_name.c_str(), 0);
        else
            writeFileAtomicAt(m_dirFd, m_name, formatFaults(rules));
    }
    // Brings the cache in line with what was just written.
    refresh();
    return fired;
}

} // namespace daxemu
