// Feeds arbitrary bytes to the two process-list line parsers: the
// process-status tool's line and the /proc stat line. The bytes up to the
// first zero byte are the line; a record must come back with its command
// ended within its buffer, and the stat parser gets units taken from the
// last byte, zero ones included.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "procinfo.h"

namespace {

void check_record(const PROCINFO& p) {
    if (memchr(p.command, 0, sizeof p.command) == nullptr) __builtin_trap();
    if (!p.child_pids.empty() || p.system_time != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string line(reinterpret_cast<const char*>(data), size);
    line.resize(strlen(line.c_str()));

    PROCINFO p;
    if (parse_ps_line(line.c_str(), p)) check_record(p);

    long unit = size > 0 ? static_cast<long>(data[size - 1] % 4) * 50 : 100;
    if (parse_proc_stat_line(line.c_str(), unit, unit * 41, p)) check_record(p);
    return 0;
}
