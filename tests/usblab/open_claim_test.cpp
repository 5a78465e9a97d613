// Opening and claiming through the double: the errors a device gives, a
// claim another connection (another program) holds, and the claim's life.
#include "UsbLab.h"

#include <gtest/gtest.h>

#include <ostream>

using namespace usblab;

namespace {

// One parameterised case: the flags the simulated device starts with, the interface to claim, the
// status libusb_open is expected to give, and the claim status, which is checked only when the
// open returned a handle.
struct OpenCase {
    const char *name;
    std::vector<std::string> args;
    int interfaceNumber;
    int openStatus;
    int claimStatus; // when the open succeeded
};

// gtest calls this overload to print a parameter, so a failing case is shown by its name rather
// than as raw bytes.
void PrintTo(const OpenCase &c, std::ostream *os) { *os << c.name; }

// Each case fails exactly one step. OpenRefused stops at the open, so no CLAIM or CLOSE line is
// expected. The others open and then fail the claim: by the device's injected error, by asking for
// interface 1 where the default device claims 0, or by a device that reports no interface.
const OpenCase kOpenCases[] = {
    {"OpenRefused", {"--usb-open-error", "access"}, 0, LIBUSB_ERROR_ACCESS, 0},
    {"ClaimBusy", {"--usb-claim-error", "busy"}, 0, LIBUSB_SUCCESS, LIBUSB_ERROR_BUSY},
    {"ClaimRefused", {"--usb-claim-error", "access"}, 0, LIBUSB_SUCCESS, LIBUSB_ERROR_ACCESS},
    {"NoSuchInterface", {}, 1, LIBUSB_SUCCESS, LIBUSB_ERROR_NOT_FOUND},
    {"NoInterfaceAtAll", {"--usb-no-interface"}, 0, LIBUSB_SUCCESS, LIBUSB_ERROR_NOT_FOUND},
};

class UsbOpen : public UsbLab, public ::testing::WithParamInterface<OpenCase> {};

} // namespace

TEST_P(UsbOpen, FailsAsTheDeviceSays) {
    const OpenCase &c = GetParam();
    auto sim = device("a", c.args);
    ASSERT_TRUE(sim->ready());
    int status = 0;
    Handle h = openOnly(&status);
    ASSERT_EQ(status, c.openStatus) << libusb_error_name(status);
    // Statuses are recorded as numbers. ClaimBusy, for example, expects "OPEN a.sock 0", "CLAIM
    // a.sock 0 -6", "CLOSE a.sock".
    std::vector<std::string> expected{"OPEN a.sock " + std::to_string(c.openStatus)};
    if (h) {
        EXPECT_EQ(libusb_claim_interface(h.get(), c.interfaceNumber), c.claimStatus);
        expected.push_back("CLAIM a.sock " + std::to_string(c.interfaceNumber) + " " + std::to_string(c.claimStatus));
        // Closing here, before the record is read, is what puts CLOSE into the expected lines.
        h.reset();
        expected.push_back("CLOSE a.sock");
    }
    EXPECT_EQ(recordFrom("OPEN"), expected);
    // The device logs CONNECTED only when a claim begins a session, and none of these claims
    // succeed.
    EXPECT_EQ(sim->count("CONNECTED"), 0u) << "a failed claim starts no session";
}

