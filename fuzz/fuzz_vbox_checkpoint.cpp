// Feeds each input to the checkpoint parser as the slot's
// "vbox_checkpoint.xml", in a temporary slot directory made once at start-up
// and removed at exit.

#include <cstddef>
#include <cstdint>

#include "fuzz_slot.h"
#include "vboxcheckpoint.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_slot::enter_fuzz_slot("fuzz_vbox_checkpoint");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_slot::write_slot_file("vbox_checkpoint.xml", data, size);
    VBOX_CHECKPOINT checkpoint;
    checkpoint.parse();
    return 0;
}
