// Feeds each input to the graphics status reader as the slot's
// "graphics_status.xml", in a temporary slot directory made once at start-up
// and removed at exit. Property checked: what the reader accepts, written
// back by the writer, reads back as the same values and flags.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_slot.h"
#include "graphics.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

// The writer keeps six decimals.
bool same_value(double a, double b) {
    if (!std::isfinite(a) || std::fabs(a) > 1e12) return true;
    return std::fabs(a - b) <= 1e-6 + 1e-15 * std::fabs(a);
}

struct Reading {
    double updated = 0, cpu = 0, elapsed = 0, fraction = 0;
    TAVRO_STATUS status;
    int parse() {
        return tavro_parse_graphics_status(&updated, &cpu, &elapsed, &fraction, &status);
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_slot::enter_fuzz_slot("fuzz_graphics_status");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_slot::write_slot_file(GRAPHICS_STATUS_FILE, data, size);
    Reading first;
    if (first.parse() != 0) return 0;
    check(first.status.reread_app_info == 0 && first.status.wss == 0 && first.status.max_wss == 0);

    tavro_status = first.status;
    check(tavro_write_graphics_status(first.cpu, first.elapsed, first.fraction) == 0);
    Reading second;
    check(second.parse() == 0);
    check(same_value(first.cpu, second.cpu));
    check(same_value(first.elapsed, second.elapsed));
    check(same_value(first.fraction, second.fraction));
    check(second.status.no_heartbeat == first.status.no_heartbeat);
    check(second.status.suspended == first.status.suspended);
    check(second.status.quit_request == first.status.quit_request);
    check(second.status.abort_request == first.status.abort_request);
    check(second.status.network_suspended == first.status.network_suspended);
    return 0;
}
