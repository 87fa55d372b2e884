/*
 * Runs the functions that read the guest's files and fill the floppy against real files in a
 * temporary slot, and checks what they return, log, leave on disk and set in the runtime's state.
 * Each test puts file names into `vm_`, plays the guest by writing under "shared", calls the
 * function and compares the results. The upload test also plays the client, by adding answers to
 * the runtime's list. Runtime flags and that list are global to the process, so they are reset on
 * both sides of each test. The floppy tests build on the same fixture and read the raw image back
 * from "floppy.img".
 */
#include "corvane_guest_files.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <climits>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api.h"
#include "app_ipc.h"
#include "filesys.h"
#include "floppyio.h"
#include "runtime_state.h"
#include "test_support.h"
#include "vbox_vboxmanage.h"

namespace {

using namespace std::string_literals;
using test_support::contains;
using test_support::read_file;
using test_support::StderrCapture;
using test_support::TempSlot;
using test_support::write_file;

// googletest makes a new fixture object for each test, so the slot and `vm_` start fresh every
// time. The runtime's globals do not, which is why they are reset by hand.
class GuestFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(slot_.ok());
        // The directory must be there before a test writes a guest file. The slot is checked
        // first, because this path is relative and would otherwise land in whatever directory is
        // current.
        ASSERT_EQ(mkdir("shared", 0755), 0);
        runtime_reset_state();
    }
    // Leaves no trickle flag or upload answer behind for a test that runs later in the same
    // process.
    void TearDown() override { runtime_reset_state(); }

    static bool exists(const std::string& path) {
        return tavro_file_or_symlink_exists(path.c_str());
    }

    // A member, so it is constructed before SetUp() runs and outlives the test body and
    // TearDown().
    TempSlot slot_{"guestfiles"};
    vboxmanage::VBOX_VM vm_;
};

// ---- Progress -----------------------------------------------------------

TEST_F(GuestFilesTest, ProgressIsTheLastNumberNearTheEnd) {
    // Before each row the progress holds 0.9, so a row that expects 0 shows
    // that the file was read.
    const struct {
        const char* name;
        // The rows keep several numbers in one file to show which one counts: with "0.25\n0.5
        // done\nstep\n" the last line has no number, so the one before it gives 0.5.
        std::string content;
        double expected;
    } rows[] = {
        {"last line counts", "0.25\n0.5\n", 0.5},
        {"above 1 is held at 1", "0.25\n1.7\n", 1},
        {"below 0 is held at 0", "0.25\n-3\n", 0},
        {"empty file", "", 0},
        {"no number", "working\n", 0},
        {"text after the number", "0.25\n0.5 done\nstep\n", 0.5},
        {"leading blanks", "0.1\n   0.75\n", 0.75},
        {"last line without a line feed", "0.4\n0.6", 0.6},
        {"NaN is not a number", "0.5\nnan\n", 0.5},
        {"infinity is held at 1", "0.5\ninf\n", 1},
        {"out of range is held at 1", "0.5\n1e999\n", 1},
        {"minus infinity is held at 0", "0.5\n-inf\n", 0},
        {"NaN alone sets 0", "nan\n", 0},
        // Only the last 32 bytes count: an early number is out of reach...
        {"number before the tail", "0.3\n" + std::string(40, 'x') + "\n", 0},
        // ...and a line cut by the tail counts by the digits it starts with:
        // read whole, this line would be about 4e-31.
        {"fragment of a longer line",
         std::string(4000, '\n') + "0." + std::string(30, '0') + "42\nx\n", 1},
    };
    vm_.fraction_done_filename = "progress.txt";
    // Two rows depend on the 32-byte tail. After "0.3\n", 40 x's and a line feed, the tail is 31
    // x's and the line feed, so no number is found and the result is 0. In the fragment row the
    // tail is 27 zeros followed by "42\nx\n"; it reads as 42 and is held at 1.
    for (const auto& row : rows) {
        write_file("shared/progress.txt", row.content);
        // Set again for each row, so a result from the row before cannot pass for this one's.
        double fraction = 0.9;
        read_fraction_done(fraction, vm_);
        // Exact comparison of doubles works here: the text in the file and the literal in the row
        // denote the same decimal, and both round to the same double.
        EXPECT_EQ(fraction, row.expected) << row.name;
    }
}

