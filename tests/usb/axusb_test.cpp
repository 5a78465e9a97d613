// The USB driver layer, the USB stream, USB enumeration and USB links, run
// against virtual devices through the libusb test double (this executable is
// started with the double preloaded), and the kernel node path over a pty.
#include "Module.h"
#include "SystemClass.h"
#include "VirtualUsb.h"
#include "VirtualUsbWire.h"
#include "aLink.h"
#include "axusb_driver.h"
#include "discover.h"
#include "unix_streamusb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using Tervane::Axolon::Link;
using Tervane::Axolon::LumenConfig;
using Tervane::Axolon::Module;
using Tervane::Axolon::SystemClass;

namespace {

// Upper bound for each wait on a line the simulated device prints; it only limits how long a
// failing test hangs.
constexpr auto kWait = 10s;

// Releases a driver whether or not the open succeeded: the libusb handle is closed only when the
// driver took the libusb path and holds one, and axusb_destroy always runs. It takes the pointer's
// address, so it can also be handed a null pointer, which it refuses with aErrParam.
struct DriverDeleter {
    void operator()(axusb_driver *d) const {
        if (d->useLibusb && d->handle)
            axusb_close_axolon_device(d);
        axusb_destroy(&d);
    }
};
using Driver = std::unique_ptr<axusb_driver, DriverDeleter>;

// Fixture for the libusb path. Each test gets its own bus of simulated devices behind the libusb
// test double, and the double writes a record of every call. That record is what lets tests count
// opens, transfers, clears and context starts.
class UsbDriver : public ::testing::Test {
  protected:
    void SetUp() override {
        bus_.useInThisProcess();
        // Every test enumerates with a context of its own.
        Axolon_libusb_exit();
    }
    // Ending the context here as well keeps a context, or a device opened through it, from leaking
    // into the next test.
    void TearDown() override { Axolon_libusb_exit(); }

    // Uses EXPECT rather than ASSERT, so a device that fails to come up still returns a process
    // and the test goes on to fail on the expectations that depend on it.
    std::unique_ptr<SimDeviceProcess> device(const std::string &name, std::vector<std::string> args) {
        auto sim = bus_.startDevice(name, args);
        EXPECT_TRUE(sim->ready());
        return sim;
    }

    // Lines of the double's record whose first word is `word`.
    std::vector<std::string> record(const std::string &word) const {
        std::vector<std::string> lines;
        // rfind from position 0 only tests the prefix, and the space appended to the word keeps
        // record("IN") from also picking up the "INIT" lines.
        for (const auto &line : bus_.recordLines())
            if (line.rfind(word + " ", 0) == 0)
                lines.push_back(line);
        return lines;
    }

    // Builds a driver of the libusb kind (argument 1; 0 gives the kernel-node kind) and opens the
    // device with the given serial string. The driver is returned even when the open fails, so
    // tests can check its state and handle after a refusal.
    Driver openDriver(const char *serial, aErr *err) {
        Driver d(axusb_create_usb(1));
        *err = axusb_open_axolon_device(d.get(), serial);
        return d;
    }

