#ifndef TAVRO_GRAPHICS_H
#define TAVRO_GRAPHICS_H

// What a separate graphics program of the same task may read of the
// application's state: the small status file "graphics_status.xml" in the
// slot, which the application rewrites from time to time, and a named
// memory-mapped file per program and slot for larger shared data. Worker
// thread only.

#include "api.h"

constexpr const char* GRAPHICS_STATUS_FILE = "graphics_status.xml";

// Replaces "graphics_status.xml" with the three values and the status flags
// as they are now, through a temporary file and a rename, so a reader never
// finds half a file. 0; -108 (ERR_FOPEN) when the file cannot be opened,
// -105 (ERR_FWRITE) when it cannot be written, -109 (ERR_RENAME) when it
// cannot replace the old one; on failure the old file stays.
int tavro_write_graphics_status(double cpu_time, double elapsed_time, double fraction_done);
// Reads the file back. The outputs are zeroed (and *status cleared whole)
// once the file is open. 0; -108 when it cannot be opened (outputs
// untouched); -112 (ERR_XML_PARSE) without its start tag or its end tag.
int tavro_parse_graphics_status(double* updated_time, double* cpu_time, double* elapsed_time,
                                double* fraction_done, TAVRO_STATUS* status);
// The name of the memory file of `prog_name` in this slot:
// "tavro_<prog_name>_<slot>", the slot taken from the init data.
std::string tavro_graphics_shmem_name(const char* prog_name);
// Creates (or extends to `size` bytes) and maps the memory file of
// `prog_name`, with permissions 0660. The address, or null on failure.
void* tavro_graphics_make_shmem(const char* prog_name, int size);
// Maps the existing memory file of `prog_name`. The address, or null.
void* tavro_graphics_get_shmem(const char* prog_name);

#endif
