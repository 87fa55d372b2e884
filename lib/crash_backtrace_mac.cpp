// Crash report on macOS.
//
// Async-signal-safe: write(2), strlen and the formatting below. Not
// guaranteed by POSIX, used because nothing safer exists: backtrace() (a
// frame-pointer walk, no allocation) and backtrace_symbols_fd() (symbol
// lookup through the loader, no allocation); the loader's image list is read
// without its lock, which at worst shows an image that is being unloaded.

#include "crash_backtrace.h"

#include <execinfo.h>
#include <mach-o/dyld.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

constexpr int kReportFd = 2;
constexpr int kMaxFrames = 64;

void put(const char* text, size_t len) {
    while (len > 0) {
        ssize_t n = write(kReportFd, text, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        len -= static_cast<size_t>(n);
    }
}

void put(const char* text) { put(text, strlen(text)); }

void put_decimal(unsigned long long value) {
    char buf[24];
    char* p = buf + sizeof buf;
    do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    put(p, static_cast<size_t>(buf + sizeof buf - p));
}

void put_hex(uintptr_t value) {
    char buf[2 + 2 * sizeof value];
    buf[0] = '0';
    buf[1] = 'x';
    for (size_t i = sizeof buf - 1; i >= 2; --i) {
        buf[i] = "0123456789abcdef"[value & 0xf];
        value >>= 4;
    }
    put(buf, sizeof buf);
}

void put_register(const char* name, uintptr_t value, bool last_in_line) {
    put("  ");
    put(name);
    put(" ");
    put_hex(value);
    if (last_in_line) put("\n");
}

void write_registers(const ucontext_t* uc) {
    put("Registers:\n");
    const auto& ss = uc->uc_mcontext->__ss;
#if defined(__x86_64__)
    const uintptr_t v[] = {ss.__rax, ss.__rbx, ss.__rcx, ss.__rdx, ss.__rsi, ss.__rdi,
                           ss.__rbp, ss.__rsp, ss.__r8,  ss.__r9,  ss.__r10, ss.__r11,
                           ss.__r12, ss.__r13, ss.__r14, ss.__r15, ss.__rip, ss.__rflags};
    const char* const names[] = {"rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rbp", "rsp", "r8",
                                 "r9",  "r10", "r11", "r12", "r13", "r14", "r15", "rip", "rfl"};
#elif defined(__i386__)
    const uintptr_t v[] = {ss.__eax, ss.__ebx, ss.__ecx, ss.__edx, ss.__esi,
                           ss.__edi, ss.__ebp, ss.__esp, ss.__eip, ss.__eflags};
    const char* const names[] = {"eax", "ebx", "ecx", "edx", "esi",
                                 "edi", "ebp", "esp", "eip", "efl"};
#elif defined(__arm64__)
    const uintptr_t v[] = {ss.__x[0], ss.__x[1], ss.__x[2],  ss.__x[3],
                           ss.__x[4], ss.__x[5], ss.__x[6],  ss.__x[7],
                           ss.__fp,   ss.__lr,   ss.__sp,    ss.__pc};
    const char* const names[] = {"x0", "x1", "x2", "x3", "x4", "x5",
                                 "x6", "x7", "fp", "lr", "sp", "pc"};
#endif
    const size_t n = sizeof v / sizeof v[0];
    for (size_t i = 0; i < n; ++i) put_register(names[i], v[i], i % 4 == 3 || i + 1 == n);
}

void write_frames() {
    void* frames[kMaxFrames];
    int n = backtrace(frames, kMaxFrames);
    put("Backtrace (");
    put_decimal(static_cast<unsigned long long>(n));
    put(" frames):\n");
    for (int i = 0; i < n; ++i) {
        put("#");
        put_decimal(static_cast<unsigned long long>(i));
        put(" ");
        backtrace_symbols_fd(&frames[i], 1, kReportFd);
    }
}

void write_loaded_images() {
    put("Loaded images:\n");
    uint32_t count = _dyld_image_count();
    for (uint32_t i = 0; i < count; ++i) {
        const char* name = _dyld_get_image_name(i);
        put("  ");
        put_hex(reinterpret_cast<uintptr_t>(_dyld_get_image_header(i)));
        put(" ");
        put(name ? name : "?");
        put("\n");
    }
}

}  // namespace

void prepare_crash_backtrace() {
    void* frame[1];
    backtrace(frame, 1);
}

void write_crash_backtrace(const void* signal_context) {
    uint64_t tid = 0;
    pthread_threadid_np(nullptr, &tid);
    put("Crash report of thread ");
    put_decimal(tid);
    put(":\n");
    if (signal_context) write_registers(static_cast<const ucontext_t*>(signal_context));
    write_frames();
    write_loaded_images();
}
