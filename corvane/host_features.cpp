// The host's own processor features for a run without a client.

#include "host_features.h"

#include <cstring>
#include <string>

#include "api.h"
#include "vboxlogging.h"

void use_own_host_features(HOST_INFO& host) {
    if (!tavro_is_standalone()) return;
    std::string source;
    if (get_host_cpu_features(host.p_features, sizeof host.p_features, source) != 0) {
        // On failure source serves as the reason in the log, on success as the origin of the
        // flags.
        vboxlog_msg(
            "Detected: no client; this host's processor features cannot be read (%s), so "
            "hardware acceleration counts as absent.",
            source.c_str());
        return;
    }
    // Either flag will do, since processor families name the extension differently. The result
    // only chooses the wording of the log line; the record was already filled above.
    const bool vmx = strstr(host.p_features, "vmx") || strstr(host.p_features, "svm");
    vboxlog_msg("Detected: no client; processor features read from this host (%s)%s.",
                source.c_str(),
                vmx ? ", with hardware virtualisation" : ", without hardware virtualisation");
}
