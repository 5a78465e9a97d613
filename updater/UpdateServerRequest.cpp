/*
 * Requests data from the update server by HTTP GET and parses the plain-text answers, whose first
 * non-blank line must begin with "ok". Most requests build a ParameterMap, pass it to _ask for the
 * request, status and "ok" checks, then hand the body to a static Parse function that reads the
 * lines after the "ok" line through _Tokens. The streaming GetBuild overload never holds the body:
 * BuildAnswerReader carries its state across chunks and passes only the image line's bytes to the
 * sink. Dot-separated three-number versions order build lists, highest first.
 */
#include "UpdateServerRequest.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <utility>

#include "Log.h"
#include "ServerDefaults.h"

namespace {

// strtok_r over a view: runs of separators count as one, leading ones are skipped, and
// the separator that ends a token is consumed. No copy and no writes into the body.
class _Tokens {
  public:
    // Only a view is kept, so the text must outlive the tokenizer; ParseBuildList and
    // ParseDeviceJWT keep a local std::string alive for this.
    explicit _Tokens(std::string_view text) : text_(text) {}
    std::optional<std::string_view> next(std::string_view separators) {
        // Rebuilt on every call, indexed through unsigned char so bytes above 127 never give a
        // negative index.
        bool is_separator[256] = {};
        for (char c : separators)
            is_separator[static_cast<unsigned char>(c)] = true;
        auto separator = [&](size_t i) { return is_separator[static_cast<unsigned char>(text_[i])]; };
        size_t start = pos_;
        while (start < text_.size() && separator(start))
            ++start;
        // pos_ stays at the end, so every later call also returns nullopt.
        if (start == text_.size()) {
            pos_ = start;
            return std::nullopt;
        }
        // A lone separator (the usual line feed) is found with memchr: an image line is
        // tens of megabytes long.
        size_t end = start;
        if (separators.size() == 1) {
            end = text_.find(separators[0], start);
            if (end == std::string_view::npos)
                end = text_.size();
        } else {
            while (end < text_.size() && !separator(end))
                ++end;
        }
        // Example with "ok\n\nabc": the first call returns "ok" and leaves pos_ at 3; the second
        // skips the blank line and returns "abc", leaving pos_ at 7. Blank lines therefore never
        // count as lines for the parsers below.
        pos_ = end < text_.size() ? end + 1 : end;
        return text_.substr(start, end - start);
    }

