#pragma once
// The host side of the loader protocol on cmdUPGRADE (95): a loader is written into a running
// device and started, then the firmware is streamed to that loader, which checks and writes it
// and reboots the device. Every request is a raw packet [95, sub-code, ...]; every reply is
// awaited for 1000 ms. Numbers are big-endian on the wire.
//
// Every operation returns an aErr code (0 success) and logs under DEBUG_Network_FIRM (the
// reconnection under DEBUG_Network). Main thread only; one entity serves one stage of one transfer.
#include "Entity.h"
#include "Module.h"
#include "UpdaterDisplayInterface.h"
#include "aError.h"

#include <cstdint>

class UpdaterEntity : public Tervane::Axolon::EntityClass {
  public:
    UpdaterEntity();
    ~UpdaterEntity() override;

    // Binds the entity to the module (not owned) with command 95 and `index` (the flows pass 0).
    // `validate`: ask the device for its byte sum after every block transfer. `throughRouter`:
    // the device sits behind a router, so its link stays up when it reboots.
    void init(Tervane::Axolon::Module *device, uint8_t index, bool validate, bool throughRouter);

    // INIT; aErrPacket for a reply without the 4-byte load base.
    aErr LoaderInit();
    // PREPARE for one BIRD block (its data, starting with the 4-byte load address); on success
    // blockSize is the device's chunk size. A non-zero status, a short reply or a block size of 0
    // is aErrInvalidOption; a block shorter than its address is aErrParam.
    aErr TransferPrepare(const uint8_t *block, uint32_t length, uint8_t flags, uint16_t &blockSize);
    // A loader block's payload (after the address) as one block transfer.
    aErr LoaderTransfer(const uint8_t *block, uint32_t length);
    // LOAD. Starting the loader may take the device off the link: without a reply the module is
    // reconnected (5 tries, then 5 under the serial number 0xDEADDEAD on USB) and the reply
    // awaited once more. aErrTimeout when neither came.
    aErr LoaderStart();
    // Whether option 10 of command 95 can be set; when it can, block data travels as one UEI
    // byte value per chunk. Returns the device's answer.
    aErr CheckUEIDataSupport();
    // Switches the link to pooled packets when bit 31 of the device's protocol features is set.
    aErr CheckPooledPacketsSupport();
    // A firmware block's payload in chunks of blockSize, each checked and written; draws the
    // progress bar. aErrParam for a block shorter than its address or a block size of 0.
    aErr FirmwareTransfer(const uint8_t *block, uint32_t length, uint16_t blockSize, UpdaterDisplayInterface &display);
    // WRITE of the last `count` bytes (16 bits on the wire; more is aErrParam).
    aErr FirmwareWrite(uint32_t count);
    // REBOOT, then waits (spinner, 250 ms passes) until the link drops: one pass through a
    // router, at most 10 s otherwise. Returns the send result, not the wait's.
    aErr LoaderReboot(UpdaterDisplayInterface &display);

    // Re-establishes the module's connection, sleeping delayMs after each failed attempt.
    aErr _reconnect(uint32_t delayMs);
    // Sends bytes (DATA packets, or one UEI byte value) and, with validate, checks the device's
    // byte sum; `packets` counts the acknowledged packets. A DATA packet whose acknowledged
    // count keeps differing is sent at most 5 times, then aErrPacket.
    aErr _block_transfer(const uint8_t *data, uint32_t size, uint32_t &packets);
    aErr _block_transfer_uei_helper(const uint8_t *data, uint32_t size, uint32_t &packets, uint32_t &sum);

  private:
    Tervane::Axolon::Module *m_module = nullptr;
    bool m_validate = true;
    bool m_throughRouter = false;
    bool m_ueiDataSupported = false;
};
