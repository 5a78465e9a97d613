/*
 * Drives firmware work for Axolon devices: it asks the update server about builds, downloads a
 * BIRD image into a per-serial directory of the UpdaterStore, finds devices over USB or TCPIP or
 * behind a link module's bus, and updates a device by sending the image's loader blocks and then
 * its firmware blocks through UpdaterEntity. Update_Firmware picks its build from the argument,
 * the server, or the store's LATEST_DOWNLOAD and LATEST_TRANSFER records, which Download_Firmware
 * and a finished update write. Recovery goes through a boot ROM: Get_Fingerprint probes the lpc
 * serial ROM first and falls back to the imx live loader, and it leaves recovery_chip set for
 * Recover_Firmware to choose how the firmware is written, so Recover_Firmware runs it first. The
 * cli functions only format results for the display.
 */
#include "Updater.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <limits>
#include <optional>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "AtomicFile.h"
#include "HID_SDPLoader.h"
#include "I2CClass.h"
#include "KeyValueStore.h"
#include "Log.h"
#include "Module.h"
#include "NXPSerial.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader_unix.h"
#include "ServerDefaults.h"
#include "SystemClass.h"
#include "UpdaterEntity.h"
#include "UpdaterStore.h"
#include "aError.h"
#include "aTime.h"
#include "axusb_driver.h"
#include "aDefs.h"
#include "aUEI.h"
#include "axusb_driver.h"
#include "aVersion.h"
#include "base64.h"
#include "path.h"

using Tervane::Axolon::I2CClass;
using Tervane::Axolon::Link;
using Tervane::Axolon::LumenConfig;
using Tervane::Axolon::Module;
using Tervane::Axolon::SystemClass;

namespace {

// The download's wait loop redraws the spinner whenever the result is still not ready after this
// long, so about ten times a second.
constexpr auto kSpinnerPeriod = std::chrono::milliseconds(100);

// The worker's end of a download: the image line is decoded as it arrives and the bytes go
// straight into a temporary file beside the final name, so the image is never held whole.
// The main thread makes it and reads it only after the worker is joined.
class ImageReceiver {
  public:
    // Only the final path is given here; nothing is created on disk until a piece decodes to at
    // least one byte.
    explicit ImageReceiver(std::string target) : file(std::move(target)) {}

    // Runs on the download worker once for each piece of the image line, in arrival order. It sets
    // seen before anything else, so a line that is not Base64 still counts as begun. After one
    // decode failure every later piece is ignored.
    void piece(const char *text, size_t length) {
        seen = true;
        if (!base64)
            return;
        // The buffer only grows and is reused. It is sized to the decoder's worst case for this
        // piece, so decode never writes past its end.
        buffer.resize(std::max(buffer.size(), Base64Decoder::MaxDecoded(length)));
        size_t decoded = 0;
        // A failed decode drops the partial file and the stream check, so neither the file check
        // nor the stream check judges a broken image.
        if (!decoder.decode(text, length, buffer.data(), &decoded)) {
            base64 = false;
            file.discard(); // nothing of it can be used; the rest is only read to its end
            inStream.reset();
            return;
        }
        // A piece can decode to no bytes; such a piece creates no file and writes nothing.
        bytes += decoded;
        if (decoded == 0)
            return;
        // Creation is tried only once: after a failed create, fileError stays set, so later pieces
        // do not try again and go only to the stream check.
        if (!file.created() && fileError == aErrNone) {
            fileError = file.create(&systemError);
            // No file to check from: the image is judged as it passes, so that a store that
            // cannot take it is told apart from an image that is not one.
            if (fileError != aErrNone)
                inStream = std::make_unique<BirdStreamCheck>();
        }
        // Once the file exists, every decoded piece is appended to it in order.
        if (file.created())
            fileError = file.write(buffer.data(), decoded, &systemError);
        // The stream check sees exactly the bytes the file would have held, so finish() can judge
        // the whole image afterwards.
        if (inStream)
            inStream->add(buffer.data(), decoded);
    }
    // True only when every piece decoded and the decoder accepts the point where the text ended.
    bool whole() const { return base64 && decoder.finish(); }

    // Writes to a temporary beside the target and replaces the target only on commit.
    AtomicFileWriter file;
    // The error of the create or of the latest write; Download_Firmware skips the commit when it
    // is set.
    aErr fileError = aErrNone;
    // Detail for fileError, shown through strerror when the store write is reported.
    int systemError = 0;
    bool seen = false;  // the image line began
    bool base64 = true; // and is Base64 so far
    // Counted even when no file could be written; it appears only in the log.
    size_t bytes = 0;   // decoded so far
    // Exists only when the file could not be created; then it is the only judge of the image.
    std::unique_ptr<BirdStreamCheck> inStream;

