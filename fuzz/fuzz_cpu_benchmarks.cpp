// Feeds each input to the benchmark file reader as a stream in memory.
// Properties checked: the reader returns 0; each of its five fields is left
// as it was or given a finite value; no other field of the record changes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hostinfo.h"
#include "util.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

constexpr double kUnset = -7.25;  // a value the record starts with

bool unset_or_finite(double x) { return x == kUnset || tavro_is_finite(x); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A stream over no bytes is not portable; the empty file is a unit test.
    if (size == 0) return 0;
    std::vector<char> bytes(data, data + size);
    FILE* f = fmemopen(bytes.data(), bytes.size(), "r");
    if (!f) return 0;

    HOST_INFO h;
    h.p_fpops = h.p_iops = h.p_membw = h.p_calculated = h.m_cache = kUnset;
    h.m_swap = kUnset;
    h.p_ncpus = 3;
    check(h.parse_cpu_benchmarks(f) == 0);
    fclose(f);

    check(unset_or_finite(h.p_fpops));
    check(unset_or_finite(h.p_iops));
    check(unset_or_finite(h.p_membw));
    check(unset_or_finite(h.p_calculated));
    check(unset_or_finite(h.m_cache));
    check(h.m_swap == kUnset && h.p_ncpus == 3 && h.p_features[0] == 0);
    return 0;
}
