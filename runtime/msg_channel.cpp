#include "msg_channel.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "error_numbers.h"

namespace {

// The flag byte is the only point of synchronisation between the two sides:
// the text is copied with plain stores before a release store of the flag,
// and read with plain loads after an acquire load of it, so a reader on
// another processor never sees the flag before the text it guards.
bool flag_set(const char* full) { return __atomic_load_n(full, __ATOMIC_ACQUIRE) != 0; }

void store_flag(char* full, char value) { __atomic_store_n(full, value, __ATOMIC_RELEASE); }

// Copies at most MSG_CHANNEL_MAX_TEXT characters of `from` and a terminator.
// strnlen bounds the scan, so an unterminated source is never read past.
void copy_text(char* to, const char* from) {
    size_t n = strnlen(from, MSG_CHANNEL_MAX_TEXT);
    memcpy(to, from, n);
    to[n] = 0;
}

}  // namespace

bool MSG_CHANNEL::get_msg(char* msg) {
    if (!flag_set(&full)) return false;
    copy_text(msg, text);
    store_flag(&full, 0);
    return true;
}

bool MSG_CHANNEL::send_msg(const char* msg) {
    // Acquire: the reader's copy of the previous text is complete before the
    // new text overwrites it.
    if (flag_set(&full)) return false;
    send_msg_overwrite(msg);
    return true;
}

void MSG_CHANNEL::send_msg_overwrite(const char* msg) {
    copy_text(text, msg);
    store_flag(&full, 1);
}

bool MSG_CHANNEL::has_msg() const { return flag_set(&full); }

APP_CLIENT_SHM::APP_CLIENT_SHM() : shm(nullptr) {}

void APP_CLIENT_SHM::reset_msgs() {
    if (shm) memset(shm, 0, sizeof(SHM_AREA));
}

int attach_shared_area_file(const char* path, SHM_AREA** area) {
    *area = nullptr;
    int fd;
    do {
        fd = open(path, O_RDWR | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return ERR_SHMGET;
    // The size is checked on the descriptor that is mapped, so the check and
    // the mapping see the same file. Only the area itself is mapped: a longer
    // file is the client's business, and the caller unmaps SHM_AREA_SIZE.
    struct stat st;
    void* p = MAP_FAILED;
    if (fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(SHM_AREA_SIZE)) {
        p = mmap(nullptr, SHM_AREA_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    close(fd);
    if (p == MAP_FAILED) return ERR_SHMGET;
    *area = static_cast<SHM_AREA*>(p);
    return 0;
}
