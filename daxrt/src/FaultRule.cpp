/*
 * Converts fault rules between their one-line text form and FaultRule values. parseFaults splits
 * text into lines, strips comments and blank lines and hands each line to FaultRule::parse;
 * formatFaults writes rules back one per line with format(). FaultFile uses the pair to store
 * counts as they are consumed, so format() writes only text that parse accepts again.
 */
#include "daxrt/src/FaultRule.h"

#include "daxrt/src/DeviceConfig.h"

#include <sstream>

namespace daxemu {

std::string FaultRule::format() const
{
    std::ostringstream out;
    switch (kind) {
    case Kind::Fail:
        out << "fail " << call << " " << code;
        break;
    case Kind::Stall:
        out << "stall " << call;
        break;
    case Kind::Vanish:
        out << "vanish";
        break;
    }
    // A negative count means unlimited and is left out; parse never yields a count of 0.
    if (count >= 0)
        out << " count=" << count;
    if (after > 0)
        out << " after=" << after;
    // ms belongs only to stall rules and is omitted at its default of 0.
    if (kind == Kind::Stall && ms > 0)
        out << " ms=" << ms;
    return out.str();
}

bool FaultRule::parse(const std::string& line, FaultRule& out, std::string* error)
{
    auto fail = [error](const std::string& why) {
        if (error != nullptr)
            *error = why;
        return false;
    };
    std::istringstream in(line);
    std::vector<std::string> words;
    // Words split on any whitespace, so extra spaces or tabs between them do not matter.
    for (std::string w; in >> w;)
        words.push_back(w);
    if (words.empty())
        return fail("empty rule");
    FaultRule r;
    size_t next = 1;
    if (words[0] == "fail") {
        r.kind = Kind::Fail;
        // Example: "fail open 5 count=2" gives call open, code 5, and options from the fourth word
        // on; the code must parse as an int and be nonzero.
        if (words.size() < 3 || !parseInt(words[2], r.code))
            return fail("fail needs a call name and a code");
        if (r.code == 0)
            return fail("a fail code must not be 0");
        r.call = words[1];
        next = 3;
    } else if (words[0] == "stall") {
        r.kind = Kind::Stall;
        // A second word holding '=' is an option, not a call name, so "stall count=1" is refused.
        if (words.size() < 2 || words[1].find('=') != std::string::npos)
            return fail("stall needs a call name");
        r.call = words[1];
        next = 2;
    } else if (words[0] == "vanish") {
        r.kind = Kind::Vanish;
        // vanish takes no call name and always answers to kInference, so its options start at the
        // second word.
        r.call = kInference;
    } else {
        return fail("unknown rule '" + words[0] + "'");
    }
    for (size_t i = next; i < words.size(); ++i) {
        const size_t eq = words[i].find('=');
        const std::string key = words[i].substr(0, eq);
        int value = 0;
        // Each option is key=value with a non-negative integer; a missing '=' or a bad number
        // fails the whole line.
        if (eq == std::string::npos || !parseInt(words[i].substr(eq + 1), value) || value < 0)
            return fail("bad option '" + words[i] + "'");
        // count=0 falls to the error branch, while after=0 and ms=0 are accepted and equal the
        // defaults.
        if (key == "count" && value > 0)
            r.count = value;
        else if (key == "after")
            r.after = value;
        else if (key == "ms" && r.kind == Kind::Stall)
            r.ms = value;
        else
            return fail("bad option '" + words[i] + "'");
    }
    // out is assigned only on success.
    out = r;
    return true;
}

std::string formatFaults(const std::vector<FaultRule>& rules)
{
    std::string text;
    for (const FaultRule& r : rules)
        text += r.format() + "\n";
    return text;
}

bool parseFaults(const std::string& text, std::vector<FaultRule>& rules, std::string* error)
{
    std::vector<FaultRule> result;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.resize(hash);
        // A line holding only whitespace once its comment is cut is skipped.
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        FaultRule r;
        if (!FaultRule::parse(line, r, error))
            return false;
        result.push_back(r);
    }
    rules.swap(result);
    return true;
}

} // namespace daxemu
