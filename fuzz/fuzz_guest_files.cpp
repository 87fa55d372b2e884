// Feeds each input to the readers of the files that the guest writes into
// the slot's "shared" directory: the first byte picks the file (progress,
// completion trigger, temporary exit trigger, trickle trigger), the rest is
// its content. Checks what the readers promise: a progress between 0 and
// 1, a completion status of 0 or 1.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <sys/stat.h>

#include "corvane_guest_files.h"
#include "fuzz_slot.h"
#include "vbox_vboxmanage.h"

namespace {

vboxmanage::VBOX_VM& vm() {
    static vboxmanage::VBOX_VM* controller = [] {
        auto* v = new vboxmanage::VBOX_VM();
        v->fraction_done_filename = "progress";
        v->completion_trigger_file = "completed";
        v->temporary_exit_trigger_file = "temporary_exit";
        v->trickle_trigger_files.push_back("trickle");
        return v;
    }();
    return *controller;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_slot::enter_fuzz_slot("fuzz_guest_files");
    if (mkdir("shared", 0755) != 0) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t which = data[0] % 4;
    const char* names[] = {"shared/progress", "shared/completed", "shared/temporary_exit",
                           "shared/trickle"};
    fuzz_slot::write_slot_file(names[which], data + 1, size - 1);
    switch (which) {
        case 0: {
            double fraction = 0.5;
            read_fraction_done(fraction, vm());
            if (!(fraction >= 0 && fraction <= 1)) abort();
            break;
        }
        case 1: {
            unsigned long status = 7;
            bool notice = false;
            std::string message;
            read_completion_file_info(status, notice, message, vm());
            if (status > 1) abort();
            break;
        }
        case 2: {
            int delay = -1;
            bool notice = false;
            std::string message;
            read_temporary_exit_file_info(delay, notice, message, vm());
            delete_temporary_exit_trigger_file(vm());
            break;
        }
        default: check_trickle_triggers(vm()); break;
    }
    return 0;
}
