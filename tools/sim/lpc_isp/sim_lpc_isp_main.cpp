// sim_lpc_isp: the LPC17xx ROM boot loader on a pseudo-terminal. Prints "READY <pty path>",
// then serves until SIGTERM. SIGUSR1 resets the chip (see LpcIspModel::reset). The flash is
// written to --flash-out at every reset, after G and at the end; events go to --record.
#include "LpcIspModel.h"
#include "PacedLine.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

// Set only by the SIGTERM and SIGINT handlers and read by the serve loop's stop callback; volatile
// sig_atomic_t makes the handler's write visible there.
volatile std::sig_atomic_t gStop = 0;
// SIGUSR1 only raises this flag, and the idle callback does the actual reset on the serving
// thread, so the model is never touched from inside a signal handler.
volatile std::sig_atomic_t gReset = 0;

void usage() {
    std::fprintf(stderr, "usage: sim_lpc_isp [--baud N] [--id W0,W1,W2,W3] [--part HEX] [--flash-in FILE]\n"
                         "                   [--flash-out FILE] [--record FILE] [--refuse LETTER[:NTH[:CODE]]]...\n"
                         "                   [--resend N[:TIMES]] [--silent-after N] [--silent-after-lines N]\n"
                         "                   [--hang-after-bytes N] [--record-times]\n"
                         "                   [--late-answers K:MS] [--late-answer N:MS]\n"
                         "  --late-answers: the answers to the first K commands reach the host MS late;\n"
                         "  --late-answer: the answer to the Nth command does\n"
                         "  --baud paces the line at N baud, 10 bits a character (0: as fast as it goes)\n"
                         "  --record-times starts each record line with the monotonic time in ms\n");
}

// Accepts only text that is hex from start to end, so "1F" passes while "1F," or "" fails.
bool parseHex(const char *text, uint32_t &value) {
    char *end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 16);
    if (end == text || *end != '\0')
        return false;
    value = static_cast<uint32_t>(v);
    return true;
}

// Saves the model's whole flash image; an empty path means no --flash-out was given, and nothing
// is written.
void writeFlash(const std::string &path, const simlpc::LpcIspModel &model) {
    if (path.empty())
        return;
    // Writing to a side file first and renaming it over the target means the target only ever
    // holds a complete image.
    const std::string temp = path + ".part";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(model.flash().data()),
                  static_cast<std::streamsize>(model.flash().size()));
    }
    std::rename(temp.c_str(), path.c_str()); // readers never see half a file
}

} // namespace

