/*
 * Checks the update-server request helpers against a loopback simulated HTTP server that answers
 * with whatever body and status the fixture holds. The tests cover the query each request sends,
 * the answer check that all six requests share, how each request reads the lines after "ok", and
 * how dotted build versions are ordered. The server's handler stores the last request target under
 * a mutex that the test also takes to read it. The build-answer tests cut each body at every pair
 * of points for BuildAnswerReader and compare the pieces with the whole-body parse. They also
 * compare the streaming GetBuild overload with the string one in result, bytes and log lines.
 */
#include "UpdateServerRequest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ClosedPort.h"
#include "Log.h"
#include "SimHttpServer.h"

namespace {

// A loopback server answering every request with the body the test sets.
class UpdateServerRequestTest : public ::testing::Test {
  protected:
    // The handler returns this reply for every request until answer() replaces it, so a test that
    // only reads parameters still gets an accepted answer.
    sim::SimReply reply{200, "ok\n"};
    std::mutex mutex;
    std::string target;
    // Members are built in declaration order, so reply, mutex and target already exist when the
    // server starts calling this handler. The handler records the path with its query, for example
    // "/cgi/u?op=hi&rv=2&".
    sim::SimHttpServer server{[this](const std::string &t) {
        std::lock_guard<std::mutex> lock(mutex);
        target = t;
        return reply;
    }};
    // This must stay declared after server, because it reads the port that the server was given.
    std::string url = server.url();

    // Replaces the whole reply, so a body set without a status goes back to 200.
    void answer(const std::string &body, int status = 200) { reply = sim::SimReply{status, body}; }
    std::string lastTarget() {
        std::lock_guard<std::mutex> lock(mutex);
        return target;
    }
};

// In the query, each of the four words is written as eight uppercase hex digits, with encoded
// spaces between them.
const uint32_t kFingerprint[4] = {0xA, 0xB, 0xC0FFEE, 0xDEADDEAD};

// Each request's output arguments are locals that are thrown away, so only its accept or refuse
// result reaches the tests; name labels the failure messages.
struct Request {
    const char *name;
    std::function<bool(const char *url)> call;
};

// The order here must match the expected targets in the first test, which are paired with these
// entries by index.
const Request kRequests[] = {
    {"ping", [](const char *u) { return UpdateServerRequest::ping(u); }},
    {"QueryBuild",
     [](const char *u) {
         std::string b, f;
         return UpdateServerRequest::QueryBuild(0x1234ABCD, b, f, u);
     }},
    {"GetBuild",
     [](const char *u) {
         std::string image;
         return UpdateServerRequest::GetBuild(0x1234ABCD, "FW", "120", image, u, false);
     }},
    {"GetBuildList",
     [](const char *u) {
         BuildList builds;
         return UpdateServerRequest::GetBuildList(0x1234ABCD, builds, u);
     }},
    {"GetRecoveryInfo",
     [](const char *u) {
         uint32_t serial = 0, build = 0;
         return UpdateServerRequest::GetRecoveryInfo(kFingerprint, &serial, &build, u);
     }},
    {"GetDeviceJWT",
     [](const char *u) {
         std::string token;
         return UpdateServerRequest::GetDeviceJWT(0x1234ABCD, token, u);
     }},
};

} // namespace

// After "/cgi/u?", every parameter is followed by '&' and the parameters are sorted by key. For
// GetBuild that gives bld, fw, no_cal, op, sn, whatever the argument order is.
TEST_F(UpdateServerRequestTest, EveryRequestSendsItsParametersInKeyOrder) {
    answer("ok\n");
    const char *expected[] = {
        "/cgi/u?op=hi&rv=2&",
        "/cgi/u?op=qu&sn=1234ABCD&",
        "/cgi/u?bld=120&fw=FW&no_cal=false&op=bird&sn=1234ABCD&",
        "/cgi/u?op=builds&sn=1234ABCD&",
        "/cgi/u?brief=true&fp=0000000A%200000000B%2000C0FFEE%20DEADDEAD&op=fix&",
        "/cgi/u?json=false&op=ent_jwt&sn=1234ABCD&",
    };
    // Each entry's target is read back right after its call, so the test depends on calls running
    // one after another.
    for (size_t i = 0; i < std::size(kRequests); ++i) {
        kRequests[i].call(url.c_str());
        EXPECT_EQ(lastTarget(), expected[i]) << kRequests[i].name;
    }
    std::string image;
    // A small serial is zero-padded to eight digits (1 becomes "00000001"), and the last argument
    // sets no_cal=true.
    UpdateServerRequest::GetBuild(0x00000001, "FW", "7", image, url.c_str(), true);
    EXPECT_EQ(lastTarget(), "/cgi/u?bld=7&fw=FW&no_cal=true&op=bird&sn=00000001&");
}

