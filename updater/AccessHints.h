#pragma once
// One more error line after a command failed because a device or port could not be used:
// what refused and what fixes it. The failing command's own message stays as it was; each
// function prints at most one line and returns whether it printed one.
#include <cstdint>
#include <string>
#include <vector>

#include "UpdaterDisplayInterface.h"
#include "axusb_driver.h"

namespace hints {

inline constexpr const char *kUdevRuleName = "70-axolon.rules";

// Where the udev rule may be. The defaults are the system's; tests point them at temporary
// directories.
struct UdevPlaces {
    // The directories udev reads rules from, searched in this order.
    std::vector<std::string> ruleDirs{"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/lib/udev/rules.d",
                                      "/lib/udev/rules.d"};
    // Where the package puts the rule; named when the rule is nowhere.
    std::string packageDir = "/usr/lib/udev/rules.d";
    // The prefix the program runs from (the parent of its bin directory), empty when unknown.
    // `cmake --install` to a prefix udev does not read (/usr/local) leaves the rule there.
    std::string programPrefix;
};

// The system's places, with programPrefix taken from /proc/self/exe.
UdevPlaces System_Udev_Places();

// After a USB device refused this process (the axusb driver's record, count 0: nothing).
bool Usb_Access(UpdaterDisplayInterface &display, const axusb_refusal &refusal, const UdevPlaces &places);
// The same with the driver's process-wide record and the system's places.
bool Usb_Access(UpdaterDisplayInterface &display);

// Where hidraw devices are listed and where their nodes are.
struct HidrawPlaces {
    std::string classDir = "/sys/class/hidraw";
    std::string devDir = "/dev";
};

// After a HID device could not be opened (hidapi reports no reason): if a hidraw node of that
// vendor and product exists that this process may not read and write, names it and the rule.
bool Hid_Access(UpdaterDisplayInterface &display, uint16_t vendor, uint16_t product, const UdevPlaces &places,
                const HidrawPlaces &hidraw);
bool Hid_Access(UpdaterDisplayInterface &display, uint16_t vendor, uint16_t product);

// After a serial port failed. openErrno is the errno of the failed open: EACCES or EPERM get
// the group to join (usually dialout), EBUSY (another program has the port in exclusive mode)
// what usually holds a port. 0 when the cause is unknown or the port opened and did not work:
// the function then looks for itself (access rights, another program's lock or exclusive
// mode), opening the port for a moment. Other values print nothing.
bool Serial_Port(UpdaterDisplayInterface &display, const std::string &port, int openErrno);

// After a fingerprint (-N) or a recovery failed: the first cause found of the serial port
// (none for "USB", the ROM's HID channel), the i.MX boot ROM's HID device (0x1FC9:0x0130) and a
// USB device (the started live loader).
bool Recovery_Access(UpdaterDisplayInterface &display, const std::string &port);

} // namespace hints
