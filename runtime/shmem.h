#ifndef TAVRO_SHMEM_H
#define TAVRO_SHMEM_H

// Shared memory between the client and the application, in its two forms: a
// memory-mapped file in the slot, and a System V segment found by its key.
// The client creates the area; the application attaches to it once at
// start-up and keeps it for the life of the process. Every function returns
// 0 or a negative error code (error_numbers.h); the failures are also
// described on standard error where noted. No state of its own: the
// functions may be called from any thread.

// Memory-mapped file.

// Opens (creating with mode 0660 if absent, less the umask; an existing
// file of this user loses the rights of other users) `path`, follows no
// symbolic link, extends it to `size`
// bytes if it is shorter, maps the first `size` bytes shared and writable,
// and stores the address in *pp (null until success). A longer file keeps
// its length. -144 (ERR_SHMGET) when `size` is 0 or the open, the
// examination or the mapping fails.
int create_shmem_mmap(const char* path, unsigned long size, void** pp);
// Maps the existing file `path` at its present size, shared and writable.
// *pp is null until success. -144 when the file cannot be opened or
// examined, is empty, or cannot be mapped.
int attach_shmem_mmap(const char* path, void** pp);
// Unmaps `size` bytes at `p`; the result of munmap.
int detach_shmem_mmap(void* p, unsigned long size);
// Does nothing: the file stays for the client to remove. Always 0.
int destroy_shmem_mmap(int key);

// System V segment.

// Creates segment `key` of `size` bytes (IPC_EXCL, mode 0660, else 0600),
// or gets the existing one when this user made and owns it (taking the
// rights of other users off it), gives it the group `gid` when that is not
// 0, and attaches it. -144 (ERR_SHMGET) when the segment cannot be had,
// belongs to another user, or its group or mode cannot be set; the attach's
// errors as below.
int create_shmem(int key, int size, unsigned int gid, void** pp);
// Attaches the existing segment `key`. -144 when it does not exist; -146
// (ERR_SHMAT) when it cannot be attached.
int attach_shmem(int key, void** pp);
// Detaches the segment at `p`; the result of shmdt.
int detach_shmem(void* p);
// Removes segment `key` if it exists (0 also when it does not). -145
// (ERR_SHMCTL) when its status cannot be read or it cannot be removed.
int destroy_shmem(int key);
// Prints "shmem key: %x\t\tid: %d, size: %d, nattach: %d" and a newline on
// standard error. -144 when the segment does not exist.
int print_shmem_info(int key);

#endif
