/*
 * Exercises the floppy mailbox on a real image file in a temporary directory, checking both return
 * codes and the bytes that reach the disk. Host and guest objects share one path within a single
 * process; the host opens first because its flags zero the image, and the guest opens with flags
 * that keep the content. Tests that wait use a FakeClock, whose sleep hook plays the partner at a
 * chosen poll, so waits are counted in pauses and no second thread is needed.
 */
#include "floppyio.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "fake_clock.h"
#include "test_support.h"
#include "util.h"

namespace {

using namespace test_support;
using namespace FloppyIONS;

// The layout is spelled out as literals instead of being read from the class, so a change of
// offsets there fails here. Two blocks and two control bytes give 2 * 14335 + 2 = 28672.
constexpr size_t kImage = 28672;
constexpr size_t kBlock = 14335;
constexpr size_t kHostControl = 28670;
constexpr size_t kGuestControl = 28671;

// Both flags are needed to join an image in use: without F_NOCREATE the open would truncate it,
// and without F_NORESET it would be zeroed, losing a message that is already waiting.
constexpr int kGuestOpen = F_GUEST_SIDE | F_NOCREATE | F_NORESET;

class FloppyIOTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running without a directory.
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }
    // Reads the file anew on each call, so a result kept from before a send or receive does not
    // show its effect.
    std::string image() { return read_file(path_); }

    TempDir dir_{"floppyio_test"};
    // Must stay below dir_: members are initialised in the order of declaration, and this one
    // calls dir_.
    std::string path_ = dir_.path("floppy.img");
};

TEST_F(FloppyIOTest, FreshImageIsAllZeroBytes) {
    write_file(path_, std::string(40000, 'x'));  // an old, larger image is replaced
    FloppyIO floppy(path_.c_str(), 0);
    EXPECT_TRUE(floppy.ready());
    EXPECT_EQ(floppy.error_code, 0);
    EXPECT_EQ(image(), std::string(kImage, '\0'));
}

// The image carries the authenticator: for its owner only, whatever the
// umask, also when an earlier run left it wider.
TEST_F(FloppyIOTest, ImageIsForItsOwnerOnly) {
    // A plain create with mode 0666 would give 0666, 0644 and 0600 under these masks, so the first
    // two expose a missing restriction that the last would hide.
    for (mode_t mask : {0000, 0022, 0077}) {
        ScopedUmask scoped(mask);
        // Makes each round create the file anew; in the first round there is nothing to remove and
        // the failed call does not matter.
        unlink(path_.c_str());
        {
            FloppyIO fresh(path_.c_str(), 0);
            ASSERT_TRUE(fresh.ready());
        }
        EXPECT_EQ(file_mode(path_), 0600) << std::oct << mask;
        {
            // The image of the block above still exists, so this covers opening in place, which
            // must not change the mode.
            FloppyIO created(path_.c_str(), F_NOCREATE | F_NORESET);
            ASSERT_TRUE(created.ready());
        }
        EXPECT_EQ(file_mode(path_), 0600) << std::oct << mask;
    }
    // Opening an existing file leaves its mode alone, even when it is truncated, so the
    // constructor has to narrow 0644 to 0600 itself.
    ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
    FloppyIO again(path_.c_str(), 0);
    ASSERT_TRUE(again.ready());
    EXPECT_EQ(file_mode(path_), 0600);
}

TEST_F(FloppyIOTest, NoResetKeepsAnExistingImage) {
    // Exactly one image long with no zero byte in it, so a reset of any part would show; the last
    // byte is a raised guest control byte.
    const std::string old = std::string(kImage - 1, 'x') + '\1';
    write_file(path_, old);
    FloppyIO floppy(path_.c_str(), F_NOCREATE | F_NORESET);
    EXPECT_TRUE(floppy.ready());
    EXPECT_EQ(image(), old);
}

TEST_F(FloppyIOTest, NoCreateOnMissingFileCreatesAZeroedImage) {
    // Zeroed although F_NORESET is given: a new file has no layout to keep.
    FloppyIO floppy(path_.c_str(), F_NOCREATE | F_NORESET);
    EXPECT_TRUE(floppy.ready());
    EXPECT_EQ(floppy.error_code, 0);
    EXPECT_EQ(image(), std::string(kImage, '\0'));
}