    // Both paths come from build definitions: the double's library and the executable that plays
    // each device.
    VirtualUsbBus bus_{SIM_USB_DOUBLE, SIM_DEVICE_EXE};
};

// Collector for enumeration callbacks. stopAtFirst and count set the two answers sCollect gives
// back for every device.
struct Found {
    std::vector<linkSpec> specs;
    bool stopAtFirst = false;
    bool count = true;
};

// Copies the spec, because the enumerator owns the pointer. *counted decides whether the device
// adds to the enumeration's returned total. A false return asks the enumerator to stop.
bool sCollect(const linkSpec *spec, bool *counted, void *reference) {
    auto *found = static_cast<Found *>(reference);
    found->specs.push_back(*spec);
    *counted = found->count;
    return !found->stopAtFirst;
}

// Whole milliseconds elapsed on the monotonic clock, used for the upper bounds on waits.
int64_t msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

// Seven devices, and only a and g are expected. b has another vendor and c another product. d and
// e give serial strings of 7 and 9 characters, and f a lower-case one. g's model 0x11 matches the
// product id it was given as 0011.
TEST_F(UsbDriver, EnumerationDeliversExactlyTheAxolonDevicesInBusOrder) {
    auto a = device("a", {"--serial", "00A1B2C3", "--model", "0x13"});
    auto b = device("b", {"--serial", "11111111", "--usb-vendor", "1234"});
    auto c = device("c", {"--serial", "22222222", "--usb-product", "8001"});
    auto d = device("d", {"--usb-serial-string", "1234567"});
    auto e = device("e", {"--usb-serial-string", "123456789"});
    auto f = device("f", {"--usb-serial-string", "0000abcd"});
    auto g = device("g", {"--serial", "12345678", "--usb-product", "0011"});

    Found found;
    EXPECT_EQ(aDiscovery_EnumerateModules(USB, sCollect, &found, 0), 2);
    ASSERT_EQ(found.specs.size(), 2u);
    // Listed in bus order, with usbId equal to the serial number for both devices.
    const struct { uint32_t serial, model; } want[] = {{0x00A1B2C3, 0x13}, {0x12345678, 0x11}};
    for (size_t i = 0; i < 2; ++i) {
        const linkSpec &s = found.specs[i];
        EXPECT_EQ(s.type, USB);
        EXPECT_EQ(s.serialNumber, want[i].serial);
        EXPECT_EQ(s.model, want[i].model);
        EXPECT_EQ(s.usbId, want[i].serial);
        EXPECT_EQ(s.module, 0u);
        EXPECT_EQ(s.router, 0u);
        EXPECT_EQ(s.routerSerialNumber, 0u);
    }

    // A callback that asks to stop ends the enumeration at once.
    for (bool count : {true, false}) {
        Found first;
        first.stopAtFirst = true;
        first.count = count;
        // With counting on, the stop still leaves the first device counted, so the result is 1.
        // With counting off it is 0. Either way exactly one callback ran.
        EXPECT_EQ(aDiscovery_EnumerateModules(USB, sCollect, &first, 0), count ? 1 : 0);
        EXPECT_EQ(first.specs.size(), 1u);
    }

    // The found spec is allocated for the caller, who must release it with aLinkSpec_Destroy.
    linkSpec *spec = aDiscovery_FindModule(USB, 0x12345678, 0);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->model, 0x11u);
    aLinkSpec_Destroy(&spec);
    // 0x0000ABCD is device f, whose lower-case string "0000abcd" does not match, so the search
    // finds nothing.
    EXPECT_EQ(aDiscovery_FindModule(USB, 0x0000ABCD, 0), nullptr);
    // Every device that was opened to read its string was closed again.
    EXPECT_EQ(record("OPEN").size(), record("CLOSE").size());
}

namespace {

// One row of the open table. args are appended after the base serial option, expected is the
// open's error code, and state is the driver state it must leave behind.
struct OpenCase {
    const char *name;
    std::vector<std::string> args;
    aErr expected;
    int state;
};

// gtest prints a parameter through this, so failure messages show the row's name instead of raw
// bytes.
void PrintTo(const OpenCase &c, std::ostream *os) { *os << c.name; }

} // namespace

class UsbOpen : public UsbDriver, public ::testing::WithParamInterface<OpenCase> {};

