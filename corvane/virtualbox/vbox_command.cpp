/*
 * Holds a command as an ordered list of texts with quote marks, and derives both the argument
 * vector and the displayed line from that list. The time bound and the long-call test read the
 * same list by position: the verb stands at `first`, and the subcommand two places later, behind
 * the VM name. A usable value in the environment variable goes before the bound chosen by kind.
 * The list is only read after it is built, so these questions can be asked in any order.
 */
#include "vbox_command.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

VBOX_COMMAND& VBOX_COMMAND::add(std::string text, bool quoted) {
    pieces_.push_back(PIECE{std::move(text), quoted});
    return *this;
}

VBOX_COMMAND& VBOX_COMMAND::append(const VBOX_COMMAND& other) {
    pieces_.insert(pieces_.end(), other.pieces_.begin(), other.pieces_.end());
    return *this;
}

std::vector<std::string> VBOX_COMMAND::arguments() const {
    std::vector<std::string> args;
    args.reserve(pieces_.size());
    for (const PIECE& p : pieces_) args.push_back(p.text);
    return args;
}

std::string VBOX_COMMAND::line() const {
    std::string out;
    for (const PIECE& p : pieces_) {
        if (!out.empty()) out += ' ';
        if (p.quoted) {
            out += '"';
            out += p.text;
            out += '"';
        } else {
            out += p.text;
        }
    }
    return out;
}

namespace {

// The command's kind decides its bound: queries answer at once, commands
// that save or restore a VM's state may move gigabytes of memory image.
double default_time_limit(const VBOX_COMMAND& command, size_t first) {
    const std::vector<VBOX_COMMAND::PIECE>& p = command.pieces();
    if (p.size() <= first) return VBM_COMMAND_TIME_LIMIT;
    const std::string& verb = p[first].text;
    // In "controlvm vm savestate" the deciding word is two places after the verb. A shorter
    // command gets an empty word, which matches none of the names below.
    const char* sub = p.size() > first + 2 ? p[first + 2].text.c_str() : "";
    auto sub_is = [sub](const char* word) { return strcmp(sub, word) == 0; };
    if (verb == "--version" || verb == "list" || verb == "showvminfo" || verb == "showhdinfo" ||
        verb == "debugvm" || (verb == "snapshot" && sub_is("list"))) {
        return VBM_QUERY_TIME_LIMIT;
    }
    if (verb == "startvm" || (verb == "controlvm" && sub_is("savestate")) ||
        (verb == "snapshot" && (sub_is("take") || sub_is("restorecurrent") || sub_is("delete")))) {
        return VBM_STATE_TIME_LIMIT;
    }
    return VBM_COMMAND_TIME_LIMIT;
}

// A positive, finite number of seconds, or 0 when the text is anything else.
double parse_time_limit(const char* text) {
    if (!text || !*text) return 0;
    char* end = nullptr;
    double v = strtod(text, &end);
    while (end && (*end == ' ' || *end == '\t')) ++end;
    // Leftover text as in "5s", an infinity, a NaN and numbers up to zero all become 0, which
    // vbm_time_limit takes as no override.
    if (!end || *end != '\0' || !std::isfinite(v) || v <= 0) return 0;
    return v;
}

}  // namespace

double vbm_time_limit(const VBOX_COMMAND& command, size_t first) {
    double forced = parse_time_limit(getenv(VBM_TIMEOUT_VARIABLE));
    return forced > 0 ? forced : default_time_limit(command, first);
}

bool vbm_is_long_command(const VBOX_COMMAND& command, size_t first) {
    const std::vector<VBOX_COMMAND::PIECE>& p = command.pieces();
    // With first = 0 this asks for three pieces, so p[first + 2] below exists.
    if (p.size() < first + 3) return false;
    const std::string& verb = p[first].text;
    const std::string& sub = p[first + 2].text;
    return (verb == "controlvm" && sub == "savestate") ||
           (verb == "snapshot" && (sub == "take" || sub == "restorecurrent"));
}
