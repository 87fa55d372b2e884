#include "app_ipc.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "error_numbers.h"
#include "miofile.h"
#include "parse.h"
#include "util.h"

namespace {

constexpr const char* kCaller = "parse_init_data_file";
constexpr const char* kPrefsStart = "<project_preferences>\n";
constexpr const char* kPrefsEnd = "</project_preferences>\n";

// Room for a name escaped by xml_escape: six characters per byte at most.
constexpr int kEscapedNameSize = 2048;

using Text256 = char[256];

struct TextField {
    const char* name;
    Text256 APP_INIT_DATA::*field;
};
struct IntField {
    const char* name;
    int APP_INIT_DATA::*field;
};
struct DoubleField {
    const char* name;
    double APP_INIT_DATA::*field;
};
struct BoolField {
    const char* name;
    bool APP_INIT_DATA::*field;
};

const TextField kTextFields[] = {
    {"app_name", &APP_INIT_DATA::app_name},
    {"symstore", &APP_INIT_DATA::symstore},
    {"acct_mgr_url", &APP_INIT_DATA::acct_mgr_url},
    {"user_name", &APP_INIT_DATA::user_name},
    {"team_name", &APP_INIT_DATA::team_name},
    {"project_dir", &APP_INIT_DATA::project_dir},
    {"tavro_dir", &APP_INIT_DATA::tavro_dir},
    {"wu_name", &APP_INIT_DATA::wu_name},
    {"result_name", &APP_INIT_DATA::result_name},
    {"authenticator", &APP_INIT_DATA::authenticator},
};

const IntField kIntFields[] = {
    {"major_version", &APP_INIT_DATA::major_version},
    {"minor_version", &APP_INIT_DATA::minor_version},
    {"release", &APP_INIT_DATA::release},
    {"app_version", &APP_INIT_DATA::app_version},
    {"userid", &APP_INIT_DATA::userid},
    {"teamid", &APP_INIT_DATA::teamid},
    {"hostid", &APP_INIT_DATA::hostid},
    {"slot", &APP_INIT_DATA::slot},
    {"client_pid", &APP_INIT_DATA::client_pid},
    {"gpu_device_num", &APP_INIT_DATA::gpu_device_num},
    {"gpu_opencl_dev_index", &APP_INIT_DATA::gpu_opencl_dev_index},
    {"shm_key", &APP_INIT_DATA::shm_key},
};

const DoubleField kDoubleFields[] = {
    {"user_total_credit", &APP_INIT_DATA::user_total_credit},
    {"user_expavg_credit", &APP_INIT_DATA::user_expavg_credit},
    {"host_total_credit", &APP_INIT_DATA::host_total_credit},
    {"host_expavg_credit", &APP_INIT_DATA::host_expavg_credit},
    {"resource_share_fraction", &APP_INIT_DATA::resource_share_fraction},
    {"starting_elapsed_time", &APP_INIT_DATA::starting_elapsed_time},
    {"rsc_fpops_est", &APP_INIT_DATA::rsc_fpops_est},
    {"rsc_fpops_bound", &APP_INIT_DATA::rsc_fpops_bound},
    {"rsc_memory_bound", &APP_INIT_DATA::rsc_memory_bound},
    {"rsc_disk_bound", &APP_INIT_DATA::rsc_disk_bound},
    {"computation_deadline", &APP_INIT_DATA::computation_deadline},
    {"fraction_done_start", &APP_INIT_DATA::fraction_done_start},
    {"fraction_done_end", &APP_INIT_DATA::fraction_done_end},
    {"gpu_usage", &APP_INIT_DATA::gpu_usage},
    {"ncpus", &APP_INIT_DATA::ncpus},
    {"checkpoint_period", &APP_INIT_DATA::checkpoint_period},
    {"wu_cpu_time", &APP_INIT_DATA::wu_cpu_time},
};

const BoolField kBoolFields[] = {
    {"using_sandbox", &APP_INIT_DATA::using_sandbox},
    {"vm_extensions_disabled", &APP_INIT_DATA::vm_extensions_disabled},
    {"vbox_window", &APP_INIT_DATA::vbox_window},
};

// Elements whose content may be a credential: the authenticator, and the
// proxy settings with their passwords.
const char* const kSecretElements[] = {"authenticator", "proxy_info"};

bool starts_with(const char* s, const char* prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

bool ends_with(const char* s, const char* suffix) {
    size_t n = strlen(s), k = strlen(suffix);
    return n >= k && strcmp(s + n - k, suffix) == 0;
}

// The secret element that `tag` opens in a form no reader takes: the empty
// element, or a start tag whose attributes held a '/' (the reader adds every
// '/' to the name). Whatever follows such a tag up to its end tag may be the
// secret itself. Null for any other tag.
const char* secret_opened_by(const char* tag) {
    for (const char* name : kSecretElements) {
        if (starts_with(tag, name) && tag[strlen(name)] == '/') return name;
    }
    return nullptr;
}

bool is_end_tag_of(const char* tag, const char* name) {
    return tag[0] == '/' && strcmp(tag + 1, name) == 0;
}

// One of the record's plain fields; false when `xp` holds none of them or
// the value was refused.
bool parse_field(XML_PARSER& xp, APP_INIT_DATA& aid) {
    for (const TextField& t : kTextFields) {
        if (xp.parse_str_cut(t.name, aid.*t.field, sizeof(Text256))) return true;
    }
    if (xp.parse_str_cut("gpu_type", aid.gpu_type, sizeof aid.gpu_type)) return true;
    for (const IntField& i : kIntFields) {
        if (xp.parse_int(i.name, aid.*i.field)) return true;
    }
    for (const DoubleField& d : kDoubleFields) {
        if (xp.parse_double(d.name, aid.*d.field)) return true;
    }
    for (const BoolField& b : kBoolFields) {
        if (xp.parse_bool(b.name, aid.*b.field)) return true;
    }
    return false;
}

// Text between elements is left over from a value that the readers could
// not take, and could be part of any value, the authenticator included: it
// is reported by its length only.
void report_unexpected_text(const char* text) {
    fprintf(stderr, "%s: unexpected text in init_data.xml: [%zu bytes not shown]\n",
            time_to_string(dtime()), strlen(text));
}

// The project_preferences element; the reader stands right after its start
// tag. An element given twice keeps the second.
int read_project_preferences(FILE* f, APP_INIT_DATA& aid) {
    char* text = nullptr;
    int retval = dup_element(f, "project_preferences", &text);
    if (retval) return retval;
    free(aid.project_preferences);
    aid.project_preferences = text;
    return 0;
}

// Escapes the two characters that could end a text element early or start
// a new one, so that a value from outside (a work unit name, a path) cannot
// inject elements into the file. Other bytes stay as they are, which keeps
// paths in any character set as short as they were.
std::string escape_markup(const char* text) {
    std::string out;
    for (const char* p = text; *p; ++p) {
        if (*p == '&') {
            out += "&amp;";
        } else if (*p == '<') {
            out += "&lt;";
        } else {
            out += *p;
        }
    }
    return out;
}

void write_text(MIOFILE& out, const char* name, const char* value) {
    out.printf("<%s>%s</%s>\n", name, escape_markup(value).c_str(), name);
}

void write_text_if_set(MIOFILE& out, const char* name, const char* value) {
    if (*value) write_text(out, name, value);
}

void write_name_if_set(MIOFILE& out, const char* name, const char* value) {
    if (!*value) return;
    char escaped[kEscapedNameSize];
    xml_escape(value, escaped, sizeof escaped);
    out.printf("<%s>%s</%s>\n", name, escaped, name);
}

// A text in the form the reader stores (the whole element, with the line
// feed that the element copy puts after the start tag in place of the rest
// of that line) is written as the element it was read from, so that reading
// and writing again gives the same bytes. Any other text is wrapped in the
// element's tags, on lines of their own.
void write_project_preferences(MIOFILE& out, const char* prefs) {
    if (!prefs || !*prefs) return;
    if (starts_with(prefs, kPrefsStart) && ends_with(prefs, kPrefsEnd)) {
        out.printf("<project_preferences>%s", prefs + strlen(kPrefsStart));
        return;
    }
    out.printf("%s%s%s%s", kPrefsStart, prefs, ends_with(prefs, "\n") ? "" : "\n", kPrefsEnd);
}

}  // namespace

APP_INIT_DATA::APP_INIT_DATA() : project_preferences(nullptr) { clear(); }

APP_INIT_DATA::APP_INIT_DATA(const APP_INIT_DATA& other) : project_preferences(nullptr) {
    copy(other);
}

APP_INIT_DATA& APP_INIT_DATA::operator=(const APP_INIT_DATA& other) {
    copy(other);
    return *this;
}

APP_INIT_DATA::~APP_INIT_DATA() {
    free(project_preferences);
    project_preferences = nullptr;
}

void APP_INIT_DATA::clear() {
    major_version = 0;
    minor_version = 0;
    release = 0;
    app_version = 0;
    app_name[0] = 0;
    symstore[0] = 0;
    acct_mgr_url[0] = 0;
    free(project_preferences);
    project_preferences = nullptr;
    userid = 0;
    teamid = 0;
    hostid = 0;
    user_name[0] = 0;
    team_name[0] = 0;
    project_dir[0] = 0;
    tavro_dir[0] = 0;
    wu_name[0] = 0;
    result_name[0] = 0;
    authenticator[0] = 0;
    slot = 0;
    client_pid = 0;
    user_total_credit = 0;
    user_expavg_credit = 0;
    host_total_credit = 0;
    host_expavg_credit = 0;
    resource_share_fraction = 0;
    host_info.clear_host_info();
    // The host description's own clearing keeps its coprocessors; a record
    // read again from a file without them must not show the old ones.
    host_info.coprocs.clear();
    proxy_info.clear();
    // init() is defaults() plus the source and time of the preferences, which
    // would otherwise survive from an earlier file.
    global_preferences.init();
    starting_elapsed_time = 0;
    using_sandbox = false;
    vm_extensions_disabled = false;
    rsc_fpops_est = 0;
    rsc_fpops_bound = 0;
    rsc_memory_bound = 0;
    rsc_disk_bound = 0;
    computation_deadline = 0;
    fraction_done_start = 0;
    fraction_done_end = 0;
    gpu_type[0] = 0;
    gpu_device_num = -1;
    gpu_opencl_dev_index = -1;
    gpu_usage = 0;
    ncpus = 0;
    vbox_window = false;
    checkpoint_period = 0;
    shm_key = 0;
    wu_cpu_time = 0;
}

void APP_INIT_DATA::copy(const APP_INIT_DATA& other) {
    if (this == &other) return;
    major_version = other.major_version;
    minor_version = other.minor_version;
    release = other.release;
    app_version = other.app_version;
    safe_strcpy(app_name, other.app_name);
    safe_strcpy(symstore, other.symstore);
    safe_strcpy(acct_mgr_url, other.acct_mgr_url);
    free(project_preferences);
    // A copy that cannot be allocated leaves none rather than a shared text.
    project_preferences = other.project_preferences ? strdup(other.project_preferences) : nullptr;
    userid = other.userid;
    teamid = other.teamid;
    hostid = other.hostid;
    safe_strcpy(user_name, other.user_name);
    safe_strcpy(team_name, other.team_name);
    safe_strcpy(project_dir, other.project_dir);
    safe_strcpy(tavro_dir, other.tavro_dir);
    safe_strcpy(wu_name, other.wu_name);
    safe_strcpy(result_name, other.result_name);
    safe_strcpy(authenticator, other.authenticator);
    slot = other.slot;
    client_pid = other.client_pid;
    user_total_credit = other.user_total_credit;
    user_expavg_credit = other.user_expavg_credit;
    host_total_credit = other.host_total_credit;
    host_expavg_credit = other.host_expavg_credit;
    resource_share_fraction = other.resource_share_fraction;
    host_info = other.host_info;
    proxy_info = other.proxy_info;
    global_preferences = other.global_preferences;
    starting_elapsed_time = other.starting_elapsed_time;
    using_sandbox = other.using_sandbox;
    vm_extensions_disabled = other.vm_extensions_disabled;
    rsc_fpops_est = other.rsc_fpops_est;
    rsc_fpops_bound = other.rsc_fpops_bound;
    rsc_memory_bound = other.rsc_memory_bound;
    rsc_disk_bound = other.rsc_disk_bound;
    computation_deadline = other.computation_deadline;
    fraction_done_start = other.fraction_done_start;
    fraction_done_end = other.fraction_done_end;
    safe_strcpy(gpu_type, other.gpu_type);
    gpu_device_num = other.gpu_device_num;
    gpu_opencl_dev_index = other.gpu_opencl_dev_index;
    gpu_usage = other.gpu_usage;
    ncpus = other.ncpus;
    vbox_window = other.vbox_window;
    checkpoint_period = other.checkpoint_period;
    shm_key = other.shm_key;
    wu_cpu_time = other.wu_cpu_time;
}

int write_init_data_file(FILE* f, APP_INIT_DATA& aid) {
    MIOFILE out;
    out.init_file(f);
    out.printf(
        "<app_init_data>\n"
        "<major_version>%d</major_version>\n"
        "<minor_version>%d</minor_version>\n"
        "<release>%d</release>\n"
        "<app_version>%d</app_version>\n"
        "<userid>%d</userid>\n"
        "<teamid>%d</teamid>\n"
        "<hostid>%d</hostid>\n",
        aid.major_version, aid.minor_version, aid.release, aid.app_version, aid.userid, aid.teamid,
        aid.hostid);
    write_text_if_set(out, "app_name", aid.app_name);
    write_text_if_set(out, "symstore", aid.symstore);
    write_text_if_set(out, "acct_mgr_url", aid.acct_mgr_url);
    write_project_preferences(out, aid.project_preferences);
    write_name_if_set(out, "team_name", aid.team_name);
    write_name_if_set(out, "user_name", aid.user_name);
    write_text_if_set(out, "project_dir", aid.project_dir);
    write_text_if_set(out, "tavro_dir", aid.tavro_dir);
    write_text_if_set(out, "authenticator", aid.authenticator);
    write_text_if_set(out, "wu_name", aid.wu_name);
    write_text_if_set(out, "result_name", aid.result_name);
    out.printf("<shm_key>%d</shm_key>\n", aid.shm_key);
    out.printf(
        "<slot>%d</slot>\n"
        "<client_pid>%d</client_pid>\n"
        "<wu_cpu_time>%f</wu_cpu_time>\n"
        "<starting_elapsed_time>%f</starting_elapsed_time>\n"
        "<using_sandbox>%d</using_sandbox>\n"
        "<vm_extensions_disabled>%d</vm_extensions_disabled>\n"
        "<user_total_credit>%f</user_total_credit>\n"
        "<user_expavg_credit>%f</user_expavg_credit>\n"
        "<host_total_credit>%f</host_total_credit>\n"
        "<host_expavg_credit>%f</host_expavg_credit>\n"
        "<resource_share_fraction>%f</resource_share_fraction>\n"
        "<checkpoint_period>%f</checkpoint_period>\n"
        "<fraction_done_start>%f</fraction_done_start>\n"
        "<fraction_done_end>%f</fraction_done_end>\n",
        aid.slot, aid.client_pid, aid.wu_cpu_time, aid.starting_elapsed_time,
        aid.using_sandbox ? 1 : 0, aid.vm_extensions_disabled ? 1 : 0, aid.user_total_credit,
        aid.user_expavg_credit, aid.host_total_credit, aid.host_expavg_credit,
        aid.resource_share_fraction, aid.checkpoint_period, aid.fraction_done_start,
        aid.fraction_done_end);
    write_text(out, "gpu_type", aid.gpu_type);
    out.printf(
        "<gpu_device_num>%d</gpu_device_num>\n"
        "<gpu_opencl_dev_index>%d</gpu_opencl_dev_index>\n"
        "<gpu_usage>%f</gpu_usage>\n"
        "<ncpus>%f</ncpus>\n"
        "<rsc_fpops_est>%f</rsc_fpops_est>\n"
        "<rsc_fpops_bound>%f</rsc_fpops_bound>\n"
        "<rsc_memory_bound>%f</rsc_memory_bound>\n"
        "<rsc_disk_bound>%f</rsc_disk_bound>\n"
        "<computation_deadline>%f</computation_deadline>\n"
        "<vbox_window>%d</vbox_window>\n",
        aid.gpu_device_num, aid.gpu_opencl_dev_index, aid.gpu_usage, aid.ncpus, aid.rsc_fpops_est,
        aid.rsc_fpops_bound, aid.rsc_memory_bound, aid.rsc_disk_bound, aid.computation_deadline,
        aid.vbox_window ? 1 : 0);
    aid.host_info.write(out, true, true);
    aid.proxy_info.write(out);
    aid.global_preferences.write(out);
    out.printf("</app_init_data>\n");
    return 0;
}

int parse_init_data_file(FILE* f, APP_INIT_DATA& aid) {
    MIOFILE in;
    in.init_file(f);
    XML_PARSER xp(&in);
    if (!xp.parse_start("app_init_data")) {
        fprintf(stderr, "%s: no start tag in app init data\n", time_to_string(dtime()));
        return ERR_XML_PARSE;
    }
    aid.clear();
    aid.fraction_done_start = 0;
    aid.fraction_done_end = 1;
    // Set while the content of a secret element that no reader could take
    // goes by: its tags are passed over without naming them.
    const char* in_secret = nullptr;
    while (!xp.get_tag()) {
        if (!xp.at_tag) {
            report_unexpected_text(xp.tag_text);
            continue;
        }
        if (xp.is_tag("/app_init_data")) return 0;
        if (in_secret && is_end_tag_of(xp.tag_text, in_secret)) {
            in_secret = nullptr;
            continue;
        }
        if (const char* secret = secret_opened_by(xp.tag_text)) {
            if (strcmp(xp.tag_text, "authenticator/") == 0) aid.authenticator[0] = 0;
            in_secret = secret;
            continue;
        }
        if (xp.is_tag("project_preferences")) {
            int retval = read_project_preferences(f, aid);
            if (retval) return retval;
        } else if (xp.is_tag("global_preferences")) {
            bool venue_found = false;
            GLOBAL_PREFS_MASK mask;
            int retval = aid.global_preferences.parse(xp, "", venue_found, mask);
            if (retval) return retval;
        } else if (xp.is_tag("host_info")) {
            aid.host_info.parse(xp, false);
        } else if (xp.is_tag("proxy_info")) {
            aid.proxy_info.parse(xp);
        } else if (!parse_field(xp, aid)) {
            // Unknown, or a value the reader refused: the rest of the
            // element goes, up to its end tag.
            xp.skip_unexpected(xp.tag_text, in_secret == nullptr, kCaller);
            continue;
        }
        in_secret = nullptr;
    }
    fprintf(stderr, "%s: parse_init_data_file: no end tag\n", time_to_string(dtime()));
    return ERR_XML_PARSE;
}
