// The loader protocol where devices re-enumerate: on the virtual USB bus (this executable runs
// with the libusb double preloaded), LOAD finds the device again under its serial number or
// under 0xDEADDEAD, gives up on one that never comes back, and REBOOT waits for the device to
// leave the bus.
#include "UpdaterEntity.h"

#include "LogCapture.h"
#include "Module.h"
#include "TempDir.h"
#include "VirtualUsb.h"
#include "axusb_driver.h"
#include "discover.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using Tervane::Axolon::LumenConfig;
using Tervane::Axolon::Module;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint32_t kSerial = 0x40F5849A;
constexpr const char *kSerialText = "40F5849A";

class NullDisplay : public UpdaterDisplayInterface {
  public:
    void display_progress(bool) override {}
    void update_progress(double, const char *) override {}
    void update_spinner(bool, const char *) override {}
    void info_message(const char *) override {}
    void error_message(const char *) override {}
};

Bytes _block(uint32_t address, size_t payload) {
    Bytes b{static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
            static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
    for (size_t i = 0; i < payload; ++i)
        b.push_back(static_cast<uint8_t>(i * 31 + 7));
    return b;
}

class UsbLoader : public ::testing::Test {
  protected:
    void SetUp() override {
        bus_.useInThisProcess();
        Axolon_libusb_exit(); // a context of this test's own
        LumenConfig off;
        off.enabled = false;
        off.fallback = false;
        module_.setConfig(off);
    }
    void TearDown() override { Axolon_libusb_exit(); }

    bool start(std::vector<std::string> args) {
        args.insert(args.begin(), {"--serial", kSerialText, "--address", "4"});
        device_ = bus_.startDevice("device", args);
        entity_.init(&module_, 0, true, false);
        return device_->ready() && module_.connect(USB, kSerial) == aErrNone;
    }

    VirtualUsbBus bus_{SIM_USB_DOUBLE, SIM_DEVICE_EXE};
    std::unique_ptr<SimDeviceProcess> device_;
    Module module_{2, true, 0};
    UpdaterEntity entity_;
    NullDisplay display_;
};

} // namespace

TEST_F(UsbLoader, AnswersLoadThenLeavesAndComesBackUnderTheSerialItWasTold) {
    ASSERT_TRUE(start({"--loader-leave", "reply-first", "--loader-back-as-default", "--loader-away-ms", "300"}));
    LogCapture log(DEBUG_Network_FIRM | DEBUG_Network);
    ASSERT_EQ(entity_.LoaderStart(), aErrNone);
    EXPECT_NE(log.text().find("NETWORK: Loader validated start\n"), std::string::npos) << "answered before leaving";
    ASSERT_TRUE(device_->waitForLine("UNPLUGGED", 5s));
    ASSERT_TRUE(device_->waitForLine("PLUGGED", 5s));
    linkSpec *back = nullptr;
    for (int i = 0; i < 50 && back == nullptr; ++i) { // the host's view may lag the device's line
        back = aDiscovery_FindModule(USB, 0xDEADDEAD, 0);
        if (back == nullptr)
            std::this_thread::sleep_for(100ms);
    }
    ASSERT_NE(back, nullptr);
    aLinkSpec_Destroy(&back);
    EXPECT_EQ(aDiscovery_FindModule(USB, kSerial, 0), nullptr);
}

