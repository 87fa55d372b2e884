/*
 * Finds tags in the application's messages by plain substring search, without parsing XML, and
 * composes the replies as strings. Numbers go through one helper that tells a missing tag from an
 * unreadable value, so the status reader can require one field and treat others as optional.
 */
#include "client_messages.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum class Field { Absent, Bad, Read };

// The number right after "<tag>" in `text`. Absent when the tag is not
// there; Bad when no finite number follows it.
Field number_after(const char* text, const char* tag, double& value) {
    const char* at = strstr(text, tag);
    if (!at) return Field::Absent;
    const char* start = at + strlen(tag);
    // strtod leaves errno alone on success, so an old ERANGE would reject a good number. "1e400"
    // fails by ERANGE, while "inf" and "nan" parse without error and need the isfinite test.
    errno = 0;
    char* end = nullptr;
    double v = strtod(start, &end);
    if (end == start || errno == ERANGE || !std::isfinite(v)) return Field::Bad;
    value = v;
    return Field::Read;
}

}  // namespace

bool parse_status_message(const char* text, StatusReport& report) {
    // Filled locally, so a failure midway leaves the caller's report untouched.
    StatusReport r;
    if (number_after(text, "<current_cpu_time>", r.cpu_time) != Field::Read) return false;
    // Absent passes here and keeps the default 0.
    if (number_after(text, "<checkpoint_cpu_time>", r.checkpoint_cpu_time) == Field::Bad) {
        return false;
    }
    switch (number_after(text, "<fraction_done>", r.fraction_done)) {
        case Field::Bad: return false;
        case Field::Read: r.has_fraction_done = true; break;
        case Field::Absent: break;
    }
    report = r;
    return true;
}

std::string heartbeat_message(double wss, double max_wss, bool network_suspended) {
    std::string msg = "<heartbeat/>\n";
    if (wss >= 0) {
        char buf[128];
        snprintf(buf, sizeof buf, "<wss>%.0f</wss>\n<max_wss>%.0f</max_wss>\n", wss, max_wss);
        msg += buf;
    }
    if (network_suspended) msg += "<suspend_network>1</suspend_network>\n";
    return msg;
}

TrickleNotice parse_trickle_notice(const char* text) {
    TrickleNotice n;
    n.trickle_up = strstr(text, "<have_new_trickle_up/>") != nullptr;
    n.upload = strstr(text, "<have_new_upload_file/>") != nullptr;
    return n;
}

bool trickle_variety(const std::string& head, std::string& variety) {
    // Without a newline, find gives npos and substr takes the whole head.
    std::string first = head.substr(0, head.find('\n'));
    const std::string open = "<variety>", close = "</variety>";
    size_t start = first.find(open);
    if (start == std::string::npos) return false;
    start += open.size();
    // For "<variety>abc</variety>" start is 9 and end 12, giving "abc"; an empty variety also
    // succeeds.
    size_t end = first.find(close, start);
    if (end == std::string::npos) return false;
    variety = first.substr(start, end - start);
    return true;
}

bool valid_upload_name(const std::string& name) {
    // A std::string can hold a NUL, at which a C path call would cut the name short.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::string upload_status_text(int status) {
    return "<status>" + std::to_string(status) + "</status>\n";
}
