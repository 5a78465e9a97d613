#pragma once
// The serial download exchanges over the ROM's USB HID channel (hidapi, hidraw back end).
// Reports: 1 command, 2 data (out); 3 HAB mode (5 bytes with the id), 4 response (65) (in).
#include "SDPLoader.h"

#include <cstdint>

struct hid_device_;

class HID_SDPLoader : public SDPLoader_Interface {
  public:
    HID_SDPLoader(uint16_t vendorId, uint16_t productId) : vendor(vendorId), product(productId) {}
    ~HID_SDPLoader() override;

    // hid_init, then the first device with the vendor and product ids.
    bool init() override;
    // One report as given (id first); hidapi's count, -1 on failure.
    ssize_t writeData(const SDPBytes &packet) override;
    // Reports until one does not come within timeoutMs; once a response report is in, only
    // what is already queued. A HAB report contributes its id and four bytes, any other
    // report what was read.
    ssize_t readData(SDPBytes &out, unsigned timeoutMs) override;
    // Only a HAB report followed by a response report (70 bytes) holds a word.
    bool getDataFromBuffer(const SDPBytes &in, unsigned offset, uint32_t &value) override;
    // Each HAB report and the response report after it; a HAB report without one is stray.
    std::vector<uint32_t> takeResponses(SDPBytes &in, size_t &stray) override;

  private:
    hid_device_ *handle = nullptr;
    uint16_t vendor;
    uint16_t product;
};