// The answer checks shared by all six: a first line beginning with "ok", after any blank
// lines, and status 200. "okay" passes: only the two characters are compared.
TEST_F(UpdateServerRequestTest, CommonAnswerHandling) {
    // Each case lists a body, a status and whether ping should accept that answer.
    const struct {
        const char *body;
        int status;
        bool accepted;
    } cases[] = {
        {"ok\n", 200, true},  {"\n\nok\n", 200, true},     {"okay\r\n", 200, true},
        {"OK\n", 200, false}, {"error\nok\n", 200, false}, {"", 200, false},
        {"\n\n", 200, false}, {"ok\n", 500, false},        {"ok\n", 404, false},
    };
    for (const auto &c : cases) {
        answer(c.body, c.status);
        // ping needs nothing more; the others are checked for rejection only, since an
        // accepted bare "ok" is not a complete answer for every request.
        EXPECT_EQ(UpdateServerRequest::ping(url.c_str()), c.accepted) << c.body << " " << c.status;
        // Only refused answers are run through all six requests. This covers a leading error line,
        // uppercase "OK", an empty body, blank lines only, and a non-200 status.
        if (!c.accepted) {
            for (const auto &r : kRequests) {
                EXPECT_FALSE(r.call(url.c_str())) << r.name << " with " << c.body << " " << c.status;
            }
        }
    }
    // Nothing listens on this port, so every request must report failure rather than hang or
    // accept.
    ClosedPort down;
    for (const auto &r : kRequests)
        EXPECT_FALSE(r.call(down.url().c_str())) << r.name << " against a server that is down";
}

