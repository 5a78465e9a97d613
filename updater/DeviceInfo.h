#pragma once
#include <cstdint>
#include <string>

#include "aError.h"
#include "discover.h"

// One device that discovery found, as far as it could be read. A plain value; a new one has
// every number 0 and both texts empty.
struct DeviceInfo {
    // How the device is reached. module and router are what the device itself reported once it
    // was read; the other fields are what discovery delivered.
    linkSpec spec{};
    uint16_t network_address = 0; // I2C address behind a router; 0 when found directly
    uint32_t build = 0;           // 0 when not read
    uint8_t major = 0;
    uint8_t minor = 0;
    uint32_t patch = 0;
    std::string model_name;
    std::string name;      // empty when not read, and for firmware without names
    aErr error = aErrNone; // the first failure while connecting or reading
};