INSTANTIATE_TEST_SUITE_P(, UsbOpen, ::testing::ValuesIn(kOpenCases),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(UsbLab, ClaimIsBusyWhileAnotherProgramHoldsIt) {
    auto sim = device("a");
    ASSERT_TRUE(sim->ready());
    // The holder reaches the device through its own connection to the socket. Status 0 means its
    // claim took, and the device answers that with a session.
    auto holder = std::make_unique<UsbClaimHolder>(bus_.socketPath("a"));
    ASSERT_EQ(holder->status(), 0);
    ASSERT_TRUE(sim->waitForLine("CONNECTED", kWait));
    Handle h = openOnly();
    ASSERT_TRUE(h);
    EXPECT_EQ(libusb_claim_interface(h.get(), 0), LIBUSB_ERROR_BUSY);
    // Ending the holder's connection frees the claim, so the same handle that was refused can now
    // claim.
    holder.reset();
    ASSERT_TRUE(sim->waitForLine("DISCONNECTED", kWait));
    EXPECT_EQ(libusb_claim_interface(h.get(), 0), LIBUSB_SUCCESS);
    // The last argument counts occurrences. The holder's session was the first CONNECTED and this
    // claim's is the second.
    EXPECT_TRUE(sim->waitForLine("CONNECTED", kWait, 2));
}

TEST_F(UsbLab, ClaimBelongsToItsHandleUntilReleasedOrClosed) {
    auto sim = device("a");
    ASSERT_TRUE(sim->ready());
    Handle first = openOnly();
    Handle second = openOnly();
    ASSERT_TRUE(first && second);
    ASSERT_EQ(libusb_claim_interface(first.get(), 0), LIBUSB_SUCCESS);
    EXPECT_EQ(libusb_claim_interface(first.get(), 0), LIBUSB_SUCCESS) << "claiming again does nothing";
    EXPECT_EQ(libusb_claim_interface(second.get(), 0), LIBUSB_ERROR_BUSY);
    // Releasing a claim the handle does not hold is NOT_FOUND, not BUSY.
    EXPECT_EQ(libusb_release_interface(second.get(), 0), LIBUSB_ERROR_NOT_FOUND) << "it never held it";
    EXPECT_EQ(libusb_release_interface(first.get(), 0), LIBUSB_SUCCESS);
    EXPECT_EQ(libusb_release_interface(first.get(), 0), LIBUSB_ERROR_NOT_FOUND);
    ASSERT_EQ(libusb_claim_interface(second.get(), 0), LIBUSB_SUCCESS);
    EXPECT_EQ(libusb_claim_interface(first.get(), 0), LIBUSB_ERROR_BUSY);
    second.reset(); // closing releases
    EXPECT_TRUE(sim->waitForLine("DISCONNECTED", kWait, 2));
    EXPECT_EQ(libusb_claim_interface(first.get(), 0), LIBUSB_SUCCESS);
    EXPECT_TRUE(sim->waitForLine("CONNECTED", kWait, 3));
    // Three claims began sessions: the one at 149, the one at 155 and the one at 159. The repeated
    // claim at 150 began none.
    EXPECT_EQ(sim->count("CONNECTED"), 3u) << "one session per claim that began one";
    // Interface 32 is out of range, which is INVALID_PARAM, while interface 1 on this device is
    // NOT_FOUND.
    EXPECT_EQ(libusb_claim_interface(first.get(), 32), LIBUSB_ERROR_INVALID_PARAM);
    EXPECT_EQ(libusb_kernel_driver_active(first.get(), 0), 0);
    EXPECT_EQ(libusb_set_auto_detach_kernel_driver(first.get(), 1), LIBUSB_SUCCESS);
}

// A new session must not read what the device queued for the last one.
TEST_F(UsbLab, NewClaimStartsAFreshSession) {
    auto sim = device("a", {"--address", "6"});
    ASSERT_TRUE(sim->ready());
    {
        Handle h = openClaimed();
        ASSERT_TRUE(h);
        ASSERT_EQ(sendProbe(h.get()), LIBUSB_SUCCESS);
        ASSERT_TRUE(sim->waitForLine("REC PROBE", kWait));
    } // the answer stays unread
    ASSERT_TRUE(sim->waitForLine("DISCONNECTED", kWait));
    Handle h = openClaimed();
    ASSERT_TRUE(h);
    int status = 0;
    // Had the answer to the probe at 174 carried over, this read would return it instead of timing
    // out empty.
    EXPECT_TRUE(readIn(h.get(), 64, 100, &status).empty());
    EXPECT_EQ(status, LIBUSB_ERROR_TIMEOUT);
}
