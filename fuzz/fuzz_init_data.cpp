// Feeds each input to the init data reader from memory, into a record that
// the previous input left filled, then writes the record and reads that back
// (the writer's output must parse), and copies it. Reaches the host
// description, the coprocessors, the proxy settings, the preferences and the
// project preferences. The reader's messages go to a null stream.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app_ipc.h"
#include "error_numbers.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

int parse_bytes(std::vector<char> bytes, APP_INIT_DATA& aid) {
    // A stream over no bytes is not portable; a zero byte ends the input
    // just the same.
    if (bytes.empty()) bytes.push_back('\0');
    FILE* f = fmemopen(bytes.data(), bytes.size(), "r");
    if (!f) abort();
    int retval = parse_init_data_file(f, aid);
    fclose(f);
    return retval;
}

std::vector<char> write_record(APP_INIT_DATA& aid) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    if (!f) abort();
    check(write_init_data_file(f, aid) == 0);
    fclose(f);
    std::vector<char> text(buf, buf + len);
    free(buf);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    stderr = fopen("/dev/null", "w");
    if (!stderr) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One record for the whole run, so that every parse also starts from
    // what an earlier one left behind.
    static APP_INIT_DATA aid;
    int retval = parse_bytes(std::vector<char>(data, data + size), aid);
    check(retval == 0 || retval == ERR_XML_PARSE || retval == ERR_MALLOC);
    if (retval != 0) return 0;
    APP_INIT_DATA copy(aid);
    check(parse_bytes(write_record(copy), copy) == 0);
    return 0;
}
