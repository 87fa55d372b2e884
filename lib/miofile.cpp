/*
 * Forwards formatted output, line input and pushback to the attached FILE; without one, each call
 * reports failure.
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

int MIOFILE::_ungetc(int c) { return f_ ? ungetc(c, f_) : EOF; }
