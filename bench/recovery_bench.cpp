// Recovery over the boot ROMs' UARTs at 115200 baud (10 bits a character), against the ROM
// simulators pacing their pseudo-terminals like the line:
//   - LPC: -U -t RECOVER of the real updater writing a 512 KB image; the rate of the flash
//     writing (first W to G, from the simulator's timed record) beside the UU-encoding ceiling
//     worked out for the same pieces: every character the commands, UU lines, CR LFs and
//     checksums of that run need, one after the other on the line.
//   - i.MX: the serial download of a 256 KB live loader through the UART transport, beside the
//     line rate for the same bytes (the command, the data, the status probe and the answers).
// Each figure is the median of some rounds, with its range.
//
//   recovery_bench [rounds]        (root, for the network namespace the updater runs in)
#include "BenchFigure.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "BirdBuilder.h"
#include "NetnsPair.h"
#include "Runner.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader_unix.h"
#include "SimProcess.h"
#include "TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = BirdBuilder::Bytes;
constexpr double kBaud = 115200;
constexpr double kCharsPerSecond = kBaud / 10;
const uint32_t kChipId[4] = {0x1A2B3C4D, 0x00C0FFEE, 0x5EED0001, 0x0BADF00D};

struct Spread {
    double median, low, high;
};

Spread _spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

// Characters one W of n bytes costs on the line with echo off: the command and its status,
// the UU lines with their CR LF, a checksum line per 20 lines and its OK.
double _writeChars(uint32_t n, const Bytes &data, size_t at) {
    double chars = std::string("W 268439552 " + std::to_string(n) + "\r\n0\r\n").size();
    uint32_t sum = 0;
    unsigned lines = 0;
    for (uint32_t done = 0; done < n;) {
        const uint32_t k = std::min<uint32_t>(45, n - done);
        chars += 1 + 4 * ((k + 2) / 3) + 2;
        for (uint32_t i = 0; i < k; ++i)
            sum += at + done + i < data.size() ? data[at + done + i] : 0xFF;
        done += k;
        if (++lines == 20 || done == n) {
            chars += std::to_string(sum).size() + 2 + 4; // "%d\r\n", "OK\r\n"
            sum = 0;
            lines = 0;
        }
    }
    return chars;
}

// The ceiling for writing `image` in pieces of 4096, as the recovery stages and copies them.
double _lpcCeilingSeconds(const Bytes &image) {
    double chars = 0;
    for (size_t at = 0; at < image.size(); at += 4096) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(4096, image.size() - at));
        chars += _writeChars(n, image, at);
        chars += std::string("P 1 1\r\n0\r\n").size() + std::string("C 4096 268439552 4096\r\n0\r\n").size();
    }
    return chars / kCharsPerSecond;
}

// The record's time of the first line starting with `what` (after the time), or -1.
long long _timeOf(const std::string &record, const std::string &what, bool last = false) {
    std::istringstream in(record);
    long long found = -1;
    for (std::string line; std::getline(in, line);) {
        const size_t space = line.find(' ');
        if (space != std::string::npos && line.compare(space + 1, what.size(), what) == 0) {
            found = std::atoll(line.c_str());
            if (!last)
                break;
        }
    }
    return found;
}

