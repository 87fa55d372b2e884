// Crash report on macOS.
//
// Async-signal-safe: write(2) and the formatting of safe_output.h. Not
// guaranteed by POSIX, used because nothing safer exists: backtrace() (a
// frame-pointer walk, no allocation) and backtrace_symbols_fd() (symbol
// lookup through the loader, no allocation); the loader's image list is read
// without its lock, which at worst shows an image that is being unloaded.

#include "crash_backtrace.h"
#include "safe_output.h"

#include <execinfo.h>
#include <mach-o/dyld.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include <cstdint>

namespace {

constexpr int kReportFd = 2;
// Bounds the array on the handler's stack: 64 pointers take 512 bytes in a 64-bit process. A
// deeper stack loses its outermost callers, since backtrace() stores the innermost frames first.
constexpr int kMaxFrames = 64;

void put_register(const char* name, uintptr_t value, bool last_in_line) {
    safe_write(kReportFd, "  ");
    safe_write(kReportFd, name);
    safe_write(kReportFd, " ");
    safe_write_hex(kReportFd, value);
    if (last_in_line) safe_write(kReportFd, "\n");
}

// The two arrays of each processor branch are parallel: entry i of one belongs to entry i of the
// other, and the count comes from the values alone. Add or reorder a register in both.
void write_registers(const ucontext_t* uc) {
    safe_write(kReportFd, "Registers:\n");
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
    // A selection: x8 to x28 are left out.
    const uintptr_t v[] = {ss.__x[0], ss.__x[1], ss.__x[2], ss.__x[3], ss.__x[4], ss.__x[5],
                           ss.__x[6], ss.__x[7], ss.__fp,   ss.__lr,   ss.__sp,   ss.__pc};
    const char* const names[] = {"x0", "x1", "x2", "x3", "x4", "x5",
                                 "x6", "x7", "fp", "lr", "sp", "pc"};
#endif
    const size_t n = sizeof v / sizeof v[0];
    // Four registers to a line, and a line end after the last one. The 18 values of x86_64 give
    // four full lines and one of two; the 12 of arm64 end at i = 11, where both conditions hold
    // but one line end is written.
    for (size_t i = 0; i < n; ++i) put_register(names[i], v[i], i % 4 == 3 || i + 1 == n);
}

void write_frames() {
    void* frames[kMaxFrames];
    // The walk starts in the reporting code, so the interrupted function comes some frames after
    // #0.
    int n = backtrace(frames, kMaxFrames);
    safe_write(kReportFd, "Backtrace (");
    safe_write_decimal(kReportFd, n);
    safe_write(kReportFd, " frames):\n");
    for (int i = 0; i < n; ++i) {
        safe_write(kReportFd, "#");
        safe_write_decimal(kReportFd, i);
        safe_write(kReportFd, " ");
        // The platform's own line begins with an index that restarts at 0 on each call; the "#"
        // number written before it is the frame's real position.
        backtrace_symbols_fd(&frames[i], 1, kReportFd);
    }
}

void write_loaded_images() {
    safe_write(kReportFd, "Loaded images:\n");
    uint32_t count = _dyld_image_count();
    for (uint32_t i = 0; i < count; ++i) {
        const char* name = _dyld_get_image_name(i);
        safe_write(kReportFd, "  ");
        // The header's address is where the image is loaded; subtracting it from a frame's address
        // gives the offset to look up in that image.
        safe_write_hex(kReportFd, reinterpret_cast<uintptr_t>(_dyld_get_image_header(i)));
        safe_write(kReportFd, " ");
        // The name is null when the index is out of range, as after an unload since the count was
        // read.
        safe_write(kReportFd, name ? name : "?");
        safe_write(kReportFd, "\n");
    }
}

}  // namespace

void prepare_crash_backtrace() {
    void* frame[1];
    backtrace(frame, 1);
}

void write_crash_backtrace(const void* signal_context) {
    uint64_t tid = 0;
    // A null thread means the calling one; tid stays 0 if the call fails.
    pthread_threadid_np(nullptr, &tid);
    safe_write(kReportFd, "Crash report of thread ");
    safe_write_decimal(kReportFd, static_cast<long long>(tid));
    safe_write(kReportFd, ":\n");
    // Registers go first: a fault in the later steps cannot take back what is already written.
    if (signal_context) write_registers(static_cast<const ucontext_t*>(signal_context));
    write_frames();
    write_loaded_images();
}
