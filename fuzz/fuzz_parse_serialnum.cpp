// Feeds arbitrary serial numbers to the serial-number splitter: the first
// byte picks small output sizes for the bounded form, the rest is the text,
// which also goes through the form with the usual 256-byte buffers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "str_util.h"

namespace {

void check_terminated(const char* part, size_t len) {
    if (len > 0 && memchr(part, 0, len) == nullptr) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string serial(reinterpret_cast<const char*>(data) + 1, size - 1);

    char tavro[PARSE_SERIALNUM_PART_LEN], vbox[PARSE_SERIALNUM_PART_LEN],
        other[PARSE_SERIALNUM_PART_LEN];
    parse_serialnum(serial.c_str(), tavro, vbox, other);
    check_terminated(tavro, sizeof(tavro));
    check_terminated(vbox, sizeof(vbox));
    check_terminated(other, sizeof(other));

    // Exactly sized heap buffers let the address sanitizer see any overrun.
    size_t sizes[3] = {static_cast<size_t>(data[0] & 7) + 1,
                       static_cast<size_t>((data[0] >> 3) & 7) + 1,
                       static_cast<size_t>(data[0] >> 6) + 1};
    char* t = new char[sizes[0]];
    char* v = new char[sizes[1]];
    char* o = new char[sizes[2]];
    parse_serialnum(serial.c_str(), t, sizes[0], v, sizes[1], o, sizes[2]);
    check_terminated(t, sizes[0]);
    check_terminated(v, sizes[1]);
    check_terminated(o, sizes[2]);
    delete[] t;
    delete[] v;
    delete[] o;
    return 0;
}