// Every row starts a device with serial string 0000ABCD, then applies its own options on top.
TEST_P(UsbOpen, ResultAndState) {
    std::vector<std::string> args = {"--serial", "0000ABCD"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    auto sim = device("a", args);
    // The refusal counter is global, so it is sampled before and after the open. Only this open's
    // refusals are counted, and only a permission error may add exactly one.
    axusb_refusal before{};
    axusb_get_permission_refusal(&before);
    aErr err = aErrNone;
    Driver d = openDriver("0000ABCD", &err);
    EXPECT_EQ(err, GetParam().expected);
    EXPECT_EQ(d->state, GetParam().state);
    EXPECT_EQ(d->handle != nullptr, GetParam().expected == aErrNone);
    axusb_refusal after{};
    axusb_get_permission_refusal(&after);
    EXPECT_EQ(after.count - before.count, GetParam().expected == aErrPermission ? 1u : 0u);
    if (GetParam().expected == aErrPermission) {
        // The refused node is expected to be the device file under the first bus directory.
        EXPECT_EQ(std::string(after.node).rfind("/dev/bus/usb/001/", 0), 0u) << after.node;
    }
    // On success the serial string is kept, and the endpoints are 0x81 in and 0x02 out. The
    // interrupt-endpoint row must give the same pair.
    if (err == aErrNone) {
        EXPECT_STREQ(d->serialString, "0000ABCD");
        EXPECT_EQ(d->inEndpoint, 0x81);
        EXPECT_EQ(d->outEndpoint, 0x02);
    }
}

// The state shows how far the open got. A device that is not found, or cannot be opened to read
// its string, leaves the driver CREATED. A failed claim or a bad descriptor, interface or endpoint
// leaves it CLOSED.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsbOpen,
    ::testing::Values(
        OpenCase{"Found", {}, aErrNone, axusbSTATE_OPEN},
        OpenCase{"InterruptEndpoints", {"--usb-interrupt"}, aErrNone, axusbSTATE_OPEN},
        OpenCase{"LowerCaseStringDoesNotMatch", {"--usb-serial-string", "0000abcd"}, aErrNotFound, axusbSTATE_CREATED},
        OpenCase{"ClaimedElsewhere", {"--usb-claim-error", "busy"}, aErrBusy, axusbSTATE_CLOSED},
        OpenCase{"ClaimRefused", {"--usb-claim-error", "access"}, aErrPermission, axusbSTATE_CLOSED},
        // The string cannot be read, but the user must learn of the refusal.
        OpenCase{"OpenRefused", {"--usb-open-error", "access"}, aErrPermission, axusbSTATE_CREATED},
        OpenCase{"NoInterface", {"--usb-no-interface"}, aErrConfiguration, axusbSTATE_CLOSED},
        OpenCase{"NotVendorSpecific", {"--usb-class", "03"}, aErrConfiguration, axusbSTATE_CLOSED},
        OpenCase{"NoInEndpoint", {"--usb-no-in"}, aErrConfiguration, axusbSTATE_CLOSED},
        OpenCase{"NoOutEndpoint", {"--usb-no-out"}, aErrConfiguration, axusbSTATE_CLOSED},
        OpenCase{"NoConfiguration", {"--usb-descriptor-error"}, aErrConfiguration, axusbSTATE_CLOSED}),
    [](const auto &row) { return std::string(row.param.name); });

// A claim held by another process must surface as aErrBusy at all three layers: the driver, the
// stream (which is left null) and the link (id 0).
TEST_F(UsbDriver, ANotherProgramsClaimMakesTheDeviceBusy) {
    auto sim = device("a", {"--serial", "0000ABCD"});
    UsbClaimHolder holder(bus_.socketPath("a"));
    ASSERT_EQ(holder.status(), vusb::kOk);
    aErr err = aErrNone;
    Driver d = openDriver("0000ABCD", &err);
    EXPECT_EQ(err, aErrBusy);
    aStream *stream = nullptr;
    EXPECT_EQ(aStream_CreateUSB(0xABCD, &stream), aErrBusy);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(aLink_CreateUSB(0xABCD), 0u);
}