// One LPC recovery; the seconds from the first W to G, or -1.
double _lpcRound(const NetnsPair &, const BirdBuilder &image) {
    TempDir tmp;
    const std::string catalogue = tmp.file("catalogue");
    std::filesystem::create_directories(catalogue + "/40F5849A");
    {
        std::ofstream c(catalogue + "/catalogue.txt");
        c << "device 40F5849A recommend 77\nbuild 40F5849A 77 3.1.4\n"
             "recovery 1A2B3C4D 00C0FFEE 5EED0001 0BADF00D 40F5849A 77\n";
    }
    image.writeTo(catalogue + "/40F5849A/77.bird");
    SimProcess server(SIM_SERVER_EXE, {"--catalogue", catalogue});
    SimProcess rom(SIM_LPC_ISP_EXE, {"--baud", "115200", "--id", "1A2B3C4D,00C0FFEE,5EED0001,0BADF00D", "--record",
                                     tmp.file("rom.rec"), "--record-times"});
    RunOptions options;
    options.timeoutMs = 300000;
    const RunResult r =
        runUpdater({"-u", server.endpoint(), "-i", tmp.path(), "-U", "-t", "RECOVER", "-s", rom.endpoint()}, options);
    rom.stop();
    if (r.exitStatus != 0) {
        std::fprintf(stderr, "recovery_bench: LPC recovery failed (%d)\n%s%s", r.exitStatus, r.stdoutText.c_str(),
                     r.stderrText.c_str());
        return -1;
    }
    std::ifstream in(tmp.file("rom.rec"));
    const std::string record((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const long long first = _timeOf(record, "CMD W "), go = _timeOf(record, "GO ");
    return first < 0 || go < 0 ? -1 : (go - first) / 1000.0;
}

// One serial download of `image`; its seconds, or -1.
double _imxRound(const Bytes &image) {
    SimProcess rom(SIM_IMX_SDP_EXE, {"--pty", "--baud", "115200"});
    const std::string port = rom.endpoint();
    SDPLoader loader;
    loader.setLoader(new Serial_SDPLoader(port.c_str()));
    if (loader.init() != SDPLoader::SDP_OK)
        return -1;
    const auto start = Clock::now();
    const int status = loader.writeLoader(image, 0x20000000);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (status != SDPLoader::SDP_OK) {
        std::fprintf(stderr, "recovery_bench: serial download ended with %d\n", status);
        return -1;
    }
    return seconds;
}

} // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    NetnsPair net;
    if (!net.ok() || !net.enterHost()) {
        std::fprintf(stderr, "recovery_bench: needs network namespaces (root): %s\n", net.error().c_str());
        return 1;
    }

    // 512 KB of firmware: a vector table block and the rest, encoded for the chip.
    Bytes plain = BirdBuilder::pattern(512 * 1024, 1);
    BirdBuilder image;
    image.addInfo(77, "3.1.4", 0x40F5849A, "AxoHub 4")
        .addEncodedFirmware(0, Bytes(plain.begin(), plain.begin() + 4096), kChipId)
        .addEncodedFirmware(4096, Bytes(plain.begin() + 4096, plain.end()), kChipId);
    const double lpcCeiling = _lpcCeilingSeconds(plain);
    std::vector<double> lpc;
    for (int i = 0; i < rounds; ++i) {
        const double s = _lpcRound(net, image);
        if (s < 0)
            return 1;
        lpc.push_back(plain.size() / s / 1024.0);
    }
    const Spread l = _spread(lpc);
    const double lpcCeilingRate = plain.size() / lpcCeiling / 1024.0;
    std::printf("LPC recovery, %zu KB at 115200 baud:   %.2f KB/s (%.2f..%.2f), UU ceiling %.2f KB/s, %.0f%%\n",
                plain.size() / 1024, l.median, l.low, l.high, lpcCeilingRate, 100.0 * l.median / lpcCeilingRate);
    bench_figure("LPC recovery at 115200: share of the UU ceiling", 100.0 * l.median / lpcCeilingRate, "%", ">= 85");

    const Bytes loaderImage = BirdBuilder::pattern(256 * 1024, 2);
    // On the line: one probe and its 8-byte answer, the command, the data, the 8-byte answer.
    const double imxLine = (16 + 8 + 16 + loaderImage.size() + 8) / kCharsPerSecond;
    std::vector<double> imx;
    for (int i = 0; i < rounds; ++i) {
        const double s = _imxRound(loaderImage);
        if (s < 0)
            return 1;
        imx.push_back(loaderImage.size() / s / 1024.0);
    }
    const Spread m = _spread(imx);
    const double imxLineRate = loaderImage.size() / imxLine / 1024.0;
    std::printf("i.MX serial download, %zu KB at 115200: %.2f KB/s (%.2f..%.2f), line rate %.2f KB/s, %.0f%%\n",
                loaderImage.size() / 1024, m.median, m.low, m.high, imxLineRate, 100.0 * m.median / imxLineRate);
    bench_figure("i.MX serial download at 115200: share of line rate", 100.0 * m.median / imxLineRate, "%", ">= 90");
    return 0;
}
