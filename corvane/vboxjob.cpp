#include "vboxjob.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "error_numbers.h"
#include "parse.h"
#include "slot_files.h"
#include "vboxlogging.h"

namespace {

constexpr const char* kJobFile = "vbox_job.xml";
constexpr int kJobPathSize = 1024;

// TCP ports end here; an expanded range stops before passing it, and the
// whole list is bounded likewise, so that a file cannot make the wrapper
// build millions of rules.
constexpr long long kHighestPort = 65535;
constexpr size_t kMaxPortForwards = 65536;

// A number of the job. "nan" converts, but is no number of megabytes or
// seconds: every comparison with it fails, so a duration of it would end
// the task at once and an interval of it would never allow a checkpoint.
// It is refused like any other unreadable value (the caller logs it).
bool parse_number(XML_PARSER& xp, const char* name, double& field) {
    double value;
    if (!xp.parse_double(name, value)) return false;
    if (std::isnan(value)) return false;
    field = value;
    return true;
}

}  // namespace

void VBOX_PORT_FORWARD::clear() {
    host_port = 0;
    guest_port = 0;
    is_remote = false;
    nports = 0;
}

int VBOX_PORT_FORWARD::parse(XML_PARSER& xp) {
    while (!xp.get_tag()) {
        if (xp.is_tag("/port_forward")) {
            if (!host_port) {
                vboxlog_msg("VBOX_PORT_FORWARD::parse(): unspecified host port");
                return ERR_XML_PARSE;
            }
            if (!guest_port) {
                vboxlog_msg("VBOX_PORT_FORWARD::parse(): unspecified guest port");
                return ERR_XML_PARSE;
            }
            return 0;
        }
        if (xp.at_tag &&
            (xp.parse_bool("is_remote", is_remote) || xp.parse_int("host_port", host_port) ||
             xp.parse_int("guest_port", guest_port) || xp.parse_int("nports", nports))) {
            continue;
        }
        vboxlog_msg("VBOX_PORT_FORWARD::parse(): unexpected text %s", xp.tag_text);
    }
    return ERR_XML_PARSE;
}

void VBOX_INTERMEDIATE_UPLOAD::clear() {
    file.clear();
    upload_requested = false;
    upload_done = false;
}

VBOX_JOB::VBOX_JOB() { clear(); }

void VBOX_JOB::clear() {
    os_name.clear();
    vm_disk_controller_type = "ide";
    vm_disk_controller_model = "PIIX4";
    memory_size_mb = 0;
    enable_tuvo_dataformat = false;
    enable_isocontextualization = false;
    enable_cache_disk = false;
    enable_network = false;
    network_bridged_mode = false;
    enable_shared_directory = false;
    enable_floppyio = false;
    enable_remotedesktop = false;
    enable_hulm = false;
    enable_graphics_support = false;
    enable_vm_savestate_usage = false;
    disable_automatic_checkpoints = false;
    job_duration = 0;
    fraction_done_filename.clear();
    pf_guest_port = 0;
    pf_host_port = 0;
    port_forwards.clear();
    minimum_checkpoint_interval = 600;
    intermediate_uploads.clear();
    completion_trigger_file.clear();
    temporary_exit_trigger_file.clear();
    hypervisor.clear();
}

int VBOX_JOB::parse() {
    char path[kJobPathSize];
    tavro_resolve_filename(kJobFile, path, sizeof path);
    FILE* f = tavro_fopen(path, "r");
    if (!f) {
        vboxlog_msg("VBOX_JOB::parse(): can't open job file %s", path);
        return ERR_FOPEN;
    }
    int retval = parse(f);
    fclose(f);
    return retval;
}

int VBOX_JOB::parse(FILE* f) {
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    if (!xp.parse_start("vbox_job")) return ERR_XML_PARSE;
    return parse(xp);
}

int VBOX_JOB::parse(XML_PARSER& xp) {
    while (!xp.get_tag()) {
        if (xp.is_tag("/vbox_job")) return 0;
        if (xp.at_tag) {
            if (parse_scalar(xp) || parse_list_item(xp)) continue;
            if (xp.is_tag("port_forward")) {
                // An incomplete rule is kept like any other: its parse has
                // logged what is missing.
                VBOX_PORT_FORWARD rule;
                rule.parse(xp);
                add_port_forward(rule);
                continue;
            }
        }
        // An unknown element is not skipped: its children come next and are
        // taken as if they stood at the top level.
        vboxlog_msg("VBOX_JOB::parse(): unexpected text %s", xp.tag_text);
    }
    return ERR_XML_PARSE;
}