// Several packets per transfer (a pooled batch would otherwise cost a bus frame per packet),
// up to what one full-speed frame carries, each transfer ending on a short packet.
TEST_F(UsbDriver, WritesGoOutInTransfersOfAFramesWorthEndingOnAShortPacket) {
    struct Case {
        const char *name, *serial, *packetSize;
    };
    // Two packet sizes, 64 and 512. 1215 is a multiple of neither (18·64+63 and 2·512+191), so
    // every transfer ends on a short packet.
    for (const Case &c : {Case{"a", "0000ABCD", "64"}, Case{"b", "0000ABCE", "512"}}) {
        SCOPED_TRACE(c.packetSize);
        auto sim = device(c.name, {"--serial", c.serial, "--usb-out-max", c.packetSize, "--usb-in-max", c.packetSize});
        aErr err = aErrNone;
        Driver d = openDriver(c.serial, &err);
        ASSERT_EQ(err, aErrNone);
        std::vector<uint8_t> bytes(3000, 0xAD);
        EXPECT_EQ(axusb_write_to_device(d.get(), bytes.data(), bytes.size()), aErrNone);
        const std::string out = std::string("OUT ") + c.name + ".sock 02 ";
        // The filter is "OUT a.sock" without the endpoint, so a write on any other endpoint would
        // show up as an extra line. 3000 bytes arrive as 1215 + 1215 + 570.
        EXPECT_EQ(record(out.substr(0, out.size() - 4)),
                  (std::vector<std::string>{out + "1215 0 1215", out + "1215 0 1215", out + "570 0 570"}));
    }
}

TEST_F(UsbDriver, OneInTransferServesManyReads) {
    auto sim = device("a", {"--serial", "0000ABCD", "--address", "6"});
    aErr err = aErrNone;
    Driver d = openDriver("0000ABCD", &err);
    ASSERT_EQ(err, aErrNone);
    // Three probes, each answered by the device with its address 6 followed by 0, giving six bytes
    // in all.
    const uint8_t probes[] = {0xAD, 0x00, 0xAD, 0x00, 0xAD, 0x00};
    ASSERT_EQ(axusb_write_to_device(d.get(), probes, sizeof probes), aErrNone);
    ASSERT_TRUE(sim->waitForLine("REC PROBE", kWait, 3));
    std::vector<uint8_t> got;
    // A read may report aErrNotReady while a transfer is still under way, so up to 20 tries are
    // allowed to collect the six bytes.
    for (int tries = 0; got.size() < 6 && tries < 20; ++tries) {
        uint8_t byte = 0;
        if (axusb_get_from_device(d.get(), &byte) == aErrNone)
            got.push_back(byte);
    }
    EXPECT_EQ(got, (std::vector<uint8_t>{6, 0, 6, 0, 6, 0}));
    // Answers may come in more than one transfer, never one per byte.
    EXPECT_LT(record("IN").size(), 6u);
}

// Reads one to four report only aErrNotReady. The fifth consecutive I/O error turns into aErrIO
// and leaves the driver FAILED.
TEST_F(UsbDriver, FourIoErrorsInARowAreAbsorbedTheFifthFailsForGood) {
    auto sim = device("a", {"--serial", "0000ABCD", "--usb-fault", "in-io:1:100"});
    aErr err = aErrNone;
    Driver d = openDriver("0000ABCD", &err);
    ASSERT_EQ(err, aErrNone);
    uint8_t byte = 0;
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(axusb_get_from_device(d.get(), &byte), aErrNotReady) << "read " << i + 1;
    EXPECT_EQ(axusb_get_from_device(d.get(), &byte), aErrIO);
    EXPECT_EQ(d->state, axusbSTATE_FAILED);
    const uint8_t probe[] = {0xAD, 0x00};
    for (int i = 0; i < 300; ++i) // far past where an 8-bit count would wrap
        ASSERT_EQ(axusb_get_from_device(d.get(), &byte), aErrIO);
    EXPECT_EQ(axusb_write_to_device(d.get(), probe, sizeof probe), aErrIO);
    EXPECT_EQ(record("IN").size(), 5u); // a failed driver makes no more transfers
    EXPECT_TRUE(record("OUT").empty());

    // Closed and opened again, the driver works.
    ASSERT_EQ(axusb_close_axolon_device(d.get()), aErrNone);
    EXPECT_EQ(d->state, axusbSTATE_CLOSED);
    // A closed driver answers aErrConnection rather than aErrIO. A fresh open clears the failure.
    EXPECT_EQ(axusb_write_to_device(d.get(), probe, sizeof probe), aErrConnection);
    ASSERT_EQ(axusb_open_axolon_device(d.get(), "0000ABCD"), aErrNone);
    EXPECT_EQ(axusb_write_to_device(d.get(), probe, sizeof probe), aErrNone);
}

