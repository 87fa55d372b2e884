// No kernel resolution below a folder here: the walk does it.

#include "beneath.h"

#include <cerrno>

int beneath_openat2(int, const char*, int, mode_t) {
    errno = ENOSYS;
    return -1;
}
