// The line that follows a refused device or port. USB and HID: where the udev rule is decides
// what the line asks for. Serial: real pseudo-terminals made unusable the way real ports are
// (group rights, an exclusive open, a lock), opened by a child that gives up root first, since
// root opens anything.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "AccessHints.h"
#include "Pty.h"
#include "TempDir.h"

namespace fs = std::filesystem;

namespace {

class LinesDisplay : public UpdaterDisplayInterface {
  public:
    std::vector<std::string> lines; // "I text" or "E text"
    void display_progress(bool) override {}
    void update_progress(double, const char *) override {}
    void update_spinner(bool, const char *) override {}
    void info_message(const char *text) override { lines.push_back(std::string("I ") + text); }
    void error_message(const char *text) override { lines.push_back(std::string("E ") + text); }
};

axusb_refusal _refusal(const char *node, const char *serial) {
    axusb_refusal r{};
    r.count = 1;
    std::snprintf(r.node, sizeof r.node, "%s", node);
    std::snprintf(r.serialString, sizeof r.serialString, "%s", serial);
    return r;
}

// Three udev rule directories and a program prefix, all under one temporary directory.
struct RuleTree {
    TempDir tmp;
    hints::UdevPlaces places;
    RuleTree() {
        for (const char *dir : {"etc", "usr-lib", "prefix/lib/udev/rules.d"})
            fs::create_directories(tmp.file(dir));
        places.ruleDirs = {tmp.file("etc"), tmp.file("usr-lib")};
        places.packageDir = "/usr/lib/udev/rules.d";
        places.programPrefix = tmp.file("prefix");
    }
    void put(const std::string &dir) { writeFile(tmp.file(dir) + "/70-axolon.rules", "# rule\n"); }
};

struct RulePlace {
    const char *name;
    std::vector<std::string> present; // directories of RuleTree that hold the rule
    const char *tail;                 // what follows "was refused", with @ for the tree's path
};

void PrintTo(const RulePlace &p, std::ostream *os) { *os << p.name; }

const RulePlace kRulePlaces[] = {
    {"Nowhere",
     {},
     ": install the udev rule /usr/lib/udev/rules.d/70-axolon.rules (package axolon-updater), then plug the device in "
     "again"},
    {"WhereUdevReadsIt",
     {"usr-lib"},
     " although the udev rule @/usr-lib/70-axolon.rules is installed: it grants access to the user logged in at the "
     "seat, not to remote logins; reload udev (udevadm control --reload), then plug the device in again"},
    // Both are read; the one udev reads first is named.
    {"AnAdministratorsCopyFirst",
     {"usr-lib", "etc"},
     " although the udev rule @/etc/70-axolon.rules is installed: it grants access to the user logged in at the "
     "seat, not to remote logins; reload udev (udevadm control --reload), then plug the device in again"},
    {"OnlyUnderTheProgramsPrefix",
     {"prefix/lib/udev/rules.d"},
     ": udev does not read the rule @/prefix/lib/udev/rules.d/70-axolon.rules; copy it to /etc/udev/rules.d, then plug "
     "the device in again"},
};

std::string _with_root(std::string text, const std::string &root) {
    for (size_t at; (at = text.find('@')) != std::string::npos;)
        text.replace(at, 1, root);
    return text;
}

class UsbAccessHint : public ::testing::TestWithParam<RulePlace> {};

TEST_P(UsbAccessHint, NamesTheRuleWhereItIsOrShouldBe) {
    RuleTree tree;
    for (const std::string &dir : GetParam().present)
        tree.put(dir);
    LinesDisplay display;
    EXPECT_TRUE(hints::Usb_Access(display, _refusal("/dev/bus/usb/001/004", "0BAD0BAD"), tree.places));
    EXPECT_EQ(display.lines, std::vector<std::string>{"E Access to USB device 0BAD0BAD (/dev/bus/usb/001/004) was "
                                                      "refused" +
                                                      _with_root(GetParam().tail, tree.tmp.path())});
}

INSTANTIATE_TEST_SUITE_P(, UsbAccessHint, ::testing::ValuesIn(kRulePlaces),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(UsbAccessHintDevice, RefusedBeforeItsSerialCouldBeReadIsNamedByItsNode) {
    RuleTree tree;
    LinesDisplay display;
    EXPECT_TRUE(hints::Usb_Access(display, _refusal("/dev/bus/usb/002/009", ""), tree.places));
    ASSERT_EQ(display.lines.size(), 1u);
    EXPECT_EQ(display.lines[0].rfind("E Access to a USB device (/dev/bus/usb/002/009) was refused: install", 0), 0u)
        << display.lines[0];
}

TEST(UsbAccessHintDevice, NothingWithoutARefusal) {
    RuleTree tree;
    LinesDisplay display;
    axusb_refusal none{};
    EXPECT_FALSE(hints::Usb_Access(display, none, tree.places));
    EXPECT_TRUE(display.lines.empty());
}

// Runs fn in a child and returns what it printed, one line per element. Unless keepRoot, the
// child gives up root first: uid nobody, gid as given, no supplementary groups.
std::vector<std::string> _in_child(const std::function<void(LinesDisplay &)> &fn, bool keepRoot = false,
                                   gid_t gid = 65534) {
    int out[2];
    if (pipe(out) != 0)
        return {"pipe failed"};
    const pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        if (!keepRoot && geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(65534) != 0))
            _exit(255);
        LinesDisplay display;
        fn(display);
        for (const std::string &line : display.lines) {
            const std::string text = line + "\n";
            if (write(out[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
                _exit(254);
        }
        _exit(0);
    }
    close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    std::vector<std::string> lines;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        lines.push_back("child failed: " + std::to_string(status));
    for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    return lines;
}

// A fake sysfs class directory and /dev with one hidraw node of the given ids.
struct HidrawTree {
    TempDir tmp;
    hints::HidrawPlaces places{tmp.file("class"), tmp.file("dev")};
    // The child that gave up root must see the tree; only the nodes' own modes refuse it.
    HidrawTree() { chmod(tmp.path().c_str(), 0755); }
    void add(const std::string &name, const char *hidId, mode_t mode) {
        fs::create_directories(places.classDir + "/" + name + "/device");
        fs::create_directories(places.devDir);
        writeFile(places.classDir + "/" + name + "/device/uevent",
                  std::string("DRIVER=hid-generic\nHID_ID=") + hidId + "\nHID_NAME=x\n");
        const std::string node = places.devDir + "/" + name;
        writeFile(node, "");
        chmod(node.c_str(), mode);
    }
};

TEST(HidAccessHint, NamesTheBootLoadersNodeThatRefusesAndNoOther) {
    RuleTree rules;
    HidrawTree hid;
    hid.add("hidraw0", "0003:0000046D:0000C52B", 0); // someone's keyboard receiver, refused too
    hid.add("hidraw1", "0003:00001FC9:00000130", 0);
    const std::vector<std::string> lines =
        _in_child([&](LinesDisplay &display) { hints::Hid_Access(display, 0x1FC9, 0x0130, rules.places, hid.places); });
    EXPECT_EQ(lines, std::vector<std::string>{"E Access to HID device 1FC9:0130 (" + hid.places.devDir +
                                              "/hidraw1) was refused: install the udev rule "
                                              "/usr/lib/udev/rules.d/70-axolon.rules (package axolon-updater), then "
                                              "plug the device in again"});
}

TEST(HidAccessHint, NothingWhenTheNodeIsOpenToTheUserOrAbsent) {
    RuleTree rules;
    HidrawTree hid;
    hid.add("hidraw2", "0003:00001FC9:00000130", 0666);
    hid.add("hidraw3", "0003:00001FC9:00000135", 0); // another product of the same maker
    const std::vector<std::string> lines =
        _in_child([&](LinesDisplay &display) { hints::Hid_Access(display, 0x1FC9, 0x0130, rules.places, hid.places); });
    EXPECT_TRUE(lines.empty()) << lines[0];
}

gid_t _group(const char *name) {
    const group *g = getgrnam(name);
    return g ? g->gr_gid : static_cast<gid_t>(-1);
}

// How a port is made unusable, and what the line then says (@ stands for the port, # for the
// test's pid). The child is another process than the test, which holds the port.
struct PortCause {
    const char *name;
    std::function<bool(Pty &)> arrange; // false: not possible on this machine
    bool childStaysRoot;                // else it runs as nobody with group childGid
    gid_t childGid;
    const char *expected; // nullptr: no line
};

void PrintTo(const PortCause &c, std::ostream *os) { *os << c.name; }

bool _give(Pty &pty, const char *groupName, mode_t mode) {
    const gid_t gid = _group(groupName);
    return gid != static_cast<gid_t>(-1) && chown(pty.path.c_str(), 0, gid) == 0 && chmod(pty.path.c_str(), mode) == 0;
}

const PortCause kPortCauses[] = {
    {"NotInTheGroupOfThePort", [](Pty &pty) { return _give(pty, "dialout", 0660); }, false, 65534,
     "E No permission to open @: join its group dialout (sudo usermod -aG dialout \"$USER\"), then log in again"},
    // nobody's own group in the user database, which the session (the child) does not carry.
    {"InTheGroupSinceAfterLogin", [](Pty &pty) { return _give(pty, "nogroup", 0660); }, false, 1,
     "E No permission to open @: you were added to its group nogroup after this session began; log in again"},
    {"PermissionsRemoved",
     [](Pty &pty) { return chown(pty.path.c_str(), 0, 0) == 0 && chmod(pty.path.c_str(), 0) == 0; }, false, 65534,
     "E No permission to open @: only its owner root may use it (mode 0000); run as root, or give the port to the "
     "group dialout (mode 0660) with a udev rule"},
    // Another user's process is not looked into, so the holder stays unnamed.
    {"OpenedExclusivelyByAnotherProgram",
     [](Pty &pty) { return chmod(pty.path.c_str(), 0666) == 0 && ioctl(pty.slave, TIOCEXCL) == 0; }, false, 65534,
     "E @ is held by another program: close it and try again; a modem manager, a braille display daemon or another "
     "terminal program usually holds a serial port"},
    // Root is not turned away by exclusive mode; the terminal tells, and root sees who holds it.
    {"OpenedExclusivelyWhileThisRunsAsRoot", [](Pty &pty) { return ioctl(pty.slave, TIOCEXCL) == 0; }, true, 0,
     "E @ is held by another program (updater_tests, pid #): close it and try again; a modem manager, a braille "
     "display daemon or another terminal program usually holds a serial port"},
    {"LockedByAnotherProgram", [](Pty &pty) { return flock(pty.slave, LOCK_EX | LOCK_NB) == 0; }, true, 0,
     "E @ is held by another program (updater_tests, pid #): close it and try again; a modem manager, a braille "
     "display daemon or another terminal program usually holds a serial port"},
    {"NothingWrongWithThePort", [](Pty &pty) { return chmod(pty.path.c_str(), 0666) == 0; }, false, 65534, nullptr},
};

class SerialPortHint : public ::testing::TestWithParam<PortCause> {};

TEST_P(SerialPortHint, SaysWhatKeepsThePortAndWhatToDo) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to hand ports to groups and to give up root in a child";
    const PortCause &c = GetParam();
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    if (!c.arrange(pty))
        GTEST_SKIP() << "cannot arrange " << c.name << " here: " << std::strerror(errno);
    const std::string port = pty.path;
    // As a caller that knows the errno of its own failed open, and as one that knows nothing.
    const std::vector<std::string> fromOpen = _in_child(
        [port](LinesDisplay &display) {
            const int fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            hints::Serial_Port(display, port, fd < 0 ? errno : 0);
            if (fd >= 0)
                close(fd);
        },
        c.childStaysRoot, c.childGid);
    const std::vector<std::string> lookingItself = _in_child(
        [port](LinesDisplay &display) { hints::Serial_Port(display, port, 0); }, c.childStaysRoot, c.childGid);
    EXPECT_EQ(lookingItself, fromOpen);
    const std::vector<std::string> &lines = fromOpen;
    if (!c.expected) {
        EXPECT_TRUE(lines.empty()) << lines[0];
        return;
    }
    std::string expected = c.expected;
    for (size_t at; (at = expected.find('@')) != std::string::npos;)
        expected.replace(at, 1, port);
    for (size_t at; (at = expected.find('#')) != std::string::npos;)
        expected.replace(at, 1, std::to_string(getpid()));
    EXPECT_EQ(lines, std::vector<std::string>{expected});
}

INSTANTIATE_TEST_SUITE_P(, SerialPortHint, ::testing::ValuesIn(kPortCauses),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(SerialPortHintErrors, OtherFailuresAndMissingPortsGetNoLine) {
    LinesDisplay display;
    EXPECT_FALSE(hints::Serial_Port(display, "/dev/does-not-exist-axolon", EACCES));
    EXPECT_FALSE(hints::Serial_Port(display, "/dev/null", EIO));
    EXPECT_FALSE(hints::Serial_Port(display, "", EBUSY));
    EXPECT_TRUE(display.lines.empty());
}

} // namespace