  private:
    Base64Decoder decoder;
    std::vector<unsigned char> buffer;
};

// Decimal text as a build number: leading blanks allowed, conversion stops at the first
// non-digit. Nothing for text that does not start with a number or does not fit 32 bits;
// a minus sign is refused rather than wrapped to a huge build.
std::optional<uint32_t> _parse_build(const std::string &text) {
    // This finds the first non-blank so that a minus after leading blanks is still caught.
    // strtoul, which stoul uses, accepts a leading minus and negates, so " -1" would come back as
    // the largest unsigned long.
    size_t first = text.find_first_not_of(" \t\n\v\f\r");
    if (first != std::string::npos && text[first] == '-')
        return std::nullopt;
    try {
        // "1234\r" gives 1234 and "12x" gives 12. "x" throws invalid_argument and a value too
        // large for unsigned long throws out_of_range, and both are caught below.
        unsigned long value = std::stoul(text, nullptr, 10);
        // Where unsigned long is 64 bits, "4294967296" converts but is over the 32-bit limit, so
        // nothing is returned.
        if (value > std::numeric_limits<uint32_t>::max())
            return std::nullopt;
        return static_cast<uint32_t>(value);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

// A build number text from a server or a store key; 0 (with a log line) when it is none.
uint32_t _build_or_zero(const std::string &text) {
    // Callers treat 0 as "no build", so text that is not a build and a build of 0 look the same to
    // them.
    auto build = _parse_build(text);
    if (!build)
        Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", text.c_str());
    return build.value_or(0);
}

// Each firmware block gets this many FirmwareTransfer tries. A TransferPrepare failure ends the
// block's tries at once, and a block that fails every try stops the whole transfer.
constexpr int kFirmwareBlockTries = 5;
// After the loader starts, the device is looked for again on USB this often, a second apart.
constexpr int kFindAgainTries = 15;
// Fifteen tries a second apart give a device at least about fifteen seconds to come back, plus the
// time of each connect.
constexpr uint32_t kFindAgainPauseMs = 1000;

// Discovery's interface value: loopback stands for every interface.
constexpr uint32_t kAllInterfaces = Tervane::Axolon::kLoopbackInterface;
// Where a directly found device is first addressed; the device's answer to who-are-you
// replaces it.
constexpr uint8_t kFirstAddress = 2;
// getName is given a buffer of this size, so at most this many bytes of a name are read.
constexpr size_t kNameCapacity = 32;
// Passed to the link module bus's setSpeed before the addresses are probed.
constexpr uint8_t kBusSpeed = 3;
// Together with the step of 2 in the probe loop this walks 2, 4, ..., 252, which is 126 addresses,
// skipping the router's own.
constexpr unsigned kFirstBusAddress = 2;
constexpr unsigned kLastBusAddress = 252;

// Firmware from this version on has a name.
constexpr uint8_t kNamedMajor = 2, kNamedMinor = 10, kNamedPatch = 4;

// Only the low 8 bits of each part take part, so a legacy patch of 260 compares as 4.
bool _version_at_least(uint32_t major, uint32_t minor, uint32_t patch, uint8_t wantMajor, uint8_t wantMinor,
                       uint8_t wantPatch) {
    // Tuples compare part by part, so 2.9.99 is below 2.10.4 because 9 < 10 decides before the
    // patch is looked at, while 2.10.4 itself counts as reached.
    return std::make_tuple(major & 0xFF, minor & 0xFF, patch & 0xFF) >=
           std::make_tuple(uint32_t{wantMajor}, uint32_t{wantMinor}, uint32_t{wantPatch});
}

// Enumeration callback of Discover_Devices: one record per device, nothing read yet.
bool _discovered_device(const linkSpec *spec, bool *counted, void *list) noexcept {
    *counted = true;
    // The callback is noexcept, so a bad_alloc from push_back must be caught here: one that
    // escaped would end the program.
    try {
        DeviceInfo info;
        info.spec = *spec;
        // Only the spec is filled in; Discover_Devices connects to each record afterwards to read
        // the rest.
        static_cast<std::vector<DeviceInfo> *>(list)->push_back(info);
        return true;
    } catch (...) {
        return false; // out of memory: list what was found so far
    }
}

// The serial to look for and the link type it was seen on; found stays INVALID until a match.
struct LinkSearch {
    uint32_t serial;
    linkType found;
};

// Enumeration callback of _discover_link_type: stops at the wanted device.
bool _discovered_link(const linkSpec *spec, bool *counted, void *search) noexcept {
    auto *wanted = static_cast<LinkSearch *>(search);
    *counted = true;
    // Returning true keeps the enumeration going; the false below stops it at the first match.
    if (spec->serialNumber != wanted->serial)
        return true;
    Log::log(DEBUG_Network, "NETWORK: Found device [%08X] via link type [%d]\n", spec->serialNumber,
             static_cast<int>(spec->type));
    wanted->found = spec->type;
    return false;
}

// A device's name as the console shows it: up to a terminator, with control characters
// (which a terminal would act on) shown as '?'.
std::string _printable(const std::string &name) {
    // When there is no terminator find gives npos and substr keeps the whole name; the bytes after
    // a terminator are dropped.
    std::string shown = name.substr(0, name.find('\0'));
    for (char &c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    return shown;
}

// Recovery: the serial number of a device not known yet, the i.MX ROM's HID channel, the live
// loader's default entry, the probe's line speed, and the option holding the chip's identifier.
constexpr uint32_t kRecoverySerial = 0xDEADDEAD;
constexpr uint16_t kRomHidVendor = 0x1FC9;
constexpr uint16_t kRomHidProduct = 0x0130;
constexpr uint32_t kLiveLoaderEntry = 0x20000400;
constexpr uint32_t kRecoveryProbeBaud = 115200;
constexpr uint8_t kOptionIdentifier = 39;
// Firmware blocks are cut into pieces of at most this many bytes: a 10000-byte block becomes 4096,
// 4096 and 1808.
constexpr uint32_t kFlashPiece = 4096;

// One piece of a firmware block on its way to flash through the ROM's RAM buffer.
struct _FlashPiece {
    // Points into the block data held by the BirdFile, so the image must live until the piece is
    // written; in _recover_firmware_lpc the deferred sector-zero pieces rely on this.
    const uint8_t *data;
    uint32_t length;
    // The flash address this piece starts at: the block address plus the piece's offset.
    uint32_t target;
};

// Stages the piece at the RAM buffer and copies it to flash. The copy moves a whole copy
// length, so the buffer past the piece is filled with the erased value first: stale bytes of
// the previous piece would otherwise land in flash behind the block.
bool _write_flash_piece(NXPSerialClass &chip, const _FlashPiece &piece) {
    // The amount the flash copy moves for this piece length. The buffer below is that long, so the
    // piece must not be longer than it.
    const uint32_t copy = NXPSerialClass::CopyLength(piece.length);
    // RAM writes go in whole 4-byte words, so the length is rounded up: 1808 stays 1808 and 1810
    // becomes 1812.
    const uint32_t staged = (piece.length + 3) / 4 * 4;
    Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n", static_cast<int>(piece.length),
             piece.target);
    Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", static_cast<int>(piece.length),
             NXPSerialClass::WRITE_ADDRESS);
    // Filled with the erased value first, so that only the piece's bytes differ from it.
    std::vector<uint8_t> buffer(copy, 0xFF);
    std::copy_n(piece.data, piece.length, buffer.begin());
    // The padding beyond the staged words is written only when the copy reaches past them. Because
    // of the short-circuit, the second write is not tried once the first has failed.
    if (chip.Write(NXPSerialClass::WRITE_ADDRESS, staged, buffer.data()) != aErrNone ||
        (copy > staged &&
         chip.Write(NXPSerialClass::WRITE_ADDRESS + staged, copy - staged, buffer.data() + staged) != aErrNone)) {
        Log::log(DEBUG_Updater, "\t Write to RAM failed\n");
        return false;
    }
    // Every sector from the one holding the target through the one holding the last copied byte
    // must be prepared: a 4096-byte copy that starts inside a sector may end in the next.
    const uint32_t first = NXPSerialClass::SectorFromAddress(piece.target);
    // The copy moves `copy` bytes, so every sector it reaches must be prepared.
    const uint32_t last = NXPSerialClass::SectorFromAddress(piece.target + copy - 1);
    Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", static_cast<int>(first),
             static_cast<int>(last));
    if (chip.Prepare(first, last) != aErrNone) {
        Log::log(DEBUG_Updater, "\t Prepare failed\n");
        return false;
    }
    Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", static_cast<int>(copy),
             NXPSerialClass::WRITE_ADDRESS, piece.target);
    // Copies from the fixed RAM buffer, which is why each piece is staged there before its own
    // copy.
    if (chip.CopyToFlash(piece.target, NXPSerialClass::WRITE_ADDRESS, copy) != aErrNone) {
        Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
        return false;
    }
    return true;
}

} // namespace

// A null url falls back to kDefaultServerUrl; a null store path becomes an empty string that is
// handed to UpdaterStore as it is.
Updater::Updater(const char *server_url_, const char *store_path_, UpdaterDisplayInterface &display_)
    : server_url(server_url_ ? server_url_ : kDefaultServerUrl), store_path(store_path_ ? store_path_ : ""),
      display(display_) {}

// Only a runtime_error from the constructor is turned into null, after the user is told which
// caller failed. Every caller here returns at once on null, and any other exception goes on to the
// caller.
std::unique_ptr<UpdaterStore> Updater::_createUpdaterStore(UpdaterDisplayInterface &display,
                                                           const std::string &store_path, const char *caller) {
    try {
        return std::make_unique<UpdaterStore>(store_path.c_str());
    } catch (const std::runtime_error &e) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to Create UpdaterStore in: %s - Exception: %s",
                        caller, e.what());
        return nullptr;
    }
}

// The ping comes first, so that an unreachable server and a refused list are reported apart.
// Either failure returns an empty list, because GetBuildList clears it.
BuildList Updater::Get_BuildList(uint32_t serial) {
    BuildList builds;
    if (!UpdateServerRequest::ping(server_url.c_str()))
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Server request failed for %s", server_url.c_str());
    else if (!UpdateServerRequest::GetBuildList(serial, builds, server_url.c_str()))
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to retrieve builds for %08X", serial);
    return builds;
}

// The token is cleared on failure, so the caller gets an empty string whenever anything went
// wrong.
std::string Updater::Get_JWT(uint32_t serial) {
    std::string token;
    if (!UpdateServerRequest::ping(server_url.c_str())) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Server request failed for %s", server_url.c_str());
    } else if (!UpdateServerRequest::GetDeviceJWT(serial, token, server_url.c_str())) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to retrieve jwt for %08X", serial);
        token.clear();
    }
    return token;
}

// Every local file for the serial becomes a key, its name up to ".bird": "1234.bird" gives "1234",
// and a name without ".bird" is kept whole. The version stays empty when the item is not valid,
// the file fails VerifyFile, loading throws, or it has no version. emplace keeps the first of two
// equal keys.
BuildList Updater::Get_BuildListLocal(uint32_t serial) {
    BuildList builds;
    auto store = _createUpdaterStore(display, store_path, "Get_BuildListLocal");
    if (!store)
        return builds;
    std::vector<UpdaterStoreItem> items;
    store->FindLocalBuilds(serial, items);
    for (const auto &item : items) {
        const std::string &name = item.Name();
        std::string key = name.substr(0, name.find(".bird"));
        std::string version;
        if (item.IsValid()) {
            std::string file = item.Path() + "/" + name;
            if (BirdFile::VerifyFile(file.c_str())) {
                try {
                    std::string found = BirdFile(file.c_str()).GetVersion();
                    if (!found.empty()) {
                        Log::log(DEBUG_Updater, "Found VERSION %s in birdfile: %s\n", found.c_str(), file.c_str());
                        version = found;
                    }
                } catch (const std::runtime_error &) {
                    // Passes the header check but does not load: listed without a version.
                }
            } else {
                Log::log(DEBUG_Updater, "Could NOT file VERSION in birdfile: %s\n", file.c_str());
            }
        }
        builds.emplace(key, version);
    }
    return builds;
}

// A build counts as valid only when it is a key of the server's list for this serial; a failed
// list request counts as not valid.
bool Updater::_valid_build(uint32_t serial, uint32_t build, const char *url) {
    BuildList builds;
    if (!UpdateServerRequest::GetBuildList(serial, builds, url))
        return false;
    for (const auto &entry : builds)
        if (_build_or_zero(entry.first) == build)
            return true;
    return false;
}

