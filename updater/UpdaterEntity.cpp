/*
 * Implements the host side of the cmdUPGRADE loader exchange: each step sends one request packet
 * and then waits for a reply that matches the command and a sub-code. LoaderInit, LoaderTransfer
 * and LoaderStart put the loader into the device. TransferPrepare returns the chunk size that
 * FirmwareTransfer then needs; FirmwareTransfer pushes each chunk through _block_transfer and
 * commits it with FirmwareWrite, and LoaderReboot ends the session. Three pieces of state set in
 * init steer the other methods: m_module (reconnection, feature checks, the reboot wait),
 * m_validate (a SUM check after each block transfer) and m_throughRouter (a short reboot wait).
 * m_ueiDataSupported is cleared in init and set only by CheckUEIDataSupport; when set,
 * _block_transfer sends a whole block as one UEI write instead of DATA packets.
 */
#include "UpdaterEntity.h"

#include "Link.h"
#include "Log.h"
#include "SystemClass.h"
#include "aDefs.h"
#include "aTime.h"
#include "aUEI.h"

#include <algorithm>
#include <chrono>
#include <cstring>

using Tervane::Axolon::Link;
using Tervane::Axolon::Module;
using Tervane::Axolon::SystemClass;

namespace {

// The reply to PREPARE, SUM and WRITE: [95, 7, status, ...].
constexpr uint8_t val_UPGRADE_STATUS = 7;

// A packet holds 28 data bytes: the command, the sub-code and 26 bytes of block data.
constexpr uint32_t kMaxDataPerPacket = 26;
// A DATA packet the device keeps acknowledging with another count is not sent forever.
constexpr int kMaxDataSends = 5;

// The number of tries in each of _reconnect's two rounds, so up to 10 connection attempts in all.
constexpr int kReconnectAttempts = 5;
constexpr uint32_t kDefaultSerial = 0xDEADDEAD;
// The sleep after each failed reconnection attempt once LOAD went unanswered: at most 10 × 500 ms
// = 5 s of sleeping on top of the attempts themselves.
constexpr uint32_t kLoadReconnectDelayMs = 500;

// The length of one pass of the LoaderReboot wait; against the 10 s bound this allows about 40
// passes.
constexpr uint32_t kRebootPassMs = 250;
// A device that keeps its link up after REBOOT is not waited for longer than this.
constexpr auto kRebootWaitBound = std::chrono::seconds(10);
constexpr const char *kRebootSpinner = "Verifying Update";

// A reply buffer as large as a packet's 28 data bytes.
constexpr size_t kReplyRoom = 28;

// Reads a BIRD block's first four bytes as its load address; the bytes 20 00 04 00 give
// 0x20000400.
uint32_t _address_of(const uint8_t *block) { return aUEI_RetrieveInt(block); }

} // namespace

UpdaterEntity::UpdaterEntity() = default;

UpdaterEntity::~UpdaterEntity() = default;

// Clears m_ueiDataSupported, so CheckUEIDataSupport has to run after init for block data to take
// the UEI path.
void UpdaterEntity::init(Module *device, uint8_t index, bool validate, bool throughRouter) {
    EntityClass::init(device, cmdUPGRADE, index);
    m_module = device;
    m_validate = validate;
    m_throughRouter = throughRouter;
    m_ueiDataSupported = false;
}

// The reply is [95, INIT, base(4)], six bytes in all, so a reply of five bytes or fewer lacks the
// base. The base is only logged and never kept.
aErr UpdaterEntity::LoaderInit() {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
    const uint8_t request[] = {val_UPGRADE_INIT};
    aErr err = sendPacket(cmdUPGRADE, sizeof request, request);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_INIT (%d)\n", err);
        return err;
    }
    const uint8_t match[] = {cmdUPGRADE, val_UPGRADE_INIT};
    uint8_t reply[kReplyRoom] = {};
    // n goes in as the length of the match prefix; the checks after the call read it as the length
    // of the reply.
    uint8_t n = sizeof match;
    err = receivePacket(match, &n, reply);
    if (err != aErrNone)
        return err;
    if (n <= 5)
        return aErrPacket;
    const uint32_t base = aUEI_RetrieveInt(&reply[2]);
    Log::log(DEBUG_Network_FIRM, "NETWORK: load base = %d [%08X]\n", static_cast<int>(base), base);
    return aErrNone;
}

