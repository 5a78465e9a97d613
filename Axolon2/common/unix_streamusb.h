#pragma once
#include "aStream.h"

#include <cstdint>

// A stream over the USB device with this serial number: through the kernel
// driver's node "/dev/axolon.%08X" when it exists, else through libusb.
// aErrParam (null out-pointer or serial 0), aErrMemory, aErrResource (no
// driver record), or the open's failure (aErrNotFound, aErrBusy,
// aErrPermission, aErrConfiguration, ...). Nothing is left behind on failure.
aErr aStream_CreateUSB(uint32_t serialNumber, aStream **stream);
