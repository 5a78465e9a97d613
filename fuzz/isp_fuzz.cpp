// libFuzzer main; the checks live in FuzzTargets.cpp, which the unit tests replay.
#include "FuzzTargets.h"

#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    FuzzLogEverything();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!FuzzIspReplies(data, size))
        abort();
    return 0;
}

// The ISP readers wait for the line's transmission time and pause between empty reads; the
// fuzzer's bytes are all there at once, so this binary links with its sleep wrapped to return
// at once (see fuzz.cmake) and runs the readers at full speed.
extern "C" void __wrap__Z13aTime_MSSleepj(uint32_t) {}
