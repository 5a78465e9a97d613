// sim_device: the virtual Axolon device on a TCP port (127.0.0.1, any free port),
// on a pseudo-terminal with the packetized serial framing, on the virtual USB bus
// (--usb) or behind a kernel device node (--kernel-node). Prints
// "READY <endpoint>", then one "REC <event>" line per thing the host did.
#include "DeviceModel.h"
#include "DeviceServices.h"
#include "DiscoveryResponder.h"
#include "LoaderServing.h"
#include "UsbServing.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <memory>
#include <string>
#include <vector>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace {

using simdevice::DeviceModel;

// Milliseconds on the steady clock, which only moves forward. Model deadlines, loader leave times
// and listener reopen times are all compared against this value, so a change to the wall clock
// cannot shift them.
uint64_t nowMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void usage() {
    std::fprintf(stderr,
                 "usage: sim_device [--pty] [--serial HEX] [--address N] [--model N] [--version HEX]\n"
                 "                  [--build N] [--name TEXT] [--heartbeat-ms N] [--garbage N]\n"
                 "                  [--odd-address] [--silent] [--drop-after N] [--record FILE]\n"
                 "                  [--refuse-after-drop MS]\n"
                 "                  [--listen IPV4] [--discovery] [--routed SERIAL:ADDRESS]...\n"
                 "                  [--bytes-reversed] [--bytes-truncated] [--quiet]\n"
                 "       sim_device --usb SOCKET [identity and fault flags] [--usb-vendor HEX]\n"
                 "                  [--usb-product HEX] [--usb-serial-string TEXT] [--usb-in-max N]\n"
                 "                  [--usb-out-max N] [--usb-interrupt] [--usb-no-interface] [--usb-no-in]\n"
                 "                  [--usb-no-out] [--usb-class HEX] [--usb-open-error access]\n"
                 "                  [--usb-claim-error busy|access] [--usb-descriptor-error]\n"
                 "                  [--usb-device-descriptor-error] [--usb-fault KIND:N[:COUNT]]...\n"
                 "                  [--usb-unplug-after N] [--usb-replug-ms MS] [--usb-replug-serial TEXT]\n"
                 "                  [--usb-frame-ms N]\n"
                 "       sim_device --kernel-node PATH [identity and fault flags]\n"
                 "  fault kinds: in-pipe out-pipe in-io out-io in-partial-timeout out-timeout clear-halt-fail\n");
    std::fputs(simdevice::loaderUsage(), stderr);
}

FILE *gRecord = nullptr;

// The loaders of command 95 (LoaderServing.h): flags, and what the transports do when one leaves.
simdevice::LoaderRig gLoaders;

// Drains the model's records and prints each one once: as a "REC <text>" line on stdout, and as
// the bare text in the --record file when one is open. Both streams are flushed every time, so a
// reader on the pipe sees each line as it happens. Each serve loop calls this once per pass, and
// serveUsb and serveKernelNode are handed the same function.
void emitRecords(DeviceModel &model) {
    for (const auto &r : model.takeRecords()) {
        std::printf("REC %s\n", r.text.c_str());
        if (gRecord)
            std::fprintf(gRecord, "%s\n", r.text.c_str());
    }
    std::fflush(stdout);
    if (gRecord)
        std::fflush(gRecord);
}

