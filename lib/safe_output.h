#ifndef TAVRO_SAFE_OUTPUT_H
#define TAVRO_SAFE_OUTPUT_H

// Output for the places where only async-signal-safe calls are allowed: the
// fatal-signal handlers and their crash report, and a forked child before it
// runs its program. Plain write(2) on a descriptor, resumed after EINTR and
// after short writes; nothing allocates, locks or touches stdio. A write that
// fails is given up silently: there is nowhere left to report it.

#include <cstddef>
#include <cstdint>

void safe_write(int fd, const char* text, size_t len);
void safe_write(int fd, const char* text);
// The number in decimal, with a minus sign when negative.
void safe_write_decimal(int fd, long long value);
// "0x" and the value in as many hex digits as a pointer has.
void safe_write_hex(int fd, uintptr_t value);

#endif
