/*
 * Starts a child process for tests and collects what it prints. runProgram builds argv and an
 * environment, makes pipes or a raw pty for the output, and forks; the child redirects its
 * standard streams and calls exec. A close-on-exec report pipe tells the parent whether exec
 * happened. The parent then polls stdout, stderr and a pidfd until both outputs have ended and the
 * child has exited, killing it at the deadline or when killWhen says so, and finally reaps it for
 * its exit status or signal. networkIsolationAvailable checks namespace support once per process,
 * and outputLines splits captured text into lines.
 */
#include "Runner.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <stdexcept>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char **environ;

namespace {

// Leaves fd at -1, so a second call does nothing and poll ignores the entry.
void _close(int &fd) {
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// Drops each inherited entry whose name (the text before '=') matches an override's name, then
// appends all overrides, so an override replaces an entry instead of duplicating it. An override
// without '=' compares its whole text as the name.
std::vector<std::string> _environment(const std::vector<std::string> &overrides) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string &o : overrides)
            if (o.substr(0, o.find('=')) == name)
                replaced = true;
        if (!replaced)
            env.push_back(entry);
    }
    env.insert(env.end(), overrides.begin(), overrides.end());
    return env;
}

// The pointers stay valid only while words lives and is not resized; the trailing nullptr ends the
// array as execve needs.
std::vector<char *> _pointers(std::vector<std::string> &words) {
    std::vector<char *> out;
    for (std::string &w : words)
        out.push_back(w.data());
    out.push_back(nullptr);
    return out;
}

// Child side, between fork and exec: only async-signal-safe calls.
[[noreturn]] void _exec_child(const char *exe, char **argv, char **envp, int in, int out, int err, int report,
                              bool isolate) {
    int code = 0;
    // unshare runs before exec, so only this child enters the new namespace.
    if (isolate && unshare(CLONE_NEWNET) != 0)
        code = errno;
    if (code == 0 && (dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0))
        code = errno;
    if (code == 0) {
        execve(exe, argv, envp);
        code = errno;
    }
    // Sends the errno of the first failing step to the parent; this line is reached only when exec
    // did not replace the process image.
    ssize_t ignored = write(report, &code, sizeof code);
    (void)ignored;
    _exit(127);
}

} // namespace

RunResult runProgram(const std::string &exe, const std::vector<std::string> &args, const RunOptions &options) {
    std::vector<std::string> words{exe};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv = _pointers(words);
    std::vector<std::string> envWords = _environment(options.env);
    std::vector<char *> envp = _pointers(envWords);

    int outRead = -1, outWrite = -1, inFd = -1;
    if (options.stdoutOnPty) {
        struct termios raw {};
        cfmakeraw(&raw);
        if (openpty(&outRead, &outWrite, nullptr, &raw, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        // With a pty, the slave end is both stdin and stdout of the child, so inFd aliases
        // outWrite and must not be closed twice.
        inFd = outWrite;
    } else {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        outRead = p[0];
        outWrite = p[1];
        // Without a pty, stdin is /dev/null, so a program that reads input sees EOF at once.
        inFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    // openpty does not set close-on-exec, so these descriptors would otherwise stay open in the
    // child after exec; dup2 onto 0 to 2 gives the child copies without the flag.
    fcntl(outRead, F_SETFD, FD_CLOEXEC);
    fcntl(outWrite, F_SETFD, FD_CLOEXEC);
    int errPipe[2], report[2];
    if (pipe2(errPipe, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0)
        _exec_child(exe.c_str(), argv.data(), envp.data(), inFd, outWrite, errPipe[1], report[1],
                    options.isolateNetwork);

    if (inFd != outWrite)
        _close(inFd);
    // The parent must drop its write ends, otherwise the reads below would never see EOF.
    _close(outWrite);
    _close(errPipe[1]);
    _close(report[1]);
    int errRead = errPipe[0];

    // The report pipe closes on exec; a value in it means the child never got there.
    int startError = 0;
    // Blocks until exec closes the write end (read returns 0) or the child writes its errno.
    ssize_t got = read(report[0], &startError, sizeof startError);
    _close(report[0]);
    if (got == static_cast<ssize_t>(sizeof startError)) {
        // Reaps the failed child before throwing so it does not remain a zombie.
        waitpid(pid, nullptr, 0);
        _close(outRead);
        _close(errRead);
        throw std::runtime_error("cannot start " + exe + ": " + strerror(startError));
    }

    RunResult result;
    // Readable once the child has exited, so the wait below needs no polling interval.
    int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeoutMs);
    bool exited = pidFd < 0; // without a pidfd, EOF on both outputs ends the wait
    bool killed = false;
    while (outRead >= 0 || errRead >= 0 || !exited) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // Output still pending is not read after a timeout; the loop ends at once and the
            // waitpid below reaps the killed child.
            kill(pid, SIGKILL);
            result.timedOut = true;
            break;
        }
        // Entries set to -1 are ignored by poll, so closed outputs and an exited child drop out
        // without rebuilding the array.
        struct pollfd fds[3] = {{outRead, POLLIN, 0}, {errRead, POLLIN, 0}, {exited ? -1 : pidFd, POLLIN, 0}};
        const bool watching = options.killWhen && !killed && !exited;
        // Waking at most every 2 ms while watching lets killWhen be asked often; otherwise a
        // single poll may sleep until the deadline.
        const int waitMs = watching ? std::min<int>(2, static_cast<int>(left.count())) : static_cast<int>(left.count());
        // EINTR just runs the loop again; any other poll error ends collection and goes straight
        // to reaping.
        if (poll(fds, 3, waitMs) < 0 && errno != EINTR)
            break;
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || fds[k].revents == 0)
                continue;
            char buffer[65536];
            ssize_t n = read(fds[k].fd, buffer, sizeof buffer);
            if (n > 0) {
                (k == 0 ? result.stdoutText : result.stderrText).append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // EOF; a pty master reports EIO once the last slave is closed.
                _close(k == 0 ? outRead : errRead);
            }
        }
        if (fds[2].fd >= 0 && fds[2].revents != 0)
            exited = true;
        // killWhen is asked after this round's output has been appended, so it sees everything
        // read so far. After a kill, the loop keeps reading until the outputs close and the exit
        // is seen.
        if (watching && !exited && options.killWhen(result)) {
            kill(pid, SIGKILL);
            killed = true;
        }
    }
    _close(outRead);
    _close(errRead);
    if (pidFd >= 0)
        close(pidFd);

    int status = 0;
    // Retries on EINTR and reaps the child on every path, including timeouts and killWhen kills.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.termSignal = WTERMSIG(status);
    }
    return result;
}

bool networkIsolationAvailable() {
    // The static lambda runs once, on the first call; a forked child tries unshare, so the
    // caller's own namespace never changes.
    static const bool available = [] {
        pid_t pid = fork();
        if (pid == 0)
            _exit(unshare(CLONE_NEWNET) == 0 ? 0 : 1);
        int status = 0;
        // A failed fork (pid < 0) counts as unavailable.
        return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }();
    return available;
}

std::vector<std::string> outputLines(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    // Each '\n' ends a line, so "a\n\nb" gives "a", "" and "b"; a trailing "\n" adds no empty line
    // after it.
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    if (start < text.size())
        out.push_back(text.substr(start));
    return out;
}
