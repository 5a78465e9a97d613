/*
 * Tests the Updater against a loopback HTTP server whose answers come from a simulated server
 * model. The tests cover downloading the recommended or a chosen build, validation against the
 * server's build list, refusals, failures that leave the per-device store unchanged, local build
 * listing, load_bird, the build report layout, and the cleanup of temporary image files. The
 * fixture's serve() rebuilds the model and the server, optionally with faults, and the shape hook
 * can rewrite a reply before it is sent. ops() reads back the op= value of each request the model
 * recorded, so tests can check the request sequence; device files live under store/40F5849A/.
 */
#include "Updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <thread>
#include <stdexcept>

#include "BirdBuilder.h"
#include "ClosedPort.h"
#include "KeyValueStore.h"
#include "SimHttpServer.h"
#include "SimServerModel.h"
#include "TempDir.h"

namespace {

// Keeps every line and counts the spinner's turns.
class RecordingDisplay : public UpdaterDisplayInterface {
  public:
    // The "I " or "E " prefix keeps the kind of each message and the order of info and error
    // messages in one vector, so expectations must include the prefix.
    std::vector<std::string> lines; // "I text" or "E text"
    int spins = 0;
    bool spinnerStopped = false;

    void display_progress(bool) override {}
    void update_progress(double, const char *) override {}
    void update_spinner(bool running, const char *label) override {
        // Any spinner label other than "Downloading" fails the running test.
        EXPECT_STREQ(label, "Downloading");
        if (running)
            ++spins;
        else
            spinnerStopped = true;
    }
    void info_message(const char *text) override { lines.push_back(std::string("I ") + text); }
    void error_message(const char *text) override { lines.push_back(std::string("E ") + text); }
    bool has(const std::string &line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
};

constexpr uint32_t kSerial = 0x40F5849A;

std::string randomBytes(size_t size, uint32_t seed) {
    std::string out(size, '\0');
    // A fixed seed gives the same bytes on every run, so images built from it can be compared byte
    // for byte.
    std::mt19937 rng(seed);
    for (auto &c : out)
        c = static_cast<char>(rng());
    return out;
}

// An image of many pieces: random firmware stays as large as it is when compressed.
std::string largeImage(size_t payload) {
    // Seed 120 is fixed, so two calls with the same size produce identical images.
    const std::string bytes = randomBytes(payload, 120);
    BirdBuilder b;
    b.addInfo(120, "1.10.0", kSerial, "AX-HUB").addFirmware(0x1000, BirdBuilder::Bytes(bytes.begin(), bytes.end()));
    return b.setCompressionLevel(1).str();
}

std::string image(uint64_t build, const std::string &version) {
    BirdBuilder::Bytes payload(300); // varied: a run of one value inflates beyond what the reader accepts
    // For i = 1 and build 120 the value is (2654435881 >> 13) = 324027, which keeps 187 as a byte;
    // the 64-bit product does not wrap for 300 entries.
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t>((i * 2654435761u + build) >> 13);
    BirdBuilder b;
    b.addInfo(build, version, kSerial, "AX-HUB").addFirmware(0x1000, payload);
    return b.str();
}

// The store in a temp folder and a loopback update server that recommends build 120.
class UpdaterTest : public ::testing::Test {
  protected:
    TempDir dir;
    // Members initialise in declaration order, so dir exists before store asks it for a path.
    std::string store = dir.file("updater");
    RecordingDisplay display;
    std::unique_ptr<sim::SimServerModel> model;
    std::unique_ptr<sim::SimHttpServer> server;
    // serve() copies image120 into the catalogue, so a test that replaces it must do so before
    // calling serve().
    std::string image120 = image(120, "1.10.0");
    // Reshapes the model's answers (target, reply) before they are sent; none: as they are.
    std::function<void(const std::string &, sim::SimReply &)> shape;