TEST_F(GuestFilesTest, ProgressTailOfAFileBeyondFourGiB) {
    // A sparse file of 5 GiB: its tail lies beyond any 32-bit offset. Only
    // the tail counts, as in a small file; read from its start, the file
    // would give the early 0.3 after gigabytes of reading.
    const char* path = "shared/progress.txt";
    write_file(path, "0.3\n");
    // 5 GiB is 5368709120 bytes, above 2^32 = 4294967296. The factor 5.0 makes the whole product a
    // double; in int arithmetic it would overflow.
    ASSERT_EQ(tavro_truncate(path, 5.0 * 1024 * 1024 * 1024), 0);
    // Append mode puts the text at the new end, after the hole. Mode "w" would cut the file back
    // to nothing first.
    FILE* f = fopen(path, "ab");
    ASSERT_NE(f, nullptr);
    // The first line feed ends the run of zero bytes that the hole reads as. The 40 x's are more
    // than the tail holds, so neither the hole nor the early 0.3 is within its 32 bytes.
    fputs(("\n" + std::string(40, 'x') + "\n").c_str(), f);
    fclose(f);
    vm_.fraction_done_filename = "progress.txt";
    double fraction = 0.9;
    read_fraction_done(fraction, vm_);
    EXPECT_EQ(fraction, 0);

    f = fopen(path, "ab");
    ASSERT_NE(f, nullptr);
    // Now the tail is 27 x's, a line feed and "0.6\n", 32 bytes in all. `fraction` is 0 from the
    // read before, so 0.6 can come only from this one.
    fputs("0.6\n", f);
    fclose(f);
    read_fraction_done(fraction, vm_);
    EXPECT_EQ(fraction, 0.6);
}

// 0.42 is neither of the limits nor the 0 that stands for "no number", so a write of any of those
// values would show.
TEST_F(GuestFilesTest, ProgressUnchangedWithoutAFile) {
    double fraction = 0.42;
    vm_.fraction_done_filename = "missing.txt";
    read_fraction_done(fraction, vm_);
    EXPECT_EQ(fraction, 0.42);

    // No name: the shared directory itself is not read as a progress file.
    vm_.fraction_done_filename = "";
    read_fraction_done(fraction, vm_);
    EXPECT_EQ(fraction, 0.42);
}

// ---- Completion and temporary exit triggers -----------------------------

TEST_F(GuestFilesTest, TriggerFilesExistOnlyWhenNamedAndPresent) {
    write_file("shared/done", "0\n");
    write_file("shared/later", "60\n");

    // Empty names never match, though "shared/" itself exists.
    EXPECT_FALSE(completion_file_exists(vm_));
    // Both names are still empty here. Joined to "shared/", an empty name would give the path of
    // the directory, which does exist.
    EXPECT_FALSE(temporary_exit_file_exists(vm_));

    vm_.completion_trigger_file = "done";
    vm_.temporary_exit_trigger_file = "later";
    EXPECT_TRUE(completion_file_exists(vm_));
    EXPECT_TRUE(temporary_exit_file_exists(vm_));

    // Both triggers are present at this point, so the two checks that follow show that the right
    // one was removed and the other left alone.
    delete_temporary_exit_trigger_file(vm_);
    EXPECT_FALSE(temporary_exit_file_exists(vm_));
    EXPECT_TRUE(completion_file_exists(vm_));

    vm_.completion_trigger_file = "not there";
    EXPECT_FALSE(completion_file_exists(vm_));

    // Deleting with no name leaves the shared directory alone.
    vm_.temporary_exit_trigger_file = "";
    delete_temporary_exit_trigger_file(vm_);
    EXPECT_TRUE(is_dir("shared"));
}

