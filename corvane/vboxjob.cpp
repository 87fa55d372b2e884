#include "vboxjob.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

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

std::string trimmed(const std::string& text) {
    const char* blanks = " \t\r\n";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A number of the job, the whole text converted. "nan" converts, but is no
// number of megabytes or seconds: every comparison with it fails, so a
// duration of it would end the task at once and an interval of it would
// never allow a checkpoint. An overflow is no number either.
bool whole_text_number(const std::string& text, double& value) {
    char* end = nullptr;
    errno = 0;
    value = strtod(text.c_str(), &end);
    return end && *end == '\0' && errno == 0 && !std::isnan(value);
}

bool whole_text_integer(const std::string& text, long long& value) {
    char* end = nullptr;
    errno = 0;
    value = strtoll(text.c_str(), &end, 0);
    return end && *end == '\0' && errno == 0;
}

// Unknown elements for which a misspelt known one is looked for.
constexpr size_t kSuggestedUnknowns = 32;

// Every element that a job file may hold at its top level.
const char* const kJobElements[] = {
    "hypervisor",
    "os_name",
    "vm_disk_controller_type",
    "vm_disk_controller_model",
    "memory_size_mb",
    "job_duration",
    "minimum_checkpoint_interval",
    "fraction_done_filename",
    "enable_tuvo_dataformat",
    "enable_network",
    "network_bridged_mode",
    "enable_shared_directory",
    "enable_floppyio",
    "enable_cache_disk",
    "enable_isocontextualization",
    "enable_remotedesktop",
    "enable_hulm",
    "enable_graphics_support",
    "enable_vm_savestate_usage",
    "disable_automatic_checkpoints",
    "pf_guest_port",
    "pf_host_port",
    "port_forward",
    "copy_to_shared",
    "trickle_trigger_file",
    "intermediate_upload_file",
    "completion_trigger_file",
    "temporary_exit_trigger_file",
};

}  // namespace

std::vector<std::string> vbox_job_elements() {
    return std::vector<std::string>(std::begin(kJobElements), std::end(kJobElements));
}

bool is_job_element(const char* name) {
    for (const char* element : kJobElements) {
        if (strcmp(element, name) == 0) return true;
    }
    return false;
}

namespace {

// Single-character insertions, deletions and replacements that turn `a`
// into `b`, case ignored.
size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            const bool same = tolower(static_cast<unsigned char>(a[i - 1])) ==
                              tolower(static_cast<unsigned char>(b[j - 1]));
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// "<name/>" as a user writes an element: an empty one for a flag, else a
// start tag.
std::string element_as_written(const std::string& name) {
    const bool flag = name.compare(0, 7, "enable_") == 0 || name.compare(0, 8, "disable_") == 0 ||
                      name == "network_bridged_mode";
    return "<" + name + (flag ? "/>" : ">");
}

}  // namespace

std::string nearest_word(const std::string& word, const std::vector<std::string>& words) {
    // Names longer than any word are no misspelling of one; this also
    // bounds the work on a hostile file's long names.
    if (word.empty() || word.size() > 256) return "";
    std::string best;
    size_t best_distance = word.size() / 3 + 1;
    for (const std::string& candidate : words) {
        const size_t d = edit_distance(word, candidate);
        if (d == 0) return "";
        if (d < best_distance) {
            best_distance = d;
            best = candidate;
        }
    }
    return best;
}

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
    unknown_elements.clear();
    unknown_element_lines.clear();
    bad_values.clear();
    job_duration_given = false;
    parse_error.clear();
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
    if (!xp.parse_start("vbox_job")) {
        char text[400];
        if (xp.at_tag && xp.item_line) {
            snprintf(text, sizeof text,
                     "%s: line %d, column %d: the root element is <%.200s>, not <vbox_job>",
                     kJobFile, xp.item_line, xp.item_column, xp.tag_text);
        } else {
            snprintf(text, sizeof text, "%s: the file holds no <vbox_job> element", kJobFile);
        }
        parse_error = text;
        vboxlog_msg("ERROR: %s.", parse_error.c_str());
        return ERR_XML_PARSE;
    }
    return parse(xp);
}

namespace {

// The job's end when the document is broken: the parser's reason, with
// the file's name, logged and kept.
int broken_document(std::string& parse_error, const std::string& why) {
    parse_error = std::string(kJobFile) + ": " + why;
    vboxlog_msg("ERROR: %s.", parse_error.c_str());
    return ERR_XML_PARSE;
}

}  // namespace

