// The process snapshot from the system's process-status tool, run with an
// empty environment so that its columns and number formats are the
// default ones. The command is fixed text; no outside input reaches the
// shell.

#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "procinfo.h"

int procinfo_platform_snapshot(PROC_MAP& pm) {
    FILE* f = popen("env -i ps -axcopid,ppid,rss,vsz,pagein,time,command", "r");
    if (!f) return ERR_FOPEN;
    char* line = nullptr;
    size_t capacity = 0;
    // The header line must be there in full.
    ssize_t n = getline(&line, &capacity, f);
    if (n <= 0 || line[n - 1] != '\n') {
        free(line);
        pclose(f);
        return ERR_GETS;
    }
    while (getline(&line, &capacity, f) > 0) {
        PROCINFO p;
        if (!parse_ps_line(line, p)) break;
        pm.emplace(p.pid, std::move(p));  // the first record for an id wins
    }
    free(line);
    pclose(f);
    return 0;
}

// The tool lists every process at once; the tree is picked from that.
int procinfo_platform_subtree(int /*pid*/, PROC_MAP& pm) { return procinfo_platform_snapshot(pm); }

const char* branding_file_path() { return "/Library/Application Support/TAVRO Data/Branding"; }

// The platform has no lock-free variant; strerror() comes closest.
const char* child_safe_error_text(int err) { return strerror(err); }
