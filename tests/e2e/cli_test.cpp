// The updater run as a user would run it: words in, text and exit status out.
// Only commands that stay off the network run here outside a namespace.
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "Runner.h"
#include "TempDir.h"
#include "TextMatch.h"

namespace {

// Every run is given this URL, but the commands tested here are expected to stop before using it.
const char *const kLoopbackUrl = "http://127.0.0.1:1/cgi/u";

// Reads one block of expected usage text from the test data folder.
std::string golden(const std::string &name) { return readFile(std::string(TEST_DATA_DIR) + "/usage/" + name + ".txt"); }

// usage(false, false) is the short block alone. usage(true, true) is short, parameters, extended
// and sample. When full is false, extended has no effect.
std::string usage(bool extended, bool full) {
    std::string text = golden("short");
    if (full)
        text += golden("parameters") + (extended ? golden("extended") : "") + golden("sample");
    return text;
}

// The version line carries the build date as the compiler writes it ("Feb 11 2026",
// "Feb  1 2026"); the copyright year is that date's year.
void expectVersionAndCopyright(const std::string &out, bool withCopyright) {
    // The day field allows a leading space, so "Feb  1 2026" matches as well as "Feb 11 2026".
    // Group 1 is the month and group 2 the year.
    const RegexFound m =
        regexSearch(out, "^Updater \\(Version: 2\\.12\\.1 (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ "
                         "123][0-9] ([0-9]{4})\\)\n");
    // The assertion returns from this helper only; the calling test carries on with its other
    // checks.
    ASSERT_TRUE(m) << out;
    const std::string &rest = m.suffix;
    if (withCopyright)
        EXPECT_EQ(rest, "Copyright (c) " + m.groups[2] + " Tervane Inc. All rights reserved.\n");
    else
        EXPECT_EQ(rest, "");
}

class Cli : public ::testing::Test {
  protected:
    // The loopback server and the temporary store come first, so that the words under
    // test parse exactly as they would alone.
    RunResult run(std::vector<std::string> words, RunOptions options = {}) {
        // The same prefix goes on every run, so the store is made at tmp/updater and never in a
        // real home.
        std::vector<std::string> all{"-u", kLoopbackUrl, "-i", tmp.path()};
        all.insert(all.end(), words.begin(), words.end());
        RunResult r = runUpdater(all, options);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.termSignal, 0) << r.stderrText;
        return r;
    }
    // Whether this folder exists shows whether a run got past option parsing to set up the store.
    std::string storeDir() const { return tmp.path() + "/updater"; }
    TempDir tmp;
};

TEST_F(Cli, NoCommandShowsVersionCopyrightAndShortUsage) {
    RunResult r = run({});
    EXPECT_EQ(r.exitStatus, 0);
    expectVersionAndCopyright(r.stdoutText, true);
    EXPECT_EQ(r.stderrText, usage(false, false));
    // With no command the run ends before the store is made.
    EXPECT_FALSE(std::filesystem::exists(storeDir()));
}

struct HelpCase {
    const char *name;
    std::vector<std::string> words;
    bool extended;
    bool full;
};

// The -X cases show the order of parsing: a mask read before -h adds the extended block, while -h
// stops parsing before a later -X is read. Words that are not commands print only the short usage,
// still with status 0.
const HelpCase kHelpCases[] = {
    {"LowerH", {"-h"}, false, true},
    {"UpperH", {"-H"}, false, true},
    {"LongHelp", {"--help"}, false, true},
    {"LongHelpAbbreviated", {"--he"}, false, true},
    {"DebugMaskBeforeHelpAddsExtendedBlock", {"-X", "1", "-h"}, true, true},
    {"HelpStopsBeforeDebugMask", {"-h", "-X", "1"}, false, true},
    {"HelpWinsOverCommands", {"-B", "-d", "1", "-h"}, false, true},
    {"CombinedLettersAreNoCommand", {"-DU"}, false, false},
    {"DebugMaskAloneIsNoCommand", {"-X", "0"}, false, false},
    {"OverrideIsNoCommand", {"-OVER"}, false, false},
};

// Makes failure messages and test names show the case name instead of raw struct bytes.
void PrintTo(const HelpCase &c, std::ostream *os) { *os << c.name; }

class CliHelp : public Cli, public ::testing::WithParamInterface<HelpCase> {};

TEST_P(CliHelp, PrintsUsageAndSucceeds) {
    RunResult r = run(GetParam().words);
    EXPECT_EQ(r.exitStatus, 0);
    expectVersionAndCopyright(r.stdoutText, true);
    EXPECT_EQ(r.stderrText, usage(GetParam().extended, GetParam().full));
}