int VBOX_JOB::parse(XML_PARSER& xp) {
    // End tags still to come of elements already reported: an unknown
    // element, or a known one whose value could not be read. They are met
    // as items of their own and must not be reported a second time.
    std::vector<std::string> reported;
    while (!xp.get_tag()) {
        if (xp.is_tag("/vbox_job")) return 0;
        const int line = xp.item_line;
        if (!xp.at_tag) {
            // Text inside an element already reported says nothing new.
            if (reported.empty()) {
                vboxlog_msg("WARNING: %s: stray text '%s' ignored.", kJobFile, xp.tag_text);
            }
            continue;
        }
        if (xp.tag_text[0] == '/' && !reported.empty() && reported.back() == xp.tag_text + 1) {
            reported.pop_back();
            continue;
        }
        const std::string name = xp.tag_text;
        const size_t refused = bad_values.size() + reported.size();
        const bool taken =
            parse_number_element(xp, reported) || parse_scalar(xp) || parse_list_item(xp);
        // A value cut off by another element's end tag, or by the end of
        // the file, is a broken document, not a bad value of this element.
        if (!xp.fault.empty()) return broken_document(parse_error, xp.fault);
        if (taken && (name == "job_duration" || name == "job_duration/") &&
            bad_values.size() + reported.size() == refused) {
            job_duration_given = true;
        }
        if (taken) continue;
        if (xp.is_tag("port_forward")) {
            // An incomplete rule is kept like any other: its parse has
            // logged what is missing.
            VBOX_PORT_FORWARD rule;
            rule.parse(xp);
            if (!xp.fault.empty()) return broken_document(parse_error, xp.fault);
            add_port_forward(rule);
            continue;
        }
        if (is_job_element(name.c_str())) {
            // A known element whose reader refused its value (a flag's word
            // such as "true", a child element): the value is gone, the end
            // tag comes next.
            const bool flag = name.compare(0, 7, "enable_") == 0 ||
                              name.compare(0, 8, "disable_") == 0 || name == "network_bridged_mode";
            if (flag) {
                vboxlog_msg(
                    "WARNING: %s: <%s> holds a value that is not a number; the flag "
                    "stays off (write <%s/>, or 0 or 1).",
                    kJobFile, name.c_str(), name.c_str());
            } else {
                vboxlog_msg("WARNING: %s: <%s> holds a value that cannot be read; it is ignored.",
                            kJobFile, name.c_str());
            }
            reported.push_back(name);
            continue;
        }
        if (name[0] == '/') {
            vboxlog_msg("WARNING: %s: stray end tag <%s> ignored.", kJobFile, name.c_str());
            continue;
        }
        // An unknown element is not skipped: its children come next and are
        // taken as if they stood at the top level.
        std::string bare = name;
        if (!bare.empty() && bare.back() == '/') bare.pop_back();
        // Only the first few are looked up: a file of a million unknown
        // elements must not cost a million searches.
        const std::string meant = unknown_elements.size() < kSuggestedUnknowns
                                      ? nearest_word(bare, vbox_job_elements())
                                      : std::string();
        if (meant.empty()) {
            vboxlog_msg("WARNING: %s: unknown element <%s> ignored.", kJobFile, name.c_str());
        } else {
            vboxlog_msg("WARNING: %s: unknown element <%s> on line %d ignored; did you mean %s?",
                        kJobFile, name.c_str(), line, element_as_written(meant).c_str());
        }
        unknown_elements.push_back(name);
        unknown_element_lines.push_back(line);
        if (!name.empty() && name.back() != '/') reported.push_back(name);
    }
    char text[200];
    if (xp.item_line == 0) {
        snprintf(text, sizeof text, "the file ends before </vbox_job>");
    } else {
        snprintf(text, sizeof text, "line %d, column %d: %s before </vbox_job>", xp.item_line,
                 xp.item_column, xp.tag_text[0] ? "an item too long to read" : "the file ends");
    }
    return broken_document(parse_error, text);
}