TEST_F(FloppyIOTest, ImageThatCannotBeCreated) {
    // The parent directory does not exist, so the open fails whether or not creation is allowed.
    const std::string path = dir_.path("missing/floppy.img");
    struct Row {
        int flags;
        const char* text;
    } rows[] = {
        {0, "Error while creating floppy I/O file!"},
        {F_NOCREATE,
         "Error while creating floppy I/O file, because it wasn't found even though "
         "F_NOCREATE was specified!"},
    };
    for (const Row& row : rows) {
        FloppyIO floppy(path.c_str(), row.flags);
        EXPECT_FALSE(floppy.ready()) << row.flags;
        EXPECT_EQ(floppy.error_code, -3) << row.flags;
        EXPECT_EQ(floppy.error_text, row.text) << row.flags;
        // Has to come after the checks of error_code and error_text, since this failed send
        // records its own -4 in front of them.
        EXPECT_EQ(floppy.send("x"), -4) << row.flags;
        // The layout is defined even though the file never opened.
        EXPECT_EQ(floppy.out_offset, 0) << row.flags;
        try {
            // The throw leaves the constructor, so no object exists afterwards and the details can
            // only be read from the exception.
            FloppyIO throwing(path.c_str(), row.flags | F_THROW);
            ADD_FAILURE() << "no exception for flags " << row.flags;
        } catch (const FloppyIOException& e) {
            EXPECT_EQ(e.code, -3) << row.flags;
            EXPECT_EQ(e.what(), std::string(row.text) + ". Error code = -3") << row.flags;
        }
    }
}

TEST_F(FloppyIOTest, SidesUseMirroredBlocks) {
    FloppyIO host(path_.c_str(), 0);
    FloppyIO guest(path_.c_str(), kGuestOpen);
    struct Row {
        // A reference, because a FloppyIO cannot be copied; its address also tells below which
        // side a row is for.
        const FloppyIO& f;
        int in_offset, out_offset, in_control, out_control;
    } rows[] = {{host, 14335, 0, 28671, 28670}, {guest, 0, 14335, 28670, 28671}};
    for (const Row& row : rows) {
        const char* side = &row.f == &host ? "host" : "guest";
        EXPECT_EQ(row.f.in_offset, row.in_offset) << side;
        EXPECT_EQ(row.f.out_offset, row.out_offset) << side;
        EXPECT_EQ(row.f.in_control_offset, row.in_control) << side;
        EXPECT_EQ(row.f.out_control_offset, row.out_control) << side;
        EXPECT_EQ(row.f.in_size, 14335) << side;
        EXPECT_EQ(row.f.out_size, 14335) << side;
        EXPECT_EQ(row.f.image_size, 28672) << side;
        EXPECT_EQ(row.f.timeout, 5) << side;
        EXPECT_FALSE(row.f.synchronized) << side;
        EXPECT_FALSE(row.f.use_exceptions) << side;
    }
}

TEST_F(FloppyIOTest, SendFillsTheHostBlockAndRaisesItsControlByte) {
    const std::string short_text = "0123456789abcdefghij";
    std::string long_text(20000, 'q');
    // A repeating alphabet, unlike a run of one letter, reveals text copied from the wrong
    // position.
    for (size_t i = 0; i < long_text.size(); ++i) long_text[i] = static_cast<char>('a' + i % 26);
    struct Row {
        const std::string& text;
        // The long text is cut to 14334 bytes, the block size less one for the ending zero byte.
        int expected;
    } rows[] = {{short_text, 20}, {long_text, 14334}};
    for (const Row& row : rows) {
        // Flags 0 zero the image for each row, so the control byte raised by the row before cannot
        // satisfy the checks.
        FloppyIO floppy(path_.c_str(), 0);
        EXPECT_EQ(floppy.send(row.text), row.expected) << row.text.size();
        const std::string img = image();
        ASSERT_EQ(img.size(), kImage) << row.text.size();
        const size_t n = static_cast<size_t>(row.expected);
        EXPECT_EQ(img.substr(0, n), row.text.substr(0, n)) << row.text.size();
        // The rest of the block must be zero: 14315 bytes after the short text, but just the one
        // ending byte after the long text.
        EXPECT_EQ(img.substr(n, kBlock - n), std::string(kBlock - n, '\0')) << row.text.size();
        EXPECT_EQ(img.substr(kBlock, kBlock), std::string(kBlock, '\0')) << row.text.size();
        EXPECT_EQ(img[kHostControl], '\1') << row.text.size();
        EXPECT_EQ(img[kGuestControl], '\0') << row.text.size();
    }
}

