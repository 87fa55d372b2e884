#include "vboxlogging.h"

#include <unistd.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Room for the prefix and a typical message; longer lines go to the heap.
constexpr int kStackLine = 2048;

int format_prefix(char* buf, int size) {
    char time_text[255];
    time_text[0] = '\0';
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local)) {
        strftime(time_text, sizeof time_text, "%Y-%m-%d %H:%M:%S", &local);
    }
    return snprintf(buf, size, "%s (%d): ", time_text, static_cast<int>(getpid()));
}

// One write of the whole line; a write cut short by a signal goes on with
// the rest, under the stream's lock so that no other thread's line gets in
// between.
void write_to_stderr(const char* line, size_t len) {
    flockfile(stderr);
    size_t done = 0;
    while (done < len) {
        errno = 0;
        done += fwrite(line + done, 1, len - done, stderr);
        if (done < len) {
            if (errno != EINTR) break;
            clearerr(stderr);
        }
    }
    funlockfile(stderr);
}

}  // namespace

int vboxlog_msg(const char* format, ...) {
    if (!format) return 0;
    // Callers may log before they look at errno, and "%m" must see theirs.
    const int caller_errno = errno;

    char stack_line[kStackLine];
    int prefix_len = format_prefix(stack_line, kStackLine);
    char* line = stack_line;
    errno = caller_errno;

    va_list ap;
    va_start(ap, format);
    va_list retry;
    va_copy(retry, ap);
    int msg_len = vsnprintf(line + prefix_len, kStackLine - prefix_len, format, ap);
    va_end(ap);

    char* heap_line = nullptr;
    if (msg_len >= kStackLine - prefix_len) {
        // The message does not fit: build the whole line on the heap, so that
        // it still leaves in one piece. Its zero byte makes room for the
        // line feed.
        size_t size = static_cast<size_t>(prefix_len) + static_cast<size_t>(msg_len) + 1;
        heap_line = static_cast<char*>(malloc(size));
        if (heap_line) {
            memcpy(heap_line, stack_line, static_cast<size_t>(prefix_len));
            errno = caller_errno;
            vsnprintf(heap_line + prefix_len, size - static_cast<size_t>(prefix_len), format,
                      retry);
            line = heap_line;
        } else {
            // Out of memory: the message goes out cut to the stack buffer.
            msg_len = kStackLine - prefix_len - 1;
        }
    }
    va_end(retry);

    int body_len = msg_len < 0 ? 0 : msg_len;
    size_t line_len = static_cast<size_t>(prefix_len) + static_cast<size_t>(body_len);
    line[line_len] = '\n';
    write_to_stderr(line, line_len + 1);
    free(heap_line);
    errno = caller_errno;
    return msg_len;
}
