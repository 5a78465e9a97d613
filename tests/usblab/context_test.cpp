// Contexts and the record: the default context is counted, contexts are
// distinct, an exited context's devices and handles are gone, a fresh
// context gets a new number; the record shows a whole session line by line;
// error names and texts are the real library's.
#include "Runner.h"
#include "UsbLab.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dlfcn.h>

using namespace usblab;

// A second context gets the next number. After it exits, its listed devices can't be opened and
// the context itself is refused, yet the list taken from it must still be freed.
TEST_F(UsbLab, FreshContextAfterExitInvalidatesTheOldOnesDevices) {
    auto sim = device("a");
    ASSERT_TRUE(sim->ready());
    libusb_context *first = nullptr;
    ASSERT_EQ(libusb_init(&first), LIBUSB_SUCCESS);
    const int n = lastInit(bus_.recordLines());
    // Each libusb_init adds one to the number, so the fixture's context is one below this one.
    EXPECT_EQ(n, contextNumber() + 1);
    libusb_device **list = nullptr;
    ASSERT_EQ(libusb_get_device_list(first, &list), 1);
    libusb_exit(first);
    libusb_device_handle *h = nullptr;
    EXPECT_EQ(libusb_open(list[0], &h), LIBUSB_ERROR_NO_DEVICE);
    libusb_device **none = nullptr;
    EXPECT_EQ(libusb_get_device_list(first, &none), LIBUSB_ERROR_INVALID_PARAM);
    libusb_free_device_list(list, 1);

    libusb_context *second = nullptr;
    ASSERT_EQ(libusb_init(&second), LIBUSB_SUCCESS);
    // The new context must be a different object from the exited one.
    EXPECT_NE(second, first);
    EXPECT_EQ(lastInit(bus_.recordLines()), n + 1);
    ASSERT_EQ(libusb_get_device_list(second, &list), 1);
    EXPECT_EQ(libusb_open(list[0], &h), LIBUSB_SUCCESS);
    libusb_close(h);
    libusb_free_device_list(list, 1);
    libusb_exit(second);
    const std::string a = std::to_string(n), b = std::to_string(n + 1);
    // Failed calls are recorded with their libusb status: -4 is LIBUSB_ERROR_NO_DEVICE and -2 is
    // LIBUSB_ERROR_INVALID_PARAM. LIST lines carry the context number, then the count or the
    // status.
    EXPECT_EQ(
        recordFrom("INIT " + a),
        (std::vector<std::string>{"INIT " + a, "LIST " + a + " 1", "EXIT " + a, "OPEN a.sock -4", "LIST " + a + " -2",
                                  "INIT " + b, "LIST " + b + " 1", "OPEN a.sock 0", "CLOSE a.sock", "EXIT " + b}));
}

// The default context is reference counted. Two inits share one number, the first exit leaves it
// usable, and only the second exit ends it. The next init then gets a higher number.
TEST_F(UsbLab, DefaultContextLivesUntilItsLastExit) {
    auto sim = device("a");
    ASSERT_TRUE(sim->ready());
    ASSERT_EQ(libusb_init(nullptr), LIBUSB_SUCCESS);
    const int n = lastInit(bus_.recordLines());
    ASSERT_EQ(libusb_init(nullptr), LIBUSB_SUCCESS);
    EXPECT_EQ(lastInit(bus_.recordLines()), n) << "the same default context, referenced twice";
    libusb_exit(nullptr);
    libusb_device **list = nullptr;
    ASSERT_EQ(libusb_get_device_list(nullptr, &list), 1) << "one reference is left";
    libusb_free_device_list(list, 1);
    libusb_exit(nullptr);
    EXPECT_EQ(libusb_get_device_list(nullptr, &list), LIBUSB_ERROR_INVALID_PARAM);
    ASSERT_EQ(libusb_init(nullptr), LIBUSB_SUCCESS);
    EXPECT_GT(lastInit(bus_.recordLines()), n);
    libusb_exit(nullptr);
}

// Two contexts listing the same bus device must return distinct device objects.
TEST_F(UsbLab, ContextsHaveTheirOwnDevices) {
    auto sim = device("a");
    ASSERT_TRUE(sim->ready());
    libusb_context *other = nullptr;
    ASSERT_EQ(libusb_init(&other), LIBUSB_SUCCESS);
    DeviceList mine(ctx_);
    libusb_device **theirs = nullptr;
    ASSERT_EQ(mine.count(), 1);
    ASSERT_EQ(libusb_get_device_list(other, &theirs), 1);
    EXPECT_NE(theirs[0], mine[0]);
    libusb_free_device_list(theirs, 1);
    libusb_exit(other);
    libusb_device_handle *h = nullptr;
    // mine is still alive here, so its device is open-able. The DeviceList destructor frees the
    // list only after the close.
    ASSERT_EQ(libusb_open(mine[0], &h), LIBUSB_SUCCESS) << "the other context's exit leaves this one alone";
    libusb_close(h);
}

// Exiting a context while a claimed handle is open ends the device's session. The handle must
// still be closed by hand, and an IN transfer on it returns no bytes with LIBUSB_ERROR_NO_DEVICE.
TEST_F(UsbLab, ExitWithAHandleOpenEndsItsSession) {
    auto sim = device("a");
    ASSERT_TRUE(sim->ready());
    libusb_context *ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), LIBUSB_SUCCESS);
    libusb_device **list = nullptr;
    ASSERT_EQ(libusb_get_device_list(ctx, &list), 1);
    libusb_device_handle *h = nullptr;
    ASSERT_EQ(libusb_open(list[0], &h), LIBUSB_SUCCESS);
    libusb_free_device_list(list, 1);
    ASSERT_EQ(libusb_claim_interface(h, 0), LIBUSB_SUCCESS);
    libusb_exit(ctx);
    EXPECT_TRUE(sim->waitForLine("DISCONNECTED", kWait));
    int status = 0;
    EXPECT_TRUE(readIn(h, 64, 100, &status).empty());
    EXPECT_EQ(status, LIBUSB_ERROR_NO_DEVICE);
    libusb_close(h);
}