TEST_F(GuestFilesTest, CompletionFileGivesStatusNoticeAndMessage) {
    const std::string long_line(3000, 'm');
    const struct {
        const char* name;
        const char* content;  // null: no file
        bool notice_before;
        // The status is reduced after it has been held to the range of int. Cut to 32 bits,
        // 4294967296 would become 0 and a failed task would count as a success; held, it is not 0
        // and gives 1.
        unsigned long exit_code;
        bool is_notice;
        std::string message;
    } rows[] = {
        {"success with a notice", "0\n1\nAll done\n", false, 0, true, "All done\n"},
        {"status only: reduced to 1, notice kept", "7\n", true, 1, true, ""},
        {"status only: notice stays off", "7\n", false, 1, false, ""},
        {"negative status is a failure", "-2\n0\n", true, 1, false, ""},
        {"several lines joined as they stand", "3\n0\nline a\n\nline b", false, 1, false,
         "line a\n\nline b"},
        {"empty file", "", true, 0, true, ""},
        {"no file", nullptr, false, 0, false, ""},
        // Numbers beyond int are held, not wrapped: 2^32 must stay a failure.
        {"status of 2^32 is a failure", "4294967296\n4294967296\n", false, 1, true, ""},
        {"status of -2^32 is a failure", "-4294967296\n", false, 1, false, ""},
    };
    vm_.completion_trigger_file = "done";
    for (const auto& row : rows) {
        // The rows share one file name. Without this the row that has no file would read what the
        // row before left.
        unlink("shared/done");
        if (row.content) write_file("shared/done", row.content);
        // No row expects 5 and none expects "stale", so both outputs must be written even when the
        // file is missing or empty. The notice flag is different: it starts from the row's own
        // value because it may be left as it was.
        unsigned long exit_code = 5;
        bool is_notice = row.notice_before;
        std::string message = "stale";
        read_completion_file_info(exit_code, is_notice, message, vm_);
        EXPECT_EQ(exit_code, row.exit_code) << row.name;
        EXPECT_EQ(is_notice, row.is_notice) << row.name;
        EXPECT_EQ(message, row.message) << row.name;
    }

    // A message line longer than one piece comes through whole.
    write_file("shared/done", "0\n1\n" + long_line + "\nend\n");
    unsigned long exit_code;
    bool is_notice = false;
    std::string message;
    read_completion_file_info(exit_code, is_notice, message, vm_);
    EXPECT_EQ(message, long_line + "\nend\n");
}

TEST_F(GuestFilesTest, TemporaryExitFileGivesDelayNoticeAndMessage) {
    const struct {
        const char* content;  // null: no file
        // 4294967896 is 2^32 + 600: wrapped to 32 bits it would be a plausible delay of 600
        // seconds, held it is INT_MAX. In the last row the blanks before the number and the x
        // after it are ignored, and -4294967296, which would wrap to 0, is held at INT_MIN.
        int delay;
        bool is_notice;
        std::string message;
    } rows[] = {
        {"3600\n", 3600, false, ""},
        {"600\n1\nback soon\n", 600, true, "back soon\n"},
        {"120\n0\nquiet\n", 120, false, "quiet\n"},
        {nullptr, 0, false, ""},
        // Delays beyond int are held at its ends, not wrapped.
        {"4294967896\n", INT_MAX, false, ""},
        {"99999999999999999999\n", INT_MAX, false, ""},
        {"  -4294967296x\n", INT_MIN, false, ""},
    };
    vm_.temporary_exit_trigger_file = "later";
    for (const auto& row : rows) {
        unlink("shared/later");
        if (row.content) write_file("shared/later", row.content);
        // 99 is in no row, so the row without a file shows that the delay is set to 0 and not
        // merely left alone.
        int delay = 99;
        bool is_notice = false;
        std::string message = "stale";
        read_temporary_exit_file_info(delay, is_notice, message, vm_);
        // Streaming a null `const char*` is undefined, so the row without a file gets a name of
        // its own.
        const char* name = row.content ? row.content : "no file";
        EXPECT_EQ(delay, row.delay) << name;
        EXPECT_EQ(is_notice, row.is_notice) << name;
        EXPECT_EQ(message, row.message) << name;
    }
}

