// -G of a build whose image is 20 MiB against the plain tools doing the same work: curl
// fetching the same answer into a file plus base64 -d of its image line, side by side in one
// run, round by round; the time ratio is the median over the rounds of each round's pair,
// which ran back to back under the same load. Then the updater's peak memory (the child's
// ru_maxrss) for a 20 MiB and an 80 MiB image: the image is decoded into the store as it
// arrives, so the peak must not grow with the image.
//
//   download_bench [rounds]                  (5 by default)
//   download_bench --catalogue-only DIR      (writes the catalogue for sim_server and stops)
//   DOWNLOAD_BENCH_UPDATER=PATH download_bench   (another build's updater, for before/after)
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchFigure.h"
#include "BirdBuilder.h"
#include "SimProcess.h"
#include "TempDir.h"

namespace {

struct Run {
    double seconds;
    long peakKiB;
    int status;
};

// Runs argv to completion with stdout to outPath and stderr to /dev/null. fork, not
// posix_spawn: a child's peak memory starts from the memory of the process it was made
// from, and a forked copy starts at this process's current (small) size, not its peak.
Run _run(const std::vector<std::string> &argv, const std::string &outPath = "/dev/null") {
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null = open("/dev/null", O_WRONLY);
        dup2(out, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execv(args[0], args.data());
        _exit(127);
    }
    if (pid < 0)
        throw std::runtime_error("cannot start " + argv[0]);
    int raw = 0;
    rusage usage{};
    wait4(pid, &raw, 0, &usage);
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return Run{seconds, usage.ru_maxrss, WIFEXITED(raw) ? WEXITSTATUS(raw) : -1};
}

double _median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

constexpr const char *kSerial = "40F5849A";

struct Image {
    const char *label; // in figure names
    size_t target;     // bytes
    unsigned build;
    size_t size = 0; // as built
};

// Random firmware so that the compressed image is as large as the payload. Built in a scope
// and trimmed: a forked child's peak memory counts this process's memory at the fork.
void _writeImage(const std::string &catalogue, Image &image) {
    {
        BirdBuilder::Bytes payload(image.target - 256);
        std::mt19937 rng(image.build);
        for (auto &b : payload)
            b = static_cast<uint8_t>(rng());
        BirdBuilder builder;
        builder.addInfo(image.build, "1.10.0", 0x40F5849A, "AX-HUB")
            .addFirmware(0x1000, payload)
            .setCompressionLevel(1);
        const BirdBuilder::Bytes bytes = builder.bytes();
        image.size = bytes.size();
        writeFile(catalogue + "/" + kSerial + "/" + std::to_string(image.build) + ".bird",
                  std::string(bytes.begin(), bytes.end()));
    }
    malloc_trim(0);
}

struct Measured {
    std::vector<double> updater, tools;
    std::vector<double> ratios; // of each round's pair, which ran back to back under the same load
    long peakKiB = 0;
};

int runBench(int argc, char **argv) {
    const bool catalogueOnly = argc > 2 && std::string(argv[1]) == "--catalogue-only";
    const int rounds = argc > 1 && !catalogueOnly ? std::max(1, atoi(argv[1])) : 5;
    const char *other = getenv("DOWNLOAD_BENCH_UPDATER");
    const std::string updater = other != nullptr && *other != '\0' ? other : UPDATER_EXE;
    TempDir tmp;
    const std::string catalogue = catalogueOnly ? std::string(argv[2]) : tmp.file("catalogue");
    std::filesystem::create_directories(catalogue + "/" + kSerial);

    Image images[] = {{"20MiB", 20u << 20, 120}, {"80MiB", 80u << 20, 121}};
    for (auto &image : images)
        _writeImage(catalogue, image);
    writeFile(catalogue + "/catalogue.txt", std::string("device ") + kSerial +
                                                " recommend 120 firmware FW-40F5\n"
                                                "build 40F5849A 120 1.10.0\nbuild 40F5849A 121 1.10.0\n");
    if (catalogueOnly)
        return 0;

    SimProcess server(SIM_SERVER_EXE, {"--catalogue", catalogue});
    const std::string url = server.endpoint();
    const std::string curl = "/usr/bin/curl", base64 = "/usr/bin/base64";
    printf("updater: %s\n", updater.c_str());

    Measured measured[2];
    for (size_t i = 0; i < 2; ++i) {
        const Image &image = images[i];
        const std::string build = std::to_string(image.build);
        const std::string birdUrl = url + "?bld=" + build + "&fw=FW-40F5&no_cal=false&op=bird&sn=" + kSerial + "&";
        const std::string answer = tmp.file("answer.txt"), text = tmp.file("image.b64"), plain = tmp.file("image.bird");

        // The image line of the answer, for base64 -d; cutting it out is not timed.
        if (_run({curl, "-s", "-o", answer, birdUrl}).status != 0)
            throw std::runtime_error("curl could not fetch the answer");
        {
            std::string body = readFile(answer);
            size_t start = body.find('\n') + 1;
            writeFile(text, body.substr(start, body.find('\n', start) - start));
        }
        malloc_trim(0);

        const std::string home = tmp.file("home");
        for (int round = 0; round < rounds; ++round) {
            std::filesystem::remove_all(home);
            std::filesystem::create_directories(home);
            Run u = _run({updater, "-u", url, "-i", home, "-G", "-d", kSerial, "-b", build});
            if (u.status != 0)
                throw std::runtime_error("updater -G failed for build " + build);
            measured[i].updater.push_back(u.seconds);
            measured[i].peakKiB = std::max(measured[i].peakKiB, u.peakKiB);

            Run fetch = _run({curl, "-s", "-o", answer, birdUrl});
            Run decode = _run({base64, "-d", text}, plain);
            if (fetch.status != 0 || decode.status != 0)
                throw std::runtime_error("curl or base64 failed");
            measured[i].tools.push_back(fetch.seconds + decode.seconds);
            measured[i].ratios.push_back(u.seconds / (fetch.seconds + decode.seconds));
        }
        if (readFile(home + "/updater/" + kSerial + "/" + build + ".bird") != readFile(plain))
            throw std::runtime_error("the stored image differs from the decoded answer");
        std::filesystem::remove(answer);
        std::filesystem::remove(text);
        std::filesystem::remove(plain);
        std::filesystem::remove_all(home);

        const double u = _median(measured[i].updater), t = _median(measured[i].tools);
        printf("image %s: %.1f MiB, %d rounds, medians\n", image.label, image.size / 1048576.0, rounds);
        printf("  updater -G (ping, query, list, download, decode, check, write): %.3f s\n", u);
        printf("  curl -o of the same answer + base64 -d of its image:            %.3f s\n", t);
        printf("  ratio of each round's pair: %.2f\n", _median(measured[i].ratios));
        printf("  updater peak memory: %.1f MiB\n", measured[i].peakKiB / 1024.0);
    }

    for (size_t i = 0; i < 2; ++i) {
        const std::string label = images[i].label;
        const double u = _median(measured[i].updater), t = _median(measured[i].tools);
        const bool timed = i == 0; // the time target is set on the 20 MiB image
        bench_figure(("download.updater_s_" + label).c_str(), u, "s");
        bench_figure(("download.tools_s_" + label).c_str(), t, "s");
        bench_figure(("download.time_ratio_" + label).c_str(), _median(measured[i].ratios), "x",
                     timed ? "<= 1.0" : "-");
        bench_figure(("download.peak_rss_" + label).c_str(), measured[i].peakKiB / 1024.0, "MiB", "<= 24");
    }
    return 0;
}

} // namespace

// An exception that leaves main unwinds nothing, which would leave sim_server running.
int main(int argc, char **argv) {
    try {
        return runBench(argc, argv);
    } catch (const std::exception &e) {
        fprintf(stderr, "download_bench: %s\n", e.what());
        return 1;
    }
}