// Returns the number of the build that was downloaded and committed, or 0 after any failure, which
// the user is told about. An empty build means the server's recommended one. The server is reached
// in this order: ping, QueryBuild, an optional validation against the build list, then GetBuild on
// a worker thread.
uint32_t Updater::Download_Firmware(uint32_t serial, std::string build, bool override, bool no_calibration) {
    using Level = UpdaterDisplayInterface::Level;
    uint32_t build_number = 0;
    // Text that starts with a number is taken up to the first non-digit, so "12x" asks for build
    // 12; text without a number stops here.
    if (!build.empty()) {
        auto parsed = _parse_build(build);
        if (!parsed) {
            display.message(Level::LEVEL_ERROR, "Build number '%s' must be an number", build.c_str());
            return 0;
        }
        build_number = *parsed;
    }
    if (serial == 0) {
        display.message(Level::LEVEL_ERROR, "Serial Number must be non-zero");
        return 0;
    }
    if (!UpdateServerRequest::ping(server_url.c_str())) {
        display.message(Level::LEVEL_ERROR, "Server request failed for %s", server_url.c_str());
        return 0;
    }
    auto store = _createUpdaterStore(display, store_path, "Download_Firmware");
    if (!store)
        return 0;
    UpdaterStoreItem device;
    try {
        // A missing history entry is only logged; AddDevice below makes the directory in either
        // case.
        if (!store->FindDevice(serial, nullptr))
            Log::log(DEBUG_APP, "Could not find device in our update history.\n");
        // Always the exact SERIAL directory: the search also matches names that merely
        // contain the serial number.
        device = store->AddDevice(serial);
    } catch (const std::runtime_error &) {
        display.message(Level::LEVEL_ERROR, "Could not create directory for storing BIRD file");
        return 0;
    }

    // Runs even when a build was given, because GetBuild needs the firmware identifier this answer
    // carries.
    std::string server_build, firmware;
    if (!UpdateServerRequest::QueryBuild(serial, server_build, firmware, server_url.c_str())) {
        display.message(Level::LEVEL_ERROR, "No build information for device");
        return 0;
    }
    // The server's build text may keep a trailing "\r"; the conversion stops before it, so
    // "1234\r" gives 1234.
    if (build_number == 0)
        build_number = _build_or_zero(server_build);

    display.message(Level::LEVEL_INFO, "Retrieving build %u", build_number);
    if (override) {
        display.message(Level::LEVEL_INFO, "Override specified, skipping validation of build %u", build_number);
    } else {
        display.message(Level::LEVEL_INFO, "Validating build %u with server", build_number);
        if (!_valid_build(serial, build_number, server_url.c_str())) {
            display.message(Level::LEVEL_ERROR, "No valid build %u", build_number);
            return 0;
        }
        display.message(Level::LEVEL_INFO, "Build %u is valid", build_number);
    }

    // The request runs on a worker that owns copies of its inputs and writes only the
    // receiver (whose temporary file is all it touches on disk) and the promise; the main
    // thread reads the receiver only after the result is delivered and the worker joined.
    const std::string build_text = std::to_string(build_number);
    // The file in the device directory is named by the build, for example "1234.bird"; load_bird
    // and Update_Firmware look for the same name.
    const std::string name = build_text + ".bird";
    const std::string target = BuildPath(device.Path().c_str(), device.Name().c_str(), name.c_str(), nullptr);
    RemoveStaleTemporaries(target); // of a download whose process was killed
    ImageReceiver receiver(target);
    bool fetched = false;
    {
        std::promise<bool> promise;
        std::future<bool> result = promise.get_future();
        // Everything but the receiver is captured by value, and the promise is moved in, so the
        // worker shares nothing with this thread except the receiver.
        std::jthread worker([serial, firmware, build_text, url = server_url, no_calibration, &receiver,
                             promise = std::move(promise)]() mutable {
            bool ok = false;
            try {
                ok = UpdateServerRequest::GetBuild(
                    serial, firmware.c_str(), build_text.c_str(),
                    [&receiver](const char *text, size_t length) { receiver.piece(text, length); }, url.c_str(),
                    no_calibration);
            } catch (...) {
                ok = false;
            }
            // Exceptions are caught above, so the value is always set and result.get() below never
            // meets a broken promise.
            promise.set_value(ok);
        });
        display.update_spinner(true, "Downloading");
        // The main thread does nothing but redraw the spinner while the worker runs.
        while (result.wait_for(kSpinnerPeriod) != std::future_status::ready)
            display.update_spinner(true, "Downloading");
        display.update_spinner(false, "Downloading");
        // The worker is joined only after the result is taken; the receiver is read only after the
        // join.
        fetched = result.get();
        worker.join();
    }
    if (!fetched)
        display.message(Level::LEVEL_ERROR, "Download failed");
    // An ok answer whose image line delivered no piece at all means an empty image line, which is
    // no image.
    if (!fetched || !receiver.seen) {
        display.message(Level::LEVEL_ERROR, "Failed to retrieve a valid BIRD file");
        return 0; // the receiver removes its temporary file
    }

    // Only an image that decodes and loads may replace what the store holds.
    bool usable = false;
    if (!receiver.whole()) {
        Log::log(DEBUG_Updater, "Download_Firmware: the image text is not Base64\n");
    } else {
        // The image is judged by one of three routes: the whole temporary file when it was made,
        // otherwise the stream check that watched the bytes pass.
        if (receiver.file.created())
            usable = BirdFile::CheckFile(receiver.file.temporary().c_str());
        else if (receiver.inStream)
            usable = receiver.inStream->finish();
        else
            usable = receiver.fileError != aErrNone; // a write that failed part-way is reported as such
        if (!usable)
            Log::log(DEBUG_Updater, "Download_Firmware: the %zu bytes received are no BIRD image\n", receiver.bytes);
    }
    if (!usable) {
        display.message(Level::LEVEL_ERROR, "Failed to retrieve a valid BIRD file");
        return 0;
    }

    // The time is taken before the commit, so it names when the download finished, not when the
    // settings were saved.
    const std::string when = KeyValueStore::TimeText();
    aErr written = receiver.fileError;
    // The commit is skipped when creating or writing the file failed, so a partial image never
    // replaces the stored one.
    if (written == aErrNone)
        written = receiver.file.commit(&receiver.systemError);
    if (written != aErrNone) {
        Log::log(DEBUG_Updater, "UpdaterStore: Error (%d) writing %s/%s/%s: %s\n", static_cast<int>(written),
                 device.Path().c_str(), device.Name().c_str(), name.c_str(), strerror(receiver.systemError));
        display.message(Level::LEVEL_ERROR, "Failed to write file with %d", static_cast<int>(written));
        return 0;
    }
    // Settings are written only after the commit, so LATEST_DOWNLOAD always names a file that is
    // in place.
    device.Settings().Add("LATEST_DOWNLOAD", name);
    device.Settings().Add("LAST_DOWNLOAD_DATE", when);
    device.Settings().Save();
    return build_number;
}

// A given file path is loaded directly, without a store lookup, though the store must still open
// first: if it cannot, an empty BirdFile is returned. Otherwise "<build>.bird" is read from the
// device's directory. When that read fails it either throws, or with download_missing it downloads
// that build and reads again.
BirdFile Updater::load_bird(const char *purpose, std::string bird_file, uint32_t serial, uint32_t build,
                            bool download_missing) {
    auto store = _createUpdaterStore(display, store_path, "load_bird");
    if (!store)
        return BirdFile();
    if (!bird_file.empty()) {
        display.message(UpdaterDisplayInterface::LEVEL_INFO, "%s from Birdfile: %s", purpose, bird_file.c_str());
        return BirdFile(bird_file.c_str());
    }
    // AddDevice can throw runtime_error; it goes to the caller, as the callers' catch of
    // runtime_error expects.
    UpdaterStoreItem device = store->AddDevice(serial);
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "%s firmware with build: %u", purpose, build);
    const std::string name = std::to_string(build) + ".bird";
    try {
        return device.ReadBirdFile(name.c_str());
    } catch (const std::runtime_error &) {
        if (!download_missing)
            throw std::runtime_error("Error reading birdfile");
    }
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "Downloading firmware build %u", build);
    // The download's result is not looked at here: if no file arrived, the read below throws and
    // the caller reports it.
    Download_Firmware(serial, std::to_string(build), false, false);
    return device.ReadBirdFile(name.c_str());
}

// Called on every Module before it connects; at most call sites a failure here stops the work with
// that device.
aErr Updater::_disableEther(Module &module, UpdaterDisplayInterface &display) {
    LumenConfig config;
    config.enabled = false;
    config.fallback = false;
    aErr err = module.setConfig(config);
    if (err != aErrNone)
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to SET network configuration");
    return err;
}

