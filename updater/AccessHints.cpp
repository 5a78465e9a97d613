/*
 * Turns a failed device or port use into one extra error line naming what refused and how to fix
 * it. Usb_Access reads the axusb driver's refusal record. Hid_Access scans sysfs hidraw entries
 * for a node of the given vendor and product that this process may not read and write. Serial_Port
 * sorts the open errno, or probes access rights, the kernel lock table and exclusive mode itself
 * when that errno is 0. USB and HID messages end with _rule_advice, which searches the UdevPlaces
 * directories. Recovery_Access tries serial, HID, then USB, and stops at the first that prints.
 */
#include "AccessHints.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace hints {

namespace {

using Level = UpdaterDisplayInterface::Level;

// stat follows symlinks, so a link to a regular file counts, while a directory or a dangling link
// named like the rule does not.
bool _is_file(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Gives an empty string for a name without a slash or directly under the root. For example,
// "/usr/bin" gives "/usr", while "/bin" and "prog" give "".
std::string _parent(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

// The tail of the line: where the rule is, or where it should be, and what to do then.
std::string _rule_advice(const UdevPlaces &places) {
    // The first directory holding the rule wins. A rule that is found but still refused points to
    // a seat-only grant or a rule udev has not reloaded.
    for (const std::string &dir : places.ruleDirs) {
        const std::string rule = dir + "/" + kUdevRuleName;
        if (_is_file(rule))
            return " although the udev rule " + rule +
                   " is installed: it grants access to the user logged in at the seat, not to remote logins; "
                   "reload udev (udevadm control --reload), then plug the device in again";
    }
    // From a program in /usr/local/bin, this looks for /usr/local/lib/udev/rules.d/ plus the rule
    // name, a place udev does not read.
    if (!places.programPrefix.empty()) {
        const std::string local = places.programPrefix + "/lib/udev/rules.d/" + kUdevRuleName;
        if (_is_file(local))
            return ": udev does not read the rule " + local +
                   "; copy it to /etc/udev/rules.d, then plug the device in again";
    }
    // Reached when the rule is in neither place; it names the package's own rules directory.
    return std::string(": install the udev rule ") + places.packageDir + "/" + kUdevRuleName +
           " (package axolon-updater), then plug the device in again";
}

// A failed lookup, an unknown id, or a buffer too small for the entry all fall back to the number,
// e.g. "20".
std::string _group_name(gid_t gid) {
    group g{}, *found = nullptr;
    char buffer[4096];
    if (getgrgid_r(gid, &g, buffer, sizeof buffer, &found) == 0 && found)
        return found->gr_name;
    return std::to_string(gid);
}

std::string _user_name(uid_t uid) {
    passwd p{}, *found = nullptr;
    char buffer[4096];
    if (getpwuid_r(uid, &p, buffer, sizeof buffer, &found) == 0 && found)
        return found->pw_name;
    return std::to_string(uid);
}

// Checks the effective gid, then the supplementary list. With more than 256 groups, getgroups
// returns -1, so the loop never runs and the result is false.
bool _process_has_group(gid_t gid) {
    if (getegid() == gid)
        return true;
    gid_t groups[256];
    const int n = getgroups(256, groups);
    for (int i = 0; i < n; ++i)
        if (groups[i] == gid)
            return true;
    return false;
}

// Whether the user database puts this process's user in the group: then only the session,
// which took its groups at login, lacks it.
bool _user_listed_in_group(gid_t gid) {
    // A matching primary group counts as membership even though gr_mem does not list it.
    passwd p{}, *user = nullptr;
    char userBuffer[4096];
    if (getpwuid_r(geteuid(), &p, userBuffer, sizeof userBuffer, &user) != 0 || !user)
        return false;
    if (user->pw_gid == gid)
        return true;
    group g{}, *found = nullptr;
    // The larger buffer leaves room for long member lists. Any lookup failure answers false, which
    // leads to the "join its group" message.
    char groupBuffer[16384];
    if (getgrgid_r(gid, &g, groupBuffer, sizeof groupBuffer, &found) != 0 || !found)
        return false;
    for (char **member = found->gr_mem; member && *member; ++member)
        if (std::strcmp(*member, user->pw_name) == 0)
            return true;
    return false;
}

bool _serial_permission(UpdaterDisplayInterface &display, const std::string &port, const struct stat &st) {
    // 060 is group read plus write, and both bits must be set. Mode 0600 and mode 0640 both get
    // the owner-only message.
    const unsigned mode = st.st_mode & 07777;
    if ((mode & 060) != 060) {
        const std::string owner = _user_name(st.st_uid);
        display.message(Level::LEVEL_ERROR,
                        "No permission to open %s: only its owner %s may use it (mode %04o); run as %s, or give the "
                        "port to the group dialout (mode 0660) with a udev rule",
                        port.c_str(), owner.c_str(), mode, owner.c_str());
        return true;
    }
    // Returning false prints nothing, so Recovery_Access goes on to the HID and USB checks.
    if (_process_has_group(st.st_gid))
        return false; // the group is not what refused; nothing sure to suggest
    const std::string groupName = _group_name(st.st_gid);
    if (_user_listed_in_group(st.st_gid)) {
        display.message(Level::LEVEL_ERROR,
                        "No permission to open %s: you were added to its group %s after this session began; log in "
                        "again",
                        port.c_str(), groupName.c_str());
        return true;
    }
    display.message(Level::LEVEL_ERROR,
                    "No permission to open %s: join its group %s (sudo usermod -aG %s \"$USER\"), then log in again",
                    port.c_str(), groupName.c_str(), groupName.c_str());
    return true;
}

// Accepts only non-empty, all-digit names: "1234" passes, while "self" and "." do not.
bool _is_pid(const char *name) {
    if (*name == '\0')
        return false;
    for (const char *c = name; *c; ++c)
        if (*c < '0' || *c > '9')
            return false;
    return true;
}

// Other processes holding a lock on the port (flock or fcntl), from the kernel's lock table.
std::vector<long> _lockers(const struct stat &st) {
    std::vector<long> pids;
    std::ifstream locks("/proc/locks");
    const long self = static_cast<long>(getpid());
    for (std::string line; std::getline(locks, line);) {
        // "1: FLOCK  ADVISORY  WRITE 1234 00:05:17 0 EOF"; blocked waiters have "->" after the number.
        std::istringstream words(line);
        std::string number, kind, advisory, access, pid, where;
        words >> number >> kind;
        // Blocked waiters' lines have their columns shifted by the "->" marker, so they are
        // skipped before the other fields are read.
        if (kind == "->")
            continue;
        words >> advisory >> access >> pid >> where;
        unsigned devMajor = 0, devMinor = 0;
        unsigned long inode = 0;
        // Major and minor are hex and the inode is decimal: "00:05:17" gives 0, 5 and 17. These
        // are matched against the filesystem device and inode of the port's node.
        if (std::sscanf(where.c_str(), "%x:%x:%lu", &devMajor, &devMinor, &inode) != 3)
            continue;
        if (devMajor != major(st.st_dev) || devMinor != minor(st.st_dev) || inode != st.st_ino)
            continue;
        // A pid field that fails to parse gives 0, which the test below drops along with this
        // process's own locks.
        const long holder = std::strtol(pid.c_str(), nullptr, 10);
        if (holder > 0 && holder != self)
            pids.push_back(holder);
    }
    return pids;
}

// Other processes with the port open, where this process may look at their files.
std::vector<long> _openers(const std::string &port) {
    std::vector<long> pids;
    // Resolving symlinks lets a name such as a by-id link match the targets that /proc/<pid>/fd
    // links show.
    char resolved[PATH_MAX];
    if (!realpath(port.c_str(), resolved))
        return pids;
    const long self = static_cast<long>(getpid());
    DIR *proc = opendir("/proc");
    if (!proc)
        return pids;
    while (dirent *entry = readdir(proc)) {
        if (!_is_pid(entry->d_name))
            continue;
        const long pid = std::strtol(entry->d_name, nullptr, 10);
        if (pid == self)
            continue;
        const std::string fdDir = std::string("/proc/") + entry->d_name + "/fd";
        DIR *fds = opendir(fdDir.c_str());
        if (!fds)
            continue; // another user's process
        while (dirent *fd = readdir(fds)) {
            char target[PATH_MAX];
            const std::string link = fdDir + "/" + fd->d_name;
            // readlink does not terminate the string, so one byte is kept free for the '\0' added
            // below.
            const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0)
                continue;
            target[n] = '\0';
            if (std::strcmp(target, resolved) == 0) {
                pids.push_back(pid);
                // Stopping at the first matching descriptor keeps each pid in the list only once.
                break;
            }
        }
        closedir(fds);
    }
    closedir(proc);
    return pids;
}

// " (minicom, pid 1234)": who holds the port, as far as this process can see; at most three.
std::string _holders_text(const std::vector<long> &lockers, const std::vector<long> &openers) {
    // Lockers come first, then openers, duplicates are dropped, and the list stops at three.
    // Lockers {500} and openers {500, 600, 700, 800} give 500, 600, 700.
    std::vector<long> pids;
    for (const std::vector<long> *list : {&lockers, &openers})
        for (long pid : *list)
            if (pids.size() < 3 && std::find(pids.begin(), pids.end(), pid) == pids.end())
                pids.push_back(pid);
    if (pids.empty())
        return "";
    std::string text = " (";
    for (size_t i = 0; i < pids.size(); ++i) {
        // If the process has exited, or its comm cannot be read, only "pid N" is shown.
        std::ifstream commFile("/proc/" + std::to_string(pids[i]) + "/comm");
        std::string comm;
        std::getline(commFile, comm);
        text += i == 0 ? "" : "; ";
        text += comm.empty() ? "" : comm + ", ";
        text += "pid " + std::to_string(pids[i]);
    }
    return text + ")";
}

// An empty holders string leaves the message without the parenthesis.
void _serial_held(UpdaterDisplayInterface &display, const std::string &port, const std::string &holders) {
    display.message(Level::LEVEL_ERROR,
                    "%s is held by another program%s: close it and try again; a modem manager, a braille display "
                    "daemon or another terminal program usually holds a serial port",
                    port.c_str(), holders.c_str());
}

} // namespace

UdevPlaces System_Udev_Places() {
    UdevPlaces places;
    char exe[PATH_MAX];
    // readlink does not terminate the string, hence the spare byte. On failure programPrefix stays
    // empty.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        exe[n] = '\0';
        const std::string bin = _parent(exe);
        // /usr/local/bin/prog gives the prefix /usr/local. A program outside a bin directory
        // leaves the prefix empty.
        if (bin.size() > 4 && bin.compare(bin.size() - 4, 4, "/bin") == 0)
            places.programPrefix = _parent(bin);
    }
    return places;
}