TEST_F(FloppyIOTest, ShorterMessageClearsTheRestOfALongerOne) {
    FloppyIO floppy(path_.c_str(), 0);
    // Nobody takes this message; without F_SYNC the next send does not wait for that and
    // overwrites it.
    floppy.send(std::string(1000, 'a'));
    EXPECT_EQ(floppy.send("bb"), 2);
    const std::string img = image();
    // The explicit length keeps the zero byte in the expected string, as a plain literal would end
    // before it.
    EXPECT_EQ(img.substr(0, 3), std::string("bb\0", 3));
    EXPECT_EQ(img.substr(2, kBlock - 2), std::string(kBlock - 2, '\0'));
}

TEST_F(FloppyIOTest, ExchangeBetweenHostAndGuest) {
    FloppyIO host(path_.c_str(), 0);
    ASSERT_EQ(host.send("context: result=r1 slot=3"), 25);
    FloppyIO guest(path_.c_str(), kGuestOpen);
    std::string got;
    EXPECT_EQ(guest.receive(&got), 25);
    EXPECT_EQ(got, "context: result=r1 slot=3");
    // The receiver lowers the control byte that the sender raised, which is how a synchronised
    // sender learns that its message was taken.
    EXPECT_EQ(image()[kHostControl], '\0');

    EXPECT_EQ(guest.send("done"), 4);
    EXPECT_EQ(image()[kGuestControl], '\1');
    EXPECT_EQ(host.receive(), "done");
    EXPECT_EQ(image()[kGuestControl], '\0');
    // The host's block is untouched by the guest's message.
    EXPECT_EQ(image().substr(0, 26), std::string("context: result=r1 slot=3\0", 26));
}

TEST_F(FloppyIOTest, BlockWithoutZeroByteIsReadWhole) {
    std::string img(kImage, '\0');
    img.replace(0, kBlock, std::string(kBlock, 'z'));
    write_file(path_, img);
    // The control byte in this image is zero, yet the receive below succeeds: without F_SYNC it
    // does not wait for a message. With no zero byte to end the text, the block size bounds it at
    // 14335, one more than a send can write.
    FloppyIO guest(path_.c_str(), kGuestOpen);
    std::string got;
    EXPECT_EQ(guest.receive(&got), static_cast<int>(kBlock));
    EXPECT_EQ(got, std::string(kBlock, 'z'));
}

TEST_F(FloppyIOTest, ImageTooShortForItsLayoutFailsToRead) {
    write_file(path_, std::string(100, '\0'));
    FloppyIO guest(path_.c_str(), kGuestOpen);
    // Opening does not check the size, so the 100-byte image counts as ready until the first read
    // goes past its end.
    ASSERT_TRUE(guest.ready());
    std::string got = "unchanged";
    EXPECT_EQ(guest.receive(&got), -1);
    EXPECT_EQ(guest.error_text, "I/O Stream reported no-good state while receiving!");
    EXPECT_EQ(got, "unchanged");
    EXPECT_FALSE(guest.ready());

    guest.clear();
    // clear() has made the object usable again, but offset 28670 still lies beyond the file, so
    // the wait ends with -1 for the failed read and not with -2 for a time-out.
    EXPECT_EQ(guest.waitForSync(kHostControl, 1, 1), -1);
    EXPECT_EQ(guest.error_text, "I/O Stream reported no-good state while waiting for sync!");
}

TEST_F(FloppyIOTest, SyncSendTimesOutWithoutPartner) {
    FakeClock clock;
    FloppyIO floppy(path_.c_str(), F_SYNC);
    EXPECT_EQ(floppy.send("hello"), -2);
    EXPECT_EQ(floppy.error_code, -2);
    EXPECT_EQ(floppy.error_text, "Timed-out while waiting for sync!");
    // The clock started on a whole second: five seconds of quarter-second polls.
    EXPECT_DOUBLE_EQ(clock.elapsed(), 5.0);
    // 5 seconds / 0.25 seconds per poll = 20 pauses.
    EXPECT_EQ(clock.pauses(), 20);
    // The message itself is in place for a partner that comes later.
    EXPECT_EQ(image().substr(0, 6), std::string("hello\0", 6));
}

TEST_F(FloppyIOTest, SyncSendReturnsOnceThePartnerTookTheMessage) {
    FakeClock clock;
    FloppyIO host(path_.c_str(), F_SYNC);
    FloppyIO guest(path_.c_str(), kGuestOpen);
    std::string got;
    clock.on_sleep([&] {
        // Runs inside the host's own wait. The guest is not synchronised, so its receive does not
        // sleep and cannot enter this hook again.
        if (clock.pauses() == 3) guest.receive(&got);
    });
    EXPECT_EQ(host.send("ping"), 4);
    EXPECT_EQ(got, "ping");
    EXPECT_EQ(clock.pauses(), 3);
    EXPECT_TRUE(host.ready());
}

