/*
 * Passes text between a host side and a guest side through one fixed-size image file, with a data
 * block and a control byte for each direction. send() fills the outgoing block and then sets its
 * control byte to 1; receive() copies the incoming block and then sets that byte back to 0. In
 * synchronized mode both poll a control byte through waitForSync(), so the two sides take turns.
 * Failures go through setError(), and the object then stays not ready until clear() is called.
 */
#include "floppyio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <vector>

#include "util.h"

namespace FloppyIONS {

namespace {

// Two blocks of 14335 bytes plus two control bytes fill the image exactly: 2 * 14335 + 2 = 28672.
constexpr int kImageSize = 28672;
constexpr int kBlockSize = 14335;
// Blocks and control bytes are named after the side that writes the data. The control bytes are
// the last two of the image, at 28670 and 28671.
constexpr int kHostBlock = 0;
constexpr int kGuestBlock = kBlockSize;
constexpr int kHostControl = 2 * kBlockSize;
constexpr int kGuestControl = kHostControl + 1;

// Errors are negative so that send() and receive() can return either a byte count or an error in
// one int.
constexpr int kErrIo = -1;
constexpr int kErrTimeout = -2;
constexpr int kErrCreate = -3;
constexpr int kErrNotReady = -4;

constexpr const char* kNotReady = "Stream is not ready!";
constexpr const char* kSendFailed = "I/O Stream reported no-good state while sending!";
constexpr const char* kReceiveFailed = "I/O Stream reported no-good state while receiving!";
constexpr const char* kWaitFailed = "I/O Stream reported no-good state while waiting for sync!";
constexpr const char* kTimedOut = "Timed-out while waiting for sync!";
constexpr const char* kCreateFailed = "Error while creating floppy I/O file!";
constexpr const char* kNoCreateFailed =
    "Error while creating floppy I/O file, because it wasn't found even though F_NOCREATE "
    "was specified!";

constexpr double kPollInterval = 0.25;

// The clock in whole seconds, as the sync time-out counts it.
long long whole_seconds_now() { return static_cast<long long>(std::floor(dtime())); }

// The image carries the task's authenticator: it is for its owner only,
// also when an earlier run left it with a wider mode.
int open_image(const char* path, bool truncate) {
    int flags = O_RDWR | O_CLOEXEC | (truncate ? O_CREAT | O_TRUNC : 0);
    int fd;
    // A signal can interrupt the open before it completes, so EINTR means try again.
    do {
        fd = open(path, flags, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 && truncate) {
        struct stat st;
        if (fstat(fd, &st) == 0 && (st.st_mode & 07777) != 0600) (void)fchmod(fd, 0600);
    }
    return fd;
}

}  // namespace

// what_ is built from the member, since the parameter has already been moved from; error_message
// must therefore be declared before what_ in the class.
FloppyIOException::FloppyIOException(int c, std::string message)
    : code(c),
      error_message(std::move(message)),
      what_(error_message + ". Error code = " + std::to_string(c)) {}

const char* FloppyIOException::what() const noexcept { return what_.c_str(); }

FloppyIO::FloppyIO(const char* path, int flags)
    : synchronized((flags & F_SYNC) != 0),
      timeout(5),
      error_code(0),
      use_exceptions((flags & F_THROW) != 0),
      fd(-1),
      image_size(kImageSize),
      io_good_(true) {
    // The layout is set before the file is opened, so that an object whose
    // open failed still holds defined values.
    const bool guest = (flags & F_GUEST_SIDE) != 0;
    // The two sides mirror each other: a guest reads at 0 and writes at 14335, a host the reverse,
    // so one side's output is the other's input.
    in_offset = guest ? kHostBlock : kGuestBlock;
    in_size = kBlockSize;
    out_offset = guest ? kGuestBlock : kHostBlock;
    out_size = kBlockSize;
    in_control_offset = guest ? kHostControl : kGuestControl;
    out_control_offset = guest ? kGuestControl : kHostControl;

    bool zero = (flags & F_NORESET) == 0;
    if ((flags & F_NOCREATE) == 0) {
        fd = open_image(path, true);
        if (fd < 0) {
            setError(kErrCreate, kCreateFailed);
            return;
        }
    } else {
        fd = open_image(path, false);
        if (fd < 0) {
            fd = open_image(path, true);
            if (fd < 0) {
                setError(kErrCreate, kNoCreateFailed);
                return;
            }
            // A newly created image has no layout yet: it is always zeroed.
            zero = true;
        }
    }
    if (zero) reset();
}

FloppyIO::~FloppyIO() {
    if (fd >= 0) close(fd);
}

// Loops because pread may return fewer bytes than asked: after 4096 of 14335, the next call starts
// 4096 further on. A failure clears io_good_, which makes later transfers return false at once
// until clear().
bool FloppyIO::read_at(int offset, char* buf, int len) {
    int done = 0;
    while (io_good_ && done < len) {
        ssize_t n = pread(fd, buf + done, static_cast<size_t>(len - done), offset + done);
        if (n < 0 && errno == EINTR) continue;
        // End of file inside the range means an image too short for its
        // layout: as much a failure as an error of the call.
        if (n <= 0) io_good_ = false;
        else done += static_cast<int>(n);
    }
    return io_good_;
}

bool FloppyIO::write_at(int offset, const char* buf, int len) {
    int done = 0;
    while (io_good_ && done < len) {
        ssize_t n = pwrite(fd, buf + done, static_cast<size_t>(len - done), offset + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) io_good_ = false;
        else done += static_cast<int>(n);
    }
    return io_good_;
}

// Zeroing also gives the file its full length and sets both control bytes to 0, so no text is
// waiting in either direction.
void FloppyIO::reset() {
    if (!ready()) {
        setError(kErrNotReady, kNotReady);
        return;
    }
    // A failed write leaves the image marked failed, so the next operation
    // reports the object not ready.
    std::vector<char> zeros(static_cast<size_t>(image_size), 0);
    write_at(0, zeros.data(), image_size);
}

bool FloppyIO::ready() { return error_code == 0 && fd >= 0 && io_good_; }

// Forgets the errors but does not reopen the file: if the open failed, fd is still negative and
// ready() stays false.
void FloppyIO::clear() {
    error_code = 0;
    error_text.clear();
    io_good_ = true;
}

int FloppyIO::send(std::string text) {
    if (!ready()) return setError(kErrNotReady, kNotReady);
    std::vector<char> block(static_cast<size_t>(out_size), 0);
    // One byte is kept for the terminating zero, so at most 14334 bytes are sent; a text of 20000
    // bytes is cut and 14334 is returned.
    size_t count = text.size() < block.size() - 1 ? text.size() : block.size() - 1;
    text.copy(block.data(), count);
    const char waiting = 1;
    // The control byte goes last: a reader that sees 1 must find the whole block already written.
    if (!write_at(out_offset, block.data(), out_size) ||
        !write_at(out_control_offset, &waiting, 1)) {
        return setError(kErrIo, kSendFailed);
    }
    if (synchronized) {
        int retval = waitForSync(out_control_offset, 0, timeout);
        if (retval < 0) return retval;
    }
    return static_cast<int>(count);
}

int FloppyIO::receive(std::string* text) {
    if (!ready()) return setError(kErrNotReady, kNotReady);
    if (synchronized) {
        int retval = waitForSync(in_control_offset, 1, timeout);
        if (retval < 0) return retval;
    }
    std::vector<char> block(static_cast<size_t>(in_size), 0);
    const char taken = 0;
    if (!read_at(in_offset, block.data(), in_size) || !write_at(in_control_offset, &taken, 1)) {
        return setError(kErrIo, kReceiveFailed);
    }
    // The text ends at the first zero byte, so a zero inside a sent text cuts it short here.
    size_t len = 0;
    while (len < block.size() && block[len]) ++len;
    text->assign(block.data(), len);
    return static_cast<int>(len);
}

// An error yields an empty string unless exceptions are on; error_code tells it apart from an
// empty message.
std::string FloppyIO::receive() {
    std::string text;
    receive(&text);
    return text;
}

// Polls the control byte until it equals value; a limit of 0 waits without end. Time is counted in
// whole seconds, so a limit of 5 started at 10.9 runs out at 15.0, after about 4.1 seconds.
int FloppyIO::waitForSync(int offset, char value, int limit) {
    const long long start = whole_seconds_now();
    while (limit == 0 || whole_seconds_now() - start < limit) {
        char byte;
        if (fd < 0 || !read_at(offset, &byte, 1)) return setError(kErrIo, kWaitFailed);
        if (byte == value) return 0;
        tavro_sleep(kPollInterval);
    }
    return setError(kErrTimeout, kTimedOut);
}

int FloppyIO::setError(int code, std::string text) {
    error_code = code;
    // The newest message comes first with the earlier ones in parentheses, while error_code keeps
    // just the newest code. A send() after a time-out thus gives "Stream is not ready! (Timed-out
    // while waiting for sync!)".
    error_text = error_text.empty() ? text : text + " (" + error_text + ")";
    if (use_exceptions) throw FloppyIOException(code, std::move(text));
    return code;
}

}  // namespace FloppyIONS
