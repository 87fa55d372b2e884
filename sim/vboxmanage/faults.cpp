/*
 * Turns the text of a fault file into rules, picks the rules that apply to one call, and writes
 * the remaining counts back into the text. The original lines are kept beside the rules, and each
 * rule remembers where its count stands, so comments and spacing survive the rewrite. The caller
 * owns the rules and the generator: it parses the file first, restores the generator with the seed
 * found there, selects, and then stores both again. Selection changes both in place.
 */
#include "faults.h"

#include <cstdlib>

#include "sim_text.h"

namespace vbsim {

namespace {

// The next blank-separated word of `line` from `*pos`; its start in `*start`.
std::string next_word(const std::string& line, size_t* pos, size_t* start) {
    // A carriage return ends a word but is not skipped as a blank, so a line holding only blanks
    // and "\r" yields an empty word and counts as blank.
    size_t i = *pos;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    *start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    *pos = i;
    return line.substr(*start, i - *start);
}

// The length limits leave one to eight characters after the prefix: "0x80070005" has ten
// characters and passes, one more digit is refused. Without a second word the name is E_FAIL
// whatever the code.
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
    // The result is read from *why, so the caller must pass it in empty. output, append, vmlog and
    // vmfail take any argument, even none.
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
    } else if (a == "warning") {
        if (!r->argument.empty() && r->argument != "old") *why = "warning takes nothing or 'old'";
    } else if (a != "output" && a != "append" && a != "vmlog" && a != "vmfail") {
        *why = "unknown action '" + a + "'";
    }
    return why->empty();
}

bool is_vm_start_action(const std::string& action) {
    return action == "vmlog" || action == "vmfail";
}

// vmlog and vmfail rules apply to startvm alone, even when the rule's command is "*".
bool matches(const FaultRule& r, const std::string& command, const std::string& sub) {
    if (r.command == "*") return !is_vm_start_action(r.action) || command == "startvm";
    if (r.command != command) return false;
    if (is_vm_start_action(r.action) && command != "startvm") return false;
    return r.sub.empty() || r.sub == sub;
}

bool has_count(const FaultRule& r) { return r.unlimited || r.count > 0; }

// Whether a rule with a count left fires on this call: always, unless it is
// a rate rule whose draw says no.
bool fires(const FaultRule& r, FaultRandom* random) {
    // A rate of 0 marks a counted or "*" rule, which uses up no draw. At 100% the rule always
    // fires, since draws stay below 1, but it still takes a draw.
    if (r.rate <= 0) return true;
    return random->next() < r.rate;
}

// COUNT "P%" with 0 < P <= 100.
bool parse_rate(const std::string& count, double* rate) {
    if (count.size() < 2 || count.back() != '%') return false;
    double percent = 0;
    if (!parse_double(count.substr(0, count.size() - 1), &percent)) return false;
    // Written as a negated test so that NaN, which fails every comparison, is refused too. "5%"
    // gives 0.05.
    if (!(percent > 0 && percent <= 100)) return false;
    *rate = percent / 100;
    return true;
}

// A "seed N" line; false (with `why`) when malformed.
bool parse_seed_line(const std::string& line, uint64_t* seed, std::string* why) {
    std::vector<std::string> w = split_words(line);
    long long n = 0;
    // The whole line is split, so a trailing remark after the number makes it malformed.
    if (w.size() != 2 || !parse_int(w[1], &n) || n < 0) {
        *why = "seed needs one whole number of 0 or more";
        return false;
    }
    *seed = static_cast<uint64_t>(n);
    return true;
}

// One step of a 64-bit mixing function, applied to seed and draw number:
// consecutive inputs give unrelated outputs.
uint64_t mix(uint64_t z) {
    // Unsigned products wrap modulo 2^64, which is intended. Changing a constant or a shift would
    // change the faults that each existing seed produces.
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Unlimited rules, rates included, leave *changed alone, so advancing the generator is not
// reported through it. For the others has_count has made sure that the count is above 0.
void use(FaultRule& r, bool* changed) {
    if (r.unlimited) return;
    --r.count;
    *changed = true;
}

}  // namespace

