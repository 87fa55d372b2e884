// A target for checking the replay driver itself: it aborts on an input
// that begins with "boom", and on any input when its set-up did not run
// first. Its set-up leaves the working folder, as the slot targets do.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace {
bool initialized = false;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    initialized = chdir("/") == 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!initialized) abort();
    if (size >= 4 && memcmp(data, "boom", 4) == 0) abort();
    return 0;
}