// Sends an INFO packet asking for the build and waits for a reply whose first two bytes match
// cmdINFO and infoBUILD. The build is read from the bytes after those two. Any send, receive or
// length failure gives 0, which Discover shows as the build.
uint32_t Updater::_get_build_number(Module &module) {
    Link *link = module.getLink();
    if (link == nullptr)
        return 0;
    const uint8_t address = module.getModuleAddress();
    const uint8_t request[] = {infoBUILD};
    if (link->sendPacket(address, cmdINFO, sizeof request, request) != aErrNone)
        return 0;
    const uint8_t match[] = {cmdINFO, infoBUILD};
    uint8_t reply[aPACKET_MAXDATA];
    uint8_t n = sizeof match;
    if (link->receivePacket(address, match, &n, reply) != aErrNone || n != infoBUILD_REPLYLENGTH)
        return 0;
    return aUEI_RetrieveInt(&reply[2]);
}

// Fills version, module address and router address in that order and stops at the first error,
// leaving the later fields as they were.
aErr Updater::_get_version(Module &module, DeviceInfo &info) {
    SystemClass system;
    system.init(&module, 0);
    uint32_t version = 0;
    aErr err = system.getVersion(&version);
    if (err != aErrNone)
        return err;
    // Major and minor are narrowed to 8 bits, while the patch keeps its full width;
    // _version_at_least masks all three parts the same way.
    info.major = static_cast<uint8_t>(aVersion_ParseMajor(version));
    info.minor = static_cast<uint8_t>(aVersion_ParseMinor(version));
    info.patch = aVersion_ParsePatch(version);
    uint8_t address = 0;
    if ((err = system.getModule(&address)) != aErrNone)
        return err;
    info.spec.module = address;
    if ((err = system.getRouter(&address)) != aErrNone)
        return err;
    info.spec.router = address;
    return aErrNone;
}

// Firmware older than 2.10.4 has no name call: the result is success with the name left empty.
aErr Updater::_get_device_name(Module &module, DeviceInfo &info) {
    if (!_version_at_least(info.major, info.minor, info.patch, kNamedMajor, kNamedMinor, kNamedPatch))
        return aErrNone;
    SystemClass system;
    system.init(&module, 0);
    uint8_t buffer[kNameCapacity];
    size_t received = 0;
    aErr err = system.getName(buffer, sizeof buffer, &received);
    if (err == aErrNone)
        info.name.assign(reinterpret_cast<const char *>(buffer), received);
    return err;
}

// USB is searched first and TCPIP only when USB did not find the serial; INVALID is returned when
// neither does.
linkType Updater::_discover_link_type(uint32_t serial) {
    LinkSearch search{serial, INVALID};
    aDiscovery_EnumerateModules(USB, _discovered_link, &search, kAllInterfaces);
    if (search.found == INVALID)
        aDiscovery_EnumerateModules(TCPIP, _discovered_link, &search, kAllInterfaces);
    return search.found;
}

// INVALID asks for both link types, USB first and then TCPIP; any other type searches only that
// one.
std::vector<DeviceInfo> Updater::Discover_Devices(linkType type) {
    std::vector<DeviceInfo> devices;
    const linkType both[] = {USB, TCPIP};
    const size_t searches = type == INVALID ? 2 : 1;
    for (size_t i = 0; i < searches; ++i)
        aDiscovery_EnumerateModules(type == INVALID ? both[i] : type, _discovered_device, &devices, kAllInterfaces);

    // One device at a time: connected, read, disconnected.
    for (DeviceInfo &info : devices) {
        info.model_name = aDefs_GetModelName(static_cast<uint8_t>(info.spec.model));
        // Every device is first addressed at kFirstAddress; _get_version then stores the module
        // and router addresses the device reports.
        Module module(kFirstAddress, 0);
        // When the network setting fails, the device is skipped and its record keeps its default
        // error value.
        if (_disableEther(module, display) != aErrNone)
            continue;
        info.error = module.connectFromSpec(info.spec);
        if (info.error == aErrNone) {
            info.build = _get_build_number(module);
            info.error = _get_version(module, info);
            if (info.error == aErrNone)
                info.error = _get_device_name(module, info);
        }
        // The module is disconnected even after a failed connect or read, before the next device
        // is tried.
        module.disconnect();
    }
    return devices;
}

std::vector<DeviceInfo> Updater::Discover_AXNetwork_Devices(uint32_t router_serial, linkType type) {
    std::vector<DeviceInfo> devices;
    if (type == INVALID)
        type = _discover_link_type(router_serial);
    // The found spec is allocated by discovery; it is copied and then freed at once, so no early
    // return below has to free it.
    linkSpec *found = aDiscovery_FindModule(type, router_serial, kAllInterfaces);
    if (found == nullptr)
        return devices;
    const linkSpec routerSpec = *found;
    aLinkSpec_Destroy(&found);
    Log::log(DEBUG_Updater, "Found Link Module\n");

    Module router(kFirstAddress, 0);
    if (_disableEther(router, display) != aErrNone)
        return devices;
    aErr err = router.connectFromSpec(routerSpec);
    if (err != aErrNone) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Error %d on connectFromSpec", static_cast<int>(err));
        return devices;
    }
    SystemClass routerSystem;
    routerSystem.init(&router, 0);
    // Routing through the router is switched on only for the bus search and off again at the end;
    // no return between here and there skips that.
    if ((err = routerSystem.routeToMe(1)) != aErrNone) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Error %d on route to me", static_cast<int>(err));
        router.disconnect();
        return devices;
    }
    I2CClass bus;
    bus.init(&router, 0);
    bus.setSpeed(kBusSpeed);

    // One write per address: only addresses that answer cost a connection.
    const uint8_t routerAddress = router.getModuleAddress();
    const uint8_t probe[] = {0x00, 0x00};
    for (unsigned address = kFirstBusAddress; address <= kLastBusAddress; address += 2) {
        if (address == routerAddress)
            continue;
        Log::log(DEBUG_Updater, "Searching Address 0x%02x\n", address);
        // A bus write that fails is taken to mean no device answers at that address.
        if (bus.write(static_cast<uint8_t>(address), sizeof probe, probe) != aErrNone)
            continue;
        Log::log(DEBUG_Updater, "Attempt Connect on address: 0x%02x\n", address);
        Module device(static_cast<uint8_t>(address), false, 0); // keeps its bus address
        _disableEther(device, display);
        if (device.connectThroughLinkModule(&router) != aErrNone)
            continue;
        SystemClass system;
        system.init(&device, 0);
        uint32_t serial = 0;
        // Without a serial number the device cannot be listed or updated by serial, so it is
        // dropped.
        if (system.getSerialNumber(&serial) != aErrNone) {
            device.disconnect();
            continue;
        }
        Log::log(DEBUG_Updater, "Got Serial [0x%08X]\n", serial);
        DeviceInfo info;
        info.spec = routerSpec;
        info.spec.type = type;
        info.spec.serialNumber = serial;
        info.spec.router = routerAddress;
        info.spec.routerSerialNumber = router_serial;
        // Update_Firmware uses this to address the device when no module address was given.
        info.network_address = static_cast<uint16_t>(address);
        info.build = _get_build_number(device);
        // A version error is kept in the record, and only a failed model read overwrites it;
        // devices with an error are still listed.
        info.error = _get_version(device, info);
        uint8_t model = 0;
        const aErr modelErr = system.getModel(&model);
        if (modelErr == aErrNone) {
            info.spec.model = model;
            info.model_name = aDefs_GetModelName(model);
        } else {
            info.error = modelErr;
        }
        device.disconnect();
        devices.push_back(info);
    }
    routerSystem.routeToMe(0);
    router.disconnect();
    return devices;
}

// ---- update flow ----

void Updater::Set_UEIBytes_Load(bool on) { uei_bytes_load = on; }

// Checks run in order: the image has blocks; an image without serial offsets is built for this
// serial; the connected device reports the same serial; its model name matches the image. A failed
// serial read leaves 0, which never equals the nonzero serial Update_Firmware requires.
bool Updater::_validate_birdfile(UpdaterDisplayInterface &display, BirdFile &image, Module &device, uint32_t serial) {
    if (image.GetBlocks().empty())
        return false;
    // An image with serial offsets had the serial written into it before this is called, so only a
    // fixed-serial image is checked against it.
    if (!image.HasSerialOffsets() && !image.ValidateSerialNumber(serial))
        return false;
    Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
    SystemClass system;
    system.init(&device, 0);
    uint32_t connected = 0;
    const aErr serialErr = system.getSerialNumber(&connected);
    if (connected != serial) {
        Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n",
                 static_cast<int>(serialErr));
        return false;
    }
    uint8_t model = 0;
    const aErr modelErr = system.getModel(&model);
    const char *name = aDefs_GetModelName(model);
    if (!image.ValidateModel(name)) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Connected device model and Bird file model do not match [%s] (%d)", name,
                        static_cast<int>(modelErr));
        return false;
    }
    return true;
}

