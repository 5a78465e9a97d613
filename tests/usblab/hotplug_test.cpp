// Devices leaving and coming back: after an unplug every call on an open
// handle answers NO_DEVICE (a waiting transfer included), the next list lacks
// the device, and a replugged device is a new one, under its old or a new serial.
#include "UsbLab.h"

#include <gtest/gtest.h>

#include <csignal>
#include <ostream>
#include <sys/stat.h>
#include <thread>

using namespace usblab;

namespace {

bool exists(const std::string &path) {
    struct stat st;
    // lstat reports any entry at the path, a socket file included, without following links.
    return lstat(path.c_str(), &st) == 0;
}

// Every call a program makes on a handle, each of which must answer NO_DEVICE.
void expectEveryCallGone(libusb_device_handle *h) {
    unsigned char data[64] = {0xAD, 0x00};
    int done = -1;
    // A failed transfer must also set the transferred count to 0.
    EXPECT_EQ(libusb_bulk_transfer(h, 0x81, data, 64, &done, 500), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(libusb_bulk_transfer(h, 0x02, data, 2, &done, 500), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_interrupt_transfer(h, 0x81, data, 64, &done, 500), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_claim_interface(h, 0), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_release_interface(h, 0), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_clear_halt(h, 0x81), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_kernel_driver_active(h, 0), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_get_string_descriptor_ascii(h, 1, data, sizeof data), LIBUSB_ERROR_NO_DEVICE);
}

} // namespace

TEST_F(UsbLab, UnpluggedDeviceAnswersNoDeviceAndLeavesTheBus) {
    // --usb-unplug-after 2 unplugs the device after its second transfer. The reply's first byte,
    // 0x06, matches --address 6.
    auto sim = device("a", {"--address", "6", "--usb-unplug-after", "2"});
    ASSERT_TRUE(sim->ready());
    DeviceList before(ctx_);
    ASSERT_EQ(before.count(), 1);
    libusb_device_handle *raw = nullptr;
    ASSERT_EQ(libusb_open(before[0], &raw), LIBUSB_SUCCESS);
    Handle h(raw);
    ASSERT_EQ(libusb_claim_interface(h.get(), 0), LIBUSB_SUCCESS);
    ASSERT_EQ(sendProbe(h.get()), LIBUSB_SUCCESS);
    int status = 0;
    EXPECT_EQ(readIn(h.get(), 64, 1000, &status), (std::vector<uint8_t>{0x06, 0x00})) << "the second transfer";
    ASSERT_TRUE(sim->waitForLine("UNPLUGGED", kWait));
    EXPECT_TRUE(sim->waitForLine("DISCONNECTED", kWait));
    // The unplug removes the device's socket file.
    EXPECT_FALSE(exists(bus_.socketPath("a")));
    expectEveryCallGone(h.get());
    DeviceList after(ctx_);
    EXPECT_EQ(after.count(), 0);
    libusb_device_handle *again = nullptr;
    // A device object from a list taken before the unplug can't be opened again.
    EXPECT_EQ(libusb_open(before[0], &again), LIBUSB_ERROR_NO_DEVICE);
    h.reset();
    // Closing a handle to a gone device is still recorded, and it is the only CLOSE.
    EXPECT_EQ(recordOf("CLOSE "), std::vector<std::string>(1, "CLOSE a.sock"));
}

TEST_F(UsbLab, UnplugOnDemandEndsAWaitingTransferAndReplugBringsANewDevice) {
    auto sim = device("a", {"--address", "6"});
    ASSERT_TRUE(sim->ready());
    Handle h = openClaimed();
    ASSERT_TRUE(h);
    libusb_device *old = libusb_get_device(h.get());
    int inStatus = 0;
    // Long enough that only the unplug can end it.
    std::thread reader([&] { readIn(h.get(), 64, 20000, &inStatus); });
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(kill(sim->pid(), SIGUSR1), 0);
    reader.join();
    EXPECT_EQ(inStatus, LIBUSB_ERROR_NO_DEVICE) << libusb_error_name(inStatus);
    ASSERT_TRUE(sim->waitForLine("UNPLUGGED", kWait));
    {
        DeviceList gone(ctx_);
        EXPECT_EQ(gone.count(), 0);
    }
    // SIGUSR2 plugs the device back in, and the test waits for PLUGGED before listing.
    ASSERT_EQ(kill(sim->pid(), SIGUSR2), 0);
    ASSERT_TRUE(sim->waitForLine("PLUGGED", kWait));
    DeviceList back(ctx_);
    ASSERT_EQ(back.count(), 1);
    EXPECT_NE(back[0], old) << "a device that came back is a new device";
    libusb_device_handle *raw = nullptr;
    ASSERT_EQ(libusb_open(back[0], &raw), LIBUSB_SUCCESS);
    Handle fresh(raw);
    ASSERT_EQ(libusb_claim_interface(fresh.get(), 0), LIBUSB_SUCCESS);
    ASSERT_EQ(sendProbe(fresh.get()), LIBUSB_SUCCESS);
    int status = 0;
    EXPECT_EQ(readIn(fresh.get(), 64, 1000, &status), (std::vector<uint8_t>{0x06, 0x00}));
    // The old handle stays gone even while a fresh handle to the same path works.
    expectEveryCallGone(h.get());
}

namespace {

struct ReplugCase {
    const char *name;
    std::vector<std::string> extra;
    std::string serialAfter;
};

void PrintTo(const ReplugCase &c, std::ostream *os) { *os << c.name; }

const ReplugCase kReplugs[] = {
    {"SameSerial", {}, "0000ABCD"},
    {"OtherSerial", {"--usb-replug-serial", "DEADDEAD"}, "DEADDEAD"},
};

class UsbReplug : public UsbLab, public ::testing::WithParamInterface<ReplugCase> {};

} // namespace

TEST_P(UsbReplug, ComesBackAfterItsTime) {
    // Unplugs after one transfer and plugs back in 300 ms later. The optional extra arguments
    // change the serial the device returns with.
    std::vector<std::string> args{"--serial", "ABCD", "--usb-unplug-after", "1", "--usb-replug-ms", "300"};
    args.insert(args.end(), GetParam().extra.begin(), GetParam().extra.end());
    auto sim = device("a", args);
    ASSERT_TRUE(sim->ready());
    Handle h = openClaimed();
    ASSERT_TRUE(h);
    EXPECT_EQ(serialString(h.get()), "0000ABCD");
    ASSERT_EQ(sendProbe(h.get()), LIBUSB_SUCCESS);
    ASSERT_TRUE(sim->waitForLine("UNPLUGGED", kWait));
    ASSERT_TRUE(sim->waitForLine("PLUGGED", kWait));
    DeviceList list(ctx_);
    ASSERT_EQ(list.count(), 1);
    // The replugged device is a new object, not the one behind the old handle.
    EXPECT_NE(list[0], libusb_get_device(h.get()));
    libusb_device_handle *raw = nullptr;
    ASSERT_EQ(libusb_open(list[0], &raw), LIBUSB_SUCCESS);
    Handle fresh(raw);
    EXPECT_EQ(serialString(fresh.get()), GetParam().serialAfter);
    EXPECT_EQ(libusb_claim_interface(fresh.get(), 0), LIBUSB_SUCCESS) << "the old claim went with the unplug";
    // The handle from before stays gone although a device is back at its path.
    unsigned char data[64];
    int done = -1;
    EXPECT_EQ(libusb_bulk_transfer(h.get(), 0x81, data, 64, &done, 100), LIBUSB_ERROR_NO_DEVICE);
}

INSTANTIATE_TEST_SUITE_P(, UsbReplug, ::testing::ValuesIn(kReplugs),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(UsbLab, StoppedDeviceRemovesItsSocket) {
    auto sim = device("a");
    ASSERT_TRUE(sim->ready());
    EXPECT_EQ(sim->endpoint(), bus_.socketPath("a"));
    EXPECT_TRUE(exists(bus_.socketPath("a")));
    // The socket file must already be gone by the time reset returns.
    sim.reset(); // SIGTERM
    EXPECT_FALSE(exists(bus_.socketPath("a")));
    DeviceList list(ctx_);
    EXPECT_EQ(list.count(), 0);
}