// The address bytes are forwarded exactly as they sit in the block, without re-encoding. A good
// reply is [95, 7, 0, hi, lo]; the bytes 01 00 give a block size of 256.
aErr UpdaterEntity::TransferPrepare(const uint8_t *block, uint32_t length, uint8_t flags, uint16_t &blockSize) {
    if (block == nullptr || length < 4)
        return aErrParam;
    const uint32_t address = _address_of(block);
    Log::log(DEBUG_Network_FIRM, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n", static_cast<int>(length), flags,
             blockSize);
    Log::log(DEBUG_Network_FIRM,
             "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X %02X]} \n", flags,
             block[0], block[1], block[2], block[3]);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Address: %d\n", static_cast<int>(address));
    const uint8_t request[] = {val_UPGRADE_PREPARE, flags, block[0], block[1], block[2], block[3]};
    aErr err = sendPacket(cmdUPGRADE, sizeof request, request);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_PREPARE (%d)\n", err);
        return err;
    }
    const uint8_t match[] = {cmdUPGRADE, val_UPGRADE_STATUS};
    uint8_t reply[kReplyRoom] = {};
    uint8_t n = sizeof match;
    err = receivePacket(match, &n, reply);
    if (err != aErrNone)
        return err;
    // A block size of 0 would leave the firmware transfer without progress.
    const uint16_t size = n >= 5 ? aUEI_RetrieveShort(&reply[3]) : 0;
    if (reply[2] != 0 || size == 0) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
        return aErrInvalidOption;
    }
    // blockSize is written only on success; after any failure the caller's value is left
    // unchanged.
    blockSize = size;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated firmware init [%d block size]\n", blockSize);
    return aErrNone;
}

// Only the payload travels; the address is used for the log line alone, and the packet count is
// discarded.
aErr UpdaterEntity::LoaderTransfer(const uint8_t *block, uint32_t length) {
    if (block == nullptr || length < 4)
        return aErrParam;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n", _address_of(block),
             static_cast<int>(length - 4));
    uint32_t packets = 0;
    return _block_transfer(block + 4, length - 4, packets);
}

