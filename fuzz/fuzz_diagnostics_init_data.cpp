// Feeds each input to the diagnostics' init data reader through a memory
// stream, and checks that every field it fills stays terminated within its
// size and that a proxy text appears only with the proxy enabled.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "diagnostics.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

template <size_t N>
bool terminated(const char (&field)[N]) {
    return memchr(field, '\0', N) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A stream over no bytes is not portable; a lone zero byte reads the same.
    std::vector<char> bytes(data, data + size);
    if (bytes.empty()) bytes.push_back('\0');
    FILE* f = fmemopen(bytes.data(), bytes.size(), "r");
    check(f != nullptr);
    DIAG_INIT_DATA values;
    diagnostics_read_init_data(f, values);
    fclose(f);
    check(terminated(values.tavro_dir) && terminated(values.symstore) && terminated(values.proxy));
    check(values.proxy_enabled || values.proxy[0] == '\0');
    return 0;
}
