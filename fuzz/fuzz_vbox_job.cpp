// Feeds each input to the job parser as the slot's "vbox_job.xml", in a
// temporary slot directory made once at start-up and removed at exit.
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

#include <fcntl.h>
#include <unistd.h>

#include "vboxjob.h"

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
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_vbox_job.XXXXXX";
    if (!mkdtemp(&templ[0]) || chdir(templ.c_str()) != 0) abort();
    slot_dir = templ;
    atexit(remove_slot);
    // The parser's log lines go to a null stream. Only the stream is swapped,
    // not descriptor 2: the fuzzer's own output and sanitizer reports stay
    // visible. A link file naming standard input must not wait for a terminal.
    stderr = fopen("/dev/null", "w");
    int null_fd = open("/dev/null", O_RDONLY);
    if (!stderr || null_fd < 0 || dup2(null_fd, 0) < 0) abort();
    close(null_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* f = fopen("vbox_job.xml", "wb");
    if (!f) abort();
    fwrite(data, 1, size, f);
    fclose(f);
    VBOX_JOB job;
    job.parse();
    return 0;
}
