#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "DeviceInfo.h"
#include "UpdateServerRequest.h"
#include "UpdaterDisplayInterface.h"

class UpdaterStore;

// A chip's identifier as its boot ROM (or the live loader) gives it: four words, shown and sent
// to the update server in this order.
struct Fingerprint {
    uint32_t words[4] = {};
};
namespace Tervane::Axolon {
class Module;
}

// The orchestration object behind every command: it talks to the update server, the
// local store and the devices. Operations report failures through
// the display and return an empty result or 0; only load_bird throws. Main thread only;
// a download runs its server request on a worker thread of its own.
class Updater {
  public:
    Updater(const char *server_url, const char *store_path, UpdaterDisplayInterface &display);

    // The server's builds for the device; empty on any failure (after a message).
    BuildList Get_BuildList(uint32_t serial);
    // The store's files for the device: name up to ".bird" -> the image's version, or ""
    // for a file that is not an image.
    BuildList Get_BuildListLocal(uint32_t serial);
    // The device's token; empty on failure.
    std::string Get_JWT(uint32_t serial);

    // Fetches a build (empty text or 0: the server's recommended build) into
    // store/SERIAL/BUILD.bird and records it as the latest download. Returns the build
    // number, or 0 when no usable image was stored; a failed download leaves the store
    // as it was. The image request runs on a worker thread while the spinner turns.
    uint32_t Download_Firmware(uint32_t serial, std::string build, bool override, bool no_calibration);

    // The image to install: bird_file when given, else store/SERIAL/BUILD.bird, downloaded
    // first when missing and download_missing is set. purpose starts the message
    // ("Updating", "Recovering"). Throws std::runtime_error when no image can be had.
    BirdFile load_bird(const char *purpose, std::string bird_file, uint32_t serial, uint32_t build,
                       bool download_missing);

    // The devices on one link type (USB or TCPIP; INVALID: USB, then TCP/IP), in the order
    // discovery delivers them, each connected, read and disconnected in turn. A device that
    // cannot be connected or read is listed with its error. TCP/IP takes the 2 s search window.
    std::vector<DeviceInfo> Discover_Devices(linkType type);
    // The devices on the I2C bus of the router with that serial number, in ascending bus address
    // order; INVALID: the router is looked for on USB, then on TCP/IP. The router routes the
    // link to itself only while its bus is probed. Empty when the router cannot be reached.
    std::vector<DeviceInfo> Discover_AXNetwork_Devices(uint32_t router_serial, linkType type);

    // Sends firmware as UEI byte values (with batched writes where the device offers them)
    // when the device supports it; plain DATA packets otherwise.
    void Set_UEIBytes_Load(bool on);

    // Installs a build into a running device: bird_file when given, else the build (0: the
    // server's recommendation when the store holds it, then LATEST_DOWNLOAD, then
    // LATEST_TRANSFER) from the store. A generic image gets the serial number written in.
    // Connects on USB, then TCP/IP, or through the router with router_serial (module_address
    // 0: looked up on the router's bus), checks the image against the device unless override,
    // sends loader and firmware, and records the transfer in the device's settings. True when
    // the device rebooted into the new firmware; every failure is shown once.
    bool Update_Firmware(uint32_t serial, uint32_t build, std::string bird_file, uint8_t module_address,
                         uint32_t router_serial, bool override);

    // The fingerprint of the chip on serial_port ("USB": the i.MX ROM's HID channel): the LPC
    // probe first, else the i.MX probe, which sends the live loader (from bird_file, or the
    // image the store or server holds for serial; 0 or 0xDEADDEAD: the default recovery image),
    // reads it on USB and, with reset_after, restarts it. Remembers which chip answered.
    bool Get_Fingerprint(Fingerprint &fingerprint, std::string serial_port, uint32_t serial, std::string bird_file,
                         uint32_t baud, bool reset_after);
    // -U -t RECOVER: fingerprint, the device and build from the server (unless bird_file), the
    // device's own image, written through the chip's boot ROM (LPC, at baud) or the live loader
    // (i.MX). True when the firmware was written; every failure is shown once.
    bool Recover_Firmware(std::string serial_port, uint32_t build, uint32_t baud, uint32_t serial,
                          std::string bird_file, bool override);