// ---- Trickle triggers ---------------------------------------------------

TEST_F(GuestFilesTest, TrickleTriggerIsSentOnceAndAgainWhenRewritten) {
    // The second file is never written. It shows that a name in the list causes no message and no
    // log line until its file exists.
    vm_.trickle_trigger_files = {"progress.xml", "other.xml"};
    write_file("shared/progress.xml", "<step>3</step>\n");

    StderrCapture capture;
    check_trickle_triggers(vm_);
    // The runtime puts the variety line first and then the guest's text unchanged, with its own
    // line feed at the end.
    EXPECT_EQ(read_file("trickle_up.xml"), "<variety>progress.xml</variety>\n<step>3</step>\n");
    EXPECT_TRUE(have_new_trickle_up);
    EXPECT_FALSE(exists("shared/progress.xml"));

    // Nothing waits: nothing is sent.
    unlink("trickle_up.xml");
    // The sent message was deleted just before, so a second send would show as a new
    // "trickle_up.xml". The trigger file is gone after the first call, which is what prevents
    // that.
    check_trickle_triggers(vm_);
    EXPECT_FALSE(exists("trickle_up.xml"));

    write_file("shared/progress.xml", "<step>4</step>\n");
    check_trickle_triggers(vm_);
    EXPECT_EQ(read_file("trickle_up.xml"), "<variety>progress.xml</variety>\n<step>4</step>\n");

    const std::string log = capture.text();
    // The log spans all three calls. The second search starts one character further on, so it can
    // match only a second report, the one for the rewritten file.
    size_t first = log.find("Reporting a trickle. (progress.xml)");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find("Reporting a trickle. (progress.xml)", first + 1), std::string::npos);
    EXPECT_FALSE(contains(log, "other.xml")) << log;
}

TEST_F(GuestFilesTest, TrickleThatCannotBeReadOrSentIsLoggedAndRemoved) {
    // The order matters: the file that cannot be read comes first, so the error for "unsent" also
    // shows that one failure does not stop the loop.
    vm_.trickle_trigger_files = {"unreadable", "unsent"};
    // A link to a directory exists but cannot be read as a file; removing it
    // removes the link.
    ASSERT_EQ(mkdir("adir", 0755), 0);
    // The target of a link is resolved from the directory that holds the link, here "shared", so
    // "../adir" leads to the directory made in the slot.
    ASSERT_EQ(symlink("../adir", "shared/unreadable"), 0);
    write_file("shared/unsent", "text");
    // "trickle_up.xml" as a directory: the runtime cannot open it.
    ASSERT_EQ(mkdir("trickle_up.xml", 0755), 0);

    StderrCapture capture;
    check_trickle_triggers(vm_);
    const std::string log = capture.text();
    EXPECT_TRUE(contains(log, "ERROR: can't read trickle trigger file unreadable\n")) << log;
    EXPECT_TRUE(contains(log, "tavro_send_trickle_up() failed: fopen() failed (-108)\n")) << log;
    EXPECT_FALSE(exists("shared/unreadable"));
    EXPECT_FALSE(exists("shared/unsent"));
    EXPECT_TRUE(is_dir("adir"));
    // One trickle failed before sending and the other inside the runtime. Neither may leave the
    // flag set, since there is no message for the client to fetch.
    EXPECT_FALSE(have_new_trickle_up);
}