// Starts the loader, then prepares and sends each loader block of the image in order, then starts
// the load. A prepare error other than a timeout ends the block loop. Errors at init, transfer and
// start are reported to the user as well as logged.
aErr Updater::_transfer_loader(UpdaterDisplayInterface &display, Module &device, BirdFile &image) {
    UpdaterEntity loader;
    loader.init(&device, 0, true, false);
    aErr code = loader.LoaderInit();
    if (code != aErrNone) {
        Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", static_cast<int>(code), aError_GetErrorText(code));
        // A run that stops here must say why, not only log it.
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Error starting loader [%d, %s]", static_cast<int>(code),
                        aError_GetErrorText(code));
        return code;
    }
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "Transferring loader to device");
    const std::vector<BirdBlock> blocks = image.FindBlocks(BirdFile::BLOCK_LOADER);
    display.display_progress(true);
    int sent = 0;
    int total = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const BirdBlock &block = blocks[i];
        display.message(UpdaterDisplayInterface::LEVEL_INFO, "Transferring loader block %d of %d, %d bytes",
                        static_cast<int>(i + 1), static_cast<int>(blocks.size()), static_cast<int>(block.length));
        uint16_t blockSize = 0;
        code = loader.TransferPrepare(block.data, block.length, block.flags, blockSize);
        // A timeout from TransferPrepare is let through, and the block transfer is still tried.
        if (code != aErrNone && code != aErrTimeout) {
            Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", static_cast<int>(code),
                     aError_GetErrorText(code));
            break;
        }
        code = loader.LoaderTransfer(block.data, block.length);
        if (code != aErrNone) {
            Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", static_cast<int>(code),
                     aError_GetErrorText(code));
            continue;
        }
        total += static_cast<int>(block.length);
        ++sent;
    }
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "Transferred %d blocks, %d total bytes", sent, total);
    display.display_progress(false);
    if (code != aErrNone) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Error transferring loader [%d, %s]",
                        static_cast<int>(code), aError_GetErrorText(code));
        return code;
    }
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "Starting Load on Device");
    code = loader.LoaderStart();
    // A timeout on start is counted as success, so Update_Firmware goes on to look for the
    // restarted device.
    if (code == aErrTimeout) {
        Log::log(DEBUG_Updater, "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
        code = aErrNone;
    } else if (code != aErrNone) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Error starting loader [%d, %s]", static_cast<int>(code),
                        aError_GetErrorText(code));
    }
    return code;
}

// Each firmware block is prepared and then transferred, with up to kFirmwareBlockTries tries. The
// first block that fails every try ends the loop. The device is rebooted only when every block
// went through.
aErr Updater::_transfer_firmware(UpdaterDisplayInterface &display, Module &device, BirdFile &image, bool through_router,
                                 bool uei_bytes) {
    UpdaterEntity loader;
    loader.init(&device, 0, true, through_router);
    // Without either the transfer simply uses plain DATA packets.
    if (uei_bytes && loader.CheckUEIDataSupport() == aErrNone)
        loader.CheckPooledPacketsSupport();
    Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", image.GetPath().c_str());
    const std::vector<BirdBlock> blocks = image.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    aErr code = aErrNone;
    int sent = 0;
    int total = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const BirdBlock &block = blocks[i];
        for (int attempt = 0; attempt < kFirmwareBlockTries; ++attempt) {
            display.message(UpdaterDisplayInterface::LEVEL_INFO, "Transferring firmware block %u of %u, %d bytes",
                            static_cast<unsigned>(i + 1), static_cast<unsigned>(blocks.size()),
                            static_cast<int>(block.length));
            if (attempt > 0)
                display.message(UpdaterDisplayInterface::LEVEL_INFO, "  Retry %d", attempt);
            uint16_t blockSize = 0;
            code = loader.TransferPrepare(block.data, block.length, block.flags, blockSize);
            if (code != aErrNone) {
                Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", static_cast<int>(code),
                         aError_GetErrorText(code));
                // A failed prepare ends this block's tries without a retry; code keeps the error,
                // so the check below stops the whole transfer.
                break;
            }
            // blockSize comes back from TransferPrepare and sets how the block is cut for the
            // transfer.
            code = loader.FirmwareTransfer(block.data, block.length, blockSize, display);
            if (code == aErrNone)
                break;
            Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", static_cast<int>(code),
                     aError_GetErrorText(code));
        }
        if (code != aErrNone) {
            Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
            break;
        }
        total += static_cast<int>(block.length);
        ++sent;
    }
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "Transferred %d blocks, %d total bytes", sent, total);
    // The reboot's own result becomes the result of the transfer.
    if (code == aErrNone)
        code = loader.LoaderReboot(display);
    return code;
}