// Log output goes to an in-memory stream. The package is switched off and stderr restored before
// fclose, so no later log write reaches the closed stream. text and size are read only after
// fclose, which is when open_memstream's buffer is final, and the buffer must then be freed.
TEST_F(UpdateServerRequestTest, ARefusedAnswerIsLoggedWithTheRequest) {
    char *text = nullptr;
    size_t size = 0;
    FILE *capture = open_memstream(&text, &size);
    Log::SetOutput(capture);
    Log::ActivatePackage(DEBUG_ServerComm);
    answer("error\n");
    BuildList builds;
    UpdateServerRequest::GetBuildList(0x1234ABCD, builds, url.c_str());
    answer("busy", 503);
    UpdateServerRequest::ping(url.c_str());
    Log::DeactivatePackage(DEBUG_ServerComm);
    Log::SetOutput(stderr);
    fclose(capture);
    std::string log(text, size);
    free(text);
    // A refused GetBuildList writes the full URL with its query string; a refused ping writes the
    // status and the body in brackets.
    EXPECT_NE(log.find("ServerCommClass: GetBuildList failed [" + url + "?op=builds&sn=1234ABCD&]\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("PING ==> [503] [busy]\n"), std::string::npos) << log;
}

// Blank lines are skipped, so the next non-blank line after "ok" is the build and the one after
// that is the firmware.
TEST_F(UpdateServerRequestTest, QueryBuildReadsBuildAndFirmwareLines) {
    std::string build = "old", firmware = "old";
    answer("ok\n1234\nABC\r\n");
    ASSERT_TRUE(UpdateServerRequest::QueryBuild(0x1234ABCD, build, firmware, url.c_str()));
    EXPECT_EQ(build, "1234");
    EXPECT_EQ(firmware, "ABC");

    answer("ok\n\n\n77\r\n\nFW-2\n");
    ASSERT_TRUE(UpdateServerRequest::QueryBuild(0x1234ABCD, build, firmware, url.c_str()));
    // A "\r" stays on the build but is removed from the firmware, as "ABC\r\n" giving "ABC" shows.
    EXPECT_EQ(build, "77\r"); // users convert it with a conversion that stops at "\r"
    EXPECT_EQ(firmware, "FW-2");

    // When no firmware line exists, the value from the previous call stays, so callers cannot tell
    // a missing line from an unchanged one.
    answer("ok\n5\n");
    ASSERT_TRUE(UpdateServerRequest::QueryBuild(0x1234ABCD, build, firmware, url.c_str()));
    EXPECT_EQ(build, "5");
    EXPECT_EQ(firmware, "FW-2") << "a missing line leaves its value alone";
}

// The image is the first non-blank line after "ok", with blank lines before "ok" also skipped;
// lines after it are ignored.
TEST_F(UpdateServerRequestTest, GetBuildTakesTheSecondLineOnly) {
    std::string image = "stale";
    answer("ok\nQUJD\nmore\n");
    ASSERT_TRUE(UpdateServerRequest::GetBuild(1, "FW", "1", image, url.c_str(), false));
    EXPECT_EQ(image, "QUJD");
    answer("\nok\n\nQUJD");
    ASSERT_TRUE(UpdateServerRequest::GetBuild(1, "FW", "1", image, url.c_str(), false));
    EXPECT_EQ(image, "QUJD");
    // Unlike QueryBuild, a body with no image line clears the image to "" instead of leaving
    // "QUJD".
    answer("ok\n");
    ASSERT_TRUE(UpdateServerRequest::GetBuild(1, "FW", "1", image, url.c_str(), false));
    EXPECT_EQ(image, "");
}

// Each line is read as "build;version", with leading and repeated ';' skipped and a trailing "\r"
// dropped. Lines "x" and ";;;" add nothing. A repeated build number keeps the version from its
// first line, and a build with no version gets "".
TEST_F(UpdateServerRequestTest, GetBuildListKeepsTheFirstLineOfEachBuild) {
    BuildList builds{{"stale", "0.0.0"}};
    answer("ok\n12;1.2.3\nx\n12;9.9.9\n130\n\n;;140;;2.0.0\r\n;;;\n");
    ASSERT_TRUE(UpdateServerRequest::GetBuildList(0x1234ABCD, builds, url.c_str()));
    // The stale entry is gone, so the list is replaced rather than added to.
    EXPECT_EQ(builds, (BuildList{{"12", "1.2.3"}, {"130", ""}, {"140", "2.0.0"}}));

    // A refused answer also empties the list.
    answer("error\n");
    EXPECT_FALSE(UpdateServerRequest::GetBuildList(0x1234ABCD, builds, url.c_str()));
    EXPECT_TRUE(builds.empty());
}

// The serial is always read as hex, in either case. The build's base comes from its prefix: "0x10"
// gives 16 and "010" gives 8. A missing build line leaves the value at 99.
TEST_F(UpdateServerRequestTest, GetRecoveryInfoReadsHexSerialAndAnyBaseBuild) {
    const struct {
        const char *body;
        uint32_t serial, build;
    } cases[] = {
        {"ok\n40F5849A\n120\n", 0x40F5849A, 120},
        {"ok\n1234abcd\n0x10\r\n", 0x1234ABCD, 16},
        {"ok\n1\n010\n", 1, 8},
        {"ok\n2\n", 2, 99}, // no build line: unchanged
    };
    for (const auto &c : cases) {
        answer(c.body);
        uint32_t serial = 99, build = 99;
        ASSERT_TRUE(UpdateServerRequest::GetRecoveryInfo(kFingerprint, &serial, &build, url.c_str())) << c.body;
        EXPECT_EQ(serial, c.serial) << c.body;
        EXPECT_EQ(build, c.build) << c.body;
    }
}

// The token must have at least three dot-separated parts of two or more characters each; extra
// parts are kept and a trailing "\r\n" is removed. For refused cases the token's value is not
// checked.
TEST_F(UpdateServerRequestTest, GetDeviceJWTWantsThreePartsOfTwoOrMoreCharacters) {
    const struct {
        const char *body;
        const char *token; // null: refused
    } cases[] = {
        {"ok\naa.bb.cc\r\n", "aa.bb.cc"},
        {"ok\neyJhbGci.eyJzdWIi.c2ln.extra\n", "eyJhbGci.eyJzdWIi.c2ln.extra"},
        {"ok\na.b.c\n", nullptr},
        {"ok\naa.bb\n", nullptr},
        {"ok\naa.bb.c\n", nullptr},
        {"ok\nab\n", nullptr},
        {"ok\n", nullptr},
    };
    for (const auto &c : cases) {
        answer(c.body);
        std::string token = "before";
        bool ok = UpdateServerRequest::GetDeviceJWT(0x1234ABCD, token, url.c_str());
        EXPECT_EQ(ok, c.token != nullptr) << c.body;
        if (c.token) {
            EXPECT_EQ(token, c.token) << c.body;
        }
    }
}

// Anything but exactly three parts gives an empty vector, but an empty part between dots is kept
// as "".
TEST(BuildVersions, SplitNeedsExactlyThreeParts) {
    EXPECT_EQ(UpdateServerRequest::SplitAxolonVersion("1.10.0"), (std::vector<std::string>{"1", "10", "0"}));
    EXPECT_EQ(UpdateServerRequest::SplitAxolonVersion("1..3"), (std::vector<std::string>{"1", "", "3"}));
    for (const char *bad : {"", "1.2", "1.2.3.4", "123"})
        EXPECT_TRUE(UpdateServerRequest::SplitAxolonVersion(bad).empty()) << bad;
}

// "1.10.0" goes before "1.9.2" because 10 is more than 9 as a number. Versions that do not split
// into three numbers ("1.2", "1.2.x", "") go after all valid ones and keep the order they were
// given in.
TEST(BuildVersions, NewestFirstByNumberNotText) {
    SortedBuildList sorted = UpdateServerRequest::SortBuildsByVersion(
        {{"100", "1.9.2"}, {"120", "1.10.0"}, {"90", "2.0.0"}, {"5", "1.2"}, {"6", "1.2.x"}, {"7", ""}});
    SortedBuildList expected{{"90", "2.0.0"}, {"120", "1.10.0"}, {"100", "1.9.2"},
                             {"5", "1.2"},    {"6", "1.2.x"},    {"7", ""}};
    EXPECT_EQ(sorted, expected);
}

// 300 mod 256 is 44, so 45 is the larger part and "1.0.45" goes first. 256 becomes 0, so "1.0.0"
// and "1.0.256" tie and neither goes first. A leading space and trailing letters after a number
// are accepted, but a part too long to read is not.
TEST(BuildVersions, PartsCompareByTheirLowEightBits) {
    EXPECT_TRUE(UpdateServerRequest::VersionGoesBefore("1.0.45", "1.0.300")); // 300 is 44
    EXPECT_FALSE(UpdateServerRequest::VersionGoesBefore("1.0.0", "1.0.256"));
    EXPECT_FALSE(UpdateServerRequest::VersionGoesBefore("1.0.256", "1.0.0"));
    EXPECT_TRUE(UpdateServerRequest::VersionGoesBefore(" 2.0.1x", "1.255.255"));
    // An unreadable version never goes before another version, and no version goes before it.
    for (const char *bad : {"1.2", "1.2.x", "1.99999999999.0"}) {
        EXPECT_FALSE(UpdateServerRequest::VersionGoesBefore(bad, "0.0.0")) << bad;
        EXPECT_FALSE(UpdateServerRequest::VersionGoesBefore("9.9.9", bad)) << bad;
    }
}

namespace {

// Shared by both build-answer tests; it mixes accepted and refused bodies, including ones with no
// final line feed.
const char *const kBuildBodies[] = {
    "ok\nQUJD\nmore\n", "\nok\n\nQUJD", "ok\n", "ok",   "okay\r\nQUJD\r\nmore", "ok\n\n\nQUJDRA==\n\n",
    "OK\nQUJD\n",       "o\nok\nQUJD",  "",     "\n\n", "error\nok\nQUJD\n",
};

} // namespace

// A build answer arrives in pieces cut anywhere: in "ok", in the line feeds, in the image line.
TEST(BuildAnswerReader, EverySplitFindsWhatTheWholeBodyParseFinds) {
    // With cuts a at or before b, each body is fed as three adds, some of them empty. An n-byte
    // body gives (n+1)(n+2)/2 splits.
    for (const std::string body : kBuildBodies) {
        std::string whole;
        const bool ok = UpdateServerRequest::AnswerIsOk(body);
        UpdateServerRequest::ParseBuild(body, whole);
        for (size_t a = 0; a <= body.size(); ++a)
            for (size_t b = a; b <= body.size(); ++b) {
                std::string image;
                BuildAnswerReader reader([&](const char *text, size_t length) {
                    // The reader must never pass an empty piece on, even when it is given an empty
                    // add.
                    EXPECT_GT(length, 0u);
                    image.append(text, length);
                });
                reader.add(body.data(), a);
                reader.add(body.data() + a, b - a);
                reader.add(body.data() + b, body.size() - b);
                EXPECT_EQ(reader.ok(), ok) << testing::PrintToString(body) << " cut at " << a << ", " << b;
                // The image is compared only when accepted; for a refused body only ok() has to
                // agree.
                if (ok) {
                    EXPECT_EQ(image, whole) << testing::PrintToString(body) << " cut at " << a << ", " << b;
                }
            }
    }
}

// The streamed request accepts, refuses and logs as the request that holds the whole answer.
TEST_F(UpdateServerRequestTest, TheStreamedBuildRequestAgreesWithTheWholeOne) {
    // Runs the call with logging on and keeps only log lines that contain "GetBuild". The result
    // and the kept lines are compared between the two overloads.
    auto logged = [](const std::function<bool()> &call, bool &result) {
        char *text = nullptr;
        size_t size = 0;
        FILE *capture = open_memstream(&text, &size);
        Log::SetOutput(capture);
        Log::ActivatePackage(DEBUG_ServerComm);
        result = call();
        Log::DeactivatePackage(DEBUG_ServerComm);
        Log::SetOutput(stderr);
        fclose(capture);
        std::string all(text, size), kept;
        free(text);
        // A last line without a line feed is still kept, and the loop ends at the end of the text.
        for (size_t at = 0; at < all.size();) { // the request's own lines, not the transport's
            size_t end = all.find('\n', at);
            std::string line = all.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
            if (line.find("GetBuild") != std::string::npos)
                kept += line;
            at = end == std::string::npos ? all.size() : end + 1;
        }
        return kept;
    };
    std::vector<std::pair<std::string, int>> answers;
    for (const char *body : kBuildBodies)
        answers.emplace_back(body, 200);
    // A 500 answer is added so the refusal on status is also compared between the overloads.
    answers.emplace_back("Internal Server Error\n", 500);
    for (const auto &[body, status] : answers)
        for (size_t chunk : {size_t{0}, size_t{1}, size_t{3}}) {
            reply = sim::SimReply{status, body};
            reply.chunkSize = chunk;
            // whole starts as "stale" but is compared only when accepted, so its value after a
            // refusal does not matter.
            std::string whole = "stale", streamed;
            bool wholeOk = false, streamedOk = false;
            const std::string wholeLog =
                logged([&] { return UpdateServerRequest::GetBuild(1, "FW", "1", whole, url.c_str(), false); }, wholeOk);
            const std::string streamedLog = logged(
                [&] {
                    return UpdateServerRequest::GetBuild(
                        1, "FW", "1", [&](const char *text, size_t length) { streamed.append(text, length); },
                        url.c_str(), false);
                },
                streamedOk);
            const std::string what = testing::PrintToString(body) + " chunk " + std::to_string(chunk);
            EXPECT_EQ(streamedOk, wholeOk) << what;
            if (wholeOk) {
                EXPECT_EQ(streamed, whole) << what;
            }
            EXPECT_EQ(streamedLog, wholeLog) << what;
        }
    // The streaming overload must also fail when nothing listens, and its callback must not be
    // needed.
    ClosedPort down;
    EXPECT_FALSE(UpdateServerRequest::GetBuild(
        1, "FW", "1", [](const char *, size_t) {}, down.url().c_str(), false));
}
