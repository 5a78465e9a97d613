#pragma once
#include <gtest/gtest.h>
#include <iosfwd>
#include <string>
#include <vector>

#include "Runner.h"

// One run of the updater as runUpdater made it, kept until its test ends.
struct UpdaterRun {
    std::vector<std::string> command; // the whole argv, a launcher first
    RunResult result;
    double seconds = 0;
    std::string debugLogPath; // empty when the run was given none
};

// The runs recorded since the last report, oldest first. Safe from any thread.
std::vector<UpdaterRun> recordedUpdaterRuns();

// A run as the report prints it: command line, how it ended, elapsed time, standard output,
// standard error and the debug log file, each text cut to its last 256 KiB with a note.
std::string describeUpdaterRun(const UpdaterRun &run);

// Ends the record of the runs made so far: writes them to out when failed, and removes their
// debug log files either way.
void reportUpdaterRuns(bool failed, const std::string &testName, std::ostream &out);

// At the end of each test, the report of its runs on standard output; appended by the
// end-to-end tests' main. Until one exists, runUpdater neither records runs nor adds
// --debug-log, so programs without it (the benchmarks) run the updater as given.
class UpdaterRunReporter : public ::testing::EmptyTestEventListener {
  public:
    UpdaterRunReporter();
    void OnTestEnd(const ::testing::TestInfo &info) override;
};
