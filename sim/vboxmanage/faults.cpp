#include "faults.h"

#include <cstdlib>

#include "sim_text.h"

namespace vbsim {

namespace {

// The next blank-separated word of `line` from `*pos`; its start in `*start`.
std::string next_word(const std::string& line, size_t* pos, size_t* start) {
    size_t i = *pos;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    *start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    *pos = i;
    return line.substr(*start, i - *start);
}

bool parse_code(const std::string& arg, FaultRule* r) {
    std::vector<std::string> w = split_words(arg);
    if (w.empty() || w.size() > 2) return false;
    const std::string& hex = w[0];
    if (hex.size() < 3 || hex.size() > 10 || hex[0] != '0' || (hex[1] != 'x' && hex[1] != 'X')) {
        return false;
    }
    char* end = nullptr;
    unsigned long v = strtoul(hex.c_str() + 2, &end, 16);
    if (*end != '\0') return false;
    r->code = static_cast<uint32_t>(v);
    r->code_name = w.size() == 2 ? w[1] : "E_FAIL";
    return true;
}

// Checks the action's argument and fills the fields it sets.
bool parse_action(FaultRule* r, std::string* why) {
    const std::string& a = r->action;
    if (a == "code") {
        if (!parse_code(r->argument, r)) *why = "code needs 0xXXXXXXXX [NAME]";
    } else if (a == "delay") {
        if (!parse_double(r->argument, &r->seconds) || r->seconds < 0) {
            *why = "delay needs a number of seconds";
        }
    } else if (a == "exit") {
        long long n = 0;
        if (!parse_int(r->argument, &n) || n < 0 || n > 255) {
            *why = "exit needs a status 0-255";
        }
        r->status = static_cast<int>(n);
    } else if (a == "hang") {
        if (!r->argument.empty()) *why = "hang takes no argument";
    } else if (a != "output" && a != "append" && a != "vmlog" && a != "vmfail") {
        *why = "unknown action '" + a + "'";
    }
    return why->empty();
}

bool is_vm_start_action(const std::string& action) {
    return action == "vmlog" || action == "vmfail";
}

bool matches(const FaultRule& r, const std::string& command, const std::string& sub) {
    if (r.command == "*") return !is_vm_start_action(r.action) || command == "startvm";
    if (r.command != command) return false;
    if (is_vm_start_action(r.action) && command != "startvm") return false;
    return r.sub.empty() || r.sub == sub;
}

bool has_count(const FaultRule& r) { return r.unlimited || r.count > 0; }

void use(FaultRule& r, bool* changed) {
    if (r.unlimited) return;
    --r.count;
    *changed = true;
}

}  // namespace

bool parse_faults(const std::string& text, FaultFile* file, std::string* why) {
    FaultFile out;
    out.lines = split_lines(text);
    for (size_t i = 0; i < out.lines.size(); ++i) {
        const std::string& line = out.lines[i];
        size_t pos = 0, start = 0;
        std::string match = next_word(line, &pos, &start);
        if (match.empty() || match[0] == '#') continue;
        FaultRule r;
        r.line = i;
        size_t colon = match.find(':');
        r.command = match.substr(0, colon);
        if (colon != std::string::npos) r.sub = match.substr(colon + 1);
        std::string count = next_word(line, &pos, &r.count_pos);
        r.count_len = count.size();
        r.action = next_word(line, &pos, &start);
        if (pos < line.size()) r.argument = line.substr(pos + 1);
        while (!r.argument.empty() && r.argument.back() == '\r') r.argument.pop_back();
        std::string problem;
        if (count == "*") {
            r.unlimited = true;
        } else if (!parse_int(count, &r.count) || r.count < 0) {
            problem = "COUNT must be a number or *";
        }
        if (problem.empty() && r.action.empty()) problem = "no ACTION";
        if (problem.empty()) parse_action(&r, &problem);
        if (!problem.empty()) {
            *why = "line " + std::to_string(i + 1) + ": " + problem;
            return false;
        }
        out.rules.push_back(r);
    }
    *file = std::move(out);
    return true;
}

std::string format_faults(const FaultFile& file) {
    std::vector<std::string> lines = file.lines;
    for (const FaultRule& r : file.rules) {
        if (r.unlimited) continue;
        lines[r.line].replace(r.count_pos, r.count_len, std::to_string(r.count));
    }
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    return text;
}

FaultEffects select_faults(FaultFile& file, const std::string& command, const std::string& sub,
                           bool* changed) {
    FaultEffects fx;
    *changed = false;
    for (FaultRule& r : file.rules) {
        if (!matches(r, command, sub) || !has_count(r)) continue;
        if (r.action == "vmlog") {
            fx.vm_log_lines.push_back(decode_text(r.argument));
            use(r, changed);
        } else if (!fx.has_primary) {
            fx.has_primary = true;
            fx.primary = r;
            use(r, changed);
        }
    }
    return fx;
}

}  // namespace vbsim