// Returns true only after the firmware transfer and reboot succeeded. Failures are shown to the
// user, except a failed serial-number insertion, which is only logged. The store's record of the
// transfer is written afterwards, and a failure there is reported but does not change the result.
bool Updater::Update_Firmware(uint32_t serial, uint32_t build, std::string bird_file, uint8_t module_address,
                              uint32_t router_serial, bool override) {
    using Level = UpdaterDisplayInterface::Level;
    if (serial == 0) {
        display.message(Level::LEVEL_ERROR, "Update command must specify the specific device");
        return false;
    }
    auto store = _createUpdaterStore(display, store_path, "Update_Firmware");
    if (!store)
        return false;
    // Held to the end: the device leaves and comes back during the job, and another run must
    // not take it in between. A store where the lock cannot be made still gets the update.
    UpdaterStoreLock busy;
    // Only aErrBusy stops the run; any other locking result goes on without the lock, as the
    // comment above allows.
    if (store->LockDevice(serial, busy) == aErrBusy) {
        display.message(Level::LEVEL_ERROR, "Device %08X is being updated by another run of the updater", serial);
        return false;
    }
    UpdaterStoreItem entry;
    // A store entry counts as known only when it is a directory; the Settings and ReadBirdFile
    // calls below depend on known.
    const bool known = store->FindDevice(serial, &entry) && entry.Kind() == STORE_ITEM_DIRECTORY;
    const uint64_t start = aTime_GetMSTicks();

    if (bird_file.empty()) {
        // Without a file or build, the build is chosen in this order: the server's recommendation,
        // used only when that build's file is already stored, then LATEST_DOWNLOAD, then
        // LATEST_TRANSFER. For example, a server answer of 1300 with only 1200.bird stored leads
        // to the recorded entries.
        if (build == 0) {
            std::string server_build, firmware;
            // The result is not checked: a failed query leaves server_build empty, and build stays
            // 0.
            UpdateServerRequest::QueryBuild(serial, server_build, firmware, server_url.c_str());
            if (!server_build.empty())
                build = _build_or_zero(server_build);
            if (build != 0) {
                try {
                    if (!known)
                        throw std::runtime_error("no entry");
                    // The read only checks that the file is there and loads; the image is loaded
                    // again by load_bird below.
                    entry.ReadBirdFile((std::to_string(build) + ".bird").c_str());
                } catch (const std::runtime_error &) {
                    display.message(Level::LEVEL_INFO, "New firmware is available.  Updater will proceed if valid "
                                                       "firmware is found locally.");
                    build = 0;
                }
            }
        }
        if (build == 0 && known && (build = static_cast<uint32_t>(entry.Settings().GetInt("LATEST_DOWNLOAD", 0))) != 0)
            display.message(Level::LEVEL_INFO, "Updating with the Latest Download");
        if (build == 0 && known && (build = static_cast<uint32_t>(entry.Settings().GetInt("LATEST_TRANSFER", 0))) != 0)
            display.message(Level::LEVEL_INFO, "Updating with the Latest Transfer");
        if (build == 0) {
            display.message(Level::LEVEL_ERROR, "Could not find valid build for this device.");
            return false;
        }
    }

    BirdFile image;
    try {
        // download_missing is false, so a build with no stored file throws here instead of being
        // downloaded.
        image = load_bird("Updating", bird_file, serial, build, false);
    } catch (const std::runtime_error &) {
        display.message(Level::LEVEL_ERROR, "Failed to load bird file");
        return false;
    }
    // The serial is written into the image before any connection, so a failure here ends the run
    // without touching the device.
    if (image.HasSerialOffsets()) {
        Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
        if (!image.ReplaceSerialNumber(serial)) {
            Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
            return false;
        }
        Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
    }

    // Kept until the end when the device sits behind it, so its routing can be turned off again.
    std::unique_ptr<Module> router;
    SystemClass routing;
    bool routed = false;
    // Declared after router and routing, so on every return it is destroyed before them and the
    // router is still there to receive routeToMe(0). It acts only once routed has been set.
    struct RoutingOff {
        SystemClass &system;
        bool &on;
        ~RoutingOff() {
            if (on)
                system.routeToMe(0);
        }
    } routingOff{routing, routed};
    Module device(module_address, 0);
    aErr code = _disableEther(device, display);
    // A nonzero router serial means the device is reached through that link module. Without a
    // module address, the device's bus address is found by a network search.
    if (code == aErrNone && router_serial != 0) {
        if (module_address == 0) {
            const std::vector<DeviceInfo> network = Discover_AXNetwork_Devices(router_serial, INVALID);
            if (network.empty()) {
                display.message(Level::LEVEL_ERROR, "Unable to find modules on Network");
                return false;
            }
            uint16_t address = 0;
            // When the serial appears more than once, the last match's address is used.
            for (const DeviceInfo &info : network)
                if (info.spec.serialNumber == serial)
                    address = info.network_address;
            if (address == 0) {
                display.message(Level::LEVEL_ERROR,
                                "Module address required for indirect firmware update, could not find serial "
                                "number [0x%08X] on network",
                                serial);
                return false;
            }
            device.setModuleAddress(static_cast<uint8_t>(address));
        }
        router = std::make_unique<Module>(0, 0);
        code = _disableEther(*router, display);
        if (code == aErrNone) {
            // USB is tried first, and TCPIP only when USB reports the router not found.
            code = router->connect(USB, router_serial);
            if (code == aErrNotFound)
                code = router->connect(TCPIP, router_serial);
            if (code != aErrNone) {
                display.message(Level::LEVEL_ERROR, "Failed to connect to link module [%08X]", router_serial);
                return false;
            }
            // The search above ended with the router's routing off; the device is reached only
            // while it is on.
            routing.init(router.get(), 0);
            if ((code = routing.routeToMe(1)) != aErrNone) {
                display.message(Level::LEVEL_ERROR, "Error %d on route to me", static_cast<int>(code));
                return false;
            }
            // routed is set only after routing was switched on successfully, so the guard never
            // switches off what it did not switch on.
            routed = true;
            code = device.connectThroughLinkModule(router.get());
            if (code != aErrNone)
                display.message(Level::LEVEL_ERROR, "Failed to connect to module [%08X]", serial);
        }
    } else if (code == aErrNone) {
        // The USB driver's count of busy refusals is compared from before to after the connect, to
        // tell a device claimed by another program from one that is not there.
        axusb_refusal busyBefore{}, busyAfter{};
        axusb_get_busy_refusal(&busyBefore);
        code = device.connect(USB, serial);
        axusb_get_busy_refusal(&busyAfter);
        if (code == aErrNotFound)
            code = device.connect(TCPIP, serial);
        if (code != aErrNone)
            display.message(Level::LEVEL_ERROR, "Failed to connect to module [%08X]", serial);
        // Another program (another run of this one, say) has claimed the device.
        if (code != aErrNone && busyAfter.count != busyBefore.count)
            display.message(Level::LEVEL_ERROR, "USB device %s is in use by another program", busyAfter.serialString);
    }

    // override skips every image check: blocks, serial and model.
    if (code == aErrNone && !override && !_validate_birdfile(display, image, device, serial)) {
        display.message(Level::LEVEL_ERROR, "Birdfile failed validation");
        return false;
    }
    if (code == aErrNone)
        code = _transfer_loader(display, device, image);
    // A device still connected after the loader started is used as it is; only a lost connection
    // leads to the search below.
    if (code == aErrNone && !device.isConnected()) {
        // The loader restarted the device, which comes back on USB.
        device.disconnect();
        for (int attempt = 1; attempt <= kFindAgainTries; ++attempt) {
            // On tries 3, 6, 9, 12 and 15 the libusb context is ended before connecting, so the
            // next enumeration starts fresh.
            if (attempt % 3 == 0) {
                Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
                Axolon_libusb_exit();
            }
            if (device.discoverAndConnect(USB, serial) == aErrNone && device.isConnected())
                break;
            // A try that made a link the device did not answer on would refuse every later one.
            device.disconnect();
            aTime_MSSleep(kFindAgainPauseMs);
        }
    }
    // Through a router is told to the loader as true whenever a router serial was given.
    if (code == aErrNone)
        code = _transfer_firmware(display, device, image, router_serial != 0, uei_bytes_load);
    if (code != aErrNone) {
        Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", static_cast<int>(code));
        return false;
    }

    // The record names the given file path as it was passed, or "<build>.bird" for a stored build.
    if (bird_file.empty())
        bird_file = std::to_string(build) + ".bird";
    try {
        // A device the store did not know gets its entry now, so the record is kept.
        UpdaterStoreItem record = known ? entry : store->AddDevice(serial);
        record.Settings().Add("LATEST_TRANSFER", bird_file);
        record.Settings().Add("LAST_TRANSFER_DATE", KeyValueStore::TimeText());
        record.Settings().Save();
    } catch (const std::runtime_error &e) {
        display.message(Level::LEVEL_ERROR, "Could not record the transfer in the store: %s", e.what());
    }
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    // Elapsed milliseconds over 1000: 12345 ms shows as "12.3450 sec".
    display.message(Level::LEVEL_INFO, "Update time: %.4f sec",
                    static_cast<double>(aTime_GetMSTicks() - start) / 1000.0);
    return true;
}

// Recovery through the boot ROMs.

bool Updater::Get_Fingerprint(Fingerprint &fingerprint, std::string serial_port, uint32_t serial, std::string bird_file,
                              uint32_t baud, bool reset_after) {
    // "USB" is a port name of its own, the ROM's HID channel, and has no serial line to lock. The
    // hold ends with this block, before either probe opens the port.
    if (serial_port != "USB") {
        // Say so plainly rather than fail both probes on a line another program talks on.
        SerialPortHold probe;
        if (probe.lock(serial_port.c_str()) == aErrBusy) {
            display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Serial port %s is in use by another program",
                            serial_port.c_str());
            return false;
        }
    }
    // The lpc ROM is probed first. recovery_chip becomes 2 for lpc, or 1 once the imx path is
    // taken, whether or not it then succeeds; Recover_Firmware switches on this value.
    if (_get_fingerprint_lpc(serial_port, baud, fingerprint)) {
        recovery_chip = 2;
        return true;
    }
    recovery_chip = 1;
    return _get_fingerprint_imx(display, *this, serial_port, serial, bird_file, fingerprint, reset_after);
}

namespace {

// A chip that an earlier run synchronised takes the handshake's "?" as the start of a command.
// Ending that line makes it answer with a status (after the line's echo, while it echoes);
// then its echo is switched back on, as it is after reset, for the writer that follows.
bool _rejoin_synchronised(NXPSerialClass &chip) {
    // Sends a bare line end so that a chip in mid-command ends the line and answers.
    if (chip.Send("\r\n", false) != aErrNone)
        return false;
    bool echoing = false;
    // At most three lines are read, each waiting 100; silence on any of them means no synchronised
    // chip.
    for (int lines = 0; lines < 3; ++lines) {
        char line[64];
        size_t count = 0;
        chip.GetLine(line, sizeof line, count, 100);
        if (count == 0)
            return false;
        // A line that is exactly "\r\n" is our own line end coming back, so the chip is echoing.
        if (std::strcmp(line, "\r\n") == 0) {
            echoing = true; // our own line end
            continue;
        }
        // The first line that starts with a digit is the chip's status; anything else means it is
        // not a synchronised chip.
        if (line[0] < '0' || line[0] > '9')
            return false;
        // The chip object is told whether echo is on now, so that the SetEcho exchange that
        // follows reads its reply correctly.
        chip.AssumeEcho(echoing);
        Log::log(DEBUG_APP, "\tDevice was synchronised already (echo %s)\n", echoing ? "on" : "off");
        return chip.SetEcho(true) == aErrNone;
    }
    return false;
}

} // namespace

