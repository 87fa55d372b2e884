#include "shmem.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>

#include "error_numbers.h"
#include "filesys.h"

namespace {

// Lengthens the file to `size` bytes by writing its last byte, so that every
// page of a mapping of that size is backed by the file. false when the write
// fails (a full disk, a file size limit): touching the unbacked pages would
// then kill the process.
bool extend_to(int fd, off_t size) {
    ssize_t n;
    do {
        n = pwrite(fd, "", 1, size - 1);
    } while (n < 0 && errno == EINTR);
    return n == 1;
}

// Maps `size` bytes of `fd` shared and writable; null on failure.
void* map_shared(int fd, size_t size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : p;
}

// The file's size, or -1 when it cannot be examined.
off_t size_of(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_size : -1;
}

// Owner and group may read and write the area (a client that runs its
// applications under another account of its group still reaches it); other
// users may not, or any of them could order the task about.
constexpr mode_t AREA_MODE = 0660;

// Takes the rights of other users off an area that this user owns but an
// earlier run (or an older version) made wider.
void narrow_file(int fd) {
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 0007)) {
        (void)fchmod(fd, st.st_mode & 07770);
    }
}

}  // namespace

int create_shmem_mmap(const char* path, unsigned long size, void** pp) {
    *pp = nullptr;
    if (size == 0 || size > static_cast<unsigned long>(std::numeric_limits<off_t>::max())) {
        return ERR_SHMGET;
    }
    int fd = open_retrying(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, AREA_MODE);
    if (fd < 0 && errno == EEXIST) {
        fd = open_retrying(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
        if (fd >= 0) narrow_file(fd);
    }
    if (fd < 0) return ERR_SHMGET;
    off_t want = static_cast<off_t>(size);
    off_t have = size_of(fd);
    void* p = nullptr;
    if (have >= 0 && (have >= want || extend_to(fd, want))) p = map_shared(fd, size);
    // The mapping keeps the file open on its own.
    close(fd);
    if (!p) return ERR_SHMGET;
    *pp = p;
    return 0;
}

int attach_shmem_mmap(const char* path, void** pp) {
    *pp = nullptr;
    int fd = open_retrying(path, O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) return ERR_SHMGET;
    off_t size = size_of(fd);
    void* p = size > 0 ? map_shared(fd, static_cast<size_t>(size)) : nullptr;
    close(fd);
    if (!p) return ERR_SHMGET;
    *pp = p;
    return 0;
}

int detach_shmem_mmap(void* p, unsigned long size) { return munmap(p, size); }

int destroy_shmem_mmap(int) { return 0; }

int create_shmem(int key, int size, unsigned int gid, void** pp) {
    *pp = nullptr;
    // A new segment is made with IPC_EXCL, so that the creator knows it made
    // it; owner-only access is the fallback for systems that refuse group
    // access.
    int id = shmget(key, size, IPC_CREAT | IPC_EXCL | AREA_MODE);
    if (id < 0 && errno != EEXIST) id = shmget(key, size, IPC_CREAT | IPC_EXCL | 0600);
    const bool created = id >= 0;
    if (!created && errno == EEXIST) id = shmget(key, size, 0);
    if (id < 0) {
        perror("shmget");
        fprintf(stderr, "shmem size: %d\n", size);
        return ERR_SHMGET;
    }
    if (!created || gid) {
        struct shmid_ds buf;
        if (shmctl(id, IPC_STAT, &buf) != 0) {
            perror("shmget: shmctl STAT");
            return ERR_SHMGET;
        }
        bool change = false;
        if (!created) {
            // A segment of this key that another user made may be a trap:
            // whoever made it can read and write everything in it.
            if (buf.shm_perm.uid != geteuid() || buf.shm_perm.cuid != geteuid()) {
                fprintf(stderr, "shmget: segment %x belongs to another user\n",
                        static_cast<unsigned>(key));
                return ERR_SHMGET;
            }
            if (buf.shm_perm.mode & 0007) {
                buf.shm_perm.mode &= 0770;
                change = true;
            }
        }
        if (gid && buf.shm_perm.gid != gid) {
            buf.shm_perm.gid = gid;
            change = true;
        }
        if (change && shmctl(id, IPC_SET, &buf) != 0) {
            perror("shmget: shmctl IPC_SET");
            return ERR_SHMGET;
        }
    }
    return attach_shmem(key, pp);
}

int attach_shmem(int key, void** pp) {
    *pp = nullptr;
    int id = shmget(key, 0, 0);
    if (id < 0) {
        perror("shmget in attach_shmem");
        return ERR_SHMGET;
    }
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
        perror("shmat");
        return ERR_SHMAT;
    }
    *pp = p;
    return 0;
}

int detach_shmem(void* p) { return shmdt(p); }

int destroy_shmem(int key) {
    int id = shmget(key, 0, 0);
    if (id < 0) return 0;
    struct shmid_ds buf;
    if (shmctl(id, IPC_STAT, &buf) != 0) {
        perror("shmctl STAT");
        return ERR_SHMCTL;
    }
    if (shmctl(id, IPC_RMID, nullptr) != 0) {
        perror("shmctl RMID");
        return ERR_SHMCTL;
    }
    return 0;
}

int print_shmem_info(int key) {
    int id = shmget(key, 0, 0);
    if (id < 0) return ERR_SHMGET;
    struct shmid_ds buf;
    if (shmctl(id, IPC_STAT, &buf) != 0) {
        perror("shmctl STAT");
        return ERR_SHMCTL;
    }
    fprintf(stderr, "shmem key: %x\t\tid: %d, size: %d, nattach: %d\n", static_cast<unsigned>(key),
            id, static_cast<int>(buf.shm_segsz), static_cast<int>(buf.shm_nattch));
    return 0;
}
