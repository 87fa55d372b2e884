// Slot set-up shared by the fuzz targets that feed a parser through a file
// of the slot: a temporary slot directory made once at start-up, entered,
// and removed at exit.
//
// The target works inside that directory from start-up on, so corpus
// directories and -artifact_prefix must be given as absolute paths (as
// fuzz/run_all.sh does). Not thread-safe; call enter_fuzz_slot() once, from
// LLVMFuzzerInitialize.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace fuzz_slot {

inline std::string& slot_dir() {
    static std::string dir;
    return dir;
}

inline void remove_slot() {
    std::error_code ec;
    std::filesystem::current_path("/", ec);
    std::filesystem::remove_all(slot_dir(), ec);
}

// Makes "$TMPDIR/<name>.XXXXXX" (or under /tmp) and works in it until exit;
// aborts when it cannot. The parser's log lines go to a null stream. Only
// the stream is swapped, not descriptor 2: the fuzzer's own output and
// sanitizer reports stay visible. Standard input reads nothing, so a link
// file naming it never waits for a terminal.
inline void enter_fuzz_slot(const char* name) {
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + ".XXXXXX";
    if (!mkdtemp(&templ[0]) || chdir(templ.c_str()) != 0) abort();
    slot_dir() = templ;
    atexit(remove_slot);
    stderr = fopen("/dev/null", "w");
    int null_fd = open("/dev/null", O_RDONLY);
    if (!stderr || null_fd < 0 || dup2(null_fd, 0) < 0) abort();
    close(null_fd);
}

// Replaces the slot's file `name` with the input; aborts when it cannot.
inline void write_slot_file(const char* name, const uint8_t* data, size_t size) {
    FILE* f = fopen(name, "wb");
    if (!f) abort();
    fwrite(data, 1, size, f);
    fclose(f);
}

}  // namespace fuzz_slot
