#ifndef TAVRO_BENEATH_H
#define TAVRO_BENEATH_H

// Opening names inside a folder that someone else writes into (the guest's
// shared folder, a slot's files for an upload): the name is resolved below
// the folder's descriptor only, and no symbolic link is followed in any of
// its components, so nothing placed there can lead the caller elsewhere.
//
// A name is relative, not empty, made of components separated by "/" with
// no "." or ".." component and no empty one (so no doubled or trailing
// slash). Where the kernel resolves such names itself (openat2 with
// RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS) that is used; elsewhere, and
// where a sandbox refuses that call, the folders on the way are opened one
// by one with O_NOFOLLOW. Every descriptor is close-on-exec. Errors are
// errno values: EINVAL for a name of the wrong form, ELOOP when a component
// is a symbolic link, ENOTDIR when a folder on the way is no folder, and
// what the system says otherwise. Safe to call from any thread.

#include <sys/types.h>

#include <string>

// Why `name` is not of the form above: "" when it is, else a short text
// ("it is absolute", "it holds '..'", ...).
std::string beneath_name_problem(const std::string& name);

// Opens the folder that holds the last component of `name` below `dirfd`
// (a duplicate of `dirfd` itself for a one-component name) and sets `leaf`
// to that component. The descriptor, or -1 with errno.
int beneath_open_parent(int dirfd, const std::string& name, std::string& leaf);

// Opens `name` below `dirfd` with `flags` (O_NOFOLLOW and O_CLOEXEC are
// added) and `mode` for a file it creates. The descriptor, or -1 with errno.
int beneath_open(int dirfd, const std::string& name, int flags, mode_t mode = 0);

// For tests: with true, the component-by-component walk is used even where
// the kernel could resolve the name itself. Not thread-safe.
void beneath_force_walk(bool force);

// The kernel's own resolution, where it has one: the descriptor, or -1 with
// errno (ENOSYS where the call does not exist). Platform files define it.
int beneath_openat2(int dirfd, const char* name, int flags, mode_t mode);

#endif