// Repeats the write until every byte is out, retrying after EINTR. It returns false on an error or
// on a zero-byte write. An empty vector returns true without any write. SIGPIPE is ignored in
// main, so writing to a closed peer gives false here rather than killing the process.
bool writeAll(int fd, const std::vector<uint8_t> &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// With nothing due (UINT64_MAX) the wait is 1000 ms. An overdue deadline gives 0. Otherwise the
// wait is the time left, capped at 1000. Example: due 1250 and now 1000 gives 250; due 5000 and
// now 1000 gives 1000. The loop therefore wakes at least once a second.
int pollTimeout(const DeviceModel &model) {
    const uint64_t due = model.nextDueMs();
    if (due == UINT64_MAX)
        return 1000;
    const uint64_t now = nowMs();
    return due <= now ? 0 : static_cast<int>(std::min<uint64_t>(due - now, 1000));
}

// The TCP address to listen on, and whether to answer discovery queries with its port.
std::string gListen = "127.0.0.1";
// Set by --discovery. serveTcp starts a DiscoveryResponder only when this is true.
bool gDiscovery = false;

// After the drop fault fires, how long the port refuses connections (0: it
// accepts again at once). A host that reconnects at once would otherwise pass
// through its lost-connection state too briefly for a test to see it.
uint32_t gRefuseAfterDropMs = 0;

// Listens again on the port the device had: the dropped connection lingers
// on it, so the address must be reusable. -1 when the port is taken.
int reopenListener(const sockaddr_in &addr) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Uses the same backlog of 4 as the first listener. On failure the new descriptor is closed,
    // and the caller retries 50 ms later.
    if (bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Binds gListen with port 0, so the kernel picks a free port. It then serves one host at a time,
// in a loop of poll, accept, read, tick, write and emit records. A drop or a loader leave can
// close the listener for a while; `addr` is kept so the same port is bound again later.
int serveTcp(DeviceModel &model, const simdevice::Identity &identity) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // A malformed --listen address ends the run with 2, the same code as a bad flag.
    if (inet_pton(AF_INET, gListen.c_str(), &addr.sin_addr) != 1) {
        std::fprintf(stderr, "sim_device: bad --listen address\n");
        return 2;
    }
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listener, 4) != 0) {
        std::perror("sim_device: listen");
        return 1;
    }
    socklen_t len = sizeof addr;
    // Reads back the port the kernel chose into `addr`. READY, the discovery announcement and
    // reopenListener all use that port.
    getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len);
    sim::DiscoveryResponder responder;
    if (gDiscovery) {
        sim::DiscoveryIdentity announced;
        announced.module = identity.moduleAddress;
        announced.tcpPort = ntohs(addr.sin_port);
        announced.serial = identity.serialNumber;
        announced.model = identity.model;
        std::string error;
        // If discovery cannot start, the run ends with 1 before READY is printed.
        if (!responder.start(announced, &error)) {
            std::fprintf(stderr, "sim_device: discovery: %s\n", error.c_str());
            return 1;
        }
    }
    // READY is printed only once the listener and discovery are both up, so a reader that waits
    // for it can connect at once.
    std::printf("READY %s:%u\n", gListen.c_str(), ntohs(addr.sin_port));
    std::fflush(stdout);
    int client = -1;
    bool bouncing = false;    // the client is held unanswered while the loader starts
    int accepting = listener; // -1 while refusing connections after a drop
    // Only meaningful while `accepting` is -1. UINT64_MAX means the listener never reopens by
    // itself.
    uint64_t reopenAtMs = 0;
    for (;;) {
        // The loader rig is given the current time and the model's timeout; poll waits for
        // whatever it returns.
        int timeout = gLoaders.msUntilLeave(nowMs(), pollTimeout(model));
        if (accepting < 0) {
            const uint64_t now = nowMs();
            // While refusing, the loop must also wake at reopenAtMs, with the wait capped at 1000
            // ms. A forever-away reopen time therefore still lets the loop wake each second.
            timeout = std::min<int>(
                timeout, reopenAtMs <= now ? 0 : static_cast<int>(std::min<uint64_t>(reopenAtMs - now, 1000)));
        }
        // poll ignores an entry whose descriptor is -1, which is the listener's case while
        // refusing. When there is no client only the first entry is passed, so fds[1].revents
        // stays 0.
        pollfd fds[2] = {{accepting, POLLIN, 0}, {client, POLLIN, 0}};
        const int ready = poll(fds, client >= 0 ? 2 : 1, timeout);
        // EINTR, from a signal, is treated like a timeout. Any other poll error ends the run with
        // 1.
        if (ready < 0 && errno != EINTR)
            return 1;
        // The reopen check runs after every poll, whatever woke it. A failed bind retries 50 ms
        // later. With a UINT64_MAX reopen time this test never passes.
        if (accepting < 0 && nowMs() >= reopenAtMs) {
            accepting = reopenListener(addr);
            if (accepting >= 0) {
                std::printf("LISTENING\n");
                std::fflush(stdout);
            } else {
                reopenAtMs = nowMs() + 50; // the port is briefly taken: try again
            }
        }
        // A connection is accepted only when no client is held. Any later connections wait in the
        // listener's backlog until this one goes.
        if (client < 0 && accepting >= 0 && (fds[0].revents & POLLIN)) {
            client = accept4(accepting, nullptr, nullptr, SOCK_CLOEXEC);
            // The loader is still starting: it takes the connection but never answers on it,
            // so a host sees a link that hears nothing, whatever its own timing, and must let
            // it go and connect again.
            bouncing = client >= 0 && gLoaders.bounceNewHost(nowMs());
            // A bounced client is never reported to the model as connected and never receives
            // output. Its bytes are read and discarded until it closes.
            if (bouncing)
                std::printf("BOUNCED\n");
            if (client >= 0 && !bouncing) {
                int on = 1;
                // Disables Nagle's algorithm, so each small packet goes out at once instead of
                // waiting to be coalesced.
                setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                model.connected(nowMs());
                // Bytes the loader rig holds for a new host are sent before any model output. The
                // result of the write is ignored.
                writeAll(client, gLoaders.heldForNewHost());
                std::printf("CONNECTED\n");
            }
        }
        // POLLHUP and POLLERR also lead to a read, so a hang-up shows as a read of zero or less
        // and takes the close branch.
        if (client >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            uint8_t buf[4096];
            const ssize_t n = read(client, buf, sizeof buf);
            if (n <= 0) {
                close(client);
                client = -1;
                bouncing = false;
                std::printf("DISCONNECTED\n");
            } else if (!bouncing) {
                model.receive(buf, static_cast<size_t>(n), nowMs());
            }
        }
        // tick runs after the bytes just received, so any answer to them is written in the same
        // pass. A failed write closes the client without printing DISCONNECTED.
        if (client >= 0 && !bouncing) {
            model.tick(nowMs());
            if (!writeAll(client, model.takeOutput())) {
                close(client);
                client = -1;
            }
            // The model asks for a drop when its --drop-after fault fires. Only with
            // --refuse-after-drop is the listener closed as well.
            if (client >= 0 && model.takeDropRequest()) {
                close(client);
                client = -1;
                std::printf("DROPPED\n");
                if (gRefuseAfterDropMs > 0) {
                    // No listener at all, so connects are refused rather than
                    // accepted by the kernel and left waiting in the backlog.
                    close(accepting);
                    accepting = -1;
                    reopenAtMs = nowMs() + gRefuseAfterDropMs;
                    std::printf("REFUSING\n");
                }
            }
            // The loader leaves the link (LOAD, REBOOT, unplug): the port refuses while it is away.
            if (const auto leave = client >= 0 ? gLoaders.takeLeave(nowMs()) : std::nullopt) {
                close(client);
                client = -1;
                close(accepting);
                accepting = -1;
                reopenAtMs = leave->forever ? UINT64_MAX : nowMs() + leave->awayMs;
            }
        }
        // Runs on every pass, even with no client, so records produced by a tick-free timeout or a
        // disconnect still appear.
        emitRecords(model);
    }
}

