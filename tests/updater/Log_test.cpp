/*
 * Checks the process-wide Log. An entry is written when its mask is zero or shares a bit with the
 * active packages. Each entry is cut to a fixed length and gets no line end of its own, and a copy
 * file opened with OpenCopy also receives entries for its own packages. The fixture points the
 * output at a temporary file and clears every package before and after each test, so no test sees
 * another's state.
 */
#include <cstdio>
#include <gtest/gtest.h>
#include <string>

#include "Log.h"
#include "TempDir.h"

namespace {

// Points the process-wide log at a temporary file and restores the silent default.
class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        file = tmpfile();
        ASSERT_NE(file, nullptr);
        // ~0u clears every package bit, so each test starts with none active.
        Log::DeactivatePackage(~0u);
        Log::SetOutput(file);
    }
    void TearDown() override {
        // The copy is closed before the output is reset, so no test leaves a copy file open for
        // the next.
        Log::CloseCopy();
        Log::SetOutput(nullptr);
        Log::DeactivatePackage(~0u);
        fclose(file);
    }
    std::string written() {
        // Flushes buffered entries before rewinding, then reads the whole file from the start.
        fflush(file);
        rewind(file);
        std::string text;
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, file)) > 0)
            text.append(buffer, n);
        return text;
    }
    FILE *file = nullptr;
};

TEST_F(LogTest, MaskZeroAlwaysWrittenPackagesOnlyWhenActivated) {
    Log::log(0, "always %d\n", 1);
    Log::log(DEBUG_ServerComm, "server %d\n", 1);
    Log::ActivatePackage(DEBUG_ServerComm | DEBUG_Network_Legacy);
    Log::log(DEBUG_ServerComm, "server %d\n", 2);
    Log::log(DEBUG_Updater, "updater\n");
    // A mask with several bits is written when any one of them is active.
    Log::log(DEBUG_Updater | DEBUG_ServerComm, "either\n");
    Log::DeactivatePackage(DEBUG_ServerComm);
    Log::log(DEBUG_ServerComm, "server %d\n", 3);
    Log::log(0, "always %d\n", 2);
    EXPECT_EQ(written(), "always 1\nserver 2\neither\nalways 2\n");
}

TEST_F(LogTest, WritesNoLineEndOfItsOwnAndCutsLongEntries) {
    Log::log(0, "a");
    Log::log(0, "%s", std::string(5000, 'x').c_str());
    std::string text = written();
    // The long entry is cut to 2047 characters, and neither entry gets a line feed added.
    EXPECT_EQ(text, "a" + std::string(2047, 'x'));
}

TEST_F(LogTest, EntriesWithoutStreamAreDropped) {
    Log::SetOutput(nullptr);
    Log::log(0, "lost\n");
    Log::SetOutput(file);
    Log::log(0, "kept\n");
    EXPECT_EQ(written(), "kept\n");
}

// The copy gets its own packages on top of the output's, which it leaves as it was.
TEST_F(LogTest, CopyAddsItsPackagesAndLeavesTheOutputAlone) {
    TempDir dir;
    const std::string path = dir.file("copy.log");
    writeFile(path, "left from before\n");
    Log::ActivatePackage(DEBUG_ServerComm);
    ASSERT_TRUE(Log::OpenCopy(path.c_str(), ~DEBUG_Network_SR));
    Log::log(0, "always\n");
    Log::log(DEBUG_ServerComm, "server\n");
    Log::log(DEBUG_Updater, "updater\n");
    // DEBUG_Network_SR is neither active nor in the copy's mask yet, so this entry goes nowhere.
    Log::log(DEBUG_Network_SR, "bytes 1\n");
    Log::ActivatePackage(DEBUG_Network_SR);
    Log::log(DEBUG_Network_SR, "bytes 2\n");
    // Read while still open: a run that is killed keeps every entry.
    EXPECT_EQ(readFile(path), "always\nserver\nupdater\nbytes 2\n");
    EXPECT_EQ(written(), "always\nserver\nbytes 2\n");
    Log::CloseCopy();
    Log::log(DEBUG_Updater, "after\n");
    // OpenCopy replaced the text that was in the file, and after CloseCopy nothing more is added.
    EXPECT_EQ(readFile(path), "always\nserver\nupdater\nbytes 2\n");
}

TEST_F(LogTest, CopyThatCannotBeOpenedLeavesTheOutput) {
    TempDir dir;
    EXPECT_FALSE(Log::OpenCopy(dir.file("missing/copy.log").c_str(), ~0u));
    Log::log(0, "kept\n");
    EXPECT_EQ(written(), "kept\n");
}

} // namespace
