#include <cstdlib>
#include <string>

#include "AccessHints.h"
#include "CLI_Display.h"
#include "Log.h"
#include "Parameters.h"
#include "Updater.h"
#include "Usage.h"
#include "aDirectory.h"
#include "axusb_driver.h"
#include "path.h"

namespace {

// The store lives in <parent>/updater, the parent being -i or ~/.tervane.
// Returns false after reporting why there is no store directory.
bool _resolve_store_dir(UpdaterDisplayInterface &display, Parameters &params) {
    if (params.store_dir.empty()) {
        char home[2048];
        aErr err = aDirectory_GetHomeDirectory(home, sizeof home);
        if (err != aErrNone) {
            Log::log(DEBUG_APP, "Updater: FailedaDirectory_GetHomeDirectory()==> %d\n", static_cast<int>(err));
            return false;
        }
        params.store_dir = BuildPath(home, ".tervane", nullptr);
    }
    params.store_dir = BuildPath(params.store_dir.c_str(), "updater", nullptr);
    if (aDirectory_Ensure(params.store_dir.c_str(), 0755) != aErrNone) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Could not find updater directory at %s",
                        params.store_dir.c_str());
        return false;
    }
    return true;
}

// -B, -L and -J all need a device; without one the run ends with the short usage.
bool _require_serial(UpdaterDisplayInterface &display, const Parameters &params, const char *command) {
    if (params.serial_number != 0)
        return true;
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Error must supply a serial number for the %s command",
                    command);
    cli::_display_usage(false, false);
    return false;
}

} // namespace

int main(int argc, char **argv) {
    Parameters params;
    CLI_Display display;
    Log::SetOutput(stderr);
    // The USB driver's diagnostics (a refused device names its node and the udev rule).
    axusb_set_log([](const char *line) { Log::log(DEBUG_Network, "%s", line); });

    const int parsed = cli::_get_params(display, argc, argv, &params);
    if (params.debug_log_failed) // its one error line is all the run prints
        return 1;
    if (parsed == 1) {
        cli::_display_app_version(display);
        cli::_display_copyright(display);
        cli::_display_usage(false, false);
        return 1;
    }
    cli::_display_app_version(display);

    if (params.commands.IsSet(CMD_HELP) || !params.commands.IsSet(kAnyCommand)) {
        cli::_display_copyright(display);
        cli::_display_usage(params.debug_given, params.help);
        return 0;
    }

    if (!_resolve_store_dir(display, params))
        return 1;

    Updater updater(params.server_url.c_str(), params.store_dir.c_str(), display);
    int status = 0;

    // Fingerprint first, then download; each leaves its outcome in status and the run goes on.
    if (params.commands.IsSet(CMD_FINGERPRINT)) {
        if (params.serial_port.empty()) {
            display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Must specify the serial port used for connecting");
            return 1;
        }
        // The chip is not known yet: the default recovery image serves as its live loader.
        Fingerprint fingerprint;
        if (updater.Get_Fingerprint(fingerprint, params.serial_port, 0xDEADDEAD, params.bird_file, params.baud_rate,
                                    true)) {
            cli::_display_fingerprint(display, fingerprint);
        } else {
            display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Got no response from chip");
            hints::Recovery_Access(display, params.serial_port);
            status = 1;
        }
    }

    if (params.commands.IsSet(CMD_GET_BUILD)) {
        if (params.serial_number == 0) {
            display.message(UpdaterDisplayInterface::LEVEL_ERROR, "-G must specify a specific device via -d");
            display.message(UpdaterDisplayInterface::LEVEL_ERROR, "--help for usage information");
            return 1;
        }
        display.message(UpdaterDisplayInterface::LEVEL_INFO, "Retrieving firmware for device with serial number %08X",
                        params.serial_number);
        if (params.build.empty()) {
            display.message(UpdaterDisplayInterface::LEVEL_INFO, "No build specified");
            display.message(UpdaterDisplayInterface::LEVEL_INFO, "Using Latest build");
        } else {
            display.message(UpdaterDisplayInterface::LEVEL_INFO, "Retrieving firmware build %s", params.build.c_str());
        }
        // The build it stores replaces params.build so a later -U installs exactly that build.
        uint32_t stored = updater.Download_Firmware(params.serial_number, params.build, params.override, false);
        if (stored != 0) {
            params.build = std::to_string(stored);
            status = 0;
        } else {
            status = 1;
        }
    }

    // Exactly one of these runs: the first whose command was given.
    if (params.commands.IsSet(CMD_DISCOVER)) {
        // -t RECOVER names no link type to search.
        const linkType given = params.transport_given && params.transport != TRANSPORT_RECOVER
                                   ? static_cast<linkType>(params.transport)
                                   : INVALID;
        if (params.router_serial != 0) {
            display.message(UpdaterDisplayInterface::LEVEL_INFO,
                            "Searching for Axolon Network devices connected to %08X", params.router_serial);
            cli::_display_device_list(display, updater.Discover_AXNetwork_Devices(params.router_serial, given), given);
        } else {
            // Without -t only USB is searched: TCP/IP costs its search window.
            const linkType searched = given == INVALID ? USB : given;
            display.message(UpdaterDisplayInterface::LEVEL_INFO, "Searching for Axolon devices");
            cli::_display_device_list(display, updater.Discover_Devices(searched), searched);
        }
        hints::Usb_Access(display);
        return 0;
    } else if (params.commands.IsSet(CMD_UPDATE)) {
        // A recovery over params.serial_port needs no serial number.
        if (params.transport != TRANSPORT_RECOVER && params.serial_number == 0) {
            display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Must specify the specific device to be updated");
            return 1;
        }
        updater.Set_UEIBytes_Load(params.uei_bytes_load);
        if (params.transport == TRANSPORT_RECOVER) {
            if (updater.Recover_Firmware(params.serial_port,
                                         static_cast<uint32_t>(std::strtoul(params.build.c_str(), nullptr, 10)),
                                         params.baud_rate, params.serial_number, params.bird_file, params.override))
                return 0;
            hints::Recovery_Access(display, params.serial_port);
            return 1;
        }
        const uint32_t build = static_cast<uint32_t>(std::strtoul(params.build.c_str(), nullptr, 10));
        if (updater.Update_Firmware(params.serial_number, build, params.bird_file, 0, params.router_serial,
                                    params.override))
            return 0;
        hints::Usb_Access(display);
        return 1;
    } else if (params.commands.IsSet(CMD_LIST_BUILDS)) {
        if (!_require_serial(display, params, "List Builds"))
            return 1;
        cli::_display_builds(display, updater.Get_BuildList(params.serial_number), params.serial_number);
        return 0;
    } else if (params.commands.IsSet(CMD_LIST_LOCAL)) {
        if (!_require_serial(display, params, "List Local Builds"))
            return 1;
        cli::_display_builds(display, updater.Get_BuildListLocal(params.serial_number), params.serial_number);
        return 0;
    } else if (params.commands.IsSet(CMD_GET_JWT)) {
        if (!_require_serial(display, params, "Get JWT"))
            return 1;
        cli::_display_jwt(display, updater.Get_JWT(params.serial_number));
        return 0;
    }
    return status;
}