TEST_F(GuestFilesTest, TriggerPathsBeyondFixedBuffers) {
    // A trickle name of 1200 characters in nested directories: longer than
    // any fixed path buffer of 1024 bytes.
    std::string name;
    for (int i = 0; i < 6; i++) {
        // Each part is 199 characters, within the usual limit of 255 for one file name; only the
        // whole path is long. Six parts with their slashes make 1200 characters, and "trickle"
        // brings the name to 1207.
        name += std::string(199, static_cast<char>('a' + i));
        // mkdir() makes one level at a time, so each directory is created before the next part is
        // added to the name.
        ASSERT_EQ(mkdir(("shared/" + name).c_str(), 0755), 0);
        name += "/";
    }
    name += "trickle";
    ASSERT_GT(name.size(), 1200u);
    write_file("shared/" + name, "deep");
    vm_.trickle_trigger_files = {name};

    StderrCapture capture;
    check_trickle_triggers(vm_);
    EXPECT_EQ(read_file("trickle_up.xml"), "<variety>" + name + "</variety>\ndeep");
    EXPECT_FALSE(exists("shared/" + name));

    // The completion trigger under the same long name reads too.
    write_file("shared/" + name, "0\n1\nfar\n");
    vm_.completion_trigger_file = name;
    EXPECT_TRUE(completion_file_exists(vm_));
    // Both start at the opposite of what the file says, so the values checked afterwards must have
    // been read from it.
    unsigned long exit_code = 1;
    bool is_notice = false;
    std::string message;
    read_completion_file_info(exit_code, is_notice, message, vm_);
    EXPECT_EQ(exit_code, 0u);
    EXPECT_TRUE(is_notice);
    EXPECT_EQ(message, "far\n");
}

// ---- Intermediate uploads -----------------------------------------------

void client_reports_upload(const std::string& name, int status) {
    // Stands in for the client's answer by adding it straight to the runtime's list, under the
    // mutex that guards it. Status 0 means uploaded; the test uses -1 for a failure.
    pthread_mutex_lock(&runtime_mutex);
    upload_file_status.push_back({name, status});
    pthread_mutex_unlock(&runtime_mutex);
}

TEST_F(GuestFilesTest, IntermediateUploadRequestedOnceAndFollowedToTheEnd) {
    vm_.intermediate_uploads.resize(2);
    vm_.intermediate_uploads[0].file = "part1.dat";
    vm_.intermediate_uploads[1].file = "part2.dat";
    // References into the vector: they are taken after resize(), and the vector must not grow
    // later in the test or they would dangle.
    const VBOX_INTERMEDIATE_UPLOAD& part1 = vm_.intermediate_uploads[0];
    const VBOX_INTERMEDIATE_UPLOAD& part2 = vm_.intermediate_uploads[1];

    // A file that does not exist is never requested.
    {
        StderrCapture capture;
        check_intermediate_uploads(vm_);
        EXPECT_EQ(capture.text(), "");
        EXPECT_FALSE(part1.upload_requested);
        // The runtime's request to the client is a file named "tavro_ufr_" plus the logical name,
        // so its absence shows that nothing was asked for.
        EXPECT_FALSE(exists("tavro_ufr_part1.dat"));
    }

    write_file("shared/part1.dat", "data");
    write_file("shared/part2.dat", "data");
    {
        StderrCapture capture;
        check_intermediate_uploads(vm_);
        const std::string log = capture.text();
        EXPECT_TRUE(contains(log, "Reporting an intermediate file. (part1.dat)\n")) << log;
        EXPECT_TRUE(contains(log, "Reporting an intermediate file. (part2.dat)\n")) << log;
    }
    EXPECT_TRUE(exists("tavro_ufr_part1.dat"));
    EXPECT_TRUE(have_new_upload_file);
    // The two flags are the states of one upload: requested once the runtime accepts the request,
    // done once the outcome is known. In between, later calls only ask for the status.
    EXPECT_TRUE(part1.upload_requested);
    EXPECT_FALSE(part1.upload_done);

    // Not answered yet: asked again, not requested again.
    unlink("tavro_ufr_part1.dat");
    {
        StderrCapture capture;
        check_intermediate_uploads(vm_);
        EXPECT_EQ(capture.text(), "");
    }
    // The request file was removed before the call, so a repeated request would have made it
    // again.
    EXPECT_FALSE(exists("tavro_ufr_part1.dat"));
    EXPECT_FALSE(part1.upload_done);

    // The client's answers: part1 uploaded, part2 failed (left for later).
    client_reports_upload("part2.dat", -1);
    // The answers arrive in the opposite order to the uploads in the job, so each must be matched
    // by name and not by position.
    client_reports_upload("part1.dat", 0);
    {
        StderrCapture capture;
        check_intermediate_uploads(vm_);
        const std::string log = capture.text();
        EXPECT_TRUE(contains(log, "Intermediate file uploaded. (part1.dat)\n")) << log;
        EXPECT_FALSE(contains(log, "part2.dat")) << log;
    }
    EXPECT_TRUE(part1.upload_done);
    // A failed status does not finish the upload: it stays requested and not done, and no line is
    // logged for it.
    EXPECT_FALSE(part2.upload_done);

    StderrCapture capture;
    check_intermediate_uploads(vm_);
    // part1 is done and is not reported a second time; part2 still has its failed status and stays
    // silent.
    EXPECT_EQ(capture.text(), "");
}

