#include "HTTPRequest.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <stdexcept>
#include <vector>

#include "ClosedPort.h"
#include "SimHttpServer.h"
#include "SimProcess.h"
#include "TempDir.h"

namespace {

// A loopback server whose answer the test chooses, remembering every target it got.
class HTTPRequestTest : public ::testing::Test {
  protected:
    sim::SimReply reply{200, "ok\n"};
    std::mutex mutex;
    std::vector<std::string> targets;
    sim::SimHttpServer server{[this](const std::string &target) {
        std::lock_guard<std::mutex> lock(mutex);
        targets.push_back(target);
        return reply;
    }};

    std::string lastTarget() {
        std::lock_guard<std::mutex> lock(mutex);
        return targets.empty() ? "" : targets.back();
    }
};

std::string curlText(CURLcode code) { return curl_easy_strerror(code); }

// The text GET of url throws, or "no exception".
std::string failureOf(const std::string &url) {
    ParameterMap parameters{{"op", "hi"}};
    try {
        HTTPRequest::GET(url.c_str(), parameters);
        return "no exception";
    } catch (const std::runtime_error &e) {
        return e.what();
    }
}

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0)
            close(fd);
    }
};

} // namespace

TEST(HTTPRequestURL, KeysInAscendingOrderEachFollowedByAmpersand) {
    EXPECT_EQ(HTTPRequest::BuildURL("http://h/cgi/u", {}), "http://h/cgi/u");
    ParameterMap reversed;
    reversed["rv"] = "2";
    reversed["op"] = "hi";
    EXPECT_EQ(HTTPRequest::BuildURL("http://h/cgi/u", reversed), "http://h/cgi/u?op=hi&rv=2&");
    // Byte-wise order: upper case before lower case.
    EXPECT_EQ(HTTPRequest::BuildURL("b", {{"b", "1"}, {"B", "2"}, {"a", ""}}), "b?B=2&a=&b=1&");
    // Values are sent as they stand: the callers escape.
    EXPECT_EQ(HTTPRequest::BuildURL("b", {{"fp", "0000000A%200000000B"}, {"x", "a&b=c"}}),
              "b?fp=0000000A%200000000B&x=a&b=c&");
}

TEST_F(HTTPRequestTest, SendsTheQueryAndReturnsStatusAndBody) {
    ParameterMap parameters{{"rv", "2"}, {"op", "hi"}, {"fp", "0000000A%200000000B"}};
    HTTPResponse response = HTTPRequest::GET(server.url().c_str(), parameters);
    EXPECT_EQ(lastTarget(), "/cgi/u?fp=0000000A%200000000B&op=hi&rv=2&");
    EXPECT_EQ(std::string(response.get_request()), server.url() + "?fp=0000000A%200000000B&op=hi&rv=2&");
    EXPECT_EQ(response.get_status(), 200);
    EXPECT_EQ(std::string(response.get_response()), "ok\n");
}

TEST_F(HTTPRequestTest, NoParametersMeansNoQuestionMark) {
    ParameterMap none;
    HTTPRequest::GET(server.url("/x").c_str(), none);
    EXPECT_EQ(lastTarget(), "/x");
}

TEST_F(HTTPRequestTest, ErrorStatusesComeBackWithTheirBody) {
    for (int status : {404, 500}) {
        reply = sim::SimReply{status, "gone\n"};
        ParameterMap parameters{{"op", "hi"}};
        HTTPResponse response = HTTPRequest::GET(server.url().c_str(), parameters);
        EXPECT_EQ(response.get_status(), status);
        EXPECT_EQ(response.body(), "gone\n");
    }
    reply = sim::SimReply{200, ""};
    ParameterMap parameters;
    HTTPResponse empty = HTTPRequest::GET(server.url().c_str(), parameters);
    EXPECT_EQ(empty.get_status(), 200);
    EXPECT_EQ(empty.body(), "");
}

// Chunk boundaries that do not fall on anything meaningful, and a body large enough to
// arrive in many callbacks, with a zero byte inside.
TEST_F(HTTPRequestTest, ChunkedAndLargeBodiesArriveWhole) {
    std::string large;
    for (int i = 0; i < 3 * 1024 * 1024; ++i)
        large += static_cast<char>(i * 7 + i / 251);
    const std::string small = large.substr(0, 20000);
    const std::pair<const std::string *, size_t> cases[] = {{&large, 0}, {&large, 65536}, {&small, 7}};
    for (const auto &[text, chunk] : cases) {
        const std::string &body = *text;
        reply = sim::SimReply{200, body};
        reply.chunkSize = chunk;
        ParameterMap parameters{{"op", "bird"}};
        HTTPResponse response = HTTPRequest::GET(server.url().c_str(), parameters);
        ASSERT_EQ(response.body().size(), body.size()) << "chunk " << chunk;
        EXPECT_TRUE(response.body() == body) << "chunk " << chunk;
    }
}