TEST_F(UsbDriver, WritesWhoseStallCannotBeClearedCountAsIoErrors) {
    // Each write: a stall, a clear that fails (the endpoint stays halted), a second stall, a
    // clear that works, and the transfer that gets through.
    std::vector<std::string> args = {"--serial", "0000ABCD"};
    // Each write uses three OUT transfers and two clears. So write w (counted from 0) gets its
    // stall on transfer 3w+1 and its failing clear on clear 2w+1. For example, write 1 gets
    // transfer 4 and clear 3. The fifth such write crosses the same limit of four as reads.
    for (int write = 0; write < 6; ++write) {
        args.insert(args.end(), {"--usb-fault", "out-pipe:" + std::to_string(3 * write + 1)});
        args.insert(args.end(), {"--usb-fault", "clear-halt-fail:" + std::to_string(2 * write + 1)});
    }
    auto sim = device("a", args);
    aErr err = aErrNone;
    Driver d = openDriver("0000ABCD", &err);
    ASSERT_EQ(err, aErrNone);
    const uint8_t probe[] = {0xAD, 0x00};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(axusb_write_to_device(d.get(), probe, sizeof probe), aErrNone) << "write " << i + 1;
    EXPECT_EQ(axusb_write_to_device(d.get(), probe, sizeof probe), aErrIO);
    EXPECT_EQ(d->state, axusbSTATE_FAILED);
    EXPECT_EQ(axusb_write_to_device(d.get(), probe, sizeof probe), aErrIO);
}

// A stall whose clear works is not an error. Both endpoints are cleared, the write and the read go
// on, and errorCount stays 0.
TEST_F(UsbDriver, StallsAreClearedAndTheOperationGoesOn) {
    auto sim = device(
        "a", {"--serial", "0000ABCD", "--address", "6", "--usb-fault", "out-pipe:1", "--usb-fault", "in-pipe:1"});
    aErr err = aErrNone;
    Driver d = openDriver("0000ABCD", &err);
    ASSERT_EQ(err, aErrNone);
    const uint8_t probe[] = {0xAD, 0x00};
    EXPECT_EQ(axusb_write_to_device(d.get(), probe, sizeof probe), aErrNone);
    // The first line is the transfer the out-pipe fault stalls, with 0 bytes moved. The second is
    // the retry carrying both bytes.
    EXPECT_EQ(record("OUT"), (std::vector<std::string>{"OUT a.sock 02 2 -9 0", "OUT a.sock 02 2 0 2"}));
    ASSERT_TRUE(sim->waitForLine("REC PROBE", kWait));
    uint8_t byte = 0xFF;
    // The stalled IN transfer gives "not ready" once. Its clear on 0x81 follows the one on 0x02.
    EXPECT_EQ(axusb_get_from_device(d.get(), &byte), aErrNotReady);
    EXPECT_EQ(record("CLEAR_HALT"), (std::vector<std::string>{"CLEAR_HALT a.sock 02 0", "CLEAR_HALT a.sock 81 0"}));
    EXPECT_EQ(axusb_get_from_device(d.get(), &byte), aErrNone);
    EXPECT_EQ(byte, 6);
    EXPECT_EQ(d->errorCount, 0);
}

