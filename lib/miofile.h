#ifndef TAVRO_MIOFILE_H
#define TAVRO_MIOFILE_H

// MIOFILE: the text stream under the XML reader and the record writers. It
// reads from and writes to a standard I/O FILE that it does not own; the
// caller opens and closes the FILE. One thread at a time.

#include <cstdio>

class MIOFILE {
public:
    MIOFILE() = default;
    void init_file(FILE* f) { f_ = f; }

    // Formatted output to the file; the result is that of vfprintf.
    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // One line from the file, as the standard fgets.
    char* fgets(char* buf, int size);
    // Pushes one character back, as the standard ungetc.
    int _ungetc(int c);
    // The next character, or EOF (-1). The reader treats a zero byte as the
    // end of input as well.
    inline int _getc() {
        int c = f_ ? getc_unlocked(f_) : EOF;
        if (c == '\n') {
            ++line_;
            previous_column_ = column_;
            column_ = 0;
        } else if (c != EOF) {
            ++column_;
        }
        return c;
    }

    // Where the last character read stands: its line and its column, both
    // counted from 1 (column 0 before the first character of a line). One
    // character pushed back is taken back from the count.
    int line() const { return line_; }
    int column() const { return column_; }

private:
    FILE* f_ = nullptr;
    int line_ = 1;
    int column_ = 0;
    int previous_column_ = 0;
};

#endif
