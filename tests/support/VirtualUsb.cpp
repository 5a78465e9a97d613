/*
 * Sets up a virtual USB bus in a temporary directory: sim_device processes serve sockets in its
 * bus directory, and a child started with environment() loads the libusb double pointed at that
 * bus and at a record file the test reads back. UsbClaimHolder speaks the socket protocol itself
 * to open, claim and hold an interface.
 */
#include "VirtualUsb.h"

#include "VirtualUsbWire.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// root_ is declared first, so it exists before bus_ and record_ are built from its paths.
VirtualUsbBus::VirtualUsbBus(std::string doublePath, std::string simDeviceExe)
    : bus_(root_.file("bus")), record_(root_.file("usb-record.txt")), double_(std::move(doublePath)),
      simDevice_(std::move(simDeviceExe)) {
    if (mkdir(bus_.c_str(), 0755) != 0)
        throw std::runtime_error("cannot make the bus directory " + bus_);
}

std::string VirtualUsbBus::socketPath(const std::string &name) const { return bus_ + "/" + name + ".sock"; }

std::unique_ptr<SimDeviceProcess> VirtualUsbBus::startDevice(const std::string &name,
                                                             const std::vector<std::string> &args) const {
    // The socket option comes first, then the caller's arguments.
    std::vector<std::string> all{"--usb", socketPath(name)};
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<SimDeviceProcess>(simDevice_, all);
}

std::vector<std::string> VirtualUsbBus::environment() const {
    std::vector<std::string> env{"LD_PRELOAD=" + double_, std::string(vusb::kBusEnv) + "=" + bus_,
                                 std::string(vusb::kRecordEnv) + "=" + record_};
#if defined(__SANITIZE_ADDRESS__)
    // Existing ASAN_OPTIONS are kept, with the link-order flag appended after a colon.
    const char *asan = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                  "verify_asan_link_order=0");
#endif
    return env;
}

void VirtualUsbBus::useInThisProcess() const {
    setenv(vusb::kBusEnv, bus_.c_str(), 1);
    setenv(vusb::kRecordEnv, record_.c_str(), 1);
}

std::vector<std::string> VirtualUsbBus::recordLines() const {
    std::vector<std::string> lines;
    // A missing record file reads as no lines.
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

namespace {

// One request and its reply, waiting at most 5 s; kErrNoDevice when the device went.
int32_t _ask(int fd, uint32_t sequence, uint8_t op, uint16_t value) {
    vusb::Request request{};
    request.sequence = sequence;
    request.op = op;
    request.value = value;
    // MSG_NOSIGNAL turns a closed peer into a failed send instead of SIGPIPE.
    if (send(fd, &request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request))
        return vusb::kErrNoDevice;
    pollfd p{fd, POLLIN, 0};
    vusb::Reply reply{};
    if (poll(&p, 1, 5000) != 1 || recv(fd, &reply, sizeof reply, 0) < static_cast<ssize_t>(sizeof reply))
        return vusb::kErrNoDevice;
    // A reply carrying another sequence number counts as an I/O error.
    return reply.sequence == sequence ? reply.status : vusb::kErrIo;
}

} // namespace

UsbClaimHolder::UsbClaimHolder(const std::string &socketPath, uint16_t interfaceNumber) : status_(vusb::kErrNoDevice) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path plus its terminating zero must fit sun_path; otherwise status stays kErrNoDevice,
    // as after a failed connect.
    if (socketPath.size() >= sizeof addr.sun_path)
        return;
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size());
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0)
        return;
    status_ = _ask(fd_, 1, vusb::kOpen, 0);
    // The claim is asked only after the open succeeded; status keeps the first failure.
    if (status_ == vusb::kOk)
        status_ = _ask(fd_, 2, vusb::kClaim, interfaceNumber);
}

// Closing the socket ends the connection and with it the claim.
UsbClaimHolder::~UsbClaimHolder() {
    if (fd_ >= 0)
        close(fd_);
}