bool parse_faults(const std::string& text, FaultFile* file, std::string* why) {
    // Everything is collected in a local, so *file stays untouched when a line is malformed.
    FaultFile out;
    out.lines = split_lines(text);
    for (size_t i = 0; i < out.lines.size(); ++i) {
        const std::string& line = out.lines[i];
        size_t pos = 0, start = 0;
        std::string match = next_word(line, &pos, &start);
        if (match.empty() || match[0] == '#') continue;
        if (match == "seed") {
            std::string problem;
            if (!parse_seed_line(line, &out.seed, &problem)) {
                *why = "line " + std::to_string(i + 1) + ": " + problem;
                return false;
            }
            continue;
        }
        // For "list:vms 2 delay 1.5" the command is "list", the sub "vms", the count 2 at offset 9
        // with length 1, and the argument "1.5".
        FaultRule r;
        r.line = i;
        size_t colon = match.find(':');
        r.command = match.substr(0, colon);
        if (colon != std::string::npos) r.sub = match.substr(colon + 1);
        std::string count = next_word(line, &pos, &r.count_pos);
        r.count_len = count.size();
        r.action = next_word(line, &pos, &start);
        // Just one blank is dropped after ACTION; further blanks belong to the argument.
        if (pos < line.size()) r.argument = line.substr(pos + 1);
        while (!r.argument.empty() && r.argument.back() == '\r') r.argument.pop_back();
        std::string problem;
        if (count == "*") {
            r.unlimited = true;
        } else if (!count.empty() && count.back() == '%') {
            r.unlimited = true;
            if (!parse_rate(count, &r.rate)) problem = "a rate must be above 0% and at most 100%";
        } else if (!parse_int(count, &r.count) || r.count < 0) {
            problem = "COUNT must be a number, * or a rate such as 5%";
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
    // Offsets refer to the lines as parsed, so the edit is made on a copy and file.lines stays as
    // it was. Each rule has a line of its own, so "10" shrinking to "9" shifts no other rule's
    // offset.
    for (const FaultRule& r : file.rules) {
        if (r.unlimited) continue;
        lines[r.line].replace(r.count_pos, r.count_len, std::to_string(r.count));
    }
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    return text;
}

double FaultRandom::next() {
    // The counter rises before use, so the first draw is number 1. Keeping the top 53 bits and
    // dividing by 2^53 fits a double exactly and stays below 1.
    uint64_t value = mix(seed * 0x9e3779b97f4a7c15ULL + mix(++draws));
    return static_cast<double>(value >> 11) * (1.0 / 9007199254740992.0);
}

std::string format_fault_random(const FaultRandom& random) {
    return "seed " + std::to_string(random.seed) + " draws " + std::to_string(random.draws) + "\n";
}

FaultRandom parse_fault_random(const std::string& text, uint64_t seed) {
    FaultRandom random;
    random.seed = seed;
    std::vector<std::string> lines = split_lines(text);
    std::vector<std::string> w = lines.empty() ? lines : split_words(lines[0]);
    long long s = 0, n = 0;
    // "seed 7 draws 3" read with seed 7 continues with draw 4.
    if (w.size() == 4 && w[0] == "seed" && w[2] == "draws" && parse_int(w[1], &s) &&
        parse_int(w[3], &n) && s >= 0 && n >= 0 && static_cast<uint64_t>(s) == seed) {
        random.draws = static_cast<uint64_t>(n);
    }
    return random;
}

FaultEffects select_faults(FaultFile& file, const std::string& command, const std::string& sub,
                           FaultRandom* random, bool* changed) {
    FaultEffects fx;
    *changed = false;
    for (size_t i = 0; i < file.rules.size(); ++i) {
        FaultRule& r = file.rules[i];
        if (!matches(r, command, sub) || !has_count(r)) continue;
        bool vmlog = r.action == "vmlog";
        if (!vmlog && fx.has_primary) continue;
        // The draw comes last, so spent rules and those behind a chosen primary take none. A draw
        // that says no lets a later rule become the primary.
        if (!fires(r, random)) continue;
        if (vmlog) {
            fx.vm_log_lines.push_back(decode_text(r.argument));
        } else {
            fx.has_primary = true;
            // Copied before the count is lowered, so primary.count still includes this call.
            fx.primary = r;
        }
        fx.applied.push_back(i);
        use(r, changed);
    }
    return fx;
}

}  // namespace vbsim