// Instance names come from the case names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(, CliHelp, ::testing::ValuesIn(kHelpCases),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(Cli, UsageGoesToStandardErrorEvenOnATerminal) {
    RunOptions onPty;
    onPty.stdoutOnPty = true;
    RunResult r = run({"-h"}, onPty);
    EXPECT_EQ(r.exitStatus, 0);
    expectVersionAndCopyright(r.stdoutText, true);
    // Stdout being a terminal does not move the usage text off stderr.
    EXPECT_EQ(r.stderrText, usage(false, true));
}

struct RejectCase {
    const char *name;
    std::vector<std::string> words;
    const char *message;
};

// A zero serial is rejected like a non-hex one. Transport names must match in case, so "usb" fails
// where USB would not.
const RejectCase kRejectCases[] = {
    {"SerialZero", {"-d", "0", "-B"}, "Invalid serial number obtained from argument [0]\n"},
    {"SerialNotHex", {"-d", "12G4", "-B"}, "Invalid serial number obtained from argument [12G4]\n"},
    {"RouterSerialNotHex", {"-r", "xyz", "-C"}, "Invalid router serial number obtained from argument [xyz]\n"},
    {"UnhandledCommand", {"-Y"}, "Unhandled command: [-Y]\n"},
    {"LowerCaseTransport",
     {"-t", "usb", "-C"},
     "Invalid transport type:[usb]\nMust be one of the following: USB, TCPIP, RECOVER\n"},
};

void PrintTo(const RejectCase &c, std::ostream *os) { *os << c.name; }

class CliReject : public Cli, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(CliReject, ShortUsageAndStatusOne) {
    RunResult r = run(GetParam().words);
    EXPECT_EQ(r.exitStatus, 1);
    expectVersionAndCopyright(r.stdoutText, true);
    // The specific message comes first, then the short usage.
    EXPECT_EQ(r.stderrText, GetParam().message + usage(false, false));
    EXPECT_FALSE(std::filesystem::exists(storeDir())) << "nothing runs after a rejected option";
}

INSTANTIATE_TEST_SUITE_P(, CliReject, ::testing::ValuesIn(kRejectCases),
                         [](const auto &p) { return std::string(p.param.name); });

struct MissingCase {
    const char *name;
    std::vector<std::string> words;
    // A std::string, because it is built with usage(), which reads the golden files when the test
    // program starts.
    std::string errorText;
};

// Dropping the serial still leaves -B read as the command. -G has its own message, without the
// short usage, and that message wins when -B follows it.
const MissingCase kMissingCases[] = {
    {"ListBuilds", {"-B"}, "Error must supply a serial number for the List Builds command\n" + usage(false, false)},
    {"ListLocalBuilds",
     {"-L"},
     "Error must supply a serial number for the List Local Builds command\n" + usage(false, false)},
    {"GetJwt", {"-J"}, "Error must supply a serial number for the Get JWT command\n" + usage(false, false)},
    {"DroppedSerialBeforeListBuilds",
     {"-d", "-B"},
     "Error must supply a serial number for the List Builds command\n" + usage(false, false)},
    {"GetBuild", {"-G"}, "-G must specify a specific device via -d\n--help for usage information\n"},
    {"GetBuildBeforeListBuilds",
     {"-G", "-B"},
     "-G must specify a specific device via -d\n--help for usage information\n"},
};

void PrintTo(const MissingCase &c, std::ostream *os) { *os << c.name; }

class CliMissingDevice : public Cli, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(CliMissingDevice, StatusOneAfterTheStoreIsReady) {
    RunResult r = run(GetParam().words);
    EXPECT_EQ(r.exitStatus, 1);
    expectVersionAndCopyright(r.stdoutText, false);
    EXPECT_EQ(r.stderrText, GetParam().errorText);
    // The device check comes after the store has been created.
    EXPECT_TRUE(std::filesystem::is_directory(storeDir()));
}

INSTANTIATE_TEST_SUITE_P(, CliMissingDevice, ::testing::ValuesIn(kMissingCases),
                         [](const auto &p) { return std::string(p.param.name); });