bool Usb_Access(UpdaterDisplayInterface &display, const axusb_refusal &refusal, const UdevPlaces &places) {
    // Count 0 means the driver recorded no refusal, so nothing is printed.
    if (refusal.count == 0)
        return false;
    // The serial string and the node are each added only when non-empty, e.g. "USB device X
    // (node)".
    std::string device = "a USB device";
    if (refusal.serialString[0] != '\0')
        device = std::string("USB device ") + refusal.serialString;
    if (refusal.node[0] != '\0')
        device += std::string(" (") + refusal.node + ")";
    display.message(Level::LEVEL_ERROR, "Access to %s was refused%s", device.c_str(), _rule_advice(places).c_str());
    return true;
}

bool Usb_Access(UpdaterDisplayInterface &display) {
    axusb_refusal refusal{};
    // The record is zero-initialised before the driver fills it, so a driver that records nothing
    // leaves count 0.
    axusb_get_permission_refusal(&refusal);
    return Usb_Access(display, refusal, System_Udev_Places());
}

bool Hid_Access(UpdaterDisplayInterface &display, uint16_t vendor, uint16_t product, const UdevPlaces &places,
                const HidrawPlaces &hidraw) {
    DIR *dir = opendir(hidraw.classDir.c_str());
    if (!dir)
        return false;
    std::string refused;
    while (dirent *entry = readdir(dir)) {
        // Skips "." and ".." as well as any hidden entries.
        if (entry->d_name[0] == '.')
            continue;
        // "HID_ID=0003:00001FC9:00000130": bus, vendor, product.
        std::ifstream uevent(hidraw.classDir + "/" + entry->d_name + "/device/uevent");
        bool match = false;
        // Reading stops at the first matching line. "HID_ID=0003:00001FC9:00000130" gives vendor
        // 0x1FC9 and product 0x130.
        for (std::string line; !match && std::getline(uevent, line);) {
            unsigned bus = 0, v = 0, p = 0;
            match = std::sscanf(line.c_str(), "HID_ID=%x:%x:%x", &bus, &v, &p) == 3 && v == vendor && p == product;
        }
        if (!match)
            continue;
        const std::string node = hidraw.devDir + "/" + entry->d_name;
        // AT_EACCESS checks with the effective ids. Errors other than EACCES or EPERM, such as a
        // missing node, do not count as a refusal. The first refused node ends the scan.
        if (faccessat(AT_FDCWD, node.c_str(), R_OK | W_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EPERM)) {
            refused = node;
            break;
        }
    }
    closedir(dir);
    if (refused.empty())
        return false;
    display.message(Level::LEVEL_ERROR, "Access to HID device %04X:%04X (%s) was refused%s", vendor, product,
                    refused.c_str(), _rule_advice(places).c_str());
    return true;
}