aErr UpdaterEntity::_block_transfer(const uint8_t *data, uint32_t size, uint32_t &packets) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer\n");
    packets = 0;
    if (data == nullptr && size > 0)
        return aErrParam;
    uint32_t sum = 0;
    uint32_t done = 0;
    aErr err = aErrNone;
    // On the UEI path the whole buffer goes out in one write and counts as a single packet.
    if (m_ueiDataSupported) {
        err = _block_transfer_uei_helper(data, size, packets, sum);
        if (err != aErrNone)
            return err;
        done = size;
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d bytes \n", static_cast<int>(size));
    } else {
        int sends = 0; // of the packet at `done`
        while (done < size && err == aErrNone) {
            // Splits the data into chunks of at most 26 bytes: 60 bytes go as 26, 26 and 8.
            const uint32_t n = std::min(size - done, kMaxDataPerPacket);
            Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n",
                     static_cast<int>(n));
            // Zero-filled past the chunk, but only 1 + n bytes are sent.
            uint8_t request[1 + kMaxDataPerPacket] = {val_UPGRADE_DATA};
            std::memcpy(&request[1], data + done, n);
            err = sendPacket(cmdUPGRADE, static_cast<uint8_t>(1 + n), request);
            if (err != aErrNone) {
                Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA (%d)\n", err);
                return err;
            }
            ++sends;
            const uint8_t match[] = {cmdUPGRADE, val_UPGRADE_DATA};
            uint8_t reply[kReplyRoom] = {};
            uint8_t replyLength = sizeof match;
            if (receivePacket(match, &replyLength, reply) != aErrNone) {
                Log::log(DEBUG_Network_FIRM, "\nNETWORK(DATA): No reply when initializing upgrade.\n");
                err = aErrPacket;
                break;
            }
            // A reply without its count byte accepted nothing.
            const uint32_t count = replyLength > 2 ? reply[2] : 0;
            // On a mismatch the same chunk is sent again: done and sum do not advance. The fifth
            // unmatched send sets err, and the loop condition then ends the loop.
            if (count != n) {
                Log::log(DEBUG_Network_FIRM, "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n",
                         static_cast<int>(count), static_cast<int>(n));
                if (sends >= kMaxDataSends) {
                    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Giving up after %d sends of the same data.\n", sends);
                    err = aErrPacket;
                }
                continue;
            }
            // The checksum is a plain byte sum that wraps at 32 bits and covers only acknowledged
            // bytes; the bytes 01 FF add 0x100.
            for (uint32_t i = 0; i < n; ++i)
                sum += data[done + i];
            done += n;
            sends = 0;
            ++packets;
            Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
                     static_cast<int>(n), static_cast<int>(size - done), static_cast<int>(size));
        }
    }
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: transferred %d of %d bytes\n", static_cast<int>(done),
             static_cast<int>(size));
    // With validation off, or after a failed transfer, there is no SUM exchange and the transfer's
    // own code is returned.
    if (err != aErrNone || !m_validate)
        return err;

    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
    const uint8_t request[] = {val_UPGRADE_SUM};
    sendPacket(cmdUPGRADE, sizeof request, request); // a lost request shows as a missing reply
    const uint8_t match[] = {cmdUPGRADE, val_UPGRADE_STATUS};
    uint8_t reply[kReplyRoom] = {};
    uint8_t n = sizeof match;
    if (receivePacket(match, &n, reply) != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
        return aErrPacket;
    }
    // A reply too short to hold the sum validates nothing.
    const uint8_t status = n >= 7 ? reply[2] : 0xFF;
    const uint32_t deviceSum = n >= 7 ? aUEI_RetrieveInt(&reply[3]) : 0;
    if (status == 0 && deviceSum == sum) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n", status, sum,
                 deviceSum, static_cast<int>(packets));
        return aErrNone;
    }
    Log::log(0, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", status, sum, deviceSum);
    return aErrInvalidOption;
}

// Sums the same bytes locally, so the SUM validation in _block_transfer works on this path as on
// the DATA path.
aErr UpdaterEntity::_block_transfer_uei_helper(const uint8_t *data, uint32_t size, uint32_t &packets, uint32_t &sum) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA_UEI, %d} \n",
             static_cast<int>(size));
    const aErr err = setUEIBytes(val_UPGRADE_DATA_UEI, data, size);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA_UEI (%d)\n", err);
        return err;
    }
    for (uint32_t i = 0; i < size; ++i)
        sum += data[i];
    packets = 1;
    return aErrNone;
}

// Each chunk of blockSize bytes is transferred and then committed with WRITE before the next one.
// For a block length of 1028 (1024 bytes of payload) and a block size of 512, the chunks are 512
// and 512 and the progress shows 516/1028 ≈ 0.50, then 1.0.
aErr UpdaterEntity::FirmwareTransfer(const uint8_t *block, uint32_t length, uint16_t blockSize,
                                     UpdaterDisplayInterface &display) {
    if (block == nullptr || length < 4 || blockSize == 0)
        return aErrParam;
    const uint32_t total = length - 4;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n", _address_of(block),
             static_cast<int>(total));
    const uint8_t *payload = block + 4;
    uint32_t remaining = total;
    aErr err = aErrNone;
    display.display_progress(true);
    // A failed WRITE stops the loop here, through err, once the current chunk is counted as done.
    while (remaining > 0 && err == aErrNone) {
        const uint32_t chunk = std::min<uint32_t>(remaining, blockSize);
        uint32_t packets = 0;
        err = _block_transfer(payload + (total - remaining), chunk, packets);
        if (err != aErrNone)
            break;
        remaining -= chunk;
        // Over the block's whole length, address included: starts just above 0, ends at 1.
        display.update_progress(static_cast<double>(length - remaining) / length, nullptr);
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
                 static_cast<int>(chunk), static_cast<int>(remaining), static_cast<int>(total));
        err = FirmwareWrite(chunk);
    }
    // Reached on every path after the loop starts, so the progress bar is always closed again.
    display.display_progress(false);
    Log::log(DEBUG_Network_FIRM, "NETWORK: transferred %d of %d bytes\n", static_cast<int>(total - remaining),
             static_cast<int>(total));
    if (err != aErrNone)
        Log::log(0, "NETWORK: Failed to transfer firmware\n");
    return err;
}