int main(int argc, char **argv) {
    simlpc::LpcOptions options;
    uint32_t baud = 0;
    std::string flashIn, flashOut, recordPath;
    long hangAfterBytes = 0;
    bool recordTimes = false;
    simline::LatePlan late;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Consumes the next argument; when the option is the last one it yields null, the branch
        // fails, and the final else prints usage.
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        const char *v = nullptr;
        if (a == "--baud" && (v = value())) {
            baud = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
        } else if (a == "--id" && (v = value())) {
            // Expects four comma-separated hex words, as in "1A2B3C4D,0,0,1"; fewer words or a bad
            // word stops the program with status 2.
            std::stringstream words(v);
            std::string w;
            for (int k = 0; k < 4; ++k)
                if (!std::getline(words, w, ',') || !parseHex(w.c_str(), options.serialWords[k]))
                    return usage(), 2;
        } else if (a == "--part" && (v = value())) {
            if (!parseHex(v, options.partId))
                return usage(), 2;
        } else if (a == "--flash-in" && (v = value())) {
            flashIn = v;
        } else if (a == "--flash-out" && (v = value())) {
            flashOut = v;
        } else if (a == "--record" && (v = value())) {
            recordPath = v;
        } else if (a == "--refuse" && (v = value())) {
            simlpc::Refusal r;
            // Only the first character is the letter: "W" refuses every W with kBusy (the Refusal
            // defaults), "W:2" only the second W, and "W:2:9" the second W with code 9.
            char letter = v[0];
            if (letter == '\0')
                return usage(), 2;
            if (v[1] == ':') {
                char *end = nullptr;
                r.nth = static_cast<int>(std::strtol(v + 2, &end, 10));
                if (end && *end == ':')
                    r.code = static_cast<int>(std::strtol(end + 1, nullptr, 10));
            }
            options.faults.refuse[letter] = r;
        } else if (a == "--resend" && (v = value())) {
            char *end = nullptr;
            // "3" answers RESEND to the third W checksum; "3:2" does so to the third and the one
            // after it.
            options.faults.resendAt = static_cast<int>(std::strtol(v, &end, 10));
            if (end && *end == ':')
                options.faults.resendTimes = static_cast<int>(std::strtol(end + 1, nullptr, 10));
        } else if (a == "--silent-after" && (v = value())) {
            options.faults.silentAfterCommands = std::atoi(v);
        } else if (a == "--silent-after-lines" && (v = value())) {
            options.faults.silentAfterLines = std::atoi(v);
        } else if (a == "--hang-after-bytes" && (v = value())) {
            hangAfterBytes = std::atol(v);
        } else if (a == "--record-times") {
            recordTimes = true;
        } else if (a == "--late-answers" && (v = value()) && simline::LatePlan::parse(v, late.first, late.ms)) {
        } else if (a == "--late-answer" && (v = value()) && simline::LatePlan::parse(v, late.nth, late.ms)) {
        } else {
            usage();
            return 2;
        }
    }

    simlpc::LpcIspModel model(options);
    if (!flashIn.empty()) {
        std::ifstream in(flashIn, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Copies at most the flash size, so a longer file is cut off and a shorter one leaves the
        // rest of the flash as the model set it up.
        std::copy_n(bytes.begin(), std::min(bytes.size(), model.flash().size()), model.flash().begin());
    }
    // Opened for appending, so successive runs add to the same record.
    FILE *record = recordPath.empty() ? nullptr : std::fopen(recordPath.c_str(), "a");

    simline::PacedLine line;
    if (!line.open(baud)) {
        std::perror("openpty");
        return 1;
    }
    std::signal(SIGTERM, [](int) { gStop = 1; });
    std::signal(SIGINT, [](int) { gStop = 1; });
    std::signal(SIGUSR1, [](int) { gReset = 1; });
    std::signal(SIGPIPE, SIG_IGN);
    // Flushed at once, because a parent reading stdout through a pipe would otherwise wait for a
    // buffer that may never fill.
    std::printf("READY %s\n", line.path().c_str());
    std::fflush(stdout);

    long received = 0;
    // Drains the model's events into the record and saves the flash at most once per batch, even
    // when one batch holds several GO or RESET events.
    auto flushEvents = [&]() {
        bool wroteFlash = false;
        for (const auto &e : model.takeEvents()) {
            if (record && recordTimes)
                std::fprintf(record, "%lld %s\n",
                             static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        std::chrono::steady_clock::now().time_since_epoch())
                                                        .count()),
                             e.c_str());
            else if (record)
                std::fprintf(record, "%s\n", e.c_str());
            if (!wroteFlash && (e.rfind("GO ", 0) == 0 || e.rfind("RESET", 0) == 0)) {
                writeFlash(flashOut, model);
                wroteFlash = true;
            }
        }
        if (record)
            std::fflush(record);
    };
    line.serve(
        [&](const uint8_t *bytes, size_t n) {
            received += static_cast<long>(n);
            // The commands this chunk completed are numbered before+1 through the new count. With
            // --late-answers 2:500, commands 1 and 2 each set a 500 ms hold; holdAnswer keeps a
            // single value, so within one chunk the last late command sets it.
            const int before = model.commandCount();
            std::string out = model.receive(bytes, n);
            for (int c = before + 1; c <= model.commandCount(); ++c)
                if (const uint32_t ms = late.delayFor(c)) {
                    line.holdAnswer(ms);
                    if (record)
                        std::fprintf(record, "LATE command %d by %u ms\n", c, ms);
                }
            // Once the running byte total reaches the limit, reading stops for good until a reset
            // clears it.
            if (hangAfterBytes > 0 && received >= hangAfterBytes)
                line.stopReading(true);
            return out;
        },
        [&]() { return gStop != 0; },
        [&]() {
            // A reset also resumes reading, so a ROM that was hung by --hang-after-bytes answers
            // again, and restarting the port drops whatever either side left unread.
            if (gReset) {
                gReset = 0;
                model.reset();
                line.stopReading(false);
                line.restartPort();
            }
            flushEvents();
        });
    // Events raised after the last idle call are written here, and the flash is saved once more at
    // the end.
    flushEvents();
    writeFlash(flashOut, model);
    if (record)
        std::fclose(record);
    return 0;
}