// A device that leaves at LOAD without an answer. Back on the bus it has none to give (the
// link's synchronisation would swallow one anyway), so LOAD ends in the time-out the flows
// tolerate, with the module connected to the loader.
TEST_F(UsbLoader, LoadFindsTheDeviceAgainUnderItsSerialNumber) {
    ASSERT_TRUE(start({"--loader-away-ms", "700"})); // what a USB device does unless told otherwise
    LogCapture log(DEBUG_Network_FIRM | DEBUG_Network);
    EXPECT_EQ(entity_.LoaderStart(), aErrTimeout);
    const std::string text = log.text();
    EXPECT_NE(text.find("NETWORK: Reconnected to device\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("DEFAULT sn"), std::string::npos) << text;
    EXPECT_NE(text.find("NETWORK: Invalid or reply when starting loader (Reconnect). [18, aErrTimeout]\n"),
              std::string::npos);
    ASSERT_TRUE(module_.isConnected());
    uint16_t size = 0;
    const Bytes block = _block(0x1000, 100);
    ASSERT_EQ(entity_.TransferPrepare(block.data(), static_cast<uint32_t>(block.size()), 0, size), aErrNone);
    EXPECT_EQ(entity_.FirmwareTransfer(block.data(), static_cast<uint32_t>(block.size()), size, display_), aErrNone);
}

TEST_F(UsbLoader, LoadFindsTheDeviceAgainUnderTheDefaultSerialNumber) {
    ASSERT_TRUE(start({"--loader-leave", "silent", "--loader-back-as-default", "--loader-away-ms", "300"}));
    LogCapture log(DEBUG_Network_FIRM | DEBUG_Network);
    EXPECT_EQ(entity_.LoaderStart(), aErrTimeout);
    const std::string text = log.text();
    EXPECT_NE(text.find("NETWORK: Attempting to reconnect. Attempt: 5 of 5\n"
                        "NETWORK: Couldn't reconnect to device delaying: 500 ms\n"
                        "NETWORK: Attempting to reconnect DEFAULT sn. Attempt: 1 of 5\n"
                        "NETWORK: Reconnected to device\n"),
              std::string::npos)
        << text;
    ASSERT_TRUE(module_.isConnected());
    linkSpec spec{};
    ASSERT_EQ(module_.getLinkSpecifier(&spec), aErrNone);
    EXPECT_EQ(spec.serialNumber, 0xDEADDEADu);
    EXPECT_EQ(module_.getModuleAddress(), 4);

    // The loader takes the firmware on the new link.
    uint16_t size = 0;
    const Bytes block = _block(0x1000, 100);
    ASSERT_EQ(entity_.TransferPrepare(block.data(), static_cast<uint32_t>(block.size()), 0, size), aErrNone);
    EXPECT_EQ(entity_.FirmwareTransfer(block.data(), static_cast<uint32_t>(block.size()), size, display_), aErrNone);
}

TEST_F(UsbLoader, LoadGivesUpOnADeviceThatNeverComesBack) {
    ASSERT_TRUE(start({"--loader-leave", "silent", "--loader-never-back"}));
    LogCapture log(DEBUG_Network_FIRM | DEBUG_Network);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(entity_.LoaderStart(), aErrTimeout);
    // The reply wait, then ten attempts half a second apart, and no more.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 15s);
    EXPECT_NE(log.text().find("NETWORK: Attempting to reconnect DEFAULT sn. Attempt: 5 of 5\n"), std::string::npos);
    EXPECT_NE(log.text().find("NETWORK: Invalid or reply when starting loader. [3, aErrNotFound]\n"), std::string::npos)
        << log.text();
    EXPECT_FALSE(module_.isConnected());
}

TEST_F(UsbLoader, RebootWaitsUntilTheDeviceLeftTheBus) {
    TempDir dir;
    ASSERT_TRUE(start({"--loader-leave", "stay", "--loader-flash-out", dir.file("flash")}));
    ASSERT_EQ(entity_.LoaderStart(), aErrNone);
    const Bytes block = _block(0x1000, 300);
    uint16_t size = 0;
    ASSERT_EQ(entity_.TransferPrepare(block.data(), static_cast<uint32_t>(block.size()), 0, size), aErrNone);
    ASSERT_EQ(entity_.FirmwareTransfer(block.data(), static_cast<uint32_t>(block.size()), size, display_), aErrNone);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(entity_.LoaderReboot(display_), aErrNone);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s) << "the drop ends the wait, not the bound";
    EXPECT_FALSE(module_.isConnected());
    ASSERT_TRUE(device_->waitForLine("UNPLUGGED", 5s));
    Bytes expected = {0, 0, 0x10, 0, 0, 0, 0x01, 0x2C}; // address 0x1000, length 300
    expected.insert(expected.end(), block.begin() + 4, block.end());
    const std::string flash = readFile(dir.file("flash"));
    EXPECT_EQ(Bytes(flash.begin(), flash.end()), expected);
}
