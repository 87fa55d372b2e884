#ifndef CORVANE_FLOPPYIO_H
#define CORVANE_FLOPPYIO_H

// A floppy disk image used as a two-way mailbox between the host and a
// program in the guest that reads the raw floppy device. The image holds one
// data block and one control byte for each direction:
//
//   offset 0      14335 bytes  written by the host, read by the guest
//   offset 14335  14335 bytes  written by the guest, read by the host
//   offset 28670  1 byte       host-to-guest control: 1 = message waiting
//   offset 28671  1 byte       guest-to-host control, used the same way
//
// A block holds a text ended by a zero byte, so a message carries at most
// 14334 bytes. One class serves both sides; a flag chooses which half it
// writes and which it reads.
//
// A FloppyIO owns the open image file and closes it when it goes; it cannot
// be copied. Failures are recorded in error_code and error_text (the newest
// first, earlier ones nested in parentheses) and returned; with F_THROW they
// are thrown as FloppyIOException instead. Once an error is recorded every
// send and receive fails with -4 until clear(). Nothing is logged. One
// thread at a time per object.

#include <exception>
#include <string>

namespace FloppyIONS {

// Bits of the constructor's flags.
constexpr int F_NORESET = 1;      // do not zero the image after opening
constexpr int F_NOCREATE = 2;     // open an existing image without truncating it
constexpr int F_SYNC = 4;         // send waits for the partner to take the message,
                                  // receive waits for a message to arrive
constexpr int F_THROW = 8;        // failures throw FloppyIOException
constexpr int F_GUEST_SIDE = 16;  // use the guest side's blocks

// A failure of the channel in throwing mode. what() is the message followed
// by ". Error code = " and the code in decimal.
class FloppyIOException : public std::exception {
public:
    int code;
    std::string error_message;

    FloppyIOException(int code, std::string message);
    const char* what() const noexcept override;

private:
    std::string what_;
};

class FloppyIO {
public:
    // Opens (or creates) the image at `path`; flags are the F_* bits above.
    // A failure is recorded (or thrown) and leaves the object not ready.
    FloppyIO(const char* path, int flags = 0);
    virtual ~FloppyIO();
    FloppyIO(const FloppyIO&) = delete;
    FloppyIO& operator=(const FloppyIO&) = delete;

    // Writes `text` (its first out_size-1 bytes at most) into this side's
    // block and raises its control byte; with F_SYNC waits until the partner
    // has taken it. The number of bytes written, or -4 (not ready), -1 (I/O
    // failure), -2 (time-out).
    int send(std::string text);
    // Reads the partner's message into *text (up to its first zero byte) and
    // lowers its control byte; with F_SYNC first waits for one. Its length,
    // or -4, -1, -2 as for send.
    int receive(std::string* text);
    // The same, giving the text; empty after a failure.
    std::string receive();
    // Fills the whole image with zero bytes; records -4 when not ready.
    void reset();
    // No error recorded and the image file usable.
    bool ready();
    // Forgets the recorded error and any I/O failure.
    void clear();
    // Polls the byte at `offset` every 0.25 s until it equals `value`, for at
    // most `timeout` whole seconds of the clock (no limit when 0). 0, or -1
    // (I/O failure), -2 (time-out).
    int waitForSync(int offset, char value, int timeout);
    // Records an error: error_code = code, and `text` goes in front of an
    // earlier error_text as "text (earlier)". Returns `code`, or throws it
    // as a FloppyIOException when use_exceptions is set.
    int setError(int code, std::string text);

    int in_offset;
    int in_size;
    int out_offset;
    int out_size;
    int in_control_offset;
    int out_control_offset;
    bool synchronized;
    int timeout;  // seconds that a synchronised send or receive waits
    int error_code;
    std::string error_text;
    bool use_exceptions;
    int fd;  // the open image, owned; -1 when it could not be opened
    int image_size;

private:
    // Positioned I/O on the whole range; false (and the file marked failed)
    // when the system call fails or the image is too short.
    bool read_at(int offset, char* buf, int len);
    bool write_at(int offset, const char* buf, int len);

    bool io_good_;  // false once a read or write of the image failed
};

}  // namespace FloppyIONS

#endif
