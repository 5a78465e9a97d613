/*
 * Wraps a simulator process for tests. It keeps the endpoint text from process_->endpoint() and
 * turns the process's standard output into complete lines. Bytes not yet ended by '\n' wait in
 * pending_, and splitLines moves each finished line into lines_. lines_ only grows, so counts
 * cover everything printed so far. count, countContaining and lines first drain whatever is
 * readable without waiting, while waitForLine waits in steps of at most 100 ms. readSimFlash
 * parses a flash dump made of records, each a big-endian address and length followed by that many
 * bytes.
 */
#include "SimDeviceProcess.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

SimDeviceProcess::SimDeviceProcess(const std::string &exe, const std::vector<std::string> &args) {
    try {
        process_ = std::make_unique<SimProcess>(exe, args, 10000);
    } catch (const std::runtime_error &) {
        return; // ready() stays false; the test asserts on it
    }
    endpoint_ = process_->endpoint();
    // Leftover text from takeUnread is split into lines just like later reads.
    pending_ = process_->takeUnread();
    splitLines();
}

// The process is stopped by pid (SIGTERM, then SIGKILL) when process_ goes.
SimDeviceProcess::~SimDeviceProcess() = default;

uint16_t SimDeviceProcess::port() const {
    const auto colon = endpoint_.rfind(':');
    // Parses the digits after the last ':', so "host:5555" gives 5555 and an endpoint without a
    // colon gives 0; atoi yields 0 for non-digits, and the cast wraps values above 65535.
    return colon == std::string::npos ? 0 : static_cast<uint16_t>(std::atoi(endpoint_.c_str() + colon + 1));
}

bool SimDeviceProcess::readSome(int timeoutMs) {
    const int out = process_ ? process_->stdoutFd() : -1;
    pollfd p{out, POLLIN, 0};
    // Returns false on a timeout, poll error, missing process, EOF or read error, so the draining
    // loops stop at the first of these.
    if (out < 0 || poll(&p, 1, timeoutMs) != 1)
        return false;
    char buf[4096];
    const ssize_t n = read(out, buf, sizeof buf);
    if (n <= 0)
        return false;
    pending_.append(buf, static_cast<size_t>(n));
    splitLines();
    return true;
}

void SimDeviceProcess::splitLines() {
    size_t nl;
    while ((nl = pending_.find('\n')) != std::string::npos) {
        lines_.push_back(pending_.substr(0, nl));
        // Erases through the newline; a trailing partial line stays in pending_ until its '\n'
        // arrives.
        pending_.erase(0, nl + 1);
    }
}

size_t SimDeviceProcess::count(const std::string &line) {
    // readSome(0) never blocks, so the loop stops once nothing more is ready.
    while (readSome(0)) {
    }
    return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
}

size_t SimDeviceProcess::countContaining(const std::string &text) {
    while (readSome(0)) {
    }
    return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(),
                                             [&](const std::string &l) { return l.find(text) != std::string::npos; }));
}

bool SimDeviceProcess::waitForLine(const std::string &line, std::chrono::milliseconds timeout, size_t occurrences) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The count is checked before reading, so lines already collected satisfy the wait at
        // once; only lines equal to line in full are counted.
        if (static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line)) >= occurrences)
            return true;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        // Each poll lasts at most 100 ms so the deadline is checked often; a failed readSome just
        // goes round the loop until the deadline.
        readSome(static_cast<int>(std::min<long>(left.count(), 100)));
    }
}

std::vector<std::string> SimDeviceProcess::lines() {
    while (readSome(0)) {
    }
    return lines_;
}

SimFlash readSimFlash(const std::string &path) {
    SimFlash flash;
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file gives an empty map.
    if (!in)
        return flash;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto word = [&](size_t at) {
        uint32_t w = 0;
        for (size_t k = 0; k < 4; ++k)
            w = w << 8 | static_cast<uint8_t>(text[at + k]);
        return w;
    };
    // Stops when fewer than 8 bytes remain for a header or when a record's length runs past the
    // end; records before that point are kept.
    for (size_t at = 0; at + 8 <= text.size();) {
        const uint32_t address = word(at), length = word(at + 4);
        at += 8;
        if (at + length > text.size())
            break;
        // A later record with the same address replaces the earlier one.
        flash[address].assign(text.begin() + static_cast<long>(at), text.begin() + static_cast<long>(at + length));
        at += length;
    }
    return flash;
}