// -N and -U reach devices once they have what they need; these runs get a network
// namespace of their own even though they stop before that.
TEST_F(Cli, FingerprintAndUpdateNeedTheirParameters) {
    if (!networkIsolationAvailable())
        GTEST_SKIP() << "cannot create a network namespace here";
    RunOptions isolated;
    // Needed so that the run cannot reach any real device on the network.
    isolated.isolateNetwork = true;
    RunResult fingerprint = run({"-N"}, isolated);
    EXPECT_EQ(fingerprint.exitStatus, 1);
    EXPECT_EQ(fingerprint.stderrText, "Must specify the serial port used for connecting\n");
    // TCPIP gets past the serial-port check that -N failed; here the missing -d is what stops the
    // run.
    RunResult update = run({"-U", "-t", "TCPIP"}, isolated);
    EXPECT_EQ(update.exitStatus, 1);
    EXPECT_EQ(update.stderrText, "Must specify the specific device to be updated\n");
    // The fingerprint check comes first and ends the run before -G is looked at.
    RunResult both = run({"-G", "-N"}, isolated);
    EXPECT_EQ(both.exitStatus, 1);
    EXPECT_EQ(both.stderrText, "Must specify the serial port used for connecting\n");
}

// Recovery commands on a port where no boot ROM answers fail plainly instead of exiting 0.
TEST_F(Cli, RecoveryCommandsWithoutAnAnsweringChipFail) {
    if (!networkIsolationAvailable())
        GTEST_SKIP() << "cannot create a network namespace here";
    RunOptions isolated;
    isolated.isolateNetwork = true;
    struct Case {
        std::vector<std::string> words;
        const char *error;
    };
    const Case cases[] = {
        {{"-U", "-t", "RECOVER", "-s", "/dev/null"}, "Could not get Device Identifier\n"},
        {{"-N", "-s", "/dev/null"}, "Got no response from chip\n"},
    };
    for (const Case &c : cases) {
        RunResult r = run(c.words, isolated);
        EXPECT_EQ(r.exitStatus, 1) << c.words[0];
        EXPECT_EQ(r.stderrText, c.error);
    }
}

TEST_F(Cli, GetBuildAnnouncesWhatItFetches) {
    // The prefix is dropped and the serial is printed in upper case. The result is not checked,
    // because the loopback URL cannot serve the download; only the announcement lines matter here.
    RunResult latest = run({"-G", "-d", "0x40f5849a"});
    EXPECT_NE(latest.stdoutText.find("Retrieving firmware for device with serial number 40F5849A\n"
                                     "No build specified\nUsing Latest build\n"),
              std::string::npos)
        << latest.stdoutText;
    // Serials are padded to eight hex digits (1 becomes 00000001), and leading zeros leave the
    // build number, so 0099 reads as 99.
    RunResult chosen = run({"-G", "-d", "1", "-b", "0099"});
    EXPECT_NE(chosen.stdoutText.find("Retrieving firmware for device with serial number 00000001\n"
                                     "Retrieving firmware build 99\n"),
              std::string::npos)
        << chosen.stdoutText;
    RunResult notDigits = run({"-b", "12x", "-G", "-d", "1"});
    // A build argument that is not all digits is read as build 0 rather than being rejected.
    EXPECT_NE(notDigits.stdoutText.find("Retrieving firmware build 0\n"), std::string::npos) << notDigits.stdoutText;
}

TEST_F(Cli, CommandsWithoutActionCreateTheStoreAndSucceed) {
    const std::vector<std::vector<std::string>> lines = {{"-C"}, {"-I"}, {"-Z", "x"}};
    for (const auto &words : lines) {
        // Each run starts with no store, so each command must create it on its own.
        std::filesystem::remove_all(storeDir());
        RunResult r = run(words);
        EXPECT_EQ(r.exitStatus, 0) << words[0];
        expectVersionAndCopyright(r.stdoutText, false);
        EXPECT_EQ(r.stderrText, "") << words[0];
        EXPECT_TRUE(std::filesystem::is_directory(storeDir())) << words[0];
    }
}

TEST_F(Cli, StoreParentsAreCreated) {
    TempDir other;
    std::string parent = other.path() + "/a/b";
    // No tmp prefix here, so the -i folder is a fresh path whose parents a and b do not exist yet.
    RunResult r = runUpdater({"-u", kLoopbackUrl, "-i", parent, "-C"});
    EXPECT_EQ(r.exitStatus, 0) << r.stderrText;
    EXPECT_TRUE(std::filesystem::is_directory(parent + "/updater"));
}