TEST_F(UsbDriver, ATimedOutTransferThatDeliveredBytesCounts) {
    auto sim = device("a", {"--serial", "0000ABCD", "--address", "6", "--usb-fault", "in-partial-timeout:1"});
    aErr err = aErrNone;
    Driver d = openDriver("0000ABCD", &err);
    ASSERT_EQ(err, aErrNone);
    const uint8_t probe[] = {0xAD, 0x00};
    ASSERT_EQ(axusb_write_to_device(d.get(), probe, sizeof probe), aErrNone);
    ASSERT_TRUE(sim->waitForLine("REC PROBE", kWait));
    uint8_t first = 0, second = 0xFF;
    EXPECT_EQ(axusb_get_from_device(d.get(), &first), aErrNone);
    EXPECT_EQ(axusb_get_from_device(d.get(), &second), aErrNone);
    EXPECT_EQ(first, 6);
    EXPECT_EQ(second, 0);
    // One IN transfer asked for 1024 bytes and timed out after delivering 2. Both bytes are handed
    // out, not thrown away with the time-out.
    EXPECT_EQ(record("IN"), (std::vector<std::string>{"IN a.sock 81 1024 -7 2"}));

    // With nothing to deliver, a time-out is only "not ready".
    EXPECT_EQ(axusb_get_from_device(d.get(), &first), aErrNotReady);
    EXPECT_EQ(d->errorCount, 0);
}

// The context may only end when no device is open through it. The next open then starts a new
// context.
TEST_F(UsbDriver, AfterTheContextEndsTheNextOpenUsesAFreshOne) {
    auto sim = device("a", {"--serial", "0000ABCD"});
    aErr err = aErrNone;
    {
        Driver d = openDriver("0000ABCD", &err);
        ASSERT_EQ(err, aErrNone);
        // Not while a device is open through it.
        Axolon_libusb_exit();
        EXPECT_TRUE(record("EXIT").empty());
    }
    Axolon_libusb_exit();
    Driver d = openDriver("0000ABCD", &err);
    ASSERT_EQ(err, aErrNone);
    const auto inits = record("INIT");
    const auto exits = record("EXIT");
    ASSERT_EQ(inits.size(), 2u);
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_NE(inits[0], inits[1]);
    // "INIT " and "EXIT " are both five characters, so the comparison checks that the exit named
    // the first context. Meanwhile the second INIT differs from the first.
    EXPECT_EQ(exits[0].substr(5), inits[0].substr(5));
}

// Calls meant for the other kind of driver answer aErrMode. So do calls that need an open node or
// handle the driver does not have.
TEST_F(UsbDriver, DriverCallsCheckTheirKindAndArguments) {
    Driver kernel(axusb_create_usb(0));
    Driver usb(axusb_create_usb(1));
    uint8_t byte = 0;
    EXPECT_EQ(axusb_open_axolon_USBlib_device(kernel.get(), "0000ABCD"), aErrMode);
    EXPECT_EQ(axusb_get_from_USBlib_device(kernel.get(), &byte), aErrMode);
    EXPECT_EQ(axusb_open_axolon_kernel_device(usb.get(), "0000ABCD"), aErrMode);
    EXPECT_EQ(axusb_write_to_kernel_device(usb.get(), &byte, 1), aErrMode);
    EXPECT_EQ(axusb_get_from_kernel_device(kernel.get(), &byte), aErrMode); // no node open
    EXPECT_EQ(axusb_close_axolon_device(usb.get()), aErrMode);              // no handle
    EXPECT_EQ(axusb_get_from_device(usb.get(), &byte), aErrNotReady);       // state 1
    axusb_driver *none = nullptr;
    EXPECT_EQ(axusb_destroy(&none), aErrParam);
    aStream *stream = nullptr;
    // Serial 0 and a null out-pointer are refused before any search of the bus.
    EXPECT_EQ(aStream_CreateUSB(0, &stream), aErrParam);
    EXPECT_EQ(aStream_CreateUSB(0xABCD, nullptr), aErrParam);
    EXPECT_EQ(aStream_CreateUSB(0xABCD, &stream), aErrNotFound); // the bus is empty
}