TEST_F(GuestFilesTest, FailedUploadRequestIsGivenUp) {
    // A logical name with a directory part is refused by the runtime.
    vm_.intermediate_uploads.resize(1);
    vm_.intermediate_uploads[0].file = "out/result.dat";
    ASSERT_EQ(mkdir("shared/out", 0755), 0);
    write_file("shared/out/result.dat", "data");

    StderrCapture capture;
    check_intermediate_uploads(vm_);
    // The file is still there on the second call, so only the state kept for the upload can stop
    // another attempt and a second error line.
    check_intermediate_uploads(vm_);
    const std::string log = capture.text();
    const std::string failed = "tavro_upload_file() failed: fopen() failed\n";
    size_t at = log.find(failed);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(failed, at + 1), std::string::npos) << "retried:\n" << log;
    // Done without requested is the mark of an upload that was given up: the first flag stops
    // further attempts, the second shows that no request ever reached the client.
    EXPECT_TRUE(vm_.intermediate_uploads[0].upload_done);
    EXPECT_FALSE(vm_.intermediate_uploads[0].upload_requested);
}

// ---- Floppy content -----------------------------------------------------

class FloppyContentTest : public GuestFilesTest {
protected:
    void SetUp() override {
        // Must come first: it makes the slot in which the relative path "floppy.img" below is
        // created.
        GuestFilesTest::SetUp();
        init_data_.clear();
        vm_.enable_floppyio = true;
        vm_.floppy.reset(new FloppyIONS::FloppyIO("floppy.img"));
        ASSERT_TRUE(vm_.floppy->ready());
    }
    // What the floppy's host-to-guest block holds, and whether a message waits.
    std::string host_block() const { return read_file("floppy.img").substr(0, 14335); }
    // 28670 is twice 14335, so this byte lies behind two blocks of the size that host_block()
    // reads.
    bool message_waits() const { return read_file("floppy.img")[28670] == 1; }
    // The block that `text` leaves: the text and zero bytes after it.
    static std::string block_of(const std::string& text) {
        // `text` must not be longer than 14335 bytes, or the unsigned subtraction would wrap to a
        // huge count.
        return text + std::string(14335 - text.size(), '\0');
    }

    APP_INIT_DATA init_data_;
};

TEST_F(FloppyContentTest, TuvoFormatCarriesTheSixUserLines) {
    vm_.enable_tuvo_dataformat = true;
    snprintf(init_data_.user_name, sizeof init_data_.user_name, "%s", "ann");
    snprintf(init_data_.authenticator, sizeof init_data_.authenticator, "%s", "a1b2c3");
    init_data_.userid = 42;
    init_data_.hostid = -7;
    init_data_.user_total_credit = 1.5;
    // 0.1 has no exact double, so at 17 significant digits it reads 0.10000000000000001, while 1.5
    // is exact and stays short. The expected text below shows that credit is written with full
    // precision.
    init_data_.host_total_credit = 0.1;
    write_file("init_data.xml", "<app_init_data/>\n");  // not used in this format

    StderrCapture capture;
    set_floppy_image(init_data_, vm_);
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(host_block(), block_of("TAVRO_USERNAME=ann\n"
                                     "TAVRO_AUTHENTICATOR=a1b2c3\n"
                                     "TAVRO_USERID=42\n"
                                     "TAVRO_HOSTID=-7\n"
                                     "TAVRO_USER_TOTAL_CREDIT=1.5\n"
                                     "TAVRO_HOST_TOTAL_CREDIT=0.10000000000000001\n"));
    EXPECT_TRUE(message_waits());
}

