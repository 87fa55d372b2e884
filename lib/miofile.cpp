/*
 * Wraps stdio calls so that an unset FILE yields an error result, and pushback keeps the position
 * right.
 */
#include "miofile.h"

#include <cstdarg>

int MIOFILE::printf(const char* format, ...) {
    if (!f_) return -1;
    va_list ap;
    va_start(ap, format);
    int n = vfprintf(f_, format, ap);
    va_end(ap);
    return n;
}

char* MIOFILE::fgets(char* buf, int size) { return f_ ? ::fgets(buf, size, f_) : nullptr; }

int MIOFILE::_ungetc(int c) {
    if (!f_) return EOF;
    int pushed = ungetc(c, f_);
    if (pushed == EOF) return EOF;
    if (c == '\n') {
        --line_;
        // Restores the column that _getc saved at this newline.
        column_ = previous_column_;
    } else {
        --column_;
    }
    return pushed;
}