    // Every call starts a fresh model, so Records() and ops() see only requests made after the
    // latest serve().
    void serve(std::vector<sim::SimFault> faults = {}) {
        // Build 99 has an image but is not in the list, so it can only be fetched with override.
        sim::SimCatalogue c = sim::ParseCatalogue("device 40F5849A recommend 120 firmware FW-A token aa.bb.cc\n"
                                                  "build 40F5849A 100 1.9.2\n"
                                                  "build 40F5849A 120 1.10.0\n"
                                                  "build 40F5849A 12 1.0.12\n");
        c.images["40F5849A/120"] = image120;
        c.images["40F5849A/99"] = image(99, "0.9.9");
        c.images["40F5849A/12"] = image(12, "1.0.12");
        // The old server is destroyed before the model is replaced, because its handler reads
        // this->model on every request.
        server.reset();
        model = std::make_unique<sim::SimServerModel>(std::move(c), std::move(faults));
        // The handler looks up model and shape at request time, so later changes to shape take
        // effect only through a new serve().
        server = std::make_unique<sim::SimHttpServer>([this](const std::string &t) {
            sim::SimReply reply = model->Answer(t);
            if (shape)
                shape(t, reply);
            return reply;
        });
    }
    void SetUp() override { serve(); }

    Updater updater() { return Updater(server->url().c_str(), store.c_str(), display); }
    std::string deviceFile(const std::string &name) { return store + "/40F5849A/" + name; }
    // Takes the text between "op=" and the next '&';
    // "/cgi/u?bld=120&fw=FW-A&no_cal=false&op=bird&sn=40F5849A&" yields "bird".
    std::vector<std::string> ops() {
        std::vector<std::string> out;
        for (const auto &t : model->Records())
            out.push_back(t.substr(t.find("op=") + 3, t.find('&', t.find("op=")) - t.find("op=") - 3));
        return out;
    }
    std::set<std::string> deviceEntries() {
        std::set<std::string> names;
        // Without an error_code this iterator throws if the device folder does not exist.
        for (const auto &entry : std::filesystem::directory_iterator(deviceFile("")))
            names.insert(entry.path().filename().string());
        return names;
    }
    bool writingImage() {
        std::error_code ec;
        // With an error_code, a missing folder counts as no temporary file instead of throwing.
        for (const auto &entry : std::filesystem::directory_iterator(deviceFile(""), ec))
            if (entry.path().filename().string().rfind(".120.bird.tmp", 0) == 0)
                return true;
        return false;
    }
    std::string setting(const char *key) {
        // The settings file is reloaded on each call, and a missing key reads as "".
        KeyValueStore s;
        s.Load(deviceFile(".settings").c_str());
        return s.GetString(key, "");
    }
};

} // namespace

TEST_F(UpdaterTest, DownloadsTheRecommendedBuildAfterCheckingTheList) {
    EXPECT_EQ(updater().Download_Firmware(kSerial, "", false, false), 120u);
    EXPECT_EQ(display.lines, (std::vector<std::string>{"I Retrieving build 120", "I Validating build 120 with server",
                                                       "I Build 120 is valid"}));
    EXPECT_EQ(ops(), (std::vector<std::string>{"hi", "qu", "builds", "bird"}));
    EXPECT_EQ(model->Records().back(), "/cgi/u?bld=120&fw=FW-A&no_cal=false&op=bird&sn=40F5849A&");
    EXPECT_TRUE(readFile(deviceFile("120.bird")) == image(120, "1.10.0"));
    EXPECT_EQ(setting("LATEST_DOWNLOAD"), "120.bird");
    // LAST_DOWNLOAD_DATE is checked only by its length of 24 characters, not by its value.
    EXPECT_EQ(setting("LAST_DOWNLOAD_DATE").size(), 24u);
    EXPECT_GE(display.spins, 1);
    EXPECT_TRUE(display.spinnerStopped);
}

TEST_F(UpdaterTest, ChosenBuildsOverrideAndRefusals) {
    const struct {
        const char *build;
        bool override;
        uint32_t result;
        std::vector<std::string> ops;
        const char *line;
    } cases[] = {
        {"99", true, 99, {"hi", "qu", "bird"}, "I Override specified, skipping validation of build 99"},
        {"99", false, 0, {"hi", "qu", "builds"}, "E No valid build 99"},
        {"12x", false, 12, {"hi", "qu", "builds", "bird"}, "I Build 12 is valid"},
        {" 0120", false, 120, {"hi", "qu", "builds", "bird"}, "I Build 120 is valid"},
        {"x12", false, 0, {}, "E Build number 'x12' must be an number"},
        {"-5", false, 0, {}, "E Build number '-5' must be an number"},
        {"99999999999", false, 0, {}, "E Build number '99999999999' must be an number"},
    };
    for (const auto &c : cases) {
        // Each case gets a fresh model, so ops() reflects that case alone.
        serve();
        display.lines.clear();
        // Leading digits are parsed: "12x" gives 12 and " 0120" gives 120, while a leading letter,
        // a minus sign, or 99999999999 (above 4294967295) is refused before any request is made.
        EXPECT_EQ(updater().Download_Firmware(kSerial, c.build, c.override, false), c.result) << c.build;
        EXPECT_EQ(ops(), c.ops) << c.build;
        EXPECT_TRUE(display.has(c.line)) << c.build << ": " << testing::PrintToString(display.lines);
    }
    display.lines.clear();
    // A zero serial is refused with a single message and no result.
    EXPECT_EQ(updater().Download_Firmware(0, "", false, false), 0u);
    EXPECT_EQ(display.lines, std::vector<std::string>{"E Serial Number must be non-zero"});
}

// Whatever goes wrong with the image, the store keeps what it had and nothing is recorded.
TEST_F(UpdaterTest, AFailedDownloadLeavesTheStoreAsItWas) {
    HTTPTimeouts saved = HTTPRequest::Timeouts();
    // The middle field is the read time-out, here 1, so the stall case ends quickly; it is
    // restored at the end of the test.
    HTTPRequest::SetTimeouts({saved.connect_ms, 1, saved.total_seconds});
    const struct {
        const char *fault;
        bool downloadFailed; // the request itself failed
    } cases[] = {{"truncate:bird", false}, {"badchar:bird", false}, {"notbird:bird", false},
                 {"status500:bird", true}, {"error:bird", true},    {"stall:bird", true}};
    for (const auto &c : cases) {
        TempDir fresh;
        store = fresh.file("updater");
        // A clean first download gives the store a recorded image and settings to compare against.
        serve();
        ASSERT_EQ(Updater(server->url().c_str(), store.c_str(), display).Download_Firmware(kSerial, "120", true, false),
                  120u);
        // Overwriting the image with a marker shows whether a failed download replaced it.
        writeFile(deviceFile("120.bird"), "EARLIER");
        const std::string settings = readFile(deviceFile(".settings"));
        serve({sim::ParseFault(c.fault)});
        display.lines.clear();
        display.spins = 0;
        EXPECT_EQ(updater().Download_Firmware(kSerial, "120", true, false), 0u) << c.fault;
        EXPECT_EQ(display.lines.back(), "E Failed to retrieve a valid BIRD file") << c.fault;
        // Only faults in the request itself (status 500, error, stall) add "E Download failed";
        // bodies that arrive but do not decode report only the final message.
        EXPECT_EQ(display.has("E Download failed"), c.downloadFailed) << c.fault;
        EXPECT_EQ(readFile(deviceFile("120.bird")), "EARLIER") << c.fault;
        EXPECT_EQ(readFile(deviceFile(".settings")), settings) << c.fault;
        if (std::string(c.fault) == "stall:bird") {
            // A stall that lasts about the one-second time-out still turns the spinner at least
            // five times.
            EXPECT_GE(display.spins, 5) << "the spinner keeps turning while the request stalls";
        }
    }
    HTTPRequest::SetTimeouts(saved);
}

TEST_F(UpdaterTest, AnImageThatCannotBeWrittenIsNotRecorded) {
    // A directory at the image's path makes the write fail, so LATEST_DOWNLOAD must stay empty.
    std::filesystem::create_directories(deviceFile("120.bird/keep")); // nothing can replace a directory
    EXPECT_EQ(updater().Download_Firmware(kSerial, "", false, false), 0u);
    ASSERT_FALSE(display.lines.empty());
    EXPECT_EQ(display.lines.back().rfind("E Failed to write file with ", 0), 0u) << display.lines.back();
    EXPECT_TRUE(std::filesystem::is_directory(deviceFile("120.bird/keep")));
    EXPECT_EQ(setting("LATEST_DOWNLOAD"), "");
}

TEST_F(UpdaterTest, ServerFailuresBecomeMessagesAndEmptyResults) {
    // A port with nothing listening makes each of the three calls fail with the same message.
    ClosedPort closed;
    const std::string url = closed.url();
    Updater down(url.c_str(), store.c_str(), display);
    EXPECT_TRUE(down.Get_BuildList(kSerial).empty());
    EXPECT_EQ(down.Get_JWT(kSerial), "");
    EXPECT_EQ(down.Download_Firmware(kSerial, "", false, false), 0u);
    const std::string failed = "E Server request failed for " + url;
    EXPECT_EQ(display.lines, (std::vector<std::string>{failed, failed, failed}));
    EXPECT_FALSE(std::filesystem::exists(store)) << "a download refused before the store is made leaves no trace";

    // Each call fails at a different operation; Download_Firmware stops at qu with "No build
    // information".
    serve({sim::ParseFault("error:builds"), sim::ParseFault("error:ent_jwt"), sim::ParseFault("error:qu")});
    display.lines.clear();
    EXPECT_TRUE(updater().Get_BuildList(kSerial).empty());
    EXPECT_EQ(updater().Get_JWT(kSerial), "");
    EXPECT_EQ(updater().Download_Firmware(kSerial, "", false, false), 0u);
    EXPECT_EQ(display.lines,
              (std::vector<std::string>{"E Failed to retrieve builds for 40F5849A",
                                        "E Failed to retrieve jwt for 40F5849A", "E No build information for device"}));
}

TEST_F(UpdaterTest, BuildListAndToken) {
    // The expected order is by text, not by number: "12" comes before "120".
    EXPECT_EQ(updater().Get_BuildList(kSerial), (BuildList{{"100", "1.9.2"}, {"12", "1.0.12"}, {"120", "1.10.0"}}));
    EXPECT_EQ(updater().Get_JWT(kSerial), "aa.bb.cc");
    EXPECT_TRUE(display.lines.empty());
}

TEST_F(UpdaterTest, LocalBuildsListEveryFileWithTheImagesVersions) {
    std::filesystem::create_directories(deviceFile(""));
    writeFile(deviceFile("100.bird"), image(100, "1.9.2"));
    writeFile(deviceFile("200.bird"), image(200, "2.0.0"));
    writeFile(deviceFile("notes.txt"), "hello");
    // A file named like an image that does not load, and a file that is not an image, are both
    // listed with an empty version.
    writeFile(deviceFile("300.bird"), "bird\x01\x01 but nothing loads");
    EXPECT_EQ(updater().Get_BuildListLocal(kSerial),
              (BuildList{{"100", "1.9.2"}, {"200", "2.0.0"}, {"300", ""}, {"notes.txt", ""}}));
    // A serial with no folder gives an empty list.
    EXPECT_TRUE(updater().Get_BuildListLocal(0x11111111).empty());
}

TEST_F(UpdaterTest, LoadBirdDownloadsOnlyWhenAllowed) {
    try {
        // With downloading not allowed and no local file, load_bird throws and no request reaches
        // the server.
        updater().load_bird("Updating", "", kSerial, 120, false);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Error reading birdfile");
    }
    EXPECT_TRUE(model->Records().empty());
    BirdFile loaded = updater().load_bird("Recovering", "", kSerial, 120, true);
    EXPECT_EQ(loaded.GetBuild(), 120u);
    EXPECT_TRUE(display.has("I Recovering firmware with build: 120"));
    EXPECT_TRUE(display.has("I Downloading firmware build 120"));

    writeFile(dir.file("mine.bird"), image(7, "0.0.7"));
    // A given file path is loaded even though the build argument is 0.
    EXPECT_EQ(updater().load_bird("Updating", dir.file("mine.bird"), kSerial, 0, false).GetBuild(), 7u);
    EXPECT_TRUE(display.has("I Updating from Birdfile: " + dir.file("mine.bird")));
    EXPECT_THROW(updater().load_bird("Updating", dir.file("missing.bird"), kSerial, 0, false), std::runtime_error);
}

TEST(BuildReport, NewestFirstInFifteenCharacterColumns) {
    RecordingDisplay display;
    // Rows are ordered by version, newest first, comparing parts as numbers (1.10.0 above 1.9.2);
    // every column is padded or cut to 15 characters.
    cli::_display_builds(
        display, {{"100", "1.9.2"}, {"120", "1.10.0"}, {"90", "2.0.0"}, {"1234567890123456789", "1.0.0"}}, 0x40F5849A);
    EXPECT_EQ(display.lines, (std::vector<std::string>{
                                 "I Build List for device [40F5849A]:\n",
                                 "I Build          \tVersion        ",
                                 "I 90             \t2.0.0          ",
                                 "I 120            \t1.10.0         ",
                                 "I 100            \t1.9.2          ",
                                 "I 123456789012345\t1.0.0          ",
                             }));
    display.lines.clear();
    // An empty list prints the serial as eight hex digits, and an empty token prints "I ".
    cli::_display_builds(display, {}, 0x1234);
    cli::_display_jwt(display, "");
    EXPECT_EQ(display.lines, (std::vector<std::string>{"I No builds found for device [00001234]", "I "}));
}

// The answer is decoded into the store as it arrives, however the server cuts it; what stays
// is the image and its record, no temporary file.
TEST_F(UpdaterTest, TheImageIsDecodedAsItArrivesWhateverItsPieces) {
    const struct {
        const char *name;
        bool large;
        // A nonzero chunk sends the body in pieces of that many bytes.
        size_t chunk; // 0: one body with a Content-Length
    } cases[] = {{"small, whole", false, 0},
                 {"small, byte by byte", false, 1},
                 {"small, in threes", false, 3},
                 {"large, whole", true, 0},
                 {"large, in 4 KiB chunks", true, 4096}};
    for (const auto &c : cases) {
        TempDir fresh;
        store = fresh.file("updater");
        // Random firmware barely compresses, so the large case produces an answer of many chunks.
        image120 = c.large ? largeImage(300 * 1024) : image(120, "1.10.0");
        // shape is set before serve(), so the new server's handler sees it.
        shape = [chunk = c.chunk](const std::string &target, sim::SimReply &reply) {
            if (target.find("op=bird") != std::string::npos)
                reply.chunkSize = chunk;
        };
        serve();
        EXPECT_EQ(updater().Download_Firmware(kSerial, "", false, false), 120u) << c.name;
        EXPECT_TRUE(readFile(deviceFile("120.bird")) == image120) << c.name;
        // Only the image and settings remain, with no leftover temporary file.
        EXPECT_EQ(deviceEntries(), (std::set<std::string>{".settings", "120.bird"})) << c.name;
        EXPECT_EQ(setting("LATEST_DOWNLOAD"), "120.bird") << c.name;
    }
}

// Failures once the image has begun to arrive: the temporary file goes, the earlier image
// stays, nothing is recorded, and the messages are those of a download held whole.
TEST_F(UpdaterTest, ADownloadThatFailsPartWayLeavesNoTemporaryFile) {
    const HTTPTimeouts saved = HTTPRequest::Timeouts();
    // An "ok" line followed by valid Base64 of random bytes is well-formed as an answer but holds
    // no image.
    const std::string notBird = "ok\n" + sim::Base64Encode(randomBytes(256 * 1024, 7)) + "\n";
    const struct {
        const char *name;
        std::function<void(sim::SimReply &)> shape;
        long stallSeconds;
        bool dropWhileWriting; // close the connection once the temporary file is there
        bool downloadFailed;   // the request itself failed
    } cases[] = {
        {"invalid Base64 in a late chunk",
         [](sim::SimReply &r) {
             // The damage sits 100 bytes from the end, so earlier 4096-byte chunks are already
             // decoded and written to the temporary file when it is found.
             r.body[r.body.size() - 100] = '*';
             r.chunkSize = 4096;
         },
         60, false, false},
        {"Base64 cut short", [](sim::SimReply &r) { r.body.erase(r.body.size() - 4, 3); }, 60, false, false},
        {"valid Base64 of no image",
         [&](sim::SimReply &r) {
             r.body = notBird;
             r.chunkSize = 4096;
         },
         60, false, false},
        {"server error",
         [](sim::SimReply &r) {
             r = sim::SimReply{500, "Internal Server Error\n"};
         },
         60, false, true},
        {"connection dropped mid-body",
         [](sim::SimReply &r) {
             // The server stops sending after half the body; with a 60 s time-out the watcher ends
             // it by stopping the server, and with 1 s the client gives up.
             r.stall = true;
             r.stallAfter = r.body.size() / 2;
         },
         60, true, true},
        {"abandoned when the server stalls",
         [](sim::SimReply &r) {
             r.stall = true;
             r.stallAfter = r.body.size() / 2;
         },
         1, false, true},
    };
    // A large image keeps the download running long enough for the watcher to see the temporary
    // file.
    image120 = largeImage(256 * 1024);
    for (const auto &c : cases) {
        TempDir fresh;
        store = fresh.file("updater");
        // Clearing shape keeps the seeding download unaltered.
        shape = nullptr;
        serve();
        ASSERT_EQ(updater().Download_Firmware(kSerial, "120", true, false), 120u) << c.name;
        writeFile(deviceFile("120.bird"), "EARLIER");
        const std::string settings = readFile(deviceFile(".settings"));
        // The lambda holds c by reference; c lives for the whole iteration, which outlasts every
        // request made with this shape.
        shape = [&c](const std::string &target, sim::SimReply &reply) {
            if (target.find("op=bird") != std::string::npos)
                c.shape(reply);
        };
        serve();
        // Only the read time-out changes per case, and it is restored right after the download.
        HTTPRequest::SetTimeouts({saved.connect_ms, c.stallSeconds, saved.total_seconds});
        display.lines.clear();

        std::atomic<bool> done{false};
        bool sawTemporary = false;
        std::thread watcher([&] {
            // The watcher polls every 5 ms and stops early once done is set after the download
            // returns.
            for (int i = 0; i < 4000 && !done; ++i) { // 20 s at most
                if (writingImage()) {
                    sawTemporary = true;
                    if (c.dropWhileWriting) {
                        // Stopping the server from this thread cuts the connection while the body
                        // is still being written.
                        server->stop();
                        return;
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        const uint32_t result = updater().Download_Firmware(kSerial, "120", true, false);
        done = true;
        // join() makes the watcher's write to sawTemporary visible before it is read.
        watcher.join();
        HTTPRequest::SetTimeouts(saved);

        EXPECT_EQ(result, 0u) << c.name;
        EXPECT_EQ(display.lines.back(), "E Failed to retrieve a valid BIRD file") << c.name;
        EXPECT_EQ(display.has("E Download failed"), c.downloadFailed) << c.name;
        EXPECT_EQ(readFile(deviceFile("120.bird")), "EARLIER") << c.name;
        EXPECT_EQ(readFile(deviceFile(".settings")), settings) << c.name;
        EXPECT_EQ(deviceEntries(), (std::set<std::string>{".settings", "120.bird"})) << c.name;
        // Other cases can fail before the watcher's first poll, so a temporary file is required
        // only here.
        if (c.stallSeconds == 1 || c.dropWhileWriting) {
            EXPECT_TRUE(sawTemporary) << c.name << ": the image is written while it arrives";
        }
    }
}

// A download whose process was killed leaves its hidden temporary behind; the next download of
// that build removes it, but not one that a running process is still writing.
TEST_F(UpdaterTest, TheTemporaryOfAKilledDownloadIsRemovedByTheNext) {
    // The child exits at once and is reaped, giving a pid whose process has ended.
    pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    std::filesystem::create_directories(deviceFile(""));
    // Temporary names follow ".<build>.bird.tmp<pid>.<n>"; only the first is for build 120 and an
    // ended process.
    const std::string killed = ".120.bird.tmp" + std::to_string(gone) + ".0";
    const std::string running = ".120.bird.tmp" + std::to_string(getpid()) + ".999";
    const std::string otherBuild = ".12.bird.tmp" + std::to_string(gone) + ".0";
    for (const auto &name : {killed, running, otherBuild})
        writeFile(deviceFile(name), "PART");
    EXPECT_EQ(updater().Download_Firmware(kSerial, "", false, false), 120u);
    // Only the ended process's build 120 temporary is removed; the running one and the other
    // build's file remain.
    EXPECT_EQ(deviceEntries(), (std::set<std::string>{".settings", "120.bird", running, otherBuild}));
}
