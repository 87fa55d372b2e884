// The user's log folder on macOS: "$HOME/Library/Application Support/TAVRO".
// Its parents always exist in a user's home.

#include "diagnostics.h"

#include <cstdlib>
#include <string>

#include "error_numbers.h"
#include "util.h"

int diagnostics_user_log_dir(char* dir, int size) {
    if (size > 0) dir[0] = '\0';
    const char* home = getenv("HOME");
    if (!home || !*home) return ERR_NOT_FOUND;
    const std::string logs = std::string(home) + "/Library/Application Support/TAVRO";
    if (size <= 0 || logs.size() >= static_cast<size_t>(size)) return ERR_BUFFER_OVERFLOW;
    tavro_strlcpy(dir, logs.c_str(), static_cast<size_t>(size));
    return 0;
}