  private:
    std::string_view text_;
    size_t pos_ = 0;
};

// A null url falls back to kDefaultServerUrl.
const char *_base(const char *url) { return url ? url : kDefaultServerUrl; }

std::string _serial_text(uint32_t serial) {
    char text[16];
    // 0x1A2B gives "00001A2B"; eight hex digits and the terminator fit in 16 bytes.
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}

// The common part of every request: GET, status 200, first line beginning with "ok".
// On success the response is returned with its tokenizer standing after the first line.
std::optional<HTTPResponse> _ask(const char *name, const char *url, ParameterMap &parameters) {
    // Any std::exception from the request is logged and turned into nullopt, so callers only ever
    // see false.
    try {
        HTTPResponse response = HTTPRequest::GET(_base(url), parameters);
        if (response.get_status() != 200) {
            if (std::string_view(name) == "ping")
                Log::log(DEBUG_ServerComm, "PING ==> [%d] [%s]\n", static_cast<int>(response.get_status()),
                         response.get_response());
            else
                Log::log(DEBUG_ServerComm, "%s ==> [%d] [%s]\n", name, static_cast<int>(response.get_status()),
                         response.get_response());
            return std::nullopt;
        }
        if (!UpdateServerRequest::AnswerIsOk(response.body())) {
            Log::log(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", name, response.get_request());
            return std::nullopt;
        }
        return response;
    } catch (const std::exception &e) {
        Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
        return std::nullopt;
    }
}

// Lines after the "ok" line of a body that _ask accepted.
_Tokens _after_ok(std::string_view body) {
    _Tokens lines(body);
    // Since leading line feeds are skipped, the line skipped here is the first non-blank one, the
    // one AnswerIsOk checked.
    lines.next("\n");
    return lines;
}

} // namespace

bool UpdateServerRequest::AnswerIsOk(std::string_view body) {
    _Tokens lines(body);
    auto first = lines.next("\n");
    // Only two characters are compared, so "okay" passes too; an empty or all-newline body fails.
    return first && first->substr(0, 2) == "ok";
}

bool UpdateServerRequest::ping(const char *url) {
    ParameterMap parameters{{"op", "hi"}, {"rv", "2"}};
    return _ask("ping", url, parameters).has_value();
}

bool UpdateServerRequest::QueryBuild(uint32_t serial, std::string &build, std::string &firmware, const char *url) {
    ParameterMap parameters{{"op", "qu"}, {"sn", _serial_text(serial)}};
    auto response = _ask("QueryBuild", url, parameters);
    if (!response)
        return false;
    // A body without those lines leaves build and firmware as the caller passed them.
    ParseQueryBuild(response->body(), build, firmware);
    return true;
}

void UpdateServerRequest::ParseQueryBuild(std::string_view body, std::string &build, std::string &firmware) {
    _Tokens lines = _after_ok(body);
    if (auto line = lines.next("\n"))
        build.assign(*line);
    // Firmware is split on CR as well, so a trailing "\r" is cut off, while the build line keeps
    // one: "ok\n1234\nfw-1\r\n" gives build "1234" and firmware "fw-1".
    if (auto token = lines.next("\r\n"))
        firmware.assign(*token);
}

namespace {

ParameterMap _build_parameters(uint32_t serial, const char *firmware, const char *build, bool no_calibration) {
    // Null firmware or build is sent as an empty value.
    return ParameterMap{{"bld", build ? build : ""},
                        {"fw", firmware ? firmware : ""},
                        {"no_cal", no_calibration ? "true" : "false"},
                        {"op", "bird"},
                        {"sn", _serial_text(serial)}};
}

} // namespace

bool UpdateServerRequest::GetBuild(uint32_t serial, const char *firmware, const char *build, std::string &image,
                                   const char *url, bool no_calibration) {
    ParameterMap parameters = _build_parameters(serial, firmware, build, no_calibration);
    auto response = _ask("GetBuild", url, parameters);
    if (!response)
        return false;
    // take_body moves the body out, so ParseBuild can reuse its storage instead of copying the
    // image.
    ParseBuild(response->take_body(), image);
    return true;
}

void UpdateServerRequest::ParseBuild(std::string body, std::string &image) {
    // Cleared first, so an answer without an image line yields an empty image.
    image.clear();
    _Tokens lines = _after_ok(body);
    auto line = lines.next("\n");
    if (!line)
        return;
    // Cut the image line out of the body in place: the answer can be tens of megabytes.
    size_t offset = static_cast<size_t>(line->data() - body.data());
    size_t length = line->size();
    image = std::move(body);
    image.resize(offset + length);
    image.erase(0, offset);
}

// The checks and log lines of _ask, made as the answer streams past.
bool UpdateServerRequest::GetBuild(uint32_t serial, const char *firmware, const char *build, const ImageSink &image,
                                   const char *url, bool no_calibration) {
    const char *name = "GetBuild";
    ParameterMap parameters = _build_parameters(serial, firmware, build, no_calibration);
    BuildAnswerReader reader(image);
    // A refused answer's body is only logged, and a log line holds 2 KiB at most.
    constexpr size_t kLoggedBody = 4096;
    std::string refused;
    try {
        // Chunks of a 200 answer feed the reader; other chunks only fill refused, cut at
        // kLoggedBody. Every chunk gets true back.
        long status = HTTPRequest::GET(_base(url), parameters, [&](long code, const char *data, size_t length) {
            if (code == 200)
                reader.add(data, length);
            else if (refused.size() < kLoggedBody)
                refused.append(data, std::min(length, kLoggedBody - refused.size()));
            return true;
        });
        // Checked after the whole answer has arrived; for a non-200 status the reader has seen no
        // byte.
        if (status != 200) {
            Log::log(DEBUG_ServerComm, "%s ==> [%d] [%s]\n", name, static_cast<int>(status), refused.c_str());
            return false;
        }
        if (!reader.ok()) {
            Log::log(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", name,
                     HTTPRequest::BuildURL(_base(url), parameters).c_str());
            return false;
        }
        return true;
    } catch (const std::exception &e) {
        Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
        return false;
    }
}

// Every chunk resumes from state_, so the answer may be split at any byte. Example
// "ok\n\nIMG\nrest": BeforeFirst and First read "ok", RestOfFirst skips to the line feed,
// BeforeImage skips the blank line, Image sends "IMG" and Done ignores "rest".
void BuildAnswerReader::add(const char *data, size_t length) {
    const char *p = data, *end = data + length;
    while (p < end) {
        switch (state_) {
        case State::BeforeFirst:
            if (*p == '\n') {
                ++p;
                break;
            }
            state_ = State::First;
            [[fallthrough]];
        case State::First:
            while (p < end && *p != '\n' && seen_ < 2)
                first_[seen_++] = *p++;
            // A chunk ending after one character with no line feed leaves state_ at First until
            // the next chunk. A first line "o\n" gives ok_ false and Done.
            if (seen_ == 2 || (p < end && *p == '\n')) {
                ok_ = seen_ == 2 && first_[0] == 'o' && first_[1] == 'k';
                state_ = ok_ ? State::RestOfFirst : State::Done;
            }
            break;
        case State::RestOfFirst: {
            const void *lf = memchr(p, '\n', static_cast<size_t>(end - p));
            // No line feed here means the whole chunk belongs to the first line; the search goes
            // on in the next chunk.
            if (lf == nullptr)
                return;
            p = static_cast<const char *>(lf) + 1;
            state_ = State::BeforeImage;
            break;
        }
        case State::BeforeImage:
            if (*p == '\n') {
                ++p;
                break;
            }
            state_ = State::Image;
            [[fallthrough]];
        case State::Image: {
            const auto *lf = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
            const char *stop = lf != nullptr ? lf : end;
            // The sink is never called with zero bytes.
            if (stop > p)
                image_(p, static_cast<size_t>(stop - p));
            // The image line goes on in the next chunk, which Image passes straight to the sink.
            if (lf == nullptr)
                return;
            state_ = State::Done;
            return;
        }
        case State::Done:
            return;
        }
    }
}

bool UpdateServerRequest::GetBuildList(uint32_t serial, BuildList &builds, const char *url) {
    // Cleared before the request, so a failure leaves an empty list.
    builds.clear();
    ParameterMap parameters{{"op", "builds"}, {"sn", _serial_text(serial)}};
    auto response = _ask("GetBuildList", url, parameters);
    if (!response)
        return false;
    ParseBuildList(response->body(), builds);
    return true;
}

void UpdateServerRequest::ParseBuildList(std::string_view body, BuildList &builds) {
    builds.clear();
    _Tokens lines = _after_ok(body);
    while (auto line = lines.next("\n")) {
        // Lines shorter than three characters are skipped as entries.
        if (line->size() < 3)
            continue;
        std::string entry(*line);
        Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetBuildList", entry.c_str());
        _Tokens fields(entry);
        // "12;1.2.3\r" gives key "12" and value "1.2.3"; a line without ';' gives an empty value.
        auto number = fields.next(";\r\n");
        if (!number)
            continue; // nothing but separators
        auto version = fields.next(";\r\n");
        std::string key(*number), value(version ? *version : std::string_view{});
        builds.emplace(key, value);
        // Key and value are logged cut to ten characters.
        Log::log(DEBUG_ServerComm, "%s [%.10s][%.10s]\n", "GetBuildList", key.c_str(), value.c_str());
    }
}

bool UpdateServerRequest::GetRecoveryInfo(const uint32_t fingerprint[4], uint32_t *serial, uint32_t *build,
                                          const char *url) {
    char fp[64];
    // Four eight-digit words joined by a literal "%20" (41 characters), within the 64-byte buffer.
    snprintf(fp, sizeof fp, "%08X%%20%08X%%20%08X%%20%08X", fingerprint[0], fingerprint[1], fingerprint[2],
             fingerprint[3]);
    ParameterMap parameters{{"brief", "true"}, {"fp", fp}, {"op", "fix"}};
    auto response = _ask("GetRecoveryInfo", url, parameters);
    if (!response)
        return false;
    ParseRecoveryInfo(response->body(), serial, build);
    return true;
}

void UpdateServerRequest::ParseRecoveryInfo(std::string_view body, uint32_t *serial, uint32_t *build) {
    _Tokens lines = _after_ok(body);
    auto serial_line = lines.next("\n");
    auto build_line = lines.next("\n");
    std::string serial_text(serial_line.value_or("")), build_text(build_line.value_or(""));
    // The serial is read as hex; the build with base 0, so "0x10" is hex, "010" octal and "16"
    // decimal. A missing line or a null pointer leaves that output untouched.
    if (serial_line && serial)
        *serial = static_cast<uint32_t>(strtoul(serial_text.c_str(), nullptr, 16));
    if (build_line && build)
        *build = static_cast<uint32_t>(strtoul(build_text.c_str(), nullptr, 0));
    std::string first(body.substr(0, body.find('\n')));
    Log::log(DEBUG_ServerComm, "%s [%.20s][%.20s][%.20s]\n", "GetRecoveryInfo", first.c_str(), serial_text.c_str(),
             build_text.c_str());
}

bool UpdateServerRequest::GetDeviceJWT(uint32_t serial, std::string &token, const char *url) {
    ParameterMap parameters{{"json", "false"}, {"op", "ent_jwt"}, {"sn", _serial_text(serial)}};
    auto response = _ask("GetDeviceJWT", url, parameters);
    if (!response)
        return false;
    return ParseDeviceJWT(response->body(), token);
}

bool UpdateServerRequest::ParseDeviceJWT(std::string_view body, std::string &token) {
    _Tokens lines = _after_ok(body);
    auto line = lines.next("\n");
    // A line of two characters or fewer is refused outright.
    if (!line || line->size() <= 2)
        return false;
    std::string entry(*line);
    Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetDeviceJWT", entry.c_str());
    _Tokens parts(entry);
    auto header = parts.next(".");
    auto payload = parts.next(".");
    auto signature = parts.next("\r\n");
    // Runs of separators collapse, so "hh..pp.ss" still gives three parts; each must have at least
    // two characters, and the token is rebuilt with single dots.
    for (const auto &part : {header, payload, signature})
        if (!part || part->size() < 2)
            return false;
    token = std::string(*header) + "." + std::string(*payload) + "." + std::string(*signature);
    return true;
}

// Splits on every dot, keeping empty pieces: "1.2.3" gives three parts, "1.2" gives none, "1..3"
// gives "1", "" and "3", which _parse_version then rejects when stoi throws.
std::vector<std::string> UpdateServerRequest::SplitAxolonVersion(std::string version) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = version.find('.', start);
        if (dot == std::string::npos) {
            parts.push_back(version.substr(start));
            break;
        }
        parts.push_back(version.substr(start, dot - start));
        start = dot + 1;
    }
    if (parts.size() != 3)
        parts.clear();
    return parts;
}

