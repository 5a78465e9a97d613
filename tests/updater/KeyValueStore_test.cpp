/*
 * Checks KeyValueStore, a store of text entries loaded from and saved to a file of KEY=value
 * lines, through its public calls only. Each test writes files in a TempDir, loads them, reads
 * entries through the typed getters, changes them with Add, and checks the exact text Save writes
 * back. Save stamps UPDATED_TIME only when the store has changed, and loading a missing file
 * creates it with both time entries. The failure tests send Log output to a temporary file, with
 * DEBUG_Attributes on, to read the exact error line. The last test kills a saving child process to
 * show that a save never leaves a torn file.
 */
#include "KeyValueStore.h"
#include "Log.h"

#include "TempDir.h"
#include "TextMatch.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Entries = std::map<std::string, std::string>;

// Matches the 24-character time text the store writes: a three-letter weekday and month, a day
// padded with a space, hh:mm:ss, and a four-digit year.
const char *const kTimeText("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}");

TEST(KeyValueStore, ParsesLinesAsDocumented) {
    struct Case {
        const char *name;
        std::string text;
        Entries want;
    };
    // With "L=" and the line feed, a line holding this value is 2047 characters long. The case
    // below adds one "x" and shows that a 2048-character line ends loading, so only the entries
    // read before it are kept.
    const std::string longValue(2044, 'v');
    const Case cases[] = {
        {"blanksAroundKeyAndValue", "  KEY =  some value  \r\n", {{"KEY", "some value"}}},
        {"tabsAroundKeyAndValue", "\tK\t=\tv\t\n", {{"K", "v"}}},
        {"equalsInValue", "A=b=c\n", {{"A", "b=c"}}},
        {"comment", "#X=1\n", {}},
        {"indentedHashIsAKey", " #X=1\n", {{"#X", "1"}}},
        {"lastOneWins", "X=1\nX=2\n", {{"X", "2"}}},
        {"shortestEntry", "a=\n", {{"a", ""}}},
        {"tooShort", "a\n=\n", {}},
        {"noEquals", "abc\nK=v\n", {{"K", "v"}}},
        {"emptyKey", "  =v\n", {}},
        {"lastLineWithoutLineFeed", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
        {"longestLineThatFits", "L=" + longValue + "\nB=2\n", {{"L", longValue}, {"B", "2"}}},
        {"lineTooLongStopsLoading", "A=1\nL=" + longValue + "x\nB=2\n", {{"A", "1"}}},
    };
    // Each case gets its own directory, so no file from an earlier case is loaded with it.
    for (const Case &c : cases) {
        TempDir tmp;
        std::string path = tmp.file("settings");
        writeFile(path, c.text);
        KeyValueStore kv(path.c_str());
        EXPECT_EQ(kv.Entries(), c.want) << c.name;
        // Loading alone never sets the changed flag, and the file must keep its text byte for
        // byte.
        EXPECT_FALSE(kv.IsChanged()) << c.name;
        EXPECT_EQ(kv.FileName(), path);
        EXPECT_EQ(readFile(path), c.text) << c.name << ": loading must not rewrite the file";
    }
}

TEST(KeyValueStore, SavesSortedLinesAndLeavesUnchangedTimesAlone) {
    TempDir tmp;
    std::string path = tmp.file("settings");
    writeFile(path, "B=2\nA=b=c\nUPDATED_TIME=long ago\n");
    KeyValueStore kv(path.c_str());
    // Adding the text a key already holds leaves the store unchanged. The Save that follows still
    // rewrites the file sorted by key, but it keeps the old UPDATED_TIME, because the time is only
    // refreshed for a changed store.
    kv.Add("B", "2"); // same text: not a change
    EXPECT_FALSE(kv.IsChanged());
    kv.Save();
    EXPECT_EQ(readFile(path), "A=b=c\nB=2\nUPDATED_TIME=long ago\n");

    // The int overload stores "3", which is a real change. Save then clears the flag and replaces
    // UPDATED_TIME with the current time, which a second store reads back from disk.
    kv.Add("B", 3);
    EXPECT_TRUE(kv.IsChanged());
    kv.Save();
    EXPECT_FALSE(kv.IsChanged());
    KeyValueStore reread(path.c_str());
    EXPECT_STREQ(reread["B"], "3");
    EXPECT_TRUE(regexMatch(reread.GetString("UPDATED_TIME"), kTimeText)) << reread.GetString("UPDATED_TIME");
}

TEST(KeyValueStore, LoadingAMissingFileCreatesItWithBothTimes) {
    TempDir tmp;
    std::string path = tmp.file(".settings");
    // No file exists at this path, so the constructor writes one holding only CREATED_TIME and
    // UPDATED_TIME, both with the same time, and still reports no change.
    KeyValueStore kv(path.c_str());
    EXPECT_FALSE(kv.IsChanged());
    std::istringstream lines(readFile(path));
    std::string created, updated, extra;
    ASSERT_TRUE(std::getline(lines, created));
    ASSERT_TRUE(std::getline(lines, updated));
    EXPECT_FALSE(std::getline(lines, extra));
    ASSERT_EQ(created.rfind("CREATED_TIME=", 0), 0u) << created;
    ASSERT_EQ(updated.rfind("UPDATED_TIME=", 0), 0u) << updated;
    // "CREATED_TIME=" and "UPDATED_TIME=" are both 13 characters long, so substr(13) is the time
    // text.
    std::string time = created.substr(13);
    EXPECT_EQ(time.size(), 24u);
    EXPECT_TRUE(regexMatch(time, kTimeText)) << time;
    EXPECT_EQ(updated.substr(13), time);
    EXPECT_EQ(kv.GetString(KeyValueStore::KEY_CREATED_TIME), time);
}

TEST(KeyValueStore, AnExistingFileThatCannotBeReadIsNotReplaced) {
    TempDir tmp;
    std::string path = tmp.file(".settings");
    // A link to itself exists, yet every open of it fails with ELOOP. The store therefore cannot
    // read it, and it must neither remove nor replace it.
    ASSERT_EQ(symlink(path.c_str(), path.c_str()), 0); // opening it fails with ELOOP, yet it exists
    KeyValueStore kv(path.c_str());
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    // The creation time is still set in memory, as it is for a missing file.
    EXPECT_NE(kv[KeyValueStore::KEY_CREATED_TIME], nullptr); // kept in memory only

    // A later save cannot open it for writing either, so it leaves it alone too.
    FILE *log = tmpfile();
    // Log entries reach the temporary file only while DEBUG_Attributes is active. Both the output
    // and the package are switched back off before the file is read, so later tests log nothing.
    Log::SetOutput(log);
    Log::ActivatePackage(DEBUG_Attributes);
    kv.Add("K", "v");
    kv.Save();
    Log::SetOutput(nullptr);
    Log::DeactivatePackage(DEBUG_Attributes);
    rewind(log);
    char line[512] = {};
    ASSERT_NE(fgets(line, sizeof line, log), nullptr);
    fclose(log);
    // The error line ends with the errno of the failed open in parentheses.
    EXPECT_EQ(std::string(line), "Attibutes: Error - cannot open attributes file for writting: '" + path + "' (" +
                                     std::to_string(ELOOP) + ")\n");
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    // A failed save keeps the changed flag, so a later save can try again.
    EXPECT_TRUE(kv.IsChanged());
}

TEST(KeyValueStore, SaveKeepsTheFileMode) {
    TempDir tmp;
    std::string path = tmp.file("settings");
    writeFile(path, "A=1\n");
    // Owner read and write only; Save must keep these bits rather than give the file the mode of a
    // newly created one.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    KeyValueStore kv(path.c_str());
    kv.Add("B", "2");
    kv.Save();
    // Only the prefix is compared, since the UPDATED_TIME value differs from run to run.
    EXPECT_EQ(readFile(path).rfind("A=1\nB=2\nUPDATED_TIME=", 0), 0u);
    EXPECT_EQ(std::filesystem::status(path).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(KeyValueStore, LoadMergesIntoWhatIsThere) {
    TempDir tmp;
    writeFile(tmp.file("one"), "A=1\nB=1\n");
    writeFile(tmp.file("two"), "B=2\nC=2\n");
    KeyValueStore kv(tmp.file("one").c_str());
    // Load reads a second file on top of what is loaded: its keys win, the other keys stay, and
    // the store's file name becomes the second path.
    kv.Load(tmp.file("two").c_str());
    EXPECT_EQ(kv.Entries(), (Entries{{"A", "1"}, {"B", "2"}, {"C", "2"}}));
    EXPECT_EQ(kv.FileName(), tmp.file("two"));
}

TEST(KeyValueStore, GettersConvertOrFallBack) {
    TempDir tmp;
    std::string path = tmp.file("settings");
    writeFile(path, "BUILD=12345.bird\nEMPTY=\nHEX=0x1F\nhex=ff\nFLAG=2\nOFF=0\nD=2.5\nWORD=abc\n");
    KeyValueStore kv(path.c_str());
    // Conversion stops at the first non-digit, so "12345.bird" gives 12345.
    EXPECT_EQ(kv.GetInt("BUILD", -1), 12345);
    // An empty value counts as absent, so each number getter returns its default for EMPTY.
    // GetString instead returns the empty text when the key exists.
    EXPECT_EQ(kv.GetInt("EMPTY", 7), 7);
    EXPECT_EQ(kv.GetInt("WORD", 7), 0); // not a number: the conversion's result, not the default
    EXPECT_EQ(kv.GetHex("HEX", 0), 0x1Fu);
    EXPECT_EQ(kv.GetHex("hex", 0), 0xFFu);
    EXPECT_EQ(kv.GetHex("EMPTY", 0xAB), 0xABu);
    // Any nonzero number reads as true.
    EXPECT_TRUE(kv.GetBOOL("FLAG", false));
    EXPECT_FALSE(kv.GetBOOL("OFF", true));
    EXPECT_TRUE(kv.GetBOOL("EMPTY", true));
    EXPECT_DOUBLE_EQ(kv.GetDouble("D", 0), 2.5);
    EXPECT_DOUBLE_EQ(kv.GetDouble("EMPTY", 1.25), 1.25);
    EXPECT_EQ(kv.GetString("EMPTY", "default"), "");
    EXPECT_EQ(kv.GetString("ABSENT", "default"), "default");
    EXPECT_EQ(kv.GetString("ABSENT"), "");
    // operator[] gives nullptr for an absent key, and the stored text, possibly empty, for a
    // present one.
    EXPECT_EQ(kv["ABSENT"], nullptr);
    EXPECT_STREQ(kv["EMPTY"], "");
    EXPECT_FALSE(kv.IsChanged());
}

TEST(KeyValueStore, NumberGettersInsertAbsentKeysThatSaveThenWrites) {
    TempDir tmp;
    std::string path = tmp.file("settings");
    writeFile(path, "A=1\n");
    KeyValueStore kv(path.c_str());
    // The number getters insert an absent key with an empty value without setting the changed
    // flag; GetString and operator[] insert nothing.
    EXPECT_EQ(kv.GetInt("MISSING", 7), 7);
    EXPECT_EQ(kv.GetHex("MISSING_HEX", 3), 3u);
    EXPECT_EQ(kv.GetString("NOT_INSERTED", "x"), "x");
    EXPECT_EQ(kv["ALSO_NOT_INSERTED"], nullptr);
    EXPECT_FALSE(kv.IsChanged());
    kv.Save();
    // Save writes the inserted empty entries but no UPDATED_TIME, because the store never counted
    // as changed.
    EXPECT_EQ(readFile(path), "A=1\nMISSING=\nMISSING_HEX=\n");
}

TEST(KeyValueStore, AddFormatsAndMarksOnlyRealChanges) {
    TempDir tmp;
    KeyValueStore kv;
    // Ints are stored in decimal, doubles with "%f" (six decimals), and AddHex as "0x" followed by
    // eight upper-case hex digits.
    kv.Add("I", -42);
    kv.Add("D", 2.5);
    kv.AddHex("H", 0xABCD);
    kv.Add("S", std::string("text"));
    kv.Add("C", "chars");
    EXPECT_EQ(kv.Entries(),
              (Entries{{"C", "chars"}, {"D", "2.500000"}, {"H", "0x0000ABCD"}, {"I", "-42"}, {"S", "text"}}));

    KeyValueStore fresh;
    // Adding empty text for an absent key is no change, just as an empty value reads as absent.
    fresh.Add("E", ""); // an absent key counts as empty text
    EXPECT_FALSE(fresh.IsChanged());
    fresh.Add(KeyValueStore()); // nothing to copy
    EXPECT_FALSE(fresh.IsChanged());

    KeyValueStore other;
    other.Add("I", "1");
    other.Add("NEW", "n");
    fresh.Add(other);
    EXPECT_TRUE(fresh.IsChanged());
    kv.Add(other);
    EXPECT_STREQ(kv["I"], "1");
    EXPECT_STREQ(kv["NEW"], "n");

    KeyValueStore self;
    self.Add("A", "1");
    // Save adds UPDATED_TIME and clears the flag, so the store holds two entries before it is
    // added onto itself.
    self.Save(tmp.file("self").c_str());
    self.Add(self); // copies its one entry onto itself
    EXPECT_TRUE(self.IsChanged());
    EXPECT_EQ(self.Entries().size(), 2u);

    // "%f" of a large number is hundreds of characters long; none may be cut off.
    char big[512];
    // Formatting the same value here gives the expected text, over 300 characters long, which the
    // store must keep whole.
    snprintf(big, sizeof big, "%f", 1e300);
    ASSERT_GT(strlen(big), 300u);
    kv.Add("BIG", 1e300);
    EXPECT_EQ(kv.GetString("BIG"), big);
    EXPECT_DOUBLE_EQ(kv.GetDouble("BIG", 0), 1e300);

    // A copy carries both the entries and the changed flag, and clearing the copy leaves the
    // original's entries in place.
    KeyValueStore copy = kv;
    EXPECT_EQ(copy.Entries(), kv.Entries());
    EXPECT_TRUE(copy.IsChanged());
    copy.Clear();
    EXPECT_TRUE(copy.Entries().empty());
    EXPECT_FALSE(kv.Entries().empty());
}

TEST(KeyValueStore, SaveWithoutAnyNameUsesTheDefaultInTheWorkingDirectory) {
    TempDir tmp;
    std::filesystem::path before = std::filesystem::current_path();
    // The working directory moves into the temporary one so that the default ".settings" lands
    // there. It moves back right after Save, before any check can fail, so later tests run from
    // the old directory.
    std::filesystem::current_path(tmp.path());
    KeyValueStore kv;
    kv.Add("K", "v");
    kv.Save();
    std::filesystem::current_path(before);
    EXPECT_EQ(kv.FileName(), ".settings");
    std::string text = readFile(tmp.file(".settings"));
    EXPECT_EQ(text.rfind("K=v\nUPDATED_TIME=", 0), 0u) << text;
}

TEST(KeyValueStore, AFailedSaveIsLoggedAndKeepsTheStoreChanged) {
    TempDir tmp;
    // The directories in this path do not exist, so the open fails with errno 2 (no such file or
    // directory) and no file is created.
    std::string path = tmp.file("no/such/dir/.settings");
    FILE *log = tmpfile();
    Log::SetOutput(log);
    Log::ActivatePackage(DEBUG_Attributes);
    KeyValueStore kv;
    kv.Add("K", "v");
    kv.Save(path.c_str());
    Log::SetOutput(nullptr);
    Log::DeactivatePackage(DEBUG_Attributes);
    rewind(log);
    char line[512] = {};
    ASSERT_NE(fgets(line, sizeof line, log), nullptr);
    fclose(log);
    const std::string want = "Attibutes: Error - cannot open attributes file for writting: '" + path + "' (2)\n";
    EXPECT_EQ(std::string(line), want);
    EXPECT_TRUE(kv.IsChanged());
    EXPECT_FALSE(std::filesystem::exists(path));
}

// A child saves a large store over and over, each save one generation of values; it is
// killed at random moments. Whatever the moment, the file must hold one whole generation.
TEST(KeyValueStoreCrash, SaveKilledAtAnyMomentLeavesTheOldOrTheNewFile) {
    TempDir tmp;
    const std::string path = tmp.file(".settings");
    // The store gets enough keys, each with a value over 200 characters, that a save lasts long
    // enough for kills to land inside one.
    constexpr int kKeys = 3000;
    auto fill = [](KeyValueStore &kv, int generation) {
        char key[16];
        std::string value = "generation " + std::to_string(generation) + " " + std::string(200, 'x');
        for (int i = 0; i < kKeys; ++i) {
            // Zero-padded keys give the same sorted order in every generation.
            snprintf(key, sizeof key, "KEY%05d", i);
            kv.Add(key, value);
        }
    };
    // Returns the generation the file holds, or -1 when it is not one whole generation.
    auto generationOnDisk = [&]() {
        std::string text = readFile(path);
        // A file that does not end in a line feed was cut off during a write.
        if (text.empty() || text.back() != '\n')
            return -1;
        std::istringstream lines(text);
        std::string line;
        // -2 marks that no entry has been read yet; a real generation is never negative.
        int generation = -2, count = 0;
        while (std::getline(lines, line)) {
            if (line.rfind("UPDATED_TIME=", 0) == 0)
                continue;
            size_t at = line.find("=generation ");
            if (at == std::string::npos)
                return -1;
            // "=generation " is 12 characters, so the number starts right after it. The whole
            // value is then rebuilt from that number and compared, so a line cut short fails.
            int g = atoi(line.c_str() + at + 12);
            std::string value = "=generation " + std::to_string(g) + " " + std::string(200, 'x');
            if (line.compare(at, std::string::npos, value) != 0)
                return -1;
            if (generation != -2 && g != generation)
                return -1;
            generation = g;
            ++count;
        }
        // All kKeys entries must be present and all from one generation. UPDATED_TIME lines are
        // skipped, since their value varies.
        return count == kKeys ? generation : -1;
    };

    // One save's duration in this build (sanitizers slow it down many times) sets the
    // range of kill moments, so that some kills land after whole saves and most inside one.
    const auto before = std::chrono::steady_clock::now();
    KeyValueStore initial;
    fill(initial, 0);
    initial.Save(path.c_str());
    const auto saveUs =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - before);
    ASSERT_EQ(generationOnDisk(), 0);

    std::mt19937 random(20240611);
    // Kill moments range from zero to three times one save's duration, with at least 25 ms. The
    // fixed seed makes the moments repeat from run to run.
    std::uniform_int_distribution<long> delayUs(0, std::max<long>(25000, 3 * saveUs.count()));
    int last = 0, advanced = 0;
    for (int iteration = 0; iteration < 50; ++iteration) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            KeyValueStore kv;
            // Each child starts past the last generation seen on disk and saves until it is
            // killed; the upper bound only keeps the loop finite.
            for (int generation = last + 1; generation < last + 100000; ++generation) {
                fill(kv, generation);
                kv.Save(path.c_str());
            }
            // _exit skips the atexit handlers and stdio flushing the child inherited from the test
            // process.
            _exit(0);
        }
        usleep(static_cast<useconds_t>(delayUs(random))); // the moment of the kill, not a wait for anything
        // SIGKILL cannot be caught, so the child gets no chance to finish the save it is in.
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        int generation = generationOnDisk();
        // Whether the kill came inside a save or between saves, the file must hold one whole
        // generation, never older than the last one seen.
        ASSERT_GE(generation, last) << "iteration " << iteration << ": torn or older file";
        advanced += generation > last;
        last = generation;
    }
    EXPECT_GT(advanced, 0) << "no save ever completed: the kills came too early to test anything";
}

} // namespace
