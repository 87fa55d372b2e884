#include "slot_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "error_numbers.h"
#include "filesys.h"
#include "parse.h"
#include "util.h"

namespace {

constexpr int kMaxOpenRetries = 5;
// Room for the first line of a link file: 511 characters and the zero.
constexpr int kLinkLine = 512;

// The first line of `path` when it is a link file, that is when it holds a
// <soft_link> element; false for a symbolic link, a missing file, or a file
// whose first line has no such element.
bool read_link_line(const char* path, char* line, int len) {
    if (is_symlink(path)) return false;
    FILE* f = tavro_fopen(path, "r");
    if (!f) return false;
    bool got = fgets(line, len, f) != nullptr;
    fclose(f);
    return got && strstr(line, "<soft_link>");
}

// The mode with "e" added, so that the descriptor is close-on-exec from the
// start and cannot leak into a child started by another thread meanwhile.
void cloexec_mode(const char* mode, char* out, size_t size) {
    tavro_strlcpy(out, mode, size - 1);
    if (!strchr(out, 'e')) strcat(out, "e");
}

}  // namespace

int tavro_resolve_filename(const char* logical, char* physical, int size) {
    if (!logical || !physical) return ERR_NULL;
    if (size < 1) return ERR_BUFFER_OVERFLOW;
    if (physical != logical) tavro_strlcpy(physical, logical, static_cast<size_t>(size));
    char line[kLinkLine];
    if (read_link_line(logical, line, sizeof line)) parse_str(line, "<soft_link>", physical, size);
    return 0;
}

int tavro_resolve_filename_s(const char* logical, std::string& physical) {
    if (!logical) return ERR_NULL;
    physical = logical;
    char line[kLinkLine];
    if (read_link_line(logical, line, sizeof line)) parse_str(line, "<soft_link>", physical);
    return 0;
}

FILE* tavro_fopen(const char* path, const char* mode) {
    if (!path || !mode) return nullptr;
    struct stat st;
    // A file that is to be read and does not exist will not appear by
    // waiting; only interrupted opens are worth another try.
    if (strchr(mode, 'r') && stat(path, &st) != 0) return nullptr;
    char m[16];
    cloexec_mode(mode, m, sizeof m);
    FILE* f = fopen(path, m);
    for (int retry = 0; !f && retry < kMaxOpenRetries; ++retry) {
        if (errno != EINTR) return nullptr;
        tavro_sleep(rand() / 2147483647.0);
        f = fopen(path, m);
    }
    if (!f) return nullptr;
    // Also set explicitly, for C libraries that ignore the "e" of the mode.
    int flags = fcntl(fileno(f), F_GETFD);
    if (flags != -1 && !(flags & FD_CLOEXEC)) fcntl(fileno(f), F_SETFD, flags | FD_CLOEXEC);
    return f;
}
