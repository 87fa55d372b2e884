#include "vboxcheckpoint.h"

#include <cmath>
#include <cstdarg>
#include <cstring>
#include <string>

#include "error_numbers.h"
#include "filesys.h"
#include "parse.h"
#include "slot_files.h"
#include "vboxlogging.h"

namespace {

constexpr const char* kCheckpointFile = "vbox_checkpoint.xml";
constexpr const char* kWebapiFile = "vbox_webapi.xml";
constexpr const char* kRemoteDesktopFile = "vbox_remote_desktop.xml";

std::string string_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string string_printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    va_list again;
    va_copy(again, ap);
    int len = vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    std::string s;
    if (len > 0) {
        s.resize(static_cast<size_t>(len) + 1);
        vsnprintf(&s[0], s.size(), format, again);
        s.resize(static_cast<size_t>(len));
    }
    va_end(again);
    return s;
}

std::string port_file_text(const char* element, int port) {
    return string_printf("<%s>\n  <host_port>%d</host_port>\n</%s>\n", element, port, element);
}

// Anything already at `path`, a dangling link included, counts as present
// and is left alone.
int create_if_absent(const char* path, const std::string& text) {
    if (tavro_file_or_symlink_exists(path)) return 0;
    return tavro_replace_file(path, VBOX_CHECKPOINT::temp_file, text);
}

}  // namespace

VBOX_CHECKPOINT::VBOX_CHECKPOINT() { clear(); }

VBOX_CHECKPOINT::~VBOX_CHECKPOINT() { clear(); }

void VBOX_CHECKPOINT::clear() {
    elapsed_time = 0;
    cpu_time = 0;
    webapi_port = 0;
    remote_desktop_port = 0;
}

int VBOX_CHECKPOINT::parse() {
    FILE* f = tavro_fopen(kCheckpointFile, "r");
    if (!f) return ERR_FOPEN;
    int retval = parse(f);
    fclose(f);
    return retval;
}

int VBOX_CHECKPOINT::parse(FILE* f) {
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    if (!xp.parse_start("vbox_checkpoint")) return ERR_XML_PARSE;
    return parse(xp);
}

namespace {

// A value that no checkpoint can hold is logged and left out, so that a
// damaged file means a start from what could be read: a time that is not a
// finite number of seconds from 0 would make a task never reach its
// duration (or pass it at once), and a port outside 0..65535 would make
// the VM's forward impossible to set up.
void out_of_range(const char* name) {
    vboxlog_msg("VBOX_CHECKPOINT::parse(): %s out of range, ignored", name);
}

bool parse_time(XML_PARSER& xp, const char* name, double& field) {
    double value;
    if (!xp.parse_double(name, value)) return false;
    if (std::isfinite(value) && value >= 0) {
        field = value;
    } else {
        out_of_range(name);
    }
    return true;
}

bool parse_port(XML_PARSER& xp, const char* name, int& field) {
    int value;
    if (!xp.parse_int(name, value)) return false;
    if (value >= 0 && value <= 65535) {
        field = value;
    } else {
        out_of_range(name);
    }
    return true;
}

}  // namespace

int VBOX_CHECKPOINT::parse(XML_PARSER& xp) {
    while (!xp.get_tag()) {
        if (xp.is_tag("/vbox_checkpoint")) return 0;
        if (xp.at_tag &&
            (parse_time(xp, "elapsed_time", elapsed_time) || parse_time(xp, "cpu_time", cpu_time) ||
             parse_port(xp, "webapi_port", webapi_port) ||
             parse_port(xp, "remote_desktop_port", remote_desktop_port))) {
            continue;
        }
        // Unknown elements are not skipped: their children come next.
        vboxlog_msg("VBOX_CHECKPOINT::parse(): unexpected text %s", xp.tag_text);
    }
    return ERR_XML_PARSE;
}

int VBOX_CHECKPOINT::write() {
    std::string checkpoint = string_printf(
        "<vbox_checkpoint>\n"
        "    <elapsed_time>%f</elapsed_time>\n"
        "    <cpu_time>%f</cpu_time>\n"
        "    <webapi_port>%d</webapi_port>\n"
        "    <remote_desktop_port>%d</remote_desktop_port>\n"
        "</vbox_checkpoint>\n",
        elapsed_time, cpu_time, webapi_port, remote_desktop_port);
    // The port files do not depend on the checkpoint; each is tried even
    // when an earlier write failed, and the first failure is reported.
    int results[] = {
        tavro_replace_file(kCheckpointFile, temp_file, checkpoint),
        create_if_absent(kWebapiFile, port_file_text("webapi", webapi_port)),
        create_if_absent(kRemoteDesktopFile, port_file_text("remote_desktop", remote_desktop_port)),
    };
    for (int r : results) {
        if (r) return r;
    }
    return 0;
}

int VBOX_CHECKPOINT::update(double elapsed, double cpu) {
    elapsed_time = elapsed;
    cpu_time = cpu;
    return write();
}
