#ifndef TAVRO_STR_UTIL_H
#define TAVRO_STR_UTIL_H

// Formatters and small helpers beside the string and time utilities: the
// processor time of a process from /proc, durations and byte counts as text,
// a command-line splitter, a serial-number splitter, a decaying average and
// a normal-deviate generator. The texts of the client's state codes are in
// state_texts.h.
//
// Every function writes only into the buffers its caller passes and keeps no
// state, except rand_normal(), whose cached second deviate makes it unsafe
// to use from two threads at once.

#include <cstddef>
#include <string>
#include <vector>

#include "state_texts.h"

// Processor time (user plus system) of process `pid` in seconds, from
// /proc/<pid>/stat; 0 when the file cannot be read or does not parse.
double linux_cpu_time(int pid);
// The user and system clock ticks (fields 14 and 15) of one /proc/<pid>/stat
// line. The command name in parentheses may hold blanks and parentheses, so
// the fields are counted from the last ')'. False when they are missing.
bool parse_proc_stat_ticks(const char* stat_line, unsigned long long& utime,
                           unsigned long long& stime);

// A duration as "00:00:SS", "00:MM:SS", "HH:MM:SS" or "D days HH:MM:SS".
std::string timediff_format(double diff);

// Room that the formatters without a length argument need in `buf`; they
// never write more than this (a longer text is cut).
constexpr size_t MYSQL_TIMESTAMP_LEN = 15;  // "YYYYMMDDhhmmss"
constexpr size_t SECS_TO_HMSF_LEN = 64;
constexpr size_t NDAYS_STRING_LEN = 256;

// Local time of `t` as "YYYYMMDDhhmmss".
void mysql_timestamp(double t, char* buf);
// A duration as "<h>h<mm>m<ss>s<hundredths>"; a negative one as 0h00m00s00.
void secs_to_hmsf(double secs, char* buf);
// A number of days as years, days, hours, minutes and seconds down to
// `smallest_unit` (4 years, 3 days, 2 hours, 1 minutes, 0 seconds; negative:
// whole units down to seconds), for example "1 days 12 hr 0.00 sec ".
// 0, or -116 (ERR_NULL) for a negative or non-finite `days` or a null `buf`.
int ndays_to_string(double days, int smallest_unit, char* buf);
int ndays_to_string(double days, int smallest_unit, char* buf, size_t len);
// A byte count in the unit that suits it (or `total_bytes`, when not 0, as
// "done/total unit"), for example "1.50 KB" or "0.50/2.00 KB"; cut to len-1.
void nbytes_to_string(double nbytes, double total_bytes, char* buf, int len);

// Removes the translation markers _(" and ") from a text, in place.
void strip_translation(char* s);
// Appends a newline to a heap text (from malloc) that does not end with one;
// returns the possibly moved buffer. When the buffer cannot be enlarged the
// text is returned unchanged, still owned by the caller. Null stays null.
char* lf_terminate(char* s);

// Splits a host serial number "[...][...]..." into its segments: the last
// segment that contains "TAVRO" goes to tavro_part, else the last one with
// "vbox" to vbox_part, and the others are appended to other_part. Each
// output holds at most its size-1 bytes (a longer text is cut); the form
// without sizes expects buffers of PARSE_SERIALNUM_PART_LEN bytes.
constexpr size_t PARSE_SERIALNUM_PART_LEN = 256;
void parse_serialnum(const char* serialnum, char* tavro_part, size_t tavro_len, char* vbox_part,
                     size_t vbox_len, char* other_part, size_t other_len);
void parse_serialnum(const char* serialnum, char* tavro_part, char* vbox_part, char* other_part);

// Splits `line` in place into words separated by ASCII white space; a word
// that begins with ' or " runs to the next quote of the same kind (or the
// end of the line) and may hold blanks. Stores a pointer to each word and
// then a null pointer in argv, which must have room for every word plus
// one (strlen(line) / 2 + 2 entries always suffice); returns the count.
int parse_command_line(char* line, char** argv);

// Appends s to v unless v already holds an equal string.
void push_unique(std::string s, std::vector<std::string>& v);

// Folds `work` done since `average_time` (or since `work_start` for the
// first sample) into an exponentially decaying average of work per day with
// the given half-life in seconds; sets average_time to now.
void update_average(double now, double work_start, double work, double half_life, double& average,
                    double& average_time);

// `text` made safe for one line of a log: control characters (line feeds,
// carriage returns, escape sequences, zero bytes, DEL and the C1 controls,
// raw or encoded in UTF-8, and the Unicode line and paragraph separators)
// become escapes such as "\n", "\r", "\t", "\x1b" or "\u2028", and a
// backslash becomes "\\", so that no text can end the line or pass for
// one of its own. Other bytes, in UTF-8 or any other character set, stay.
std::string log_escaped(const std::string& text);

// A standard normal deviate (Box-Muller over rand()); every second call
// returns the deviate cached by the one before.
double rand_normal();

#endif