bool Updater::_get_fingerprint_lpc(std::string serial_port, uint32_t baud, Fingerprint &fingerprint) {
    NXPSerialClass chip;
    aErr err = chip.Connect(serial_port.c_str(), baud);
    if (err != aErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", static_cast<int>(err));
        return false;
    }
    Log::log(DEBUG_APP, "\n\tSync to Device:\n");
    // A failed Sync is forgiven when the chip turns out to be synchronised already from an earlier
    // run.
    if ((err = chip.Sync()) != aErrNone && !_rejoin_synchronised(chip)) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n", static_cast<int>(err));
        return false;
    }
    Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
    if (chip.GetDeviceID() != aErrNone) {
        Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
        return false;
    }
    // The first four words of the device ID become the fingerprint, in the order the chip gave
    // them.
    std::copy_n(chip.DeviceId(), 4, fingerprint.words);
    return true;
}

// An image with loader blocks is needed to start the live loader over the ROM. It is the given
// file, the stored LATEST_DOWNLOAD, or a fresh download. The live loader is then found on USB and
// asked for the four identifier words.
bool Updater::_get_fingerprint_imx(UpdaterDisplayInterface &display, Updater &updater, std::string serial_port,
                                   uint32_t serial, std::string bird_file, Fingerprint &fingerprint, bool reset_after) {
    auto store = _createUpdaterStore(display, updater.store_path, "_get_fingerprint_imx");
    if (!store)
        return false;
    // Serial 0 becomes kRecoverySerial, which is used both for the store lookup and for finding
    // the live loader on USB.
    if (serial == 0)
        serial = kRecoverySerial;
    UpdaterStoreItem entry;
    bool found = store->FindDevice(serial, &entry);

    std::string stored;
    if (!bird_file.empty()) {
        // A given file needs a real serial; without one the run stops here.
        if (serial == kRecoverySerial) {
            display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                            "Add serial number or remove the bird filename to use a default recovery image.");
            return false;
        }
    } else if (found) {
        // A known device uses its LATEST_DOWNLOAD; an empty value leads to the "No recovery image"
        // error below.
        stored = entry.Settings().GetString("LATEST_DOWNLOAD", "");
    } else {
        // The download's messages are muted and unmuted again whatever the result, so the user
        // sees only this path's outcome.
        display.mute_messages(true);
        Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
        const uint32_t build = updater.Download_Firmware(serial, "", false, false);
        if (build != 0) {
            stored = std::to_string(build) + ".bird";
            // The lookup is repeated so that entry refers to the directory the download just made.
            found = store->FindDevice(serial, &entry);
        }
        display.mute_messages(false);
    }

    BirdFile image;
    try {
        if (!bird_file.empty())
            image = BirdFile(bird_file.c_str());
        else if (found && !stored.empty())
            image = entry.ReadBirdFile(stored.c_str());
        else
            throw std::runtime_error("No recovery image for " + std::to_string(serial));
    } catch (const std::runtime_error &e) {
        Log::log(DEBUG_APP, "%s\n", e.what());
        return false;
    }

    if (_transfer_recovery_loader(display, image, serial_port) != aErrNone) {
        Log::log(DEBUG_APP, "Error loading liveloader.\n");
        return false;
    }

    Module module(0, 0);
    if (_disableEther(module, display) != aErrNone)
        return false;
    bool connected = false;
    // Same rhythm as after a loader start: up to fifteen tries a second apart, with libusb
    // restarted every third try.
    for (int attempt = 1; attempt <= kFindAgainTries && !connected; ++attempt) {
        if (attempt % 3 == 0) {
            Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
            Axolon_libusb_exit();
        }
        connected = module.discoverAndConnect(USB, serial) == aErrNone;
        if (!connected)
            aTime_MSSleep(1000);
    }
    if (!connected) {
        Log::log(DEBUG_APP, "Could not connect to device.\n");
        return false;
    }

    SystemClass system;
    system.init(&module, 0);
    // The live loader gives the words low first; the fingerprint keeps them high first.
    for (uint8_t index = 0; index < 4; ++index) {
        uint32_t word = 0;
        if (system.getUEI32(kOptionIdentifier, index, &word) != aErrNone) {
            Log::log(DEBUG_APP, "Error getting Identifier %d.\n", index);
            return false;
        }
        // Index 0 goes to words[3] and index 3 to words[0].
        fingerprint.words[3 - index] = word;
    }
    if (reset_after)
        system.reset();
    return true;
}

// The ROM is reached over HID for "USB" and over the named serial port otherwise. Every loader
// block is written to its own address, then the loader is started at its entry point. A failed
// init or write ends with an error before anything is started.
aErr Updater::_transfer_recovery_loader(UpdaterDisplayInterface &, BirdFile &image, std::string serial_port) {
    Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
    SDPLoader loader;
    if (serial_port == "USB")
        loader.setLoader(new HID_SDPLoader(kRomHidVendor, kRomHidProduct));
    else
        loader.setLoader(new Serial_SDPLoader(serial_port.c_str())); // serial_port outlives the loader
    if (loader.init() != SDPLoader::SDP_OK)
        return aErrNotReady;

    const std::vector<BirdBlock> blocks = image.FindBlocks(BirdFile::BLOCK_LOADER);
    for (size_t i = 0; i < blocks.size(); ++i) {
        const BirdBlock &block = blocks[i];
        // The first four bytes of each loader block are not sent, so a block shorter than that has
        // nothing to write.
        if (block.length < 4) {
            Log::log(DEBUG_Updater, "Skipping loader block %zu without a load address\n", i);
            continue;
        }
        const SDPBytes data(block.data + 4, block.data + block.length);
        Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", static_cast<int>(i), data.size(),
                 static_cast<int>(block.address));
        if (loader.writeLoader(data, block.address) != SDPLoader::SDP_OK)
            return aErrConnection;
    }

    uint32_t entry = kLiveLoaderEntry;
    const std::vector<BirdBlock> start = image.FindBlocks(BirdFile::BLOCK_LOADER_START);
    // The first four bytes of a start block are read high byte first: bytes 20 00 04 00 give
    // 0x20000400. Without such a block the default entry is used.
    if (!start.empty() && start.front().length >= 4) {
        const uint8_t *p = start.front().data;
        entry = static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                static_cast<uint32_t>(p[2]) << 8 | p[3];
    }
    loader.startLoader(entry);
    return aErrNone;
}

// Fingerprints the device, asks the server which serial and build belong to it unless a file was
// given, loads that image (downloading it when missing) and writes it by the route recovery_chip
// names. The probe always runs at kRecoveryProbeBaud; baud is used only for the lpc write.
bool Updater::Recover_Firmware(std::string serial_port, uint32_t build, uint32_t baud, uint32_t serial,
                               std::string bird_file, bool) {
    using Level = UpdaterDisplayInterface::Level;
    const uint64_t start = aTime_GetMSTicks();
    Fingerprint fingerprint;
    if (!Get_Fingerprint(fingerprint, serial_port, serial, bird_file, kRecoveryProbeBaud, false)) {
        display.message(Level::LEVEL_ERROR, "Could not get Device Identifier");
        return false;
    }
    if (bird_file.empty()) {
        uint32_t recovery_build = 0;
        // The server's answer replaces the serial passed in, so the image below is looked for
        // under the serial the server gives.
        if (!UpdateServerRequest::GetRecoveryInfo(fingerprint.words, &serial, &recovery_build, server_url.c_str())) {
            display.message(Level::LEVEL_ERROR, "Failed to retrieve recovery information from Tervane server");
            return false;
        }
        if (build == 0)
            build = recovery_build;
    } else {
        // A given file wins, and the build is ignored.
        build = 0;
    }

    BirdFile image;
    try {
        // download_missing is true, so a build missing from the store is downloaded before it is
        // read.
        image = load_bird("Recovering", bird_file, serial, build, true);
    } catch (const std::runtime_error &) {
        display.message(Level::LEVEL_ERROR, "Failed to load bird file");
        return false;
    }
    if (image.HasSerialOffsets()) {
        display.message(Level::LEVEL_ERROR, "Updater does not support offline recovery");
        return false;
    }

    bool result = false;
    switch (recovery_chip) {
    case 1:
        result = _recover_firmware_imx(display, image, serial, uei_bytes_load);
        break;
    case 2:
        // For lpc the firmware blocks are decoded with the fingerprint words before they are
        // written.
        image.DecodeFirmwareBlocks(fingerprint.words);
        result = _recover_firmware_lpc(display, image, serial_port, baud, fingerprint);
        break;
    default:
        display.message(Level::LEVEL_ERROR, "Unknown device");
        break;
    }
    display.message(Level::LEVEL_INFO, "Update time: %.4f sec",
                    static_cast<double>(aTime_GetMSTicks() - start) / 1000.0);
    return result;
}

