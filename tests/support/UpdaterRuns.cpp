/*
 * Records the updater's runs for a report after each test. runUpdaterAt builds the argv and runs
 * it through runProgram; while a UpdaterRunReporter exists it also adds --debug-log with a fresh
 * file and appends the run to one mutex-guarded record. At each test's end reportUpdaterRuns
 * empties that record, prints every run through describeUpdaterRun when the test failed, and
 * deletes the debug logs.
 */
#include "UpdaterRuns.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "TempDir.h"

namespace {

// Each text keeps its last 256 KiB, the quoted command its first 16 KiB.
constexpr size_t kTextCap = 256 * 1024;
constexpr size_t kCommandCap = 16 * 1024;

// Set once a reporter listens: elsewhere (the benchmarks) runs go unrecorded and unchanged.
std::atomic<bool> sReporting{false};

struct Record {
    std::mutex mutex;
    std::vector<UpdaterRun> runs;
};

// A function-local static: one record, built on first use, shared by all threads.
Record &_record() {
    static Record record;
    return record;
}

// One directory per test process, removed at its exit. Others may pass through it, so that a
// run under another user (a launcher) can write the file made for it.
struct LogDir {
    TempDir dir;
    LogDir() {
        std::error_code ignored;
        // Execute-only for others: another user can reach a file by its name but cannot list the
        // directory.
        std::filesystem::permissions(dir.path(), std::filesystem::perms::others_exec,
                                     std::filesystem::perm_options::add, ignored);
    }
};

const std::string &_log_dir() {
    static const LogDir logs;
    return logs.dir.path();
}

std::string _log_path() {
    // The atomic counter keeps names distinct across threads: run1.log, run2.log, and so on.
    static std::atomic<unsigned> next{0};
    return _log_dir() + "/run" + std::to_string(++next) + ".log";
}

// A word as a shell would read it back: bare, in single quotes, or $'...' with escapes.
std::string _quoted(const std::string &word) {
    // A word stays bare only when non-empty and made of letters, digits and @%+=:,./_-; any
    // control or non-ASCII byte selects the $'...' form. Examples: a b gives 'a b', it's gives
    // 'it'\''s', a newline becomes \x0a inside $'...'.
    bool bare = !word.empty(), printable = true;
    for (unsigned char c : word) {
        if (c < 0x20 || c >= 0x7F)
            printable = false;
        if (!isalnum(c) && std::string("@%+=:,./_-").find(static_cast<char>(c)) == std::string::npos)
            bare = false;
    }
    if (bare)
        return word;
    std::string out = printable ? "'" : "$'";
    for (unsigned char c : word) {
        // Plain single quotes cannot hold an escaped quote, so quoting is closed, an escaped quote
        // added, and quoting reopened.
        if (printable && c == '\'') {
            out += "'\\''";
        } else if (!printable && (c == '\'' || c == '\\')) {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "'";
}

// A section of the report: its heading, then the text's last kTextCap bytes.
void _section(std::ostream &out, const std::string &heading, const std::string &tail, size_t total) {
    out << "--- " << heading << " (" << total << " bytes";
    // Example: total 300000 with a 262144-byte tail reads "(300000 bytes, the first 37856 cut)".
    if (total > tail.size())
        out << ", the first " << total - tail.size() << " cut";
    out << ") ---\n" << tail;
    // Keeps the next heading on its own line when the text lacks a final newline.
    if (!tail.empty() && tail.back() != '\n')
        out << "\n[no line end]\n";
}

void _text_section(std::ostream &out, const std::string &heading, const std::string &text) {
    const size_t keep = std::min(text.size(), kTextCap);
    _section(out, heading, text.substr(text.size() - keep), text.size());
}

// Only the file's end is read: a run may log far more than the report keeps.
void _file_section(std::ostream &out, const std::string &path) {
    // Opened at its end so tellg gives the size without reading the file.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        out << "--- debug log " << path << ": none (the run ended before it opened the file) ---\n";
        return;
    }
    const size_t total = static_cast<size_t>(in.tellg());
    const size_t keep = std::min(total, kTextCap);
    std::string tail(keep, '\0');
    in.seekg(static_cast<std::streamoff>(total - keep));
    in.read(tail.data(), static_cast<std::streamsize>(keep));
    // A read shorter than the size promised leaves the tail cut to what arrived.
    tail.resize(static_cast<size_t>(in.gcount()));
    _section(out, "debug log " + path, tail, total);
}

} // namespace

RunResult runUpdaterAt(const std::string &exe, const std::vector<std::string> &args, const RunOptions &options) {
    // Read once, so each run is either recorded with its debug log or passed through untouched.
    const bool reporting = sReporting.load();
    UpdaterRun run;
    std::vector<std::string> words;
    if (reporting && options.debugLog) {
        run.debugLogPath = _log_path();
        words = {"--debug-log", run.debugLogPath};
        if (!options.launcher.empty()) {
            // Made here by the test's user, so a run launched as another user finds a writable
            // file in a directory it may only traverse.
            int fd = open(run.debugLogPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (fd >= 0) {
                fchmod(fd, 0666); // past the umask: the launcher may run it as another user
                close(fd);
            }
        }
    }
    words.insert(words.end(), args.begin(), args.end());
    std::string program = exe;
    // Example: launcher {sudo, -u, x}, exe /opt/up, args {-v} with a debug log gives program sudo
    // and words {-u, x, /opt/up, --debug-log, PATH, -v}.
    if (!options.launcher.empty()) {
        program = options.launcher[0];
        std::vector<std::string> launched(options.launcher.begin() + 1, options.launcher.end());
        launched.push_back(exe);
        words.insert(words.begin(), launched.begin(), launched.end());
    }
    run.command = {program};
    run.command.insert(run.command.end(), words.begin(), words.end());

    const auto start = std::chrono::steady_clock::now();
    try {
        run.result = runProgram(program, words, options);
    } catch (...) {
        if (!run.debugLogPath.empty())
            unlink(run.debugLogPath.c_str());
        throw;
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!reporting)
        return run.result;
    RunResult result = run.result;
    std::lock_guard<std::mutex> lock(_record().mutex);
    _record().runs.push_back(std::move(run));
    return result;
}

std::vector<UpdaterRun> recordedUpdaterRuns() {
    std::lock_guard<std::mutex> lock(_record().mutex);
    return _record().runs;
}

std::string describeUpdaterRun(const UpdaterRun &run) {
    std::ostringstream out;
    std::string line;
    for (const std::string &word : run.command)
        line += (line.empty() ? "" : " ") + _quoted(word);
    out << "command: ";
    if (line.size() > kCommandCap)
        out << line.substr(0, kCommandCap) << " [and " << line.size() - kCommandCap << " bytes more]";
    else
        out << line;
    out << "\nended: ";
    const RunResult &r = run.result;
    // A timeout is checked first, then a signal; only a normal end prints the exit status.
    if (r.timedOut)
        out << "timed out, killed";
    else if (r.termSignal != 0)
        out << "killed by signal " << r.termSignal;
    else
        out << "exit status " << r.exitStatus;
    char seconds[32];
    snprintf(seconds, sizeof seconds, "%.3f", run.seconds);
    out << ", after " << seconds << " s\n";
    _text_section(out, "standard output", r.stdoutText);
    _text_section(out, "standard error", r.stderrText);
    if (run.debugLogPath.empty())
        out << "--- no debug log: the run was given none ---\n";
    else
        _file_section(out, run.debugLogPath);
    return out.str();
}

void reportUpdaterRuns(bool failed, const std::string &testName, std::ostream &out) {
    std::vector<UpdaterRun> runs;
    {
        std::lock_guard<std::mutex> lock(_record().mutex);
        // Swapping under the lock leaves an empty record for the next test; printing and deleting
        // happen outside the lock.
        runs.swap(_record().runs);
    }
    if (failed && !runs.empty()) {
        out << "\n[ UPDATER RUNS ] " << testName << " failed; its " << runs.size()
            << " run(s) of the updater, oldest first:\n";
        for (size_t i = 0; i < runs.size(); ++i)
            out << "[ UPDATER RUN " << i + 1 << "/" << runs.size() << " ]\n" << describeUpdaterRun(runs[i]);
        out << "[ UPDATER RUNS ] end of " << testName << "\n" << std::flush;
    }
    for (const UpdaterRun &run : runs)
        if (!run.debugLogPath.empty())
            unlink(run.debugLogPath.c_str());
}

// Set and never cleared: one reporter turns recording on for the rest of the process.
UpdaterRunReporter::UpdaterRunReporter() { sReporting = true; }

void UpdaterRunReporter::OnTestEnd(const ::testing::TestInfo &info) {
    reportUpdaterRuns(info.result()->Failed(), std::string(info.test_suite_name()) + "." + info.name(), std::cout);
}