// --- links ---

TEST_F(UsbDriver, AUsbLinkSynchronisesAndCarriesRequests) {
    auto sim = device("a", {"--serial", "0000ABCD", "--address", "6"});
    // The config is set before connecting, with both enabled and fallback off.
    Module module(2, 0);
    LumenConfig off;
    off.enabled = false;
    off.fallback = false;
    ASSERT_EQ(module.setConfig(off), aErrNone);
    ASSERT_EQ(module.connect(USB, 0xABCD), aErrNone);
    EXPECT_TRUE(module.isConnected());
    // Synchronising takes at least two probes. The address 6 the device was given is what the
    // module then reports.
    EXPECT_GE(sim->count("REC PROBE"), 2u);
    EXPECT_EQ(module.getModuleAddress(), 6);
    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0xABCDu);

    // A second user of the device shares the link.
    const uint32_t again = aLink_CreateUSB(0xABCD);
    EXPECT_EQ(again, module.getLink()->getLinkId());
    uint32_t id = again;
    aLink_Destroy(&id);
    EXPECT_TRUE(module.isConnected());
    module.disconnect();
    // On disconnect the device is seen to receive a FORCEROUTE of 0.
    EXPECT_TRUE(sim->waitForLine("REC FORCEROUTE 0", kWait));
}

TEST_F(UsbDriver, ADeviceThatNeverAnswersTheProbesFailsLinkCreation) {
    auto sim = device("a", {"--serial", "0000ABCD", "--silent"});
    const auto start = std::chrono::steady_clock::now();
    // A device that never answers must yield link id 0 within five seconds, rather than hanging.
    EXPECT_EQ(aLink_CreateUSB(0xABCD), 0u);
    // The start and synchronisation waits plus the reading thread's last transfer.
    EXPECT_LT(msSince(start), 5000);
    EXPECT_TRUE(sim->waitForLine("REC PROBE", kWait));
    // The failed link let go of the device: it can be claimed again.
    UsbClaimHolder holder(bus_.socketPath("a"));
    EXPECT_EQ(holder.status(), vusb::kOk);
}

