#ifndef TAVRO_SLOT_FILES_H
#define TAVRO_SLOT_FILES_H

// Access to the files of the task's slot directory: opening with retries on
// interrupted calls, and resolving a logical file name through the link
// files that the client places in the slot.

#include <cstdio>
#include <string>

// Resolves a logical file name of the slot: a symbolic link or a plain file
// resolves to itself; a link file whose first line holds a <soft_link>
// element resolves to the path it names. 0 with physical filled (at most
// size-1 characters); -116 (ERR_NULL) if logical or physical is null; -118
// (ERR_BUFFER_OVERFLOW) if size is below 1.
int tavro_resolve_filename(const char* logical, char* physical, int size);
int tavro_resolve_filename_s(const char* logical, std::string& physical);

// fopen with retries of interrupted calls; the descriptor is close-on-exec.
// A missing file opened for reading gives null at once. Null on failure.
FILE* tavro_fopen(const char* path, const char* mode);

#endif
