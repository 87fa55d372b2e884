// Crash report on Linux with glibc.
//
// Async-signal-safe: write(2), open(2), read(2), close(2), the raw gettid
// system call, strlen, memchr and the formatting of safe_output.h, which
// works in caller-owned buffers. Not guaranteed by POSIX, used because
// nothing safer exists: backtrace() (the unwinder: after
// prepare_crash_backtrace() has loaded it, it allocates nothing, and with
// glibc 2.35 or newer it finds unwind tables without the loader's lock) and
// backtrace_symbols_fd() (no allocation, but its symbol lookup takes the
// loader's lock, so a crash while another thread is loading a library can
// stall the report). The image list comes from /proc/self/maps rather than
// dl_iterate_phdr(), which takes that lock too.

#include "crash_backtrace.h"
#include "safe_output.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

constexpr int kReportFd = 2;
constexpr int kMaxFrames = 64;

struct Register {
    const char* name;
    uintptr_t value;
};

// The general registers of the interrupted code, by processor; an empty list
// where this file does not know the context's layout.
size_t registers_of(const ucontext_t* uc, Register* out) {
    size_t n = 0;
#if defined(__x86_64__)
    static const struct {
        const char* name;
        int index;
    } names[] = {{"rax", REG_RAX}, {"rbx", REG_RBX}, {"rcx", REG_RCX}, {"rdx", REG_RDX},
                 {"rsi", REG_RSI}, {"rdi", REG_RDI}, {"rbp", REG_RBP}, {"rsp", REG_RSP},
                 {"r8", REG_R8},   {"r9", REG_R9},   {"r10", REG_R10}, {"r11", REG_R11},
                 {"r12", REG_R12}, {"r13", REG_R13}, {"r14", REG_R14}, {"r15", REG_R15},
                 {"rip", REG_RIP}, {"efl", REG_EFL}};
    for (const auto& r : names) {
        out[n++] = {r.name, static_cast<uintptr_t>(uc->uc_mcontext.gregs[r.index])};
    }
#elif defined(__i386__)
    static const struct {
        const char* name;
        int index;
    } names[] = {{"eax", REG_EAX}, {"ebx", REG_EBX}, {"ecx", REG_ECX}, {"edx", REG_EDX},
                 {"esi", REG_ESI}, {"edi", REG_EDI}, {"ebp", REG_EBP}, {"esp", REG_ESP},
                 {"eip", REG_EIP}, {"efl", REG_EFL}};
    for (const auto& r : names) {
        out[n++] = {r.name, static_cast<uintptr_t>(uc->uc_mcontext.gregs[r.index])};
    }
#elif defined(__aarch64__)
    static const char* const xnames[31] = {"x0",  "x1",  "x2",  "x3",  "x4",  "x5",  "x6",  "x7",
                                           "x8",  "x9",  "x10", "x11", "x12", "x13", "x14", "x15",
                                           "x16", "x17", "x18", "x19", "x20", "x21", "x22", "x23",
                                           "x24", "x25", "x26", "x27", "x28", "fp",  "lr"};
    for (int i = 0; i < 31; ++i) out[n++] = {xnames[i], uc->uc_mcontext.regs[i]};
    out[n++] = {"sp", uc->uc_mcontext.sp};
    out[n++] = {"pc", uc->uc_mcontext.pc};
    out[n++] = {"pstate", uc->uc_mcontext.pstate};
#else
    (void)uc;
    (void)out;
#endif
    return n;
}

void write_registers(const ucontext_t* uc) {
    Register regs[40];
    size_t n = registers_of(uc, regs);
    safe_write(kReportFd, "Registers:\n");
    if (n == 0) safe_write(kReportFd, "  (not known for this processor)\n");
    for (size_t i = 0; i < n; ++i) {
        // Names right-aligned in three columns, so that the values line up.
        safe_write(kReportFd, strlen(regs[i].name) < 3 ? "   " : "  ");
        safe_write(kReportFd, regs[i].name);
        safe_write(kReportFd, " ");
        safe_write_hex(kReportFd, regs[i].value);
        if (i % 4 == 3 || i + 1 == n) safe_write(kReportFd, "\n");
    }
}

void write_frames() {
    void* frames[kMaxFrames];
    int n = backtrace(frames, kMaxFrames);
    safe_write(kReportFd, "Backtrace (");
    safe_write_decimal(kReportFd, n);
    safe_write(kReportFd, " frames):\n");
    // One frame per call, so that each line can carry its number.
    for (int i = 0; i < n; ++i) {
        safe_write(kReportFd, "#");
        safe_write_decimal(kReportFd, i);
        safe_write(kReportFd, " ");
        backtrace_symbols_fd(&frames[i], 1, kReportFd);
    }
}

// A line of /proc/self/maps: "start-end perms offset dev inode path".
bool is_executable_mapping(const char* line, size_t len) {
    const char* blank = static_cast<const char*>(memchr(line, ' ', len));
    return blank && static_cast<size_t>(blank - line) + 4 < len && blank[3] == 'x';
}

void write_loaded_images() {
    safe_write(kReportFd, "Loaded images:\n");
    int fd;
    do {
        fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        safe_write(kReportFd, "  (unavailable)\n");
        return;
    }
    char chunk[4096];
    char line[512];  // longer lines (deep paths) are cut
    size_t len = 0;
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (ssize_t i = 0; i < got; ++i) {
            if (chunk[i] != '\n') {
                if (len < sizeof line) line[len++] = chunk[i];
                continue;
            }
            if (is_executable_mapping(line, len)) {
                safe_write(kReportFd, "  ");
                safe_write(kReportFd, line, len);
                safe_write(kReportFd, "\n");
            }
            len = 0;
        }
    }
    close(fd);
}

}  // namespace

void prepare_crash_backtrace() {
    void* frame[1];
    backtrace(frame, 1);
}

void write_crash_backtrace(const void* signal_context) {
    safe_write(kReportFd, "Crash report of thread ");
    safe_write_decimal(kReportFd, syscall(SYS_gettid));
    safe_write(kReportFd, ":\n");
    if (signal_context) write_registers(static_cast<const ucontext_t*>(signal_context));
    write_frames();
    write_loaded_images();
}