// The device is looked for under kRecoverySerial first and then under its own serial in each
// round, up to kFindAgainTries rounds a second apart.
bool Updater::_recover_firmware_imx(UpdaterDisplayInterface &display, BirdFile &image, uint32_t serial,
                                    bool uei_bytes) {
    Module module(0, 0);
    aErr code = _disableEther(module, display);
    bool connected = false;
    for (int round = 0; round < kFindAgainTries && code == aErrNone && !connected; ++round) {
        connected = module.discoverAndConnect(USB, kRecoverySerial) == aErrNone ||
                    module.discoverAndConnect(USB, serial) == aErrNone;
        if (!connected)
            aTime_MSSleep(1000);
    }
    if (code == aErrNone && !connected) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Could not connect to device");
        return false;
    }
    if (code == aErrNone)
        code = _transfer_firmware(display, module, image, false, uei_bytes);
    if (code != aErrNone) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to transfer firmware");
        return false;
    }
    return true;
}

// Opens the chip, unlocks it, prepares and erases the range, then writes every firmware block in
// pieces, deferring the pieces bound for sector 0 to the end. Echo is turned off for the writes
// and back on afterwards, and the chip is told to run from address 0. Every failure before the
// writes end is named to the user through failed.
bool Updater::_recover_firmware_lpc(UpdaterDisplayInterface &display, BirdFile &image, std::string &serial_port,
                                    uint32_t baud, Fingerprint &) {
    using Level = UpdaterDisplayInterface::Level;
    NXPSerialClass chip;
    // The log has the detail; the user is told which step the chip failed, so a run that ends
    // early never ends without saying why.
    auto failed = [&](const char *step) {
        display.message(Level::LEVEL_ERROR, "Recovery Error: could not %s the chip on %s", step, serial_port.c_str());
        return false;
    };
    if (chip.Connect(serial_port.c_str(), baud) != aErrNone) {
        Log::log(DEBUG_Network, "Could not connect to %s\n", serial_port.c_str());
        return failed("open");
    }
    Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
    if (chip.Unlock() != aErrNone) {
        Log::log(DEBUG_Network, "Could not unlock\n");
        return failed("unlock");
    }
    Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
    // Prepare precedes the erase here, as it precedes each copy in _write_flash_piece.
    if (chip.Prepare(0, 29) != aErrNone) {
        Log::log(DEBUG_Network, "Could not prepare\n");
        return failed("prepare");
    }
    Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
    if (chip.Erase(0, 29) != aErrNone) {
        Log::log(DEBUG_Network, "Could not erase\n");
        return failed("erase");
    }
    // Echo stays off while the pieces are written; it is switched on again after the last piece,
    // and a failure then is reported.
    chip.SetEcho(false);
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", image.GetPath().c_str());

    const std::vector<BirdBlock> blocks = image.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    // The count shown in the messages is one less than the number of firmware blocks.
    const int announced = static_cast<int>(blocks.size()) - 1;
    // Pieces bound for sector 0 go in last: until its vector table is written the ROM keeps
    // entering the boot loader at reset, so a recovery cut short can simply be run again.
    std::vector<_FlashPiece> sectorZero;
    int total = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const BirdBlock &block = blocks[i];
        // A block of exactly eight bytes ends the loop; no block after it is written.
        if (block.length == 8)
            break;
        if (block.length < 4)
            continue;
        // As with the loader blocks, the first four bytes of a block are not written, and the rest
        // goes to the block's address.
        const uint8_t *data = block.data + 4;
        const uint32_t length = block.length - 4;
        display.message(Level::LEVEL_INFO, "Transferring firmware block %d of %d, %d bytes", static_cast<int>(i + 1),
                        announced, static_cast<int>(length));
        display.display_progress(true);
        Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n", static_cast<int>(length),
                 block.address);
        uint32_t offset = 0;
        while (offset < length) {
            // A 10000-byte block at 0x1000 gives pieces at 0x1000, 0x2000 and 0x3000 of 4096, 4096
            // and 1808 bytes.
            const _FlashPiece piece{data + offset, std::min<uint32_t>(kFlashPiece, length - offset),
                                    block.address + offset};
            // Only the sector holding the piece's start decides whether the piece is deferred.
            if (NXPSerialClass::SectorFromAddress(piece.target) == 0) {
                sectorZero.push_back(piece);
            } else if (!_write_flash_piece(chip, piece)) {
                display.display_progress(false);
                return failed("write");
            }
            offset += piece.length;
            // Progress counts deferred pieces as done, so a block in sector 0 reaches 100% before
            // it is written.
            display.update_progress(static_cast<double>(offset) / length, nullptr);
        }
        display.display_progress(false);
        total += static_cast<int>(length);
    }
    // The deferred pieces are written in the order they were met.
    for (const _FlashPiece &piece : sectorZero)
        if (!_write_flash_piece(chip, piece))
            return failed("write");
    display.message(Level::LEVEL_INFO, "Transferred %d blocks, %d total bytes", announced, total);

    const aErr err = chip.SetEcho(true);
    if (err != aErrNone) {
        display.message(Level::LEVEL_ERROR, "Recovery Error transfering data to device ==> [%d, %s]",
                        static_cast<int>(err), aError_GetErrorText(err));
        return false;
    }
    display.message(Level::LEVEL_INFO, "Rebooting Device");
    chip.ExecuteFrom(0);
    return true;
}

namespace cli {

// Builds are shown newest version first. Each column is padded and cut to 15 characters by
// %-15.15s, so a longer build or version is shortened.
void _display_builds(UpdaterDisplayInterface &display, const BuildList &builds, uint32_t serial) {
    if (builds.empty()) {
        display.message(UpdaterDisplayInterface::LEVEL_INFO, "No builds found for device [%08X]", serial);
        return;
    }
    // The embedded line feed and the display's own leave an empty line under the title.
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "Build List for device [%08X]:\n", serial);
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "%-15.15s\t%-15.15s", "Build", "Version");
    for (const auto &[build, version] : UpdateServerRequest::SortBuildsByVersion(builds))
        display.message(UpdaterDisplayInterface::LEVEL_INFO, "%-15.15s\t%-15.15s", build.c_str(), version.c_str());
}

void _display_jwt(UpdaterDisplayInterface &display, const std::string &token) {
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "%s", token.c_str());
}

void _display_device_list(UpdaterDisplayInterface &display, const std::vector<DeviceInfo> &devices, linkType type) {
    using Level = UpdaterDisplayInterface::Level;
    // The title names the type that was searched; INVALID, which searches both, shows as
    // "Unknown".
    display.message(Level::LEVEL_INFO, "Discovered Devices: (%s)",
                    type == USB     ? "USB"
                    : type == TCPIP ? "TCPIP"
                                    : "Unknown");
    if (devices.empty()) {
        display.message(Level::LEVEL_INFO, "    No devices found.");
        return;
    }
    if (type == USB)
        display.message(Level::LEVEL_INFO,
                        "    Device    Module   Router  Model          Firmware Version (Build)    Device Name");
    else
        display.message(Level::LEVEL_INFO, "    Device    Module   Router  Model          Firmware Version (Build)   "
                                           "[IP address]       Device Name");
    // Each row in the form of the device's own link type, whatever was searched.
    for (const DeviceInfo &d : devices) {
        const char *model = aDefs_GetModelName(static_cast<uint8_t>(d.spec.model));
        const std::string name = _printable(d.name);
        // A TCPIP row is printed in its own layout, even when the list came from a search of both
        // types, and it shows no error.
        if (d.spec.type == TCPIP) {
            uint8_t ip[4];
            std::memcpy(ip, &d.spec.ipAddress, sizeof ip); // network order: first byte first
            char address[24];
            std::snprintf(address, sizeof address, "[%d.%d.%d.%d]", ip[0], ip[1], ip[2], ip[3]);
            display.message(Level::LEVEL_INFO, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)        %-17s  %s",
                            d.spec.serialNumber, d.spec.module, d.spec.router, model, d.major, d.minor,
                            static_cast<int>(d.patch), d.build, address, name.c_str());
        } else if (d.error != aErrNone) {
            // A USB row whose connect or read failed shows only the serial and the error code.
            display.message(Level::LEVEL_INFO, "    %08X  [Error (%d): Is someone else connected to this device?]",
                            d.spec.serialNumber, static_cast<int>(d.error));
        } else {
            display.message(Level::LEVEL_INFO, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)         %s",
                            d.spec.serialNumber, d.spec.module, d.spec.router, model, d.major, d.minor,
                            static_cast<int>(d.patch), d.build, name.c_str());
        }
    }
}

void _display_fingerprint(UpdaterDisplayInterface &display, const Fingerprint &fingerprint) {
    // The words are printed in the order the fingerprint holds them, words[0] first.
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "[ %08X %08X %08X %08X ]", fingerprint.words[0],
                    fingerprint.words[1], fingerprint.words[2], fingerprint.words[3]);
}

} // namespace cli
