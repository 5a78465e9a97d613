#pragma once
// Fixture of the tests that call libusb with the double preloaded: a bus of
// its own, a context of its own, and small owners for lists and handles.
#include "VirtualUsb.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace usblab {

using namespace std::chrono_literals;
constexpr auto kWait = 10s;

// Whether the libusb calls of this process reach the double (the test was run
// with LD_PRELOAD), rather than the real library linked into it.
bool doubleIsLoaded();

struct HandleCloser {
    void operator()(libusb_device_handle *h) const { libusb_close(h); }
};
using Handle = std::unique_ptr<libusb_device_handle, HandleCloser>;

class DeviceList {
  public:
    explicit DeviceList(libusb_context *ctx) { count_ = libusb_get_device_list(ctx, &list_); }
    ~DeviceList() { libusb_free_device_list(list_, 1); }
    DeviceList(const DeviceList &) = delete;
    DeviceList &operator=(const DeviceList &) = delete;
    ssize_t count() const { return count_; }
    libusb_device *operator[](size_t i) const { return list_[i]; }

  private:
    libusb_device **list_ = nullptr;
    ssize_t count_ = 0;
};

class UsbLab : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<SimDeviceProcess> device(const std::string &name, const std::vector<std::string> &args = {}) {
        return bus_.startDevice(name, args);
    }
    // Opens the one device on the bus (status into *status); null on failure.
    Handle openOnly(int *status = nullptr);
    // Opens the one device and claims interface 0; null (and a test failure) otherwise.
    Handle openClaimed();
    // The record's lines from the first one that starts with `from` on.
    std::vector<std::string> recordFrom(const std::string &from) const;
    // The record's lines that start with `prefix`.
    std::vector<std::string> recordOf(const std::string &prefix) const;

    // The number the record gives the fixture's context.
    int contextNumber() const { return ctxNumber_; }

    VirtualUsbBus bus_{SIM_USB_DOUBLE, SIM_DEVICE_EXE};
    libusb_context *ctx_ = nullptr;
    int ctxNumber_ = 0;
};

// The number in the last "INIT <n>" record line; 0 when there is none.
int lastInit(const std::vector<std::string> &lines);

// The serial-number string of an open device, as the program reads it.
std::string serialString(libusb_device_handle *h);

// Sends the who-are-you probe (AD 00); the libusb status.
int sendProbe(libusb_device_handle *h, int *transferred = nullptr);

// One IN transfer on 0x81; bytes received, status into *status.
std::vector<uint8_t> readIn(libusb_device_handle *h, int length, unsigned timeoutMs, int *status);

} // namespace usblab