TEST_F(FloppyIOTest, SyncReceiveWaitsForAMessage) {
    FakeClock clock;
    FloppyIO host(path_.c_str(), 0);
    FloppyIO guest(path_.c_str(), kGuestOpen | F_SYNC);
    clock.on_sleep([&] {
        // The host was opened without F_SYNC, so this send returns at once instead of waiting for
        // the guest that is itself waiting here.
        if (clock.pauses() == 2) host.send("late");
    });
    EXPECT_EQ(guest.receive(), "late");
    EXPECT_EQ(clock.pauses(), 2);
    EXPECT_EQ(image()[kHostControl], '\0');

    // Nothing more comes: the next synchronised receive times out.
    clock.on_sleep(nullptr);
    std::string got;
    // The earlier receive lowered the control byte; had it stayed raised, this call would return
    // the old message again.
    EXPECT_EQ(guest.receive(&got), -2);
}

TEST_F(FloppyIOTest, WaitWithoutLimitRunsUntilTheByteChanges) {
    FakeClock clock;
    FloppyIO host(path_.c_str(), 0);
    FloppyIO guest(path_.c_str(), kGuestOpen);
    clock.on_sleep([&] {
        if (clock.pauses() == 100) guest.send("x");  // 25 s on, far past the default limit
    });
    // A limit of 0 means none; the default of 5 seconds would have given up after 20 pauses.
    EXPECT_EQ(host.waitForSync(kGuestControl, 1, 0), 0);
    EXPECT_EQ(clock.pauses(), 100);
}

TEST_F(FloppyIOTest, ErrorsNestNewestFirstUntilCleared) {
    FakeClock clock;
    FloppyIO floppy(path_.c_str(), F_SYNC);
    // The time-out supplies the first recorded error, on which the failures below are stacked.
    ASSERT_EQ(floppy.send("a"), -2);
    EXPECT_EQ(floppy.send("b"), -4);
    EXPECT_EQ(floppy.error_text, "Stream is not ready! (Timed-out while waiting for sync!)");
    std::string got;
    EXPECT_EQ(floppy.receive(&got), -4);
    EXPECT_EQ(floppy.error_code, -4);
    EXPECT_EQ(floppy.error_text,
              "Stream is not ready! (Stream is not ready! (Timed-out while waiting for sync!))");
    floppy.reset();
    // reset() returns nothing, so its refusal can only be seen in the recorded code.
    EXPECT_EQ(floppy.error_code, -4);

    floppy.clear();
    EXPECT_TRUE(floppy.ready());
    EXPECT_EQ(floppy.error_text, "");
    // The control byte is still raised from the first message, so a synchronised send would time
    // out again; an unsynchronised one just overwrites the block.
    floppy.synchronized = false;
    EXPECT_EQ(floppy.send("c"), 1);
}

TEST_F(FloppyIOTest, ThrowingModeThrowsEachFailure) {
    FakeClock clock;
    FloppyIO floppy(path_.c_str(), F_SYNC | F_THROW);
    ASSERT_TRUE(floppy.ready());
    // The rows run in order on one object and depend on it: the first leaves the time-out
    // recorded, which makes each later call fail with -4.
    struct Row {
        const char* operation;
        std::function<void()> call;
        int code;
        const char* what;
    } rows[] = {
        {"send", [&] { floppy.send("a"); }, -2,
         "Timed-out while waiting for sync!. Error code = -2"},
        {"send again", [&] { floppy.send("b"); }, -4, "Stream is not ready!. Error code = -4"},
        {"receive", [&] { floppy.receive(); }, -4, "Stream is not ready!. Error code = -4"},
        {"reset", [&] { floppy.reset(); }, -4, "Stream is not ready!. Error code = -4"},
    };
    for (const Row& row : rows) {
        try {
            row.call();
            ADD_FAILURE() << "no exception from " << row.operation;
        } catch (const FloppyIOException& e) {
            EXPECT_EQ(e.code, row.code) << row.operation;
            EXPECT_EQ(e.what(), std::string(row.what)) << row.operation;
            EXPECT_EQ(floppy.error_code, row.code) << row.operation;
        }
    }
    // Each exception carries just its own message, while error_text has gathered all four
    // failures, newest first.
    EXPECT_EQ(floppy.error_text,
              "Stream is not ready! (Stream is not ready! (Stream is not ready! (Timed-out "
              "while waiting for sync!)))");
}

}  // namespace
