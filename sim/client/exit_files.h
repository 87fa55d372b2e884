#ifndef TAVRO_SIM_EXIT_FILES_H
#define TAVRO_SIM_EXIT_FILES_H

// The two files an application leaves in its slot to say how it ended:
// "tavro_temporary_exit" (line 1 the delay in seconds, line 2 the reason,
// line 3 "notice") and "tavro_finish_called" (line 1 the exit status, line 2
// the message, line 3 "notice" or empty). Their content is outside input:
// the readers take any bytes, read at most EXIT_FILE_MAX_BYTES of a file,
// cut texts to EXIT_FILE_MAX_TEXT characters, and say when a number cannot
// be read instead of guessing one. Plain functions without state.

#include <string>

constexpr const char* TEMPORARY_EXIT_FILE = "tavro_temporary_exit";
constexpr const char* FINISH_CALLED_FILE = "tavro_finish_called";
constexpr unsigned long EXIT_FILE_MAX_BYTES = 65536;
constexpr size_t EXIT_FILE_MAX_TEXT = 1024;

struct TemporaryExitFile {
    bool delay_ok = false;  // line 1 held a whole number of seconds
    int delay = 0;
    std::string reason;  // empty when there is none
    bool notice = false;
};

struct FinishFile {
    bool status_ok = false;  // line 1 held a whole number
    int status = 0;
    std::string message;  // empty when there is none
    bool notice = false;
};

// Readings of the files' texts.
TemporaryExitFile parse_temporary_exit(const std::string& text);
FinishFile parse_finish_called(const std::string& text);

// Read the file at `path`. 0; -161 (ERR_NOT_FOUND) when there is no such
// file; -108 (ERR_FOPEN) or -104 (ERR_FREAD) when it cannot be read. A path
// that is not a regular file (a directory, a link to one) cannot be read.
int read_temporary_exit(const std::string& path, TemporaryExitFile& out);
int read_finish_called(const std::string& path, FinishFile& out);

// The whole number that `line` holds, blanks around it allowed; false for
// anything else, an empty line or a number outside the range of int.
bool parse_whole_line(const std::string& line, int& value);

#endif