bool Hid_Access(UpdaterDisplayInterface &display, uint16_t vendor, uint16_t product) {
    return Hid_Access(display, vendor, product, System_Udev_Places(), HidrawPlaces{});
}

bool Serial_Port(UpdaterDisplayInterface &display, const std::string &port, int openErrno) {
    struct stat st {};
    // A port that does not exist gives false and prints nothing.
    if (port.empty() || stat(port.c_str(), &st) != 0)
        return false;
    // With an unknown cause, a failed access probe supplies the errno. ENOENT or another error
    // then returns false at the check below.
    if (openErrno == 0 && faccessat(AT_FDCWD, port.c_str(), R_OK | W_OK, AT_EACCESS) != 0)
        openErrno = errno;
    if (openErrno == EACCES || openErrno == EPERM)
        return _serial_permission(display, port, st);
    // For EBUSY, both the lock table and the open descriptors are searched for holders.
    if (openErrno == EBUSY) {
        _serial_held(display, port, _holders_text(_lockers(st), _openers(port)));
        return true;
    }
    if (openErrno != 0)
        return false;
    // A lock held by another process is reported before the port is opened, so the probe below is
    // skipped.
    const std::vector<long> lockers = _lockers(st);
    if (!lockers.empty()) {
        _serial_held(display, port, _holders_text(lockers, {}));
        return true;
    }
    // Exclusive mode turns other openers away, but not root, which can only ask the terminal.
    const int fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // As a non-root process, EBUSY here means another program set exclusive mode, so only openers
    // are searched.
    if (fd < 0) {
        if (errno == EBUSY) {
            _serial_held(display, port, _holders_text({}, _openers(port)));
            return true;
        }
        return false;
    }
    int exclusive = 0;
    // Root's open succeeds despite exclusive mode, so the flag is read back with TIOCGEXCL. The
    // descriptor is closed right away either way.
    const bool held = ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
    close(fd);
    if (!held)
        return false;
    _serial_held(display, port, _holders_text({}, _openers(port)));
    return true;
}

// The || chain short-circuits, so the first check that prints stops the rest and at most one line
// appears.
bool Recovery_Access(UpdaterDisplayInterface &display, const std::string &port) {
    // "USB" names the ROM's HID channel instead of a port.
    return (port != "USB" && Serial_Port(display, port, 0)) || Hid_Access(display, 0x1FC9, 0x0130) ||
           Usb_Access(display);
}

} // namespace hints
