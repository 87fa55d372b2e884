// Small helpers of the VBoxManage simulator: the escaping of its files, the
// decoding of texts written with backslash escapes, number parsing, random
// identifiers, clocks, and whole-file reads and tear-free writes. Stateless
// free functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vbsim {

// Registry and definition files: one record a line, fields separated by
// tabs. escape_field() makes any byte string safe inside a field (backslash,
// tab, newline, carriage return and other control bytes become escapes);
// unescape_field() undoes it and is false on a malformed escape.
std::string escape_field(const std::string& raw);
bool unescape_field(const std::string& field, std::string* raw);
// The fields of one record line, each unescaped; false on a malformed field.
bool split_record(const std::string& line, std::vector<std::string>* fields);
std::string join_record(const std::vector<std::string>& fields);

// One argument of the calls log: backslash, tab and newline escaped.
std::string escape_log_arg(const std::string& raw);

// Texts of the fault file and the guest script: "\n" is a newline, "\t" a
// tab, "\\" a backslash; any other backslash stays as it is.
std::string decode_text(const std::string& text);

// Whole decimal numbers and decimal fractions; false unless the whole text
// is one number in range.
bool parse_int(const std::string& text, long long* value);
bool parse_double(const std::string& text, double* value);

// The lines of a text, without their newlines; a last line without one counts.
std::vector<std::string> split_lines(const std::string& text);
// The blank-separated words of a line.
std::vector<std::string> split_words(const std::string& line);

// A new random version-4 UUID in lower case, without braces.
std::string new_uuid();

// Wall time (seconds since the epoch) and a monotonic clock, in seconds.
double wall_now();
double mono_now();
// Wall time as "YYYY-MM-DD HH:MM:SS.ffffff" in UTC.
std::string wall_stamp(double t);
// Wall time as "YYYY-MM-DDTHH:MM:SS.fffffffff" in UTC, as the machine
// readable VM information gives the time of the last state change.
std::string state_change_stamp(double t);
// Seconds as "HH:MM:SS.ffffff", the stamp of VM log lines.
std::string uptime_stamp(double seconds);
// Sleeps the whole span even when signals interrupt it.
void sleep_seconds(double seconds);

// Files. read_file() is false when the file cannot be read (errno says why);
// write_file_atomic() writes through a temporary file beside `path` and a
// rename, so a reader sees the old or the new content, never a part;
// 0 or an errno value.
bool read_file(const std::string& path, std::string* content);
int write_file_atomic(const std::string& path, const std::string& content);
// Writes all of `text` to `fd`, resuming after signals and short writes;
// 0 or an errno value.
int write_all(int fd, const std::string& text);
// Appends `text` with one write call (so concurrent appenders do not mix
// their lines); 0 or an errno value.
int append_file(const std::string& path, const std::string& text);
bool path_exists(const std::string& path);
bool is_directory(const std::string& path);
// Creates `path` and its missing parents; 0 or an errno value.
int make_dirs(const std::string& path);
// Removes a file or a whole directory tree without following links.
void remove_tree(const std::string& path);
std::string dir_name(const std::string& path);
// `path` made absolute against the working directory, "." and ".."
// components and repeated slashes resolved textually.
std::string absolute_path(const std::string& path);

}  // namespace vbsim