// The raw termios given to openpty turns off echo and line processing on the slave, so packet
// bytes pass through unchanged. The slave's path is the READY endpoint. A pseudo-terminal has no
// connect event, so model.connected is called once, before the loop.
int servePty(DeviceModel &model) {
    int master = -1, slave = -1;
    char name[256] = {};
    termios raw{};
    cfmakeraw(&raw);
    if (openpty(&master, &slave, name, &raw, nullptr) != 0) {
        std::perror("sim_device: openpty");
        return 1;
    }
    // Keeping our own slave descriptor open means the master never sees a
    // hang-up between hosts.
    std::printf("READY %s\n", name);
    std::fflush(stdout);
    model.connected(nowMs());
    for (;;) {
        pollfd p{master, POLLIN, 0};
        const int ready = poll(&p, 1, pollTimeout(model));
        if (ready < 0 && errno != EINTR)
            return 1;
        // A read of zero or less is ignored, because there is no disconnect to report on a
        // pseudo-terminal.
        if (p.revents & POLLIN) {
            uint8_t buf[4096];
            const ssize_t n = read(master, buf, sizeof buf);
            if (n > 0)
                model.receive(buf, static_cast<size_t>(n), nowMs());
        }
        model.tick(nowMs());
        // Output is written whether or not anyone has the slave open, and the write result is not
        // checked.
        writeAll(master, model.takeOutput());
        emitRecords(model);
    }
}