// The lines a driver's test reads: one per call, in call order, with statuses and counts.
TEST_F(UsbLab, RecordShowsAWholeSession) {
    // With --usb-fault out-pipe:2, the second OUT transfer fails with LIBUSB_ERROR_PIPE, as the
    // checks below expect.
    auto sim = device("dev", {"--address", "6", "--usb-fault", "out-pipe:2"});
    ASSERT_TRUE(sim->ready());
    {
        // The inner scope closes the handle, so CLOSE is in the record before it is compared.
        Handle h = openClaimed();
        ASSERT_TRUE(h);
        ASSERT_EQ(sendProbe(h.get()), LIBUSB_SUCCESS);
        EXPECT_EQ(sendProbe(h.get()), LIBUSB_ERROR_PIPE);
        EXPECT_EQ(libusb_clear_halt(h.get(), 0x02), LIBUSB_SUCCESS);
        int status = 0;
        readIn(h.get(), 100, 1000, &status);
        EXPECT_EQ(libusb_release_interface(h.get(), 0), LIBUSB_SUCCESS);
    }
    const std::string n = std::to_string(contextNumber());
    // Starting at LIST skips the fixture's INIT line. The OUT and IN lines show endpoint,
    // requested length, status and bytes moved. For example, "OUT dev.sock 02 2 -9 0" is the piped
    // second probe, and "IN dev.sock 81 100 0 2" is a two-byte reply to a 100-byte read.
    EXPECT_EQ(recordFrom("LIST"),
              (std::vector<std::string>{"LIST " + n + " 1", "OPEN dev.sock 0", "CLAIM dev.sock 0 0",
                                        "OUT dev.sock 02 2 0 2", "OUT dev.sock 02 2 -9 0", "CLEAR_HALT dev.sock 02 0",
                                        "IN dev.sock 81 100 0 2", "RELEASE dev.sock 0 0", "CLOSE dev.sock"}));
}

TEST_F(UsbLab, OptionsAreAcceptedAndIgnored) {
    // Both calls return success, including the one on a null context.
    EXPECT_EQ(libusb_set_option(ctx_, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_DEBUG), LIBUSB_SUCCESS);
    EXPECT_EQ(libusb_set_option(nullptr, LIBUSB_OPTION_NO_DEVICE_DISCOVERY), LIBUSB_SUCCESS);
}

// The double's names and texts against the real library's, loaded beside it.
TEST_F(UsbLab, ErrorNamesAndTextsAreTheRealLibrarys) {
    // RTLD_LOCAL keeps the real library's symbols out of the global scope, so calls by name still
    // reach the double.
    void *real = dlopen("libusb-1.0.so.0", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(real, nullptr) << dlerror();
    using Text = const char *(*)(int);
    auto realName = reinterpret_cast<Text>(dlsym(real, "libusb_error_name"));
    auto realText = reinterpret_cast<Text>(dlsym(real, "libusb_strerror"));
    ASSERT_TRUE(realName && realText);
    // Ensures the double is not compared against itself.
    ASSERT_NE(reinterpret_cast<void *>(realName), reinterpret_cast<void *>(&libusb_error_name))
        << "the real library's own, not the double's";
    // Compares every code from -100 to 8, including values with no libusb meaning, and passes the
    // code along in the failure message.
    for (int code = -100; code <= 8; ++code) {
        EXPECT_STREQ(libusb_error_name(code), realName(code)) << code;
        EXPECT_STREQ(libusb_strerror(code), realText(code)) << code;
    }
    dlclose(real);
}

// What a driver test does with the real binary: a child process, given only
// the bus's environment, reaches the bus through the double.
TEST_F(UsbLab, ChildGivenTheBusEnvironmentUsesTheDouble) {
    auto a = device("a", {"--serial", "0000000A"});
    auto b = device("b", {"--serial", "0000000B", "--usb-vendor", "1234"});
    ASSERT_TRUE(a->ready() && b->ready());
    // Nothing of this process's own preloading may reach the child but what the bus gives.
    const char *preload = std::getenv("LD_PRELOAD");
    const char *asan = std::getenv("ASAN_OPTIONS");
    const std::string savedPreload = preload ? preload : "", savedAsan = asan ? asan : "";
    unsetenv("LD_PRELOAD");
    unsetenv("ASAN_OPTIONS");
    RunOptions options;
    options.env = bus_.environment();
    options.timeoutMs = 30000;
    const RunResult r = runProgram(USB_LIST_CHILD, {}, options);
    if (preload)
        setenv("LD_PRELOAD", savedPreload.c_str(), 1);
    if (asan)
        setenv("ASAN_OPTIONS", savedAsan.c_str(), 1);
    ASSERT_EQ(r.exitStatus, 0) << r.stderrText;
    // One line per device, in socket-name order, giving vendor:product and serial.
    EXPECT_EQ(r.stdoutText, "24ff:000d 0000000A\n1234:000d 0000000B\n");
    // Both processes append to one record; the child's context is the first of its own process.
    EXPECT_EQ(bus_.recordLines(),
              (std::vector<std::string>{"INIT " + std::to_string(contextNumber()), "INIT 1", "LIST 1 2",
                                        "OPEN a.sock 0", "CLOSE a.sock", "OPEN b.sock 0", "CLOSE b.sock", "EXIT 1"}));
}