// The count is sent as two bytes, so 512 goes as 02 00; anything above 0xFFFF is refused before
// sending.
aErr UpdaterEntity::FirmwareWrite(uint32_t count) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n",
             static_cast<int>(count));
    if (count > 0xFFFF)
        return aErrParam; // the count travels as 16 bits
    uint8_t request[3] = {val_UPGRADE_WRITE};
    aUEI_StoreShort(&request[1], static_cast<uint16_t>(count));
    aErr err = sendPacket(cmdUPGRADE, sizeof request, request);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n", err, aError_GetErrorText(err));
        return err;
    }
    const uint8_t match[] = {cmdUPGRADE, val_UPGRADE_STATUS};
    uint8_t reply[kReplyRoom] = {};
    reply[2] = 0xFF; // a reply too short to hold a status is an error
    uint8_t n = sizeof match;
    err = receivePacket(match, &n, reply);
    // A failed receive is also reported as aErrInvalidOption, not under the receive's own code.
    if (err != aErrNone || reply[2] != 0) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: invalid or error reply when loader writing firmware.\n\n");
        return aErrInvalidOption;
    }
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated write\n\n");
    return aErrNone;
}

// If the first reply does not come, the link is rebuilt and the same reply is awaited once more.
// Both failure paths return aErrTimeout whatever the underlying code.
aErr UpdaterEntity::LoaderStart() {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
    const uint8_t request[] = {val_UPGRADE_LOAD};
    aErr err = sendPacket(cmdUPGRADE, sizeof request, request);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_LOAD (%d)\n", err);
        return err;
    }
    const uint8_t match[] = {cmdUPGRADE, val_UPGRADE_LOAD};
    uint8_t reply[kReplyRoom] = {};
    uint8_t n = sizeof match;
    if (receivePacket(match, &n, reply) == aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start\n");
        return aErrNone;
    }
    // Starting the loader can take the device off the link; it may answer once it is back.
    err = _reconnect(kLoadReconnectDelayMs);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n", err,
                 aError_GetErrorText(err));
        return aErrTimeout;
    }
    // receivePacket overwrote n with a reply length, so it is reset to the match length before the
    // second wait.
    n = sizeof match;
    err = receivePacket(match, &n, reply);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n", err,
                 aError_GetErrorText(err));
        return aErrTimeout;
    }
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start (Reconnect)\n");
    return aErrNone;
}

