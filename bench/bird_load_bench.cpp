// Loading a BIRD image against zlib's one-shot inflate of the same stream, side by side.
// Prints the medians, their ratio (target: at most 1.2) and the peak memory of a load
// measured in a fresh process (target: at most 3 times the decompressed size).
//
//   bird_load_bench [MiB of firmware, default 16]
#include "BirdFile.h"

#include "BirdBuilder.h"
#include "BenchFigure.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace {

using Clock = std::chrono::steady_clock;

// Firmware-sized data that zlib cannot shrink, like an encrypted or packed image.
BirdBuilder::Bytes _noise(size_t size, uint64_t seed) {
    // A 64-bit xorshift with shifts 13, 7 and 17; each step keeps bits 32 to 39 as the byte. The
    // state must start nonzero, since a zero state stays zero; the callers pass seeds 1 and 2.
    BirdBuilder::Bytes out(size);
    uint64_t x = seed;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = static_cast<uint8_t>(x >> 32);
    }
    return out;
}

// The second field of /proc/self/statm counts resident pages; with 4096-byte pages the factor is
// 4, so 1000 pages give 4000 KiB. An unreadable file gives 0.
long _resident_kib() {
    FILE *f = fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f != nullptr) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// ru_maxrss on Linux is the process's high-water mark in KiB over its whole life, which is why the
// memory figures come from a fresh child.
long _peak_kib() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Takes a copy so the caller's order is kept, and returns the upper middle: index 10 of the 21
// rounds.
double _median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One timed inflate the way a caller without BirdFile would do it: a fresh buffer of the
// same 8x capacity, zlib's uncompress, release.
double _time_uncompress(const BirdBuilder::Bytes &compressed, size_t expected) {
    // The clock runs over the limit computation, malloc and inflate but stops before free.
    auto start = Clock::now();
    uLongf length = BirdFile::InflateLimit(compressed.size());
    auto *out = static_cast<Bytef *>(malloc(length));
    int rc = uncompress(out, &length, compressed.data(), static_cast<uLong>(compressed.size()));
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // A failed or short inflate ends the whole benchmark with status 1 rather than timing a wrong
    // result.
    if (rc != Z_OK || length != expected) {
        fprintf(stderr, "uncompress failed (%d)\n", rc);
        exit(1);
    }
    free(out);
    return seconds;
}

// The time covers constructing BirdFile from the path; its destructor runs after the clock stops.
// The block check keeps a load that failed early from counting as fast.
double _time_load(const std::string &path, uint32_t expectedBlocks) {
    auto start = Clock::now();
    BirdFile image(path.c_str());
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (image.GetBlockCount() != expectedBlocks) {
        fprintf(stderr, "load parsed %u blocks\n", image.GetBlockCount());
        exit(1);
    }
    return seconds;
}

// Run in a fresh process so that nothing of the parent's buffers counts.
int _measure_child(const char *what, const char *path) {
    // Resident size before any work, so the parent can subtract it from the peak.
    long before = _resident_kib();
    uint32_t size = 0;
    if (strcmp(what, "load") == 0) {
        BirdFile image(path);
        size = image.GetDataSize();
    } else {
        FILE *f = fopen(path, "rb");
        std::vector<uint8_t> file;
        if (f != nullptr) {
            fseek(f, 0, SEEK_END);
            file.resize(static_cast<size_t>(ftell(f)));
            fseek(f, 0, SEEK_SET);
            if (fread(file.data(), 1, file.size(), f) != file.size())
                return 1;
            fclose(f);
        }
        // zlib is handed the file's bytes after the first six, with the same capacity limit a load
        // uses.
        uLongf length = BirdFile::InflateLimit(file.size() - 6);
        auto *out = static_cast<Bytef *>(malloc(length));
        if (uncompress(out, &length, file.data() + 6, static_cast<uLong>(file.size() - 6)) != Z_OK)
            return 1;
        size = static_cast<uint32_t>(length);
        free(out);
    }
    // Baseline KiB, peak KiB and data size on one line, which _measure parses.
    printf("%ld %ld %u\n", before, _peak_kib(), size);
    return 0;
}

