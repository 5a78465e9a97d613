// sim_device --kernel-node: a link to a raw pseudo-terminal that carries the
// packets' plain bytes, survives hosts coming and going, and is removed when
// the device stops.
#include "SimDeviceProcess.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Probes through the node; the bytes that came back within a bounded number of reads.
std::vector<uint8_t> probe(const std::string &node) {
    const int fd = open(node.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return {};
    const uint8_t request[2] = {0xAD, 0x00};
    std::vector<uint8_t> got;
    if (write(fd, request, sizeof request) == 2) {
        // A read returns within 100 ms, with or without a byte.
        for (int reads = 0; reads < 50 && got.size() < 2; ++reads) {
            uint8_t b[16];
            const ssize_t n = read(fd, b, sizeof b);
            if (n > 0)
                got.insert(got.end(), b, b + n);
        }
    }
    close(fd);
    return got;
}

} // namespace

TEST(KernelNode, CarriesRawPacketsAcrossHostsAndGoesWithTheDevice) {
    TempDir dir;
    const std::string node = dir.file("axolon.0000ABCD");
    ASSERT_EQ(symlink("/nonexistent", node.c_str()), 0); // a stale link from a killed device
    auto sim = std::make_unique<SimDeviceProcess>(
        SIM_DEVICE_EXE, std::vector<std::string>{"--kernel-node", node, "--serial", "ABCD", "--address", "6"});
    ASSERT_TRUE(sim->ready());
    EXPECT_EQ(sim->endpoint(), node);
    char target[256] = {};
    ASSERT_GT(readlink(node.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target).rfind("/dev/pts/", 0), 0u) << target;
    EXPECT_EQ(probe(node), (std::vector<uint8_t>{0x06, 0x00})) << "raw bytes, no framing";
    EXPECT_EQ(probe(node), (std::vector<uint8_t>{0x06, 0x00})) << "a second host after the first closed";
    EXPECT_TRUE(sim->waitForLine("REC PROBE", 10s, 2));
    sim.reset(); // SIGTERM
    EXPECT_FALSE(exists(node));
}

TEST(KernelNode, LeavesAnythingButALinkAlone) {
    TempDir dir;
    const std::string node = dir.file("axolon.0000ABCD");
    writeFile(node, "not a link");
    SimDeviceProcess sim(SIM_DEVICE_EXE, {"--kernel-node", node});
    EXPECT_FALSE(sim.ready());
    EXPECT_EQ(readFile(node), "not a link");
}
