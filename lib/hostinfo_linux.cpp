// The host's processor features on Linux: the first processor's flags in
// /proc/cpuinfo.

#include <string>

#include "error_numbers.h"
#include "hostinfo.h"
#include "util.h"

namespace {

constexpr const char* kCpuinfo = "/proc/cpuinfo";
// The first processor's block comes first; a host with many processors
// need not be read whole.
constexpr unsigned long kCpuinfoRead = 64 * 1024;

}  // namespace

int get_host_cpu_features(char* features, int size, std::string& source) {
    source = kCpuinfo;
    if (size > 0) features[0] = 0;
    std::string text;
    if (read_file_string(kCpuinfo, text, kCpuinfoRead)) return ERR_FOPEN;
    if (size > 0)
        tavro_strlcpy(features, cpuinfo_features(text).c_str(), static_cast<size_t>(size));
    return 0;
}