// A streamed body comes in arrival order with its status, none of it kept by the transport;
// a sink that gives up ends the transfer with the library's error.
TEST_F(HTTPRequestTest, AStreamedBodyArrivesInOrderAndItsSinkMayAbandonIt) {
    std::string body;
    for (int i = 0; i < 2 * 1024 * 1024; ++i)
        body += static_cast<char>(i * 13 + i / 509);
    for (int status : {200, 404}) {
        reply = sim::SimReply{status, body};
        reply.chunkSize = 4096;
        std::string got;
        size_t pieces = 0;
        ParameterMap parameters{{"op", "bird"}};
        long answered = HTTPRequest::GET(server.url().c_str(), parameters, [&](long code, const char *data, size_t n) {
            EXPECT_EQ(code, status);
            got.append(data, n);
            ++pieces;
            return true;
        });
        EXPECT_EQ(answered, status);
        EXPECT_TRUE(got == body) << status;
        EXPECT_GT(pieces, 1u);
    }
    size_t pieces = 0;
    ParameterMap parameters{{"op", "bird"}};
    EXPECT_THROW(
        HTTPRequest::GET(server.url().c_str(), parameters, [&](long, const char *, size_t) { return ++pieces < 2; }),
        std::runtime_error);
    EXPECT_EQ(pieces, 2u);
}

TEST(HTTPRequestDown, AServerThatIsDownThrowsTheLibraryText) {
    ClosedPort down;
    EXPECT_EQ(failureOf(down.url()), curlText(CURLE_COULDNT_CONNECT));
}

TEST_F(HTTPRequestTest, AStalledAnswerIsAbortedInsteadOfHanging) {
    HTTPTimeouts saved = HTTPRequest::Timeouts();
    HTTPRequest::SetTimeouts({saved.connect_ms, 1, saved.total_seconds});
    reply = sim::SimReply{200, std::string(1000, 'x')};
    reply.stall = true;
    reply.stallAfter = 0;
    EXPECT_EQ(failureOf(server.url()), curlText(CURLE_OPERATION_TIMEDOUT));
    HTTPRequest::SetTimeouts(saved);
}

// A listener whose accept queue is full drops the connection request, so the connection
// is never made: only the connect limit ends the wait (the library's own is minutes).
TEST(HTTPRequestDown, AConnectionThatIsNeverAcceptedTimesOut) {
    Fd listener{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)}, queued{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    ASSERT_GE(listener.fd, 0);
    ASSERT_GE(queued.fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener.fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener.fd, 0), 0); // room for one pending connection, never accepted
    ASSERT_EQ(getsockname(listener.fd, reinterpret_cast<sockaddr *>(&address), &length), 0);
    ASSERT_EQ(connect(queued.fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);

    HTTPTimeouts saved = HTTPRequest::Timeouts();
    HTTPRequest::SetTimeouts({300, saved.stall_seconds, saved.total_seconds});
    EXPECT_EQ(failureOf("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/cgi/u"),
              curlText(CURLE_OPERATION_TIMEDOUT));
    HTTPRequest::SetTimeouts(saved);
}

// A server that trickles its answer a few bytes a second never stalls by the stall rule;
// only the cap on a whole request ends it.
TEST(HTTPRequestDown, AnAnswerThatTricklesForeverIsCutOffByTheTotalLimit) {
    Fd listener{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    ASSERT_GE(listener.fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener.fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener.fd, 1), 0);
    ASSERT_EQ(getsockname(listener.fd, reinterpret_cast<sockaddr *>(&address), &length), 0);

    std::atomic<bool> done{false};
    std::thread trickler([&] {
        Fd peer{accept(listener.fd, nullptr, nullptr)};
        if (peer.fd < 0)
            return;
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n";
        if (send(peer.fd, head.data(), head.size(), MSG_NOSIGNAL) < 0)
            return;
        // bounded: 20 s at most, far beyond the limit under test
        for (int i = 0; i < 200 && !done; ++i) {
            if (send(peer.fd, "x", 1, MSG_NOSIGNAL) < 0)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    HTTPTimeouts saved = HTTPRequest::Timeouts();
    HTTPRequest::SetTimeouts({saved.connect_ms, 1, 2});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/cgi/u"),
              curlText(CURLE_OPERATION_TIMEDOUT));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
    HTTPRequest::SetTimeouts(saved);
    done = true;
    shutdown(listener.fd, SHUT_RDWR); // wakes the accept should the request never have come
    trickler.join();
}

// A server whose certificate names the right host but is signed by nobody we trust must
// be refused: anyone on the path could otherwise hand out firmware.
TEST(HTTPRequestTls, AnUntrustedCertificateIsRefused) {
    const char *openssl = "/usr/bin/openssl";
    if (access(openssl, X_OK) != 0)
        GTEST_SKIP() << "openssl is not installed";
    TempDir dir;
    std::string make = std::string(openssl) +
                       " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                       "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                       dir.file("key.pem") + " -out " + dir.file("cert.pem") + " >/dev/null 2>&1";
    ASSERT_EQ(system(make.c_str()), 0);
    // s_server announces its port as "ACCEPT 127.0.0.1:PORT", line-buffered only through stdbuf.
    SimProcess tls("/usr/bin/stdbuf",
                   {"-oL", openssl, "s_server", "-accept", "127.0.0.1:0", "-www", "-cert", dir.file("cert.pem"), "-key",
                    dir.file("key.pem")},
                   20000, "ACCEPT ");
    EXPECT_EQ(failureOf("https://" + tls.endpoint() + "/cgi/u"), curlText(CURLE_PEER_FAILED_VERIFICATION));
}