std::string VBOX_JOB::mistake() const {
    char text[512];
    // 0 is the documented "no time limit"; a negative duration is a mistake.
    if (job_duration_given && job_duration < 0) {
        snprintf(text, sizeof text,
                 "%s: <job_duration> is %g seconds; give a number of seconds above 0, or 0 (or "
                 "no <job_duration>) for a task without a time limit.",
                 kJobFile, job_duration);
        return text;
    }
    if (enable_shared_directory) return "";
    const char* trigger = !completion_trigger_file.empty()       ? "completion_trigger_file"
                          : !temporary_exit_trigger_file.empty() ? "temporary_exit_trigger_file"
                                                                 : nullptr;
    if (!trigger) return "";
    std::string what = std::string(kJobFile) + ": <" + trigger +
                       "> is given without <enable_shared_directory/>: the guest cannot write "
                       "the file, so the task could never see it";
    for (size_t i = 0; i < unknown_elements.size() && i < kSuggestedUnknowns; ++i) {
        std::string bare = unknown_elements[i];
        if (!bare.empty() && bare.back() == '/') bare.pop_back();
        if (nearest_word(bare, {"enable_shared_directory"}).empty()) continue;
        snprintf(text, sizeof text,
                 "; <%s> on line %d is no known element: write "
                 "<enable_shared_directory/>.",
                 unknown_elements[i].c_str(),
                 i < unknown_element_lines.size() ? unknown_element_lines[i] : 0);
        return what + text;
    }
    return what + "; add <enable_shared_directory/>.";
}

// The numeric elements are read as text first, so that a value that is
// not a number can be named with its element; such a value leaves the
// field as it was.
bool VBOX_JOB::parse_number_element(XML_PARSER& xp, std::vector<std::string>& reported) {
    struct NUMBER {
        const char* name;
        double* real;
        int* whole;
    };
    const NUMBER numbers[] = {
        {"memory_size_mb", &memory_size_mb, nullptr},
        {"job_duration", &job_duration, nullptr},
        {"minimum_checkpoint_interval", &minimum_checkpoint_interval, nullptr},
        {"pf_guest_port", nullptr, &pf_guest_port},
        {"pf_host_port", nullptr, &pf_host_port},
    };
    for (const NUMBER& n : numbers) {
        // <name/> holds nothing, which reads as 0 like <name></name>.
        const size_t len = strlen(n.name);
        if (strncmp(xp.tag_text, n.name, len) == 0 && strcmp(xp.tag_text + len, "/") == 0) {
            if (n.real) *n.real = 0;
            if (n.whole) *n.whole = 0;
            return true;
        }
        if (strcmp(xp.tag_text, n.name) != 0) continue;
        std::string text;
        if (!xp.parse_string(n.name, text)) {
            // Its value could not be read at all (a child element, the end
            // of the file): reported, its end tag comes later.
            vboxlog_msg("WARNING: %s: <%s> holds no readable value; it is ignored.", kJobFile,
                        n.name);
            reported.push_back(n.name);
            return true;
        }
        const std::string value = trimmed(text);
        bool ok = false;
        if (value.empty()) {
            if (n.real) *n.real = 0;
            if (n.whole) *n.whole = 0;
            ok = true;
        } else if (n.real) {
            double v;
            if (whole_text_number(value, v)) {
                *n.real = v;
                ok = true;
            }
        } else {
            long long v;
            if (whole_text_integer(value, v) && (v < INT_MIN || v > INT_MAX)) {
                vboxlog_msg("WARNING: %s: <%s> holds '%s', which is out of range; it is ignored.",
                            kJobFile, n.name, value.c_str());
                bad_values.push_back(n.name);
                return true;
            }
            if (whole_text_integer(value, v)) {
                *n.whole = static_cast<int>(v);
                ok = true;
            }
        }
        if (!ok) {
            vboxlog_msg("WARNING: %s: <%s> holds '%s', which is not a number; it is ignored.",
                        kJobFile, n.name, value.c_str());
            bad_values.push_back(n.name);
        }
        return true;
    }
    return false;
}

bool VBOX_JOB::parse_scalar(XML_PARSER& xp) {
    return xp.parse_string("vm_disk_controller_type", vm_disk_controller_type) ||
           xp.parse_string("vm_disk_controller_model", vm_disk_controller_model) ||
           xp.parse_string("os_name", os_name) || xp.parse_string("hypervisor", hypervisor) ||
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
           xp.parse_bool("disable_automatic_checkpoints", disable_automatic_checkpoints);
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
        vboxlog_msg(
            "WARNING: port_forward of %d ports from host port %d and guest port %d "
            "passes port %lld; cut to %lld",
            rule.nports, rule.host_port, rule.guest_port, kHighestPort, fitting);
    }
    long long room =
        static_cast<long long>(kMaxPortForwards) - static_cast<long long>(port_forwards.size());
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
