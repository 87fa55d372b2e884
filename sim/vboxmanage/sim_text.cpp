#include "sim_text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace vbsim {

namespace {

// Gives -1 for a character that is no hex digit, so callers test the sign. Upper case is accepted
// too, although escape_field() writes lower case.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string escape_field(const std::string& raw) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(raw.size());
    // The byte is taken as unsigned so that values from 0x80 up, such as UTF-8 text, do not turn
    // negative, pass the control-byte test and index outside the digit table.
    for (unsigned char c : raw) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\x";
                    // High half first: byte 0x1b gives digit 1 and then digit 11, which is "b", so
                    // the field holds \x1b.
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

bool unescape_field(const std::string& field, std::string* raw) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        char c = field[i];
        if (c != '\\') {
            // A raw tab or newline cannot come from escape_field(), so the text was not one field
            // and is refused.
            if (c == '\t' || c == '\n') return false;
            out += c;
            continue;
        }
        if (++i >= field.size()) return false;
        switch (field[i]) {
            case '\\': out += '\\'; break;
            case 't': out += '\t'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 'x': {
                // Here i stands on the "x" and two digits must follow. For \x4 the size is 3 and i
                // is 1, so 3 >= 3 refuses it; \x41 passes and gives 4 * 16 + 1 = 65, the letter A.
                if (i + 2 >= field.size()) return false;
                int hi = hex_value(field[i + 1]);
                int lo = hex_value(field[i + 2]);
                if (hi < 0 || lo < 0) return false;
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                break;
            }
            default: return false;
        }
    }
    *raw = std::move(out);
    return true;
}

bool split_record(const std::string& line, std::vector<std::string>* fields) {
    fields->clear();
    size_t start = 0;
    while (true) {
        size_t tab = line.find('\t', start);
        std::string raw;
        if (!unescape_field(
                line.substr(start, tab == std::string::npos ? std::string::npos : tab - start),
                &raw)) {
            return false;
        }
        fields->push_back(std::move(raw));
        if (tab == std::string::npos) return true;
        start = tab + 1;
    }
}

// Adds no newline; whoever writes the record to a file has to end the line.
std::string join_record(const std::vector<std::string>& fields) {
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) line += '\t';
        line += escape_field(fields[i]);
    }
    return line;
}