namespace {

// (major, minor, patch), each cut to its low 8 bits, or nothing when the text does not parse.
std::optional<std::tuple<uint8_t, uint8_t, uint8_t>> _parse_version(const std::string &text) {
    auto parts = UpdateServerRequest::SplitAxolonVersion(text);
    if (parts.empty())
        return std::nullopt;
    try {
        // stoi reads a leading number and ignores the rest, so "3rc" is 3; the cast keeps the low
        // 8 bits, so 257 becomes 1.
        return std::make_tuple(static_cast<uint8_t>(std::stoi(parts[0])), static_cast<uint8_t>(std::stoi(parts[1])),
                               static_cast<uint8_t>(std::stoi(parts[2])));
    } catch (const std::exception &e) {
        Log::log(DEBUG_ServerComm, "%s: Exception converting version: %s\n", "_sortVersion", e.what());
        return std::nullopt;
    }
}

} // namespace

bool UpdateServerRequest::VersionGoesBefore(const std::string &a, const std::string &b) {
    auto va = _parse_version(a), vb = _parse_version(b);
    // Tuples compare part by part, so "1.10.0" goes before "1.9.5"; if either side does not parse,
    // the answer is false.
    return va && vb && *va > *vb;
}

SortedBuildList UpdateServerRequest::SortBuildsByVersion(const BuildList &builds) {
    // Parse once; an entry whose version does not parse is incomparable with every other,
    // which is no strict weak order, so such entries are kept apart and go last.
    struct Keyed {
        std::optional<std::tuple<uint8_t, uint8_t, uint8_t>> version;
        std::pair<std::string, std::string> entry;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(builds.size());
    for (const auto &entry : builds)
        keyed.push_back({_parse_version(entry.second), entry});
    // stable_sort keeps the input order among equal versions and among the entries that do not
    // parse.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed &a, const Keyed &b) {
        if (a.version && b.version)
            return *a.version > *b.version;
        // A parsed version goes before an unparsed one; two unparsed entries compare false both
        // ways.
        return a.version.has_value() && !b.version.has_value();
    });
    SortedBuildList sorted;
    sorted.reserve(keyed.size());
    for (auto &k : keyed)
        sorted.push_back(std::move(k.entry));
    return sorted;
}
