/*
 * Turns the text of an exit file into a small struct in three steps: bounded read, split into
 * three lines, reading of each line. The read functions return a file error as a number and leave
 * their output alone then. A file that can be read but holds a bad number still gives 0, so
 * callers must also look at delay_ok or status_ok.
 */
#include "exit_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "error_numbers.h"
#include "util.h"

namespace {

// The first `count` lines of `text`, each without its line end (a "\r\n"
// counts as one) and cut to EXIT_FILE_MAX_TEXT characters; missing lines
// are empty.
std::vector<std::string> first_lines(const std::string& text, size_t count) {
    std::vector<std::string> lines(count);
    size_t pos = 0;
    // A text that ends in a newline stops here with pos equal to its size, so no extra line is
    // made. For "600\nwhy", pos goes 0, 4, 8 and lines[2] stays empty.
    for (size_t i = 0; i < count && pos < text.size(); i++) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > EXIT_FILE_MAX_TEXT) line.resize(EXIT_FILE_MAX_TEXT);
        lines[i] = line;
        pos = end + 1;
    }
    return lines;
}

// Takes a copy because the blanks are stripped in place. The whole line must match, so "noticed"
// is no notice.
bool is_notice(std::string line) {
    strip_whitespace(line);
    return line == "notice";
}

int read_bounded(const std::string& path, std::string& text) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return errno == ENOENT ? ERR_NOT_FOUND : ERR_FOPEN;
    if (!S_ISREG(st.st_mode)) return ERR_FREAD;
    return read_file_string(path.c_str(), text, EXIT_FILE_MAX_BYTES);
}

}  // namespace

bool parse_whole_line(const std::string& line, int& value) {
    std::string s = line;
    strip_whitespace(s);
    // A number has at most a sign and ten digits; anything longer is
    // refused before it is converted.
    if (s.empty() || s.size() > 11) return false;
    errno = 0;
    char* end = nullptr;
    long v = strtol(s.c_str(), &end, 10);
    // *end catches "60s" and a lone sign; value is written only after every check, so a refused
    // line leaves the caller's default.
    if (*end || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    value = static_cast<int>(v);
    return true;
}

TemporaryExitFile parse_temporary_exit(const std::string& text) {
    std::vector<std::string> lines = first_lines(text, 3);
    TemporaryExitFile f;
    f.delay_ok = parse_whole_line(lines[0], f.delay);
    f.reason = lines[1];
    f.notice = is_notice(lines[2]);
    return f;
}

FinishFile parse_finish_called(const std::string& text) {
    std::vector<std::string> lines = first_lines(text, 3);
    FinishFile f;
    f.status_ok = parse_whole_line(lines[0], f.status);
    f.message = lines[1];
    f.notice = is_notice(lines[2]);
    return f;
}

int read_temporary_exit(const std::string& path, TemporaryExitFile& out) {
    std::string text;
    int retval = read_bounded(path, text);
    if (retval) return retval;
    out = parse_temporary_exit(text);
    return 0;
}

int read_finish_called(const std::string& path, FinishFile& out) {
    std::string text;
    int retval = read_bounded(path, text);
    if (retval) return retval;
    out = parse_finish_called(text);
    return 0;
}