// The link is made both through the C call, whose id is polled below, and as a Link object that
// waits for a reply.
TEST_F(UsbDriver, UnpluggingMidRequestFailsTheRequestAndTheLink) {
    auto sim = device("a", {"--serial", "0000ABCD", "--address", "6"});
    const uint32_t id = aLink_CreateUSB(0xABCD);
    ASSERT_NE(id, 0u);
    linkSpec spec{};
    spec.type = USB;
    spec.serialNumber = 0xABCD;
    Link link(spec, "usb");
    ASSERT_EQ(link.connect(), aErrNone);
    std::thread unplug([&] {
        std::this_thread::sleep_for(200ms);
        // The device process treats SIGUSR1 as being unplugged, 200 ms into the wait.
        kill(sim->pid(), SIGUSR1);
    });
    const auto start = std::chrono::steady_clock::now();
    aPacket *packet = nullptr;
    // A reply that never comes: the wait ends by its time-out at the latest.
    const aErr err = link.awaitPacket([](const aPacket *, void *) { return false; }, nullptr, 1000, &packet);
    unplug.join();
    EXPECT_NE(err, aErrNone);
    EXPECT_EQ(packet, nullptr);
    EXPECT_LT(msSince(start), 1500);
    ASSERT_TRUE(sim->waitForLine("UNPLUGGED", kWait));
    uint32_t status = 0;
    // Polls for up to about two seconds (100 × 20 ms) for the link to report an I/O error.
    for (int i = 0; i < 100 && (status = aLink_GetStatus(id)) != kLinkStateIOError; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(status, static_cast<uint32_t>(kLinkStateIOError));
    EXPECT_NE(link.sendPacket(6, 0x03, 0, nullptr), aErrNone);
    // The failed driver no longer hammers the gone device.
    const size_t transfers = record("IN").size();
    std::this_thread::sleep_for(300ms);
    // The IN count must not grow during 300 ms. This shows the failed driver stopped reading.
    EXPECT_EQ(record("IN").size(), transfers);
    uint32_t mine = id;
    aLink_Destroy(&mine);
}

// --- kernel node ---

TEST_F(UsbDriver, TheKernelNodeIsUsedWhenPresentAndLibusbIsNeverTouched) {
    // Creating device nodes needs root, so without it the test is skipped rather than failed.
    if (geteuid() != 0)
        GTEST_SKIP() << "making /dev/axolon.* needs root";
    const char *node = "/dev/axolon.5EC0DE01";
    SimDeviceProcess sim(SIM_DEVICE_EXE, {"--kernel-node", node, "--serial", "5EC0DE01", "--address", "6"});
    ASSERT_TRUE(sim.ready());
    EXPECT_TRUE(axusb_is_kernel_driver_installed(0x5EC0DE01));
    // 5EC0DE03 has no node, so it must not be reported as driven by the kernel.
    EXPECT_FALSE(axusb_is_kernel_driver_installed(0x5EC0DE03));

    Module module(2, 0);
    LumenConfig off;
    off.enabled = false;
    off.fallback = false;
    ASSERT_EQ(module.setConfig(off), aErrNone);
    linkSpec spec{};
    spec.type = USB;
    spec.serialNumber = 0x5EC0DE01;
    spec.usbId = 0x5EC0DE01;
    ASSERT_EQ(module.connectFromSpec(spec), aErrNone);
    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0x5EC0DE01u);
    EXPECT_GE(sim.count("REC PROBE"), 2u);
    module.disconnect();
    EXPECT_TRUE(sim.waitForLine("REC FORCEROUTE 0", kWait));
    // An empty record proves the kernel-node path made no call into the libusb double at all.
    EXPECT_TRUE(bus_.recordLines().empty());
}

TEST_F(UsbDriver, AnIdleKernelNodeReadWaitsInsteadOfSpinning) {
    if (geteuid() != 0)
        GTEST_SKIP() << "making /dev/axolon.* needs root";
    const char *node = "/dev/axolon.5EC0DE02";
    SimDeviceProcess sim(SIM_DEVICE_EXE, {"--kernel-node", node, "--serial", "5EC0DE02"});
    ASSERT_TRUE(sim.ready());
    // Argument 0 picks the kernel-node kind of driver.
    Driver d(axusb_create_usb(0));
    ASSERT_EQ(axusb_open_axolon_device(d.get(), "5EC0DE02"), aErrNone);
    const std::clock_t cpu = std::clock();
    const auto start = std::chrono::steady_clock::now();
    uint8_t byte = 0;
    int notReady = 0;
    // Reads for 300 ms. Each call that finds no data should wait, about 10 ms, before answering
    // "not ready".
    while (msSince(start) < 300)
        notReady += axusb_get_from_device(d.get(), &byte) == aErrNotReady;
    // About one answer per 10 ms wait; a spinning read would give millions.
    EXPECT_GT(notReady, 5);
    EXPECT_LT(notReady, 100);
    // Less than 0.15 s of CPU in 0.3 s of wall time means the reads mostly slept instead of
    // spinning.
    EXPECT_LT(static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC, 0.15);
    EXPECT_EQ(axusb_close_axolon_device(d.get()), aErrNone);
    EXPECT_EQ(d->state, axusbSTATE_CLOSED);
}
