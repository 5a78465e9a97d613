#pragma once
// Regular expressions (ECMAScript) for tests, instantiated once in TextMatch.cpp: <regex> costs
// every file that includes it seconds of compile, in each preset the test command builds.
#include <string>
#include <vector>

struct RegexFound {
    bool found = false;
    std::vector<std::string> groups; // [0] the whole match, then each group
    std::string suffix;              // the text after the match
    explicit operator bool() const { return found; }
};

// The first match of pattern anywhere in text ("^" anchors it at the start).
RegexFound regexSearch(const std::string &text, const std::string &pattern);
// Whether pattern matches the whole text.
bool regexMatch(const std::string &text, const std::string &pattern);