// Escapes less than escape_field(): carriage returns and other control bytes stay as they are.
// decode_text() turns the result back into the raw argument.
std::string escape_log_arg(const std::string& raw) {
    std::string out;
    out.reserve(raw.size());
    for (char c : raw) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string decode_text(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Pairs are consumed from left to right, so two backslashes followed by "n" become one
        // backslash and an "n", not a newline. A single backslash at the very end has no partner
        // and is copied.
        if (text[i] == '\\' && i + 1 < text.size()) {
            char n = text[i + 1];
            if (n == 'n' || n == 't' || n == '\\') {
                out += n == 'n' ? '\n' : n == 't' ? '\t' : '\\';
                ++i;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// strtoll() skips leading blanks by itself, hence the check of the first character; trailing text
// shows up at *end. A sign is accepted, and a lone "-" fails because nothing is converted and end
// stays at the start.
bool parse_int(const std::string& text, long long* value) {
    if (text.empty() || isspace(static_cast<unsigned char>(text[0]))) return false;
    // strtoll() sets errno on overflow but does not clear it on success, so an old value would
    // look like a range error.
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    *value = v;
    return true;
}

bool parse_double(const std::string& text, double* value) {
    if (text.empty() || isspace(static_cast<unsigned char>(text[0]))) return false;
    errno = 0;
    char* end = nullptr;
    double v = strtod(text.c_str(), &end);
    // strtod() also reads "inf" and "nan" without an error, so the finite test has to refuse them.
    if (errno != 0 || *end != '\0' || !std::isfinite(v)) return false;
    *value = v;
    return true;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        // A missing last newline is treated as if it stood at the end of the text. So "a\nb" and
        // "a\nb\n" both give two lines, while "a\n\nb" gives three with an empty one in the
        // middle.
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

std::vector<std::string> split_words(const std::string& line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
        // Blanks at the end of the line leave start at the line's size, and this test keeps them
        // from adding an empty word. Carriage returns count as blanks, so CRLF text leaves none on
        // the last word.
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

std::string new_uuid() {
    unsigned char b[16];
    bool got = false;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        // A short read counts as a failure too, since part of b would stay uninitialized.
        got = read(fd, b, sizeof b) == static_cast<ssize_t>(sizeof b);
        close(fd);
    }
    if (!got) {
        // No random device: the clock and the process id still make clashes
        // between calls practically impossible for test equipment.
        unsigned long long seed = static_cast<unsigned long long>(wall_now() * 1e6) ^
                                  (static_cast<unsigned long long>(getpid()) << 40);
        for (unsigned char& c : b) {
            // A linear congruential step modulo 2^64; the top byte is used because the low bits of
            // such a generator repeat after short periods.
            seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
            c = static_cast<unsigned char>(seed >> 56);
        }
    }
    // Sets the version digit to 4 and the two top bits of byte 8 to binary 10, as a version-4 UUID
    // requires. 0xff becomes 0x4f in byte 6 and 0xbf in byte 8.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    // 32 hex digits, 4 dashes and the terminating zero.
    char out[37];
    snprintf(out, sizeof out,
             "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
             b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
             b[15]);
    return out;
}

// This clock can jump when the system time is set, so use mono_now() to measure a span.
double wall_now() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Only differences between two readings mean anything; the starting point is not the epoch.
double mono_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

std::string wall_stamp(double t) {
    time_t secs = static_cast<time_t>(t);
    long usec = static_cast<long>((t - static_cast<double>(secs)) * 1e6);
    // The cast to time_t cuts toward zero, so a time before the epoch leaves a negative fraction;
    // the limits keep the field at six digits.
    if (usec < 0) usec = 0;
    if (usec > 999999) usec = 999999;
    tm parts;
    gmtime_r(&secs, &parts);
    char buf[64];
    snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06ld", parts.tm_year + 1900,
             parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, usec);
    return buf;
}

std::string state_change_stamp(double t) {
    time_t secs = static_cast<time_t>(t);
    long nsec = static_cast<long>((t - static_cast<double>(secs)) * 1e9);
    if (nsec < 0) nsec = 0;
    if (nsec > 999999999) nsec = 999999999;
    tm parts;
    gmtime_r(&secs, &parts);
    char buf[64];
    snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09ld", parts.tm_year + 1900,
             parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, nsec);
    return buf;
}

std::string uptime_stamp(double seconds) {
    // Written as a negation so that NaN also becomes 0.
    if (!(seconds > 0)) seconds = 0;
    // Splitting one whole count of microseconds keeps the parts consistent: 3661.5 gives
    // 3661500000, then 3661 s and 500000, printed as 01:01:01.500000. Hours are not wrapped at 24.
    long long usec_total = static_cast<long long>(seconds * 1e6);
    long long secs = usec_total / 1000000;
    char buf[48];
    snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld.%06lld", secs / 3600, (secs / 60) % 60,
             secs % 60, usec_total % 1000000);
    return buf;
}

void sleep_seconds(double seconds) {
    if (!(seconds > 0)) return;
    // The end is fixed once, so a nanosleep() cut short by a signal is followed by another for
    // just the time left.
    double end = mono_now() + seconds;
    while (true) {
        double left = end - mono_now();
        if (left <= 0) return;
        timespec ts;
        ts.tv_sec = static_cast<time_t>(left);
        ts.tv_nsec = static_cast<long>((left - static_cast<double>(ts.tv_sec)) * 1e9);
        nanosleep(&ts, nullptr);
    }
}

bool read_file(const std::string& path, std::string* content) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string out;
    char buf[16384];
    while (true) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close() may overwrite errno, which the caller reads to learn why the read failed.
            int e = errno;
            close(fd);
            errno = e;
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    *content = std::move(out);
    return true;
}

int write_all(int fd, const std::string& text) {
    const char* data = text.data();
    size_t size = text.size();
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        // A write that makes no progress would keep this loop running for ever, so it is reported
        // as an I/O error.
        if (n == 0) return EIO;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

int write_file_atomic(const std::string& path, const std::string& content) {
    // The temporary file lies in the target's own directory because rename() cannot cross file
    // systems; the pid keeps the names of different processes apart.
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    int rc = write_all(fd, content);
    // close() can report a delayed write error; an earlier error takes precedence. Any error
    // prevents the rename, so the old content stays in place.
    if (close(fd) != 0 && rc == 0) rc = errno;
    if (rc == 0 && rename(tmp.c_str(), path.c_str()) != 0) rc = errno;
    if (rc != 0) unlink(tmp.c_str());
    return rc;
}

int append_file(const std::string& path, const std::string& text) {
    // O_APPEND places each write at the current end of the file, even when another process has
    // extended it since the open.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    int rc = write_all(fd, text);
    close(fd);
    return rc;
}

// Looks at the link itself, so a dangling symbolic link exists here, whereas is_directory()
// follows links.
bool path_exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int make_dirs(const std::string& path) {
    if (path.empty() || is_directory(path)) return 0;
    std::string parent = dir_name(path);
    // The root is its own parent, which ends the recursion. For "/a/b" the parent "/a" is made
    // first, then the path itself.
    if (parent != path) {
        int rc = make_dirs(parent);
        if (rc != 0) return rc;
    }
    // EEXIST is no failure, as another process may create the directory after the check above.
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    return 0;
}

void remove_tree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        unlink(path.c_str());
        return;
    }
    // Names are gathered and the directory closed before descending, so entries are not deleted
    // under a running readdir() and deep trees do not hold a descriptor per level.
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (const dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
                names.push_back(e->d_name);
            }
        }
        closedir(d);
    }
    for (const std::string& name : names) remove_tree(path + "/" + name);
    rmdir(path.c_str());
}

// "a" gives ".", "/a" gives "/", and "/a/b" gives "/a".
std::string dir_name(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string absolute_path(const std::string& path) {
    std::string full = path;
    if (full.empty() || full[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd)) full = std::string(cwd) + "/" + full;
    }
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < full.size()) {
        size_t slash = full.find('/', i);
        if (slash == std::string::npos) slash = full.size();
        std::string part = full.substr(i, slash - i);
        if (part == "..") {
            // At the root ".." has nothing to remove and is dropped. "/a/./b//../c" collects a and
            // b, removes b, adds c and yields "/a/c"; links are not consulted and the path need
            // not exist.
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = slash + 1;
    }
    std::string out;
    for (const std::string& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

}  // namespace vbsim
