/*
 * All output ends in one loop over write(2); numbers are first formatted in a stack buffer, filled
 * from the last digit backwards.
 */
#include "safe_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

void safe_write(int fd, const char* text, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, text, len);
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 also ends the loop, which could otherwise spin without progress.
        if (n <= 0) return;
        text += n;
        len -= static_cast<size_t>(n);
    }
}

void safe_write(int fd, const char* text) { safe_write(fd, text, strlen(text)); }

void safe_write_decimal(int fd, long long value) {
    char buf[24];
    char* p = buf + sizeof buf;
    // Negating as unsigned keeps the smallest value defined: 9223372036854775808 has 19 digits,
    // which fit with the sign.
    unsigned long long u = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                     : static_cast<unsigned long long>(value);
    do {
        *--p = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (value < 0) *--p = '-';
    safe_write(fd, p, static_cast<size_t>(buf + sizeof buf - p));
}

void safe_write_hex(int fd, uintptr_t value) {
    char buf[2 + 2 * sizeof value];
    buf[0] = '0';
    buf[1] = 'x';
    for (size_t i = sizeof buf - 1; i >= 2; --i) {
        buf[i] = "0123456789abcdef"[value & 0xf];
        value >>= 4;
    }
    safe_write(fd, buf, sizeof buf);
}
