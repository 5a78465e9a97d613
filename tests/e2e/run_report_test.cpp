// The report a failed end-to-end test prints: each updater run it made, with the debug log
// that --debug-log wrote for the run.
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

#include "Runner.h"
#include "TempDir.h"
#include "UpdaterRuns.h"

namespace {

// Checks the failure report for updater runs. runUpdater records each run and gives it its own
// --debug-log file. reportUpdaterRuns prints every recorded run of a failed test with its command,
// how it ended, its output and its log, then deletes the logs and forgets the runs.
// describeUpdaterRun renders one run, keeping only the tail of long texts.
const char *const kLoopbackUrl = "http://127.0.0.1:1/cgi/u";

TEST(UpdaterRunReport, AFailedTestShowsEachRunWithItsDebugLog) {
    TempDir tmp;
    const std::string plain = tmp.file("plain");
    // -i gets a regular file where the store directory is wanted, which is what makes this run end
    // with status 1.
    writeFile(plain, "not a directory");
    const RunResult failed = runUpdater({"-u", kLoopbackUrl, "-i", plain, "-L", "-d", "0x1"});
    ASSERT_EQ(failed.exitStatus, 1) << failed.stderrText;
    const std::vector<UpdaterRun> runs = recordedUpdaterRuns();
    ASSERT_EQ(runs.size(), 1u);
    const std::string log = runs[0].debugLogPath;
    ASSERT_TRUE(std::filesystem::exists(log));

    std::ostringstream out;
    reportUpdaterRuns(true, "Suite.Case", out);
    const std::string report = out.str();
    EXPECT_NE(report.find("Suite.Case failed; its 1 run(s)"), std::string::npos) << report;
    // The report shows --debug-log with its path right after the executable and ahead of the
    // test's own words, so the printed command is the one that actually ran.
    EXPECT_NE(report.find(std::string("command: " UPDATER_EXE " --debug-log ") + log + " -u " + kLoopbackUrl + " -i " +
                          plain + " -L -d 0x1\nended: exit status 1, after "),
              std::string::npos)
        << report;
    EXPECT_NE(report.find(failed.stdoutText), std::string::npos) << report;
    EXPECT_NE(report.find("--- standard error (" + std::to_string(failed.stderrText.size()) + " bytes) ---\n" +
                          failed.stderrText),
              std::string::npos)
        << report;
    // Without -X standard error has no package lines: these come from the file.
    EXPECT_EQ(failed.stderrText.find("Discarding"), std::string::npos);
    EXPECT_NE(report.find("Discarding '0x' serial number prefix\n\nApplication parameters:[updater]\n"),
              std::string::npos)
        << report;
    EXPECT_FALSE(std::filesystem::exists(log)) << "a reported run leaves no file";

    // A passing test's runs print nothing and leave no file either.
    ASSERT_EQ(runUpdater({"-u", kLoopbackUrl, "-i", tmp.path(), "-C"}).exitStatus, 0);
    // at(0) is the passing run: the report above emptied the record, so the failed run is no
    // longer there.
    const std::string passing = recordedUpdaterRuns().at(0).debugLogPath;
    std::ostringstream quiet;
    reportUpdaterRuns(false, "Suite.Passing", quiet);
    EXPECT_EQ(quiet.str(), "");
    EXPECT_FALSE(std::filesystem::exists(passing));
    // Reporting forgets the recorded runs whether or not the test failed.
    EXPECT_TRUE(recordedUpdaterRuns().empty());
}

TEST(UpdaterRunReport, KeepsTheEndOfLongTexts) {
    TempDir tmp;
    UpdaterRun run;
    run.command = {"updater", "-l", "it's", std::string("a\x01z")};
    run.result.timedOut = true;
    run.result.termSignal = 9;
    run.result.stderrText = "HEAD" + std::string(300 * 1024, 'e') + "LAST\n";
    run.debugLogPath = tmp.file("big.log");
    writeFile(run.debugLogPath, "FIRST" + std::string(400 * 1024, 'l') + "TAIL\n");
    const std::string text = describeUpdaterRun(run);
    // Words are shell-quoted: a single quote inside a word becomes '\'' and a control byte is
    // written as $'…' with a hex escape. timedOut with termSignal 9 reads as timed out, killed.
    EXPECT_NE(text.find("command: updater -l 'it'\\''s' $'a\\x01z'\nended: timed out, killed"), std::string::npos)
        << text.substr(0, 200);
    // 307209 is 4 + 300 × 1024 + 5. Cutting the first 45065 bytes keeps the last 262144, which is
    // 256 KiB, so HEAD is dropped and LAST stays.
    EXPECT_NE(text.find("--- standard error (307209 bytes, the first 45065 cut) ---\n"), std::string::npos);
    EXPECT_NE(text.find("LAST\n"), std::string::npos);
    EXPECT_NE(text.find("TAIL\n"), std::string::npos);
    EXPECT_EQ(text.find("HEAD"), std::string::npos);
    EXPECT_EQ(text.find("FIRST"), std::string::npos);
    // Both long texts together stay under twice 256 KiB, with 1024 bytes to spare for the headings
    // and the command line.
    EXPECT_LT(text.size(), 2 * 256 * 1024 + 1024u);
}

} // namespace