TEST_F(FloppyContentTest, InitDataFileGoesOnByteForByte) {
    // Bytes of another character set, carriage returns and escapes stay.
    const std::string init_data =
        "<app_init_data>\r\n<user_name>J\xf6rg &amp; \xe2\x82\xac</user_name>\n"
        "<authenticator>secret</authenticator>\n</app_init_data>";
    write_file("init_data.xml", init_data);
    bool ok = false;
    // The content is compared on its own before it goes to the floppy, so a failure tells whether
    // the reading or the writing changed a byte.
    EXPECT_EQ(floppy_content(init_data_, vm_, ok), init_data);
    EXPECT_TRUE(ok);

    StderrCapture capture;
    set_floppy_image(init_data_, vm_);
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(host_block(), block_of(init_data));
}

TEST_F(FloppyContentTest, MissingInitDataWritesTheEmptyText) {
    write_file("floppy.img", std::string(28672, 'x'));  // shows that the block is written
    // Starts as true so that the false below must come from the call.
    bool ok = true;
    EXPECT_EQ(floppy_content(init_data_, vm_, ok), "");
    EXPECT_FALSE(ok);

    StderrCapture capture;
    set_floppy_image(init_data_, vm_);
    EXPECT_TRUE(contains(capture.text(),
                         "WARNING: Cannot write init_data.xml to floppy abstration device\n"));
    EXPECT_EQ(host_block(), block_of(""));
    // The flag byte was 'x' before the call, so this too shows a write: the guest is told of the
    // empty text instead of being left with no message.
    EXPECT_TRUE(message_waits());
}

TEST_F(FloppyContentTest, LongContentIsCutWithAWarning) {
    // Each number in the text is the offset at which it starts ("0,2,4,6,8,10,13,..."), so a cut
    // at the wrong place or a shifted block would not compare equal.
    std::string init_data;
    while (init_data.size() < 20000) init_data += std::to_string(init_data.size()) + ",";
    // The loop can run a few bytes past 20000. The exact size matters, since the warning must name
    // 20000 - 14334 = 5666 dropped bytes.
    init_data.resize(20000);
    write_file("init_data.xml", init_data);

    StderrCapture capture;
    set_floppy_image(init_data_, vm_);
    const std::string log = capture.text();
    EXPECT_TRUE(contains(log,
                         "WARNING: The floppy carries at most 14334 bytes; 5666 bytes of the "
                         "task's context were dropped.\n"))
        << log;
    // The block has 14335 bytes, one more than the limit, so even the longest content is followed
    // by a zero byte.
    EXPECT_EQ(host_block(), init_data.substr(0, 14334) + '\0');

    // Exactly the limit fits without a word.
    init_data.resize(FLOPPY_CONTENT_LIMIT);
    write_file("init_data.xml", init_data);
    StderrCapture quiet;
    set_floppy_image(init_data_, vm_);
    EXPECT_EQ(quiet.text(), "");
    EXPECT_EQ(host_block(), init_data + '\0');
}

TEST_F(FloppyContentTest, NothingWrittenWithoutFloppyOrChannel) {
    // Longer than the limit on purpose: if the content were handled in either case below, a
    // warning about dropped bytes would appear in the log.
    write_file("init_data.xml", std::string(20000, 'i'));

    vm_.enable_floppyio = false;
    StderrCapture capture;
    set_floppy_image(init_data_, vm_);
    EXPECT_EQ(read_file("floppy.img"), std::string(28672, '\0'));

    // A VM registered again has no channel: nothing is sent, nothing dropped.
    vm_.enable_floppyio = true;
    vm_.floppy.reset();
    set_floppy_image(init_data_, vm_);
    // The capture covers both calls, the one with the floppy disabled and the one with no channel.
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(read_file("floppy.img"), std::string(28672, '\0'));
}

}  // namespace