TEST_F(Cli, StoreUnderAPlainFileFails) {
    std::string file = tmp.file("plain");
    writeFile(file, "not a directory");
    RunResult r = runUpdater({"-u", kLoopbackUrl, "-i", file, "-L", "-d", "1"});
    EXPECT_EQ(r.exitStatus, 1);
    expectVersionAndCopyright(r.stdoutText, false);
    // The message names the folder the updater tried to create under the file.
    EXPECT_EQ(r.stderrText, "Could not find updater directory at " + file + "/updater\n");
}

TEST_F(Cli, DebugLogOnlyForActivatedPackages) {
    // A stray word produces no warning when no debug package is on.
    RunResult quiet = run({"-C", "stray"});
    EXPECT_EQ(quiet.stderrText, "");

    RunResult logged = run({"-X", "0x10000", "stray", "-C"});
    EXPECT_EQ(logged.exitStatus, 0);
    // The mask 0x10000 logs every argument, including the executable path and the stray word, in
    // the order given.
    std::string expected = "\nApplication parameters:[updater]\n\t[" UPDATER_EXE "]\n\t[-u]\n\t[" +
                           std::string(kLoopbackUrl) + "]\n\t[-i]\n\t[" + tmp.path() +
                           "]\n\t[-X]\n\t[0x10000]\n\t[-C]\n\t[stray]\n";
    EXPECT_EQ(logged.stderrText, expected);

    // A mask with left-over characters is reported but switches nothing on.
    RunResult bad = run({"-X", "0x10000q", "-C"});
    EXPECT_EQ(bad.exitStatus, 0);
    // The status stays 0: a bad mask is only reported.
    EXPECT_EQ(bad.stderrText, "Invalid format for \"-X\" parameter, unprocessed characters [q]\n");
}

// The extension adds a file and nothing else: the same line with and without it prints the
// same bytes, while the file also gets packages -X left off.
TEST_F(Cli, DebugLogFileLeavesTheOutputAsItWas) {
    RunOptions own;
    // Both runs use the same options, so --debug-log is their only difference.
    own.debugLog = false;
    const std::vector<std::string> words{"-X", "0x10000", "-d", "0x1", "stray", "-C"};
    const RunResult without = run(words, own);
    const std::string file = tmp.file("debug.log");
    // Pre-filled, so the prefix check below shows the file was started over: leftover text would
    // come before the new lines.
    writeFile(file, "left from before\n");
    std::vector<std::string> withWords{"--debug-log", file};
    withWords.insert(withWords.end(), words.begin(), words.end());
    const RunResult with = run(withWords, own);
    EXPECT_EQ(with.exitStatus, 0);
    EXPECT_EQ(with.exitStatus, without.exitStatus);
    EXPECT_EQ(with.stdoutText, without.stdoutText);
    EXPECT_EQ(with.stderrText, without.stderrText);
    ASSERT_NE(without.stderrText.find("\t[-C]\n\t[stray]\n"), std::string::npos) << without.stderrText;
    const std::string logged = readFile(file);
    // The file also holds the '0x' prefix line, which belongs to package 1 (see the -X 1 test
    // below), while the terminal output does not.
    EXPECT_EQ(logged.rfind("Discarding '0x' serial number prefix\n" + without.stderrText, 0), 0u) << logged;
}

TEST_F(Cli, DebugLogFileThatCannotBeOpenedEndsTheRun) {
    RunOptions own;
    own.debugLog = false;
    const std::string file = tmp.path() + "/missing/debug.log";
    const RunResult r = run({"--debug-log", file, "-C"}, own);
    EXPECT_EQ(r.exitStatus, 1);
    // Not even the version line is printed, so the log file is opened before anything else runs.
    EXPECT_EQ(r.stdoutText, "");
    EXPECT_EQ(r.stderrText, "Cannot open debug log file " + file + ": No such file or directory\n");
    EXPECT_FALSE(std::filesystem::exists(storeDir()));
}

TEST_F(Cli, SerialPrefixIsLoggedUnderTheUpdaterPackage) {
    RunResult r = run({"-X", "1", "-d", "0x1", "-r", "0XD272031D", "-C"});
    EXPECT_EQ(r.exitStatus, 0);
    // The uppercase 0X prefix is also dropped, and each serial gets its own line.
    EXPECT_EQ(r.stderrText, "Discarding '0x' serial number prefix\nDiscarding '0x' router serial number prefix\n");
    // Logged only once the package is on: -X after the prefixes comes too late.
    RunResult late = run({"-d", "0x1", "-X", "1", "-C"});
    // -X is read in order, so prefixes handled before it are not logged.
    EXPECT_EQ(late.stderrText, "");
}

} // namespace
