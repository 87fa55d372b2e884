#include "graphics.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "error_numbers.h"
#include "miofile.h"
#include "parse.h"
#include "shmem.h"
#include "slot_files.h"
#include "util.h"

namespace {

// The new content is written beside the file and renamed over it, so that
// the graphics program, which reads the file while it is being replaced,
// always finds a whole one.
constexpr const char* GRAPHICS_STATUS_TEMP = "graphics_status.xml.tmp";

void write_status_text(FILE* f, double cpu_time, double elapsed_time, double fraction_done) {
    fprintf(f,
            "<graphics_status>\n"
            "    <updated_time>%f</updated_time>\n"
            "    <cpu_time>%f</cpu_time>\n"
            "    <elapsed_time>%f</elapsed_time>\n"
            "    <fraction_done>%f</fraction_done>\n"
            "    <tavro_status>\n"
            "        <no_heartbeat>%d</no_heartbeat>\n"
            "        <suspended>%d</suspended>\n"
            "        <quit_request>%d</quit_request>\n"
            "        <abort_request>%d</abort_request>\n"
            "        <network_suspended>%d</network_suspended>\n"
            "    </tavro_status>\n"
            "</graphics_status>\n",
            dtime(), cpu_time, elapsed_time, fraction_done, tavro_status.no_heartbeat.load(),
            tavro_status.suspended.load(), tavro_status.quit_request.load(),
            tavro_status.abort_request.load(), tavro_status.network_suspended.load());
}

// Reads an integer element into an atomic field; true when `name` matched.
bool parse_flag(XML_PARSER& xp, const char* name, atomic_field<int>& field) {
    int v = 0;
    if (!xp.parse_int(name, v)) return false;
    field = v;
    return true;
}

// The elements of tavro_status up to its end tag. false at the end of input.
// Text is skipped first, since a reader matches any item by its name alone.
bool parse_status_flags(XML_PARSER& xp, TAVRO_STATUS& status) {
    while (!xp.get_tag()) {
        if (!xp.at_tag) continue;
        if (xp.is_tag("/tavro_status")) return true;
        if (parse_flag(xp, "no_heartbeat", status.no_heartbeat)) continue;
        if (parse_flag(xp, "suspended", status.suspended)) continue;
        if (parse_flag(xp, "quit_request", status.quit_request)) continue;
        if (parse_flag(xp, "abort_request", status.abort_request)) continue;
        parse_flag(xp, "network_suspended", status.network_suspended);
    }
    return false;
}

// The body of graphics_status after its start tag. 0 at its end tag, -112
// (ERR_XML_PARSE) at the end of input.
int parse_status_body(XML_PARSER& xp, double& updated_time, double& cpu_time, double& elapsed_time,
                      double& fraction_done, TAVRO_STATUS& status) {
    while (!xp.get_tag()) {
        if (!xp.at_tag) continue;
        if (xp.is_tag("/graphics_status")) return 0;
        if (xp.parse_double("updated_time", updated_time)) continue;
        if (xp.parse_double("cpu_time", cpu_time)) continue;
        if (xp.parse_double("elapsed_time", elapsed_time)) continue;
        if (xp.parse_double("fraction_done", fraction_done)) continue;
        if (xp.is_tag("tavro_status") && !parse_status_flags(xp, status)) break;
    }
    return ERR_XML_PARSE;
}

}  // namespace

int tavro_write_graphics_status(double cpu_time, double elapsed_time, double fraction_done) {
    FILE* f = tavro_fopen(GRAPHICS_STATUS_TEMP, "w");
    if (!f) return ERR_FOPEN;
    write_status_text(f, cpu_time, elapsed_time, fraction_done);
    // A short write (a full disk) leaves the previous file in place rather
    // than a cut one that a reader would take for a damaged status.
    bool written = !ferror(f);
    if (fclose(f) != 0) written = false;
    if (!written) {
        unlink(GRAPHICS_STATUS_TEMP);
        return ERR_FWRITE;
    }
    if (rename(GRAPHICS_STATUS_TEMP, GRAPHICS_STATUS_FILE) != 0) {
        unlink(GRAPHICS_STATUS_TEMP);
        return ERR_RENAME;
    }
    return 0;
}

int tavro_parse_graphics_status(double* updated_time, double* cpu_time, double* elapsed_time,
                                double* fraction_done, TAVRO_STATUS* status) {
    FILE* f = tavro_fopen(GRAPHICS_STATUS_FILE, "r");
    if (!f) return ERR_FOPEN;
    *updated_time = *cpu_time = *elapsed_time = *fraction_done = 0;
    *status = TAVRO_STATUS();
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    int retval = xp.parse_start("graphics_status")
                     ? parse_status_body(xp, *updated_time, *cpu_time, *elapsed_time,
                                         *fraction_done, *status)
                     : ERR_XML_PARSE;
    fclose(f);
    return retval;
}

std::string tavro_graphics_shmem_name(const char* prog_name) {
    APP_INIT_DATA init_data;
    tavro_get_init_data(init_data);
    return std::string("tavro_") + (prog_name ? prog_name : "") + "_" +
           std::to_string(init_data.slot);
}

void* tavro_graphics_make_shmem(const char* prog_name, int size) {
    if (!prog_name || size <= 0) return nullptr;
    std::string name = tavro_graphics_shmem_name(prog_name);
    void* p = nullptr;
    if (create_shmem_mmap(name.c_str(), static_cast<unsigned long>(size), &p) != 0) return nullptr;
    // Owner and group only, whatever the umask let the creation keep; a file
    // made by someone else keeps its mode, and the mapping is still good.
    chmod(name.c_str(), 0660);
    return p;
}

void* tavro_graphics_get_shmem(const char* prog_name) {
    if (!prog_name) return nullptr;
    void* p = nullptr;
    attach_shmem_mmap(tavro_graphics_shmem_name(prog_name).c_str(), &p);
    return p;
}
