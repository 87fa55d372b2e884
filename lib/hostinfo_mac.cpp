// The host's processor features on macOS: not read yet, so a run without a
// client reports them as unknown.

#include <string>

#include "error_numbers.h"
#include "hostinfo.h"

int get_host_cpu_features(char* features, int size, std::string& source) {
    source = "(none on this platform)";
    if (size > 0) features[0] = 0;
    return ERR_NOT_IMPLEMENTED;
}