// One --usb-* flag; false when it is unknown or its value is malformed.
template <typename Value>
bool usbFlag(const std::string &a, Value value, simdevice::UsbServeOptions *usb, bool *productGiven,
             bool *serialStringGiven) {
    simdevice::UsbConfig &c = usb->config;
    // Parses base 16 and rejects empty text, trailing characters and values above 0xFFFF; for
    // example "1A2B" gives 0x1A2B and "10000" gives false. Each call consumes one argument through
    // `value`.
    auto hex16 = [&](uint16_t *out) {
        char *end = nullptr;
        const char *text = value();
        const unsigned long v = std::strtoul(text, &end, 16);
        *out = static_cast<uint16_t>(v);
        return *text != '\0' && *end == '\0' && v <= 0xFFFF;
    };
    // Base 0: "10" is ten, "0x10" is sixteen and "010" is eight. It rejects empty text and
    // trailing characters, but has no range check; each caller adds its own.
    auto number = [&](uint32_t *out) {
        char *end = nullptr;
        const char *text = value();
        *out = static_cast<uint32_t>(std::strtoul(text, &end, 0));
        return *text != '\0' && *end == '\0';
    };
    uint32_t n = 0;
    uint16_t h = 0;
    if (a == "--usb-vendor")
        return hex16(&c.vendorId);
    if (a == "--usb-product")
        return *productGiven = hex16(&c.productId);
    if (a == "--usb-serial-string") {
        c.serialString = value();
        *serialStringGiven = true;
        // The text must fit in vusb::Description::serialString with room for its terminator, so an
        // N-byte array allows N-1 characters.
        return c.serialString.size() < sizeof(vusb::Description::serialString);
    }
    if (a == "--usb-in-max" || a == "--usb-out-max") {
        // Packet sizes are stored as uint16_t, so the accepted range is 1 to 0xFFFF.
        if (!number(&n) || n == 0 || n > 0xFFFF)
            return false;
        (a == "--usb-in-max" ? c.inMaxPacket : c.outMaxPacket) = static_cast<uint16_t>(n);
        return true;
    }
    if (a == "--usb-interrupt")
        return c.interrupt = true;
    if (a == "--usb-no-interface")
        return c.noInterface = true;
    if (a == "--usb-no-in")
        return c.noIn = true;
    if (a == "--usb-no-out")
        return c.noOut = true;
    if (a == "--usb-class") {
        // Parsed as 16-bit hex, then limited to one byte, because the class is stored as uint8_t.
        if (!hex16(&h) || h > 0xFF)
            return false;
        c.interfaceClass = static_cast<uint8_t>(h);
        return true;
    }
    if (a == "--usb-open-error") {
        // The error is set before the value is checked. Any value other than "access" returns
        // false, and main then exits with 2.
        c.openError = vusb::kErrAccess;
        return std::string(value()) == "access";
    }
    if (a == "--usb-claim-error") {
        const std::string kind = value();
        // "busy" maps to kErrBusy and anything else to kErrAccess. The return rejects any kind
        // other than those two.
        c.claimError = kind == "busy" ? vusb::kErrBusy : vusb::kErrAccess;
        return kind == "busy" || kind == "access";
    }
    if (a == "--usb-descriptor-error")
        return (c.configDescriptorError = vusb::kErrIo) != 0;
    if (a == "--usb-device-descriptor-error")
        return (c.deviceDescriptorError = vusb::kErrIo) != 0;
    if (a == "--usb-fault") {
        simdevice::UsbFault fault;
        if (!simdevice::parseUsbFault(value(), &fault))
            return false;
        // --usb-fault may be given more than once; the faults are kept in the order given.
        c.faults.push_back(fault);
        return true;
    }
    if (a == "--usb-unplug-after") {
        if (!number(&n) || n == 0)
            return false;
        c.unplugAfter = static_cast<int>(n);
        return true;
    }
    // 0 is accepted here. The -1 default, meaning replug only on SIGUSR2, stays only when the flag
    // is absent.
    if (a == "--usb-replug-ms") {
        if (!number(&n))
            return false;
        usb->replugMs = static_cast<int>(n);
        return true;
    }
    if (a == "--usb-frame-ms") {
        // Frame times from 0 to 1000 ms are accepted.
        if (!number(&n) || n > 1000)
            return false;
        c.frameMs = n;
        return true;
    }
    if (a == "--usb-replug-serial") {
        usb->replugSerial = value();
        return usb->replugSerial.size() < sizeof(vusb::Description::serialString);
    }
    // An unknown --usb-* name fails, so main prints usage and exits with 2.
    return false;
}

} // namespace