// Runs this program again through the shell with --measure; success needs all three values parsed
// and the child to exit with 0.
bool _measure(const char *self, const char *what, const std::string &path, long &before, long &peak) {
    std::string command = std::string(self) + " --measure " + what + " " + path;
    FILE *child = popen(command.c_str(), "r");
    unsigned size = 0;
    bool ok = child != nullptr && fscanf(child, "%ld %ld %u", &before, &peak, &size) == 3;
    if (child != nullptr)
        ok = pclose(child) == 0 && ok;
    return ok;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 4 && strcmp(argv[1], "--measure") == 0)
        return _measure_child(argv[2], argv[3]);
    const size_t mib = argc > 1 ? static_cast<size_t>(atoi(argv[1])) : 16;
    // MiB to bytes: the default 16 gives 16777216.
    const size_t firmwareBytes = mib << 20;
    constexpr size_t kBlock = 64 * 1024;

    BirdBuilder builder;
    builder.addInfo(4711, "2.10.3", 0x40F5849A, "AX-HUB").addLoader(0x20000000, _noise(32 * 1024, 1));
    BirdBuilder::Bytes firmware = _noise(firmwareBytes, 2);
    // 64 KiB firmware blocks at consecutive addresses from 0x08000000; 16 MiB make 256 of them,
    // besides the info and loader blocks.
    for (size_t at = 0; at < firmwareBytes; at += kBlock) {
        size_t end = std::min(at + kBlock, firmwareBytes);
        builder.addFirmware(
            static_cast<uint32_t>(0x08000000 + at),
            BirdBuilder::Bytes(firmware.begin() + static_cast<long>(at), firmware.begin() + static_cast<long>(end)));
    }
    // The builder's own count, which every timed load must reproduce.
    const uint32_t blocks = static_cast<uint32_t>(builder.blocks().size());
    const size_t streamSize = builder.stream().size();
    const BirdBuilder::Bytes compressed = builder.compressed();

    char dir[] = "/tmp/bird-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return 1;
    const std::string path = std::string(dir) + "/bench.bird";
    if (!builder.writeTo(path))
        return 1;

    constexpr int kRounds = 21;
    std::vector<double> load, inflate;
    // Results of these first runs are thrown away.
    _time_load(path, blocks); // warm the page cache and the allocator
    _time_uncompress(compressed, streamSize);
    for (int i = 0; i < kRounds; ++i) { // interleaved, so drift hits both alike
        load.push_back(_time_load(path, blocks));
        inflate.push_back(_time_uncompress(compressed, streamSize));
    }
    const double loadMs = _median(load) * 1e3, inflateMs = _median(inflate) * 1e3;

    long loadBefore = 0, loadPeak = 0, zBefore = 0, zPeak = 0;
    // The uncompress child runs only when the load child succeeded.
    bool measured =
        _measure(argv[0], "load", path, loadBefore, loadPeak) && _measure(argv[0], "uncompress", path, zBefore, zPeak);
    // The file goes only after both children have read it.
    unlink(path.c_str());
    rmdir(dir);

    printf("BIRD file: %zu MiB firmware in %u blocks, stream %zu bytes, compressed %zu bytes\n", mib, blocks,
           streamSize, compressed.size());
    printf("median of %d: BirdFile load %.2f ms, zlib uncompress %.2f ms, ratio %.3f (target <= 1.2)\n", kRounds,
           loadMs, inflateMs, loadMs / inflateMs);
    bench_figure("BIRD load of 16 MiB: time ratio to zlib uncompress", loadMs / inflateMs, "ratio", "<= 1.2");
    // The time figures are already out; a failed memory measurement still ends with status 1.
    if (!measured) {
        printf("peak memory: could not be measured\n");
        return 1;
    }
    // The denominator is the decompressed stream in KiB: a 16384 KiB stream and a 40000 KiB rise
    // give 2.44.
    const double streamKib = static_cast<double>(streamSize) / 1024.0;
    printf("peak memory of a load: %ld KiB over a %ld KiB process, %.2f x decompressed size (target <= 3)\n",
           loadPeak - loadBefore, loadBefore, static_cast<double>(loadPeak - loadBefore) / streamKib);
    bench_figure("BIRD load: peak memory over the decompressed size",
                 static_cast<double>(loadPeak - loadBefore) / streamKib, "x", "<= 3");
    // The zlib path's memory is printed for comparison only, without a FIGURE line.
    printf("peak memory of read + uncompress alone: %ld KiB, %.2f x decompressed size\n", zPeak - zBefore,
           static_cast<double>(zPeak - zBefore) / streamKib);
    return 0;
}
