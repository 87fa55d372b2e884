// The user's log folder on Linux: "$HOME/.local/share/TAVRO", the usual
// place of per-user application data.

#include "diagnostics.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "error_numbers.h"
#include "util.h"

int diagnostics_user_log_dir(char* dir, int size) {
    if (size > 0) dir[0] = '\0';
    const char* home = getenv("HOME");
    if (!home || !*home) return ERR_NOT_FOUND;
    const std::string local = std::string(home) + "/.local";
    const std::string share = local + "/share";
    const std::string logs = share + "/TAVRO";
    if (size <= 0 || logs.size() >= static_cast<size_t>(size)) return ERR_BUFFER_OVERFLOW;
    // Missing parents get the mode of a fresh private folder; existing ones
    // stay as they are. A failure shows when the log folder itself cannot be
    // made.
    mkdir(local.c_str(), 0700);
    mkdir(share.c_str(), 0700);
    tavro_strlcpy(dir, logs.c_str(), static_cast<size_t>(size));
    return 0;
}