// Parses every flag first, then fills in the USB defaults, builds the model and services, and
// equips the loaders. The transport is chosen in a fixed order: --usb, then --kernel-node, then
// --pty, otherwise TCP. Given both --usb and --kernel-node, USB wins.
int main(int argc, char **argv) {
    simdevice::Options options;
    simdevice::ServiceFaults serviceFaults;
    std::vector<std::pair<uint32_t, uint8_t>> routed; // serial, bus address
    bool pty = false;
    simdevice::UsbServeOptions usb;
    bool productGiven = false, serialStringGiven = false;
    std::string kernelNode;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Consumes the next argument by advancing i, so the loop skips it. A flag given last
        // without its argument prints usage and exits with 2.
        auto value = [&]() -> const char * {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--pty") {
            pty = true;
        } else if (a == "--serial") {
            // The identity and fault numbers are not checked for trailing text. A malformed value
            // keeps whatever prefix parses, so "12G4" gives a serial of 0x12. The serial and
            // version are read as hex; the other numbers use base 0.
            options.identity.serialNumber = static_cast<uint32_t>(std::strtoul(value(), nullptr, 16));
        } else if (a == "--address") {
            options.identity.moduleAddress = static_cast<uint8_t>(std::strtoul(value(), nullptr, 0));
        } else if (a == "--model") {
            options.identity.model = static_cast<uint8_t>(std::strtoul(value(), nullptr, 0));
        } else if (a == "--version") {
            options.identity.version = static_cast<uint32_t>(std::strtoul(value(), nullptr, 16));
        } else if (a == "--build") {
            options.identity.build = static_cast<uint32_t>(std::strtoul(value(), nullptr, 0));
        } else if (a == "--name") {
            options.identity.name = value();
        } else if (a == "--heartbeat-ms") {
            options.heartbeatMs = static_cast<uint32_t>(std::strtoul(value(), nullptr, 0));
        } else if (a == "--garbage") {
            options.faults.garbageOnConnect = std::strtoul(value(), nullptr, 0);
        } else if (a == "--odd-address") {
            options.faults.oddAddress = true;
        } else if (a == "--silent") {
            options.faults.silent = true;
        } else if (a == "--drop-after") {
            options.faults.dropAfterPackets = static_cast<int>(std::strtol(value(), nullptr, 0));
        } else if (a == "--refuse-after-drop") {
            gRefuseAfterDropMs = static_cast<uint32_t>(std::strtoul(value(), nullptr, 0));
        } else if (a == "--listen") {
            gListen = value();
        } else if (a == "--discovery") {
            gDiscovery = true;
        } else if (a == "--routed") {
            // SERIAL is hex up to the colon, and ADDRESS is base 0 after it, truncated to 8 bits.
            // For example "1A2B:5" gives serial 0x1A2B and address 5. A missing colon exits with
            // 2.
            char *end = nullptr;
            const uint32_t serial = static_cast<uint32_t>(std::strtoul(value(), &end, 16));
            if (*end != ':') {
                usage();
                return 2;
            }
            routed.emplace_back(serial, static_cast<uint8_t>(std::strtoul(end + 1, nullptr, 0)));
        } else if (a == "--bytes-reversed") {
            serviceFaults.bytesReversed = true;
        } else if (a == "--bytes-truncated") {
            serviceFaults.bytesTruncated = true;
        } else if (a.rfind("--loader-", 0) == 0) {
            if (!simdevice::parseLoaderFlag(a, value, &gLoaders.setup)) {
                usage();
                return 2;
            }
        } else if (a == "--quiet") {
            options.recordPackets = false;
        } else if (a == "--record") {
            // If the file cannot be opened, gRecord stays null and records go to stdout only.
            gRecord = std::fopen(value(), "a");
        } else if (a == "--usb") {
            usb.socketPath = value();
        } else if (a == "--kernel-node") {
            kernelNode = value();
        } else if (a.rfind("--usb-", 0) == 0) {
            if (!usbFlag(a, value, &usb, &productGiven, &serialStringGiven)) {
                usage();
                return 2;
            }
        } else {
            usage();
            return 2;
        }
    }
    // Writing to a peer that has gone then fails with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    if (!productGiven)
        usb.config.productId = options.identity.model;
    // The default serial string is the identity serial as eight upper-case hex digits: 0x1A2B
    // gives "00001A2B". The 16-byte buffer holds those eight digits and the terminator.
    if (!serialStringGiven) {
        char serial[16];
        std::snprintf(serial, sizeof serial, "%08X", options.identity.serialNumber);
        usb.config.serialString = serial;
    }
    // COBS framing is used only on a pseudo-terminal. TCP, USB and the kernel node all carry raw
    // bytes.
    options.framing = pty ? simdevice::Framing::Cobs : simdevice::Framing::Raw;
    DeviceModel model(options);
    simdevice::DeviceServices services(options.identity, serviceFaults);
    // Each --routed entry gets its own DeviceServices, named "routed XXXXXXXX" after its serial,
    // and is attached to the main services once the loader rig has equipped it.
    for (const auto &[serial, busAddress] : routed) {
        simdevice::Identity identity;
        identity.serialNumber = serial;
        identity.moduleAddress = busAddress;
        char name[32];
        std::snprintf(name, sizeof name, "routed %08X", serial);
        identity.name = name;
        services.attach(gLoaders.equipRouted(std::make_unique<simdevice::DeviceServices>(identity), serial));
    }
    gLoaders.equipDevice(services, options.identity.serialNumber, !usb.socketPath.empty());
    // The rig keeps a pointer to `usb`. That object is local to main and lives for as long as any
    // serve function runs.
    gLoaders.serveOn(&usb);
    model.setServices(&services);
    if (!usb.socketPath.empty())
        return simdevice::serveUsb(model, usb, emitRecords);
    if (!kernelNode.empty())
        return simdevice::serveKernelNode(model, kernelNode, emitRecords);
    return pty ? servePty(model) : serveTcp(model, options.identity);
}