bool VBOX_JOB::parse_scalar(XML_PARSER& xp) {
    return xp.parse_string("vm_disk_controller_type", vm_disk_controller_type) ||
           xp.parse_string("vm_disk_controller_model", vm_disk_controller_model) ||
           xp.parse_string("os_name", os_name) ||
           xp.parse_string("hypervisor", hypervisor) ||
           parse_number(xp, "memory_size_mb", memory_size_mb) ||
           parse_number(xp, "job_duration", job_duration) ||
           parse_number(xp, "minimum_checkpoint_interval", minimum_checkpoint_interval) ||
           xp.parse_string("fraction_done_filename", fraction_done_filename) ||
           xp.parse_bool("enable_tuvo_dataformat", enable_tuvo_dataformat) ||
           xp.parse_bool("enable_network", enable_network) ||
           xp.parse_bool("network_bridged_mode", network_bridged_mode) ||
           xp.parse_bool("enable_shared_directory", enable_shared_directory) ||
           xp.parse_bool("enable_floppyio", enable_floppyio) ||
           xp.parse_bool("enable_cache_disk", enable_cache_disk) ||
           xp.parse_bool("enable_isocontextualization", enable_isocontextualization) ||
           xp.parse_bool("enable_remotedesktop", enable_remotedesktop) ||
           xp.parse_bool("enable_hulm", enable_hulm) ||
           xp.parse_bool("enable_graphics_support", enable_graphics_support) ||
           xp.parse_bool("enable_vm_savestate_usage", enable_vm_savestate_usage) ||
           xp.parse_bool("disable_automatic_checkpoints", disable_automatic_checkpoints) ||
           xp.parse_int("pf_guest_port", pf_guest_port) ||
           xp.parse_int("pf_host_port", pf_host_port);
}

bool VBOX_JOB::parse_list_item(XML_PARSER& xp) {
    std::string text;
    if (xp.parse_string("copy_to_shared", text)) {
        copy_to_shared.push_back(text);
    } else if (xp.parse_string("trickle_trigger_file", text)) {
        trickle_trigger_files.push_back(text);
    } else if (xp.parse_string("completion_trigger_file", text)) {
        completion_trigger_file = text;
    } else if (xp.parse_string("temporary_exit_trigger_file", text)) {
        temporary_exit_trigger_file = text;
    } else if (xp.parse_string("intermediate_upload_file", text)) {
        VBOX_INTERMEDIATE_UPLOAD upload;
        upload.file = text;
        intermediate_uploads.push_back(upload);
    } else {
        return false;
    }
    return true;
}

// A rule with nports above 0 stands for that many consecutive rules, both
// ports counting up; below 0 for none. The expansion never passes the
// highest TCP port (the rule as written is always kept), and the list never
// grows past kMaxPortForwards.
void VBOX_JOB::add_port_forward(const VBOX_PORT_FORWARD& rule) {
    if (rule.nports < 0) return;
    long long count = std::max(rule.nports, 1);
    long long top = std::max(rule.host_port, rule.guest_port);
    long long fitting = std::max(1LL, std::min(count, kHighestPort - top + 1));
    if (fitting < count) {
        vboxlog_msg("WARNING: port_forward of %d ports from host port %d and guest port %d "
                    "passes port %lld; cut to %lld",
                    rule.nports, rule.host_port, rule.guest_port, kHighestPort, fitting);
    }
    long long room = static_cast<long long>(kMaxPortForwards) -
                     static_cast<long long>(port_forwards.size());
    if (fitting > room) {
        vboxlog_msg("WARNING: more than %zu port forwarding rules; the rest are dropped",
                    kMaxPortForwards);
        fitting = room;
    }
    VBOX_PORT_FORWARD one = rule;
    one.nports = 0;
    for (long long i = 0; i < fitting; ++i) {
        one.host_port = static_cast<int>(rule.host_port + i);
        one.guest_port = static_cast<int>(rule.guest_port + i);
        port_forwards.push_back(one);
    }
}
