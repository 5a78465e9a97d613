#pragma once
#include <functional>
#include <string>
#include <vector>

struct RunResult;

// How runProgram starts the child.
struct RunOptions {
    // Standard input and output on a pseudo-terminal in raw mode (no "\r\n" rewriting),
    // so the program sees a terminal; standard error stays a pipe.
    bool stdoutOnPty = false;
    // The child enters a network namespace of its own before exec: only a loopback
    // interface, down, so nothing it sends leaves the namespace. See networkIsolationAvailable.
    bool isolateNetwork = false;
    // "NAME=value" entries added to (or replacing in) the inherited environment.
    std::vector<std::string> env;
    // The child is killed with SIGKILL when it has not finished by then.
    int timeoutMs = 60000;
    // Asked every couple of milliseconds while the child runs, with what it printed so far;
    // once it answers true the child is killed with SIGKILL (a kill at a chosen moment).
    std::function<bool(const RunResult &soFar)> killWhen;
    // runUpdater only, where a reporter listens (UpdaterRuns.h): --debug-log with a file of its
    // own first on the line, the file printed if the test fails. Off for a test that must hand
    // the updater exactly its own words.
    bool debugLog = true;
    // runUpdater only: a program and its words that execs the updater, such as setpriv for a
    // run as another user; the debug log file is made writable by anyone.
    std::vector<std::string> launcher;
};

struct RunResult {
    int exitStatus = -1; // -1 when the child was killed by a signal
    int termSignal = 0;
    bool timedOut = false;
    std::string stdoutText; // the pty's bytes when stdoutOnPty
    std::string stderrText;
};

// Runs exe with args (exe itself is argv[0]), collects both outputs while it runs and
// waits for it. Throws std::runtime_error when the child cannot be started at all.
RunResult runProgram(const std::string &exe, const std::vector<std::string> &args, const RunOptions &options = {});

// The lines of a program's output, without their line ends; a last line without one counts.
std::vector<std::string> outputLines(const std::string &text);

// Whether this process may create network namespaces (root or user namespaces).
bool networkIsolationAvailable();

// Runs the updater at exe as runProgram would, with options.debugLog and options.launcher, and
// records the run for the report a failed test prints (UpdaterRuns.h). Any thread.
RunResult runUpdaterAt(const std::string &exe, const std::vector<std::string> &args, const RunOptions &options);

#ifdef UPDATER_EXE
// The updater under test; the test target defines UPDATER_EXE as its path.
inline RunResult runUpdater(const std::vector<std::string> &args, const RunOptions &options = {}) {
    return runUpdaterAt(UPDATER_EXE, args, options);
}
#endif
