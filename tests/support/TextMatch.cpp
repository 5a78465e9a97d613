/*
 * Each call compiles pattern anew; regexSearch fills groups and suffix from the first match, and
 * with no match returns found false and both left empty.
 */
#include "TextMatch.h"

#include <regex>

RegexFound regexSearch(const std::string &text, const std::string &pattern) {
    RegexFound out;
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern)))
        return out;
    out.found = true;
    for (const auto &group : m)
        out.groups.push_back(group.str());
    out.suffix = m.suffix().str();
    return out;
}

bool regexMatch(const std::string &text, const std::string &pattern) {
    return std::regex_match(text, std::regex(pattern));
}