  protected:
    static bool _get_fingerprint_lpc(std::string serial_port, uint32_t baud, Fingerprint &fingerprint);
    static bool _get_fingerprint_imx(UpdaterDisplayInterface &display, Updater &updater, std::string serial_port,
                                     uint32_t serial, std::string bird_file, Fingerprint &fingerprint,
                                     bool reset_after);
    // The image's loader blocks through the serial download protocol, then the jump to its
    // start block (0x20000400 without one). aErrNotReady: no channel; aErrConnection: a block failed.
    static aErr _transfer_recovery_loader(UpdaterDisplayInterface &display, BirdFile &image, std::string serial_port);
    static bool _recover_firmware_imx(UpdaterDisplayInterface &display, BirdFile &image, uint32_t serial,
                                      bool uei_bytes);
    // Erases the whole flash and writes the (decoded) firmware blocks through the ROM's RAM
    // buffer, the pieces for sector 0 last, then starts the chip.
    static bool _recover_firmware_lpc(UpdaterDisplayInterface &display, BirdFile &image, std::string &serial_port,
                                      uint32_t baud, Fingerprint &fingerprint);

    // Whether the image may go into the connected device: it must have blocks, be generic or
    // built for `serial`, and match the device's serial number and model.
    static bool _validate_birdfile(UpdaterDisplayInterface &display, BirdFile &image, Tervane::Axolon::Module &device,
                                   uint32_t serial);
    // Sends the loader blocks and starts the loader; the code of the last exchange.
    static aErr _transfer_loader(UpdaterDisplayInterface &display, Tervane::Axolon::Module &device, BirdFile &image);
    // Sends the firmware blocks (5 tries each) and reboots the device; the code of the last step.
    static aErr _transfer_firmware(UpdaterDisplayInterface &display, Tervane::Axolon::Module &device, BirdFile &image,
                                   bool through_router, bool uei_bytes);

    // Switches shared links and the fallback to other link types off on a module that is not
    // connected yet, so every connection is the updater's own. The code of the change; on
    // failure after "Failed to SET network configuration".
    static aErr _disableEther(Tervane::Axolon::Module &module, UpdaterDisplayInterface &display);
    // The firmware build from module information; 0 when it cannot be had.
    static uint32_t _get_build_number(Tervane::Axolon::Module &module);
    // Version, module address and router address from the system entity into info (module and
    // router into info.spec); the code of the first read that fails.
    static aErr _get_version(Tervane::Axolon::Module &module, DeviceInfo &info);
    // The device's name, for firmware from 2.10.4 on (info's version decides); older firmware
    // has none and answers aErrNone.
    static aErr _get_device_name(Tervane::Axolon::Module &module, DeviceInfo &info);
    // The link type (USB, then TCPIP) on which the device is found; INVALID when on neither.
    static linkType _discover_link_type(uint32_t serial);

    // A new store at store_path, or null after showing "Failed to Create UpdaterStore ...".
    static std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface &display,
                                                             const std::string &store_path, const char *caller);
    // Whether the server lists build for the device.
    static bool _valid_build(uint32_t serial, uint32_t build, const char *url);

    std::string server_url;
    std::string store_path;
    UpdaterDisplayInterface &display;
    bool uei_bytes_load = false;
    int recovery_chip = 0; // 1 i.MX, 2 LPC: which probe answered Get_Fingerprint
};

namespace cli {

// "Build List for device [%08X]:" with an empty line, the heading and one line per build,
// newest version first, each column cut and padded to 15 characters; or only
// "No builds found for device [%08X]".
void _display_builds(UpdaterDisplayInterface &display, const BuildList &builds, uint32_t serial);
// The token as one line.
void _display_jwt(UpdaterDisplayInterface &display, const std::string &token);
// The -D report: "Discovered Devices: (USB|TCPIP|Unknown)" for the type searched, then the
// heading (with the IP column unless type is USB) and one row per device, in the form of the
// device's own link type; or "    No devices found.".
void _display_device_list(UpdaterDisplayInterface &display, const std::vector<DeviceInfo> &devices, linkType type);

// "[ %08X %08X %08X %08X ]", the words in their order.
void _display_fingerprint(UpdaterDisplayInterface &display, const Fingerprint &fingerprint);

} // namespace cli