// Tries reconnect() in the first round, then connecting on USB under 0xDEADDEAD in the second.
// Returns the error of the last attempt; m_module being null gives aErrResource without any
// attempt.
aErr UpdaterEntity::_reconnect(uint32_t delayMs) {
    if (m_module == nullptr)
        return aErrResource;
    // Closes the current link first, so each attempt starts from a closed connection.
    m_module->disconnect();
    aErr err = aErrNone;
    for (int attempt = 1; attempt <= kReconnectAttempts; ++attempt) {
        Log::log(DEBUG_Network, "NETWORK: Attempting to reconnect. Attempt: %d of %d\n", attempt, kReconnectAttempts);
        err = m_module->reconnect();
        if (err == aErrNone) {
            Log::log(DEBUG_Network, "NETWORK: Reconnected to device\n");
            return aErrNone;
        }
        // A failed attempt can leave a link behind (made, but the device never answered), which
        // would refuse every later attempt.
        m_module->disconnect();
        Log::log(DEBUG_Network, "NETWORK: Couldn't reconnect to device delaying: %d ms\n", static_cast<int>(delayMs));
        aTime_MSSleep(delayMs);
    }
    for (int attempt = 1; attempt <= kReconnectAttempts; ++attempt) {
        Log::log(DEBUG_Network, "NETWORK: Attempting to reconnect DEFAULT sn. Attempt: %d of %d\n", attempt,
                 kReconnectAttempts);
        // The second round always uses USB, whatever link the module was on before.
        err = m_module->connect(USB, kDefaultSerial);
        if (err == aErrNone) {
            Log::log(DEBUG_Network, "NETWORK: Reconnected to device\n");
            return aErrNone;
        }
        m_module->disconnect();
        Log::log(DEBUG_Network, "NETWORK: Couldn't reconnect to device delaying: %d ms\n", static_cast<int>(delayMs));
        aTime_MSSleep(delayMs);
    }
    return err;
}

// The send result is logged but does not skip the wait, because a device already restarting may
// still drop its link.
aErr UpdaterEntity::LoaderReboot(UpdaterDisplayInterface &display) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
    const uint8_t request[] = {val_UPGRADE_REBOOT};
    const aErr result = sendPacket(cmdUPGRADE, sizeof request, request);
    if (result != aErrNone)
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending Loader REBOOT\n");
    const auto deadline = std::chrono::steady_clock::now() + kRebootWaitBound;
    // Without a module, or once the link is down, the loop does not run and the spinner is just
    // cleared.
    while (m_module != nullptr && m_module->isConnected()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            Log::log(DEBUG_Network_FIRM, "NETWORK: Link still up %d s after REBOOT; not waiting longer\n",
                     static_cast<int>(std::chrono::seconds(kRebootWaitBound).count()));
            break;
        }
        aTime_MSSleep(kRebootPassMs);
        display.update_spinner(true, kRebootSpinner);
        Log::log(DEBUG_Network_FIRM, "Waiting for link to drop.\n");
        Log::log(DEBUG_Network_FIRM, "Rebooting Device\n");
        // Checked after the first sleep, so a device behind a router gets one 250 ms pass.
        if (m_throughRouter)
            break; // the router keeps its link up while the device behind it restarts
    }
    display.update_spinner(false, kRebootSpinner);
    return result;
}

// The flag is only ever set, never cleared here: a failed check leaves the DATA path chosen in
// init.
aErr UpdaterEntity::CheckUEIDataSupport() {
    if (m_module == nullptr)
        return aErrResource;
    const aErr err = m_module->hasUEI(cmdUPGRADE, val_UPGRADE_DATA_UEI, getIndex(), ueiOPTION_SET);
    Log::log(DEBUG_Network_FIRM, "NETWORK: CheckUEIDataSupport: Error: %d\n", err);
    if (err == aErrNone)
        m_ueiDataSupported = true;
    return err;
}

// Reads the features through a system entity at index 0. With bit 31 clear the result is aErrNone
// and the link is left as it is; with the bit set but no link the result is aErrConnection.
aErr UpdaterEntity::CheckPooledPacketsSupport() {
    if (m_module == nullptr)
        return aErrResource;
    SystemClass system;
    system.init(m_module, 0);
    uint32_t features = 0;
    const aErr err = system.getProtocolFeatures(&features);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Protocol Version: %d Error: %d\n", static_cast<int>(features), err);
    if (err != aErrNone)
        return err;
    if ((features & 0x80000000u) == 0)
        return aErrNone;
    Link *link = m_module->getLink();
    return link != nullptr ? link->enablePooledPackets(true) : aErrConnection;
}
