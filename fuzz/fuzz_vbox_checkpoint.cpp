// Feeds each input to the checkpoint parser as the slot's
// "vbox_checkpoint.xml", in a temporary slot directory made once at start-up
// and removed at exit.
//
// The target works inside that directory from start-up on, so corpus
// directories and -artifact_prefix must be given as absolute paths (as
// fuzz/run_all.sh does).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

#include "vboxcheckpoint.h"

namespace {

std::string slot_dir;

void remove_slot() {
    std::error_code ec;
    std::filesystem::current_path("/", ec);
    std::filesystem::remove_all(slot_dir, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmp = getenv("TMPDIR");
    std::string templ =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_vbox_checkpoint.XXXXXX";
    if (!mkdtemp(&templ[0]) || chdir(templ.c_str()) != 0) abort();
    slot_dir = templ;
    atexit(remove_slot);
    // The parser's log lines go to a null stream. Only the stream is swapped,
    // not descriptor 2: the fuzzer's own output and sanitizer reports stay
    // visible.
    stderr = fopen("/dev/null", "w");
    if (!stderr) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* f = fopen("vbox_checkpoint.xml", "wb");
    if (!f) abort();
    fwrite(data, 1, size, f);
    fclose(f);
    VBOX_CHECKPOINT checkpoint;
    checkpoint.parse();
    return 0;
}
