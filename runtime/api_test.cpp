// The runtime's start-up and the calls an application makes: the slot lock,
// the init data and the shared area, status reports, trickles, uploads, the
// network wish, critical sections, and every way out of the process. Calls
// that end the process run as death tests in a slot of their own; the
// parent then checks the files they left byte for byte.

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api.h"
#include "diagnostics.h"
#include "error_numbers.h"
#include "fake_clock.h"
#include "filesys.h"
#include "runtime_state.h"
#include "test_support.h"
#include "util.h"

using test_support::FakeClock;

namespace {

using test_support::read_file;
using test_support::StderrCapture;
using test_support::TempSlot;
using test_support::write_file;

using test_support::contains;

// A bare existence check that needs no read permission; a directory of that name counts as well,
// which some tests create on purpose.
bool exists(const char* path) { return access(path, F_OK) == 0; }

// SetUp installs this as runtime_exit_hook. The tests that bring up the whole runtime in a child
// set the hook back to null first.
void ignore_exit(int) {}

// Each argument is a pointer to an int member, so a test names just the options it wants at 1. The
// others keep what value-initialisation gives them.
TAVRO_OPTIONS flags(std::initializer_list<int TAVRO_OPTIONS::*> set) {
    TAVRO_OPTIONS opt = TAVRO_OPTIONS();
    for (int TAVRO_OPTIONS::*f : set) opt.*f = 1;
    return opt;
}

// "init_data.xml" in the working directory, written by the record's own
// writer.
void write_init_data(APP_INIT_DATA& data) {
    FILE* f = fopen("init_data.xml", "w");
    // ASSERT_NE leaves this helper alone, not the calling test, which runs on after a failure. It
    // also compiles only in a function returning void, so the helper cannot hand back a result.
    ASSERT_NE(f, nullptr);
    write_init_data_file(f, data);
    fclose(f);
}

// A key of -1 makes the start-up use the area file; a real key makes it attach a System V segment.
// The 33.5 is an odd enough figure to recognise when the tests look for it in the runtime's CPU
// time variables.
APP_INIT_DATA init_data(double checkpoint_period = 60, int shm_key = -1) {
    APP_INIT_DATA data;
    data.checkpoint_period = checkpoint_period;
    data.shm_key = shm_key;
    data.wu_cpu_time = 33.5;
    data.fraction_done_end = 1;
    return data;
}

// The size is what matters: the start-up accepts 8192 bytes or more and refuses 8191. Zero bytes
// leave the area without a pending message.
void write_area_file(size_t size) { write_file(MMAPPED_FILE_NAME, std::string(size, '\0')); }

// A slot of the test's own with the runtime reset, the diagnostics counting
// as initialised (so the start-up leaves standard error alone), and an area
// of the test's own attached, unless a start-up attaches the slot's.
class ApiTest : public ::testing::Test {
protected:
    // Also called by hand at the top of table loops, so it must work repeatedly within one test.
    // The pointers and the hook are set after the reset, so that they hold whatever the reset
    // clears.
    void SetUp() override {
        ASSERT_TRUE(slot_.ok());
        runtime_reset_state();
        // A null prefix marks the module initialised and changes nothing.
        if (!diagnostics_is_initialized()) diagnostics_init(0, nullptr, nullptr);
        // With this handle in place the runtime's messages land in area_. A second SetUp does not
        // clear area_, so a message left there would still be pending in the next row.
        handle_.shm = &area_;
        app_client_shm = &handle_;
        runtime_exit_hook = ignore_exit;
    }
    void TearDown() override {
        // A pointer other than handle_ comes from a start-up, which mapped the file and allocated
        // the handle, so both are given back here. handle_ itself is a member and must not be
        // deleted. A handle on a System V segment must be detached and nulled by the test
        // beforehand, since munmap is the wrong call for it.
        if (app_client_shm && app_client_shm != &handle_) {
            munmap(app_client_shm->shm, SHM_AREA_SIZE);
            delete app_client_shm;
        }
        runtime_reset_state();
    }

    // The start-up's common part on the slot as it is; standard error in `log`.
    int start(TAVRO_OPTIONS opt, std::string* log = nullptr) {
        // Cleared first, so that a non-null pointer afterwards can only come from this start-up.
        // The fixture's handle_ would otherwise look like a successful attachment.
        app_client_shm = nullptr;
        StderrCapture capture;
        int retval = tavro_init_options_general(opt);
        // Read while the capture is still alive, that is before standard error goes back to its
        // usual place.
        std::string text = capture.text();
        if (log) *log = text;
        return retval;
    }

    // Ticks up to the next whole second, whose work then runs.
    static void ticks_to_the_second() {
        // The loop ticks before it tests, so it makes progress even on a whole second: from 20 it
        // runs ten ticks to 30, from 17 three ticks to 20.
        do {
            timer_tick();
        } while (interrupt_count % 10 != 0);
    }

    // Plays the client taking a message. Taking it empties the channel, without which the next
    // send would be refused. No message gives an empty string, so callers compare with the text
    // they expect.
    static std::string take(MSG_CHANNEL& channel) {
        char buf[MSG_CHANNEL_BUF_SIZE];
        return channel.get_msg(buf) ? std::string(buf) : std::string();
    }

    TempSlot slot_{"api"};
    // Ordinary memory laid out like the mapped file. The tests act as the client by sending on its
    // input channels and taking from its output channels.
    SHM_AREA area_ = SHM_AREA();
    APP_CLIENT_SHM handle_;
};

// The message prefix.

TEST(MsgPrefix, TimeAndProcessCutToTheBuffer) {
    char buf[64];
    // The uncut prefix has the form "12:34:56 (4711):". The rows below take their expected text
    // from it, so they depend on the same second and process.
    std::string full = tavro_msg_prefix(buf, sizeof buf);
    std::regex form("^[0-9]{2}:[0-9]{2}:[0-9]{2} \\(" + std::to_string(getpid()) + "\\):$");
    EXPECT_TRUE(std::regex_match(full, form)) << full;
    struct Row {
        int len;
        size_t kept;
    } rows[] = {{5, 4}, {1, 0}, {9, 8}};
    // The length includes the terminating null: 5 keeps four characters, 1 leaves an empty string,
    // and 9 keeps exactly the eight characters of the time.
    for (const Row& row : rows) {
        char small[16];
        EXPECT_EQ(tavro_msg_prefix(small, row.len), small);
        EXPECT_EQ(std::string(small), full.substr(0, row.kept)) << row.len;
    }
    strcpy(buf, "untouched");
    // With no room even for the terminator nothing at all may be written, so the earlier content
    // must survive.
    tavro_msg_prefix(buf, 0);
    EXPECT_STREQ(buf, "untouched");
}

// Start-up.

struct StartRow {
    const char* name;
    const char* init_data;  // "record", "garbage" or null for none
    long area_size;         // size of "tavro_mmap_file"; -1 for none
    // Value given to the global `standalone` before the start-up. When it is already true, even a
    // usable record and area file must not lead to an attachment.
    bool standalone_before;
    bool standalone;
    // Text that must occur on standard error. An empty string is stricter: nothing may have been
    // printed.
    const char* log;
};

// Trouble with the record or the area is no start-up failure: every row returns 0, and the result
// shows in the standalone flag and the handle. The sizes 8191 and 8192 sit on both sides of the
// limit.
TEST_F(ApiTest, StartUpAttachesOrRunsStandalone) {
    const StartRow rows[] = {
        {"attached", "record", 8192, false, false, ""},
        {"longer file", "record", 10000, false, false, ""},
        {"no init data", nullptr, 8192, false, true,
         "Can't open init data file - running in standalone mode\n"},
        {"bad init data", "garbage", 8192, false, true,
         "Can't parse init data file - running in standalone mode\n"},
        {"no area file", "record", -1, false, true,
         "Can't set up shared mem: -144. Will run in standalone mode.\n"},
        {"short area file", "record", 8191, false, true,
         "Can't set up shared mem: -144. Will run in standalone mode.\n"},
        {"already standalone", "record", 8192, true, true,
         "Standalone mode, so not using shared memory.\n"},
    };
    for (const StartRow& row : rows) {
        // Each row gets a slot directory of its own. Nothing here deletes the files, so rows
        // without a record or an area file rely on a fresh directory.
        TempSlot slot("start");
        ASSERT_TRUE(slot.ok());
        // The fixture's own SetUp ran once before the test body; this call resets the runtime
        // again for the row, with TearDown as its partner at the end of the loop.
        SetUp();
        if (row.init_data && strcmp(row.init_data, "record") == 0) {
            APP_INIT_DATA data = init_data();
            write_init_data(data);
        } else if (row.init_data) {
            // The text breaks off inside a closing tag, so the file opens but does not parse. That
            // separates this row from the one where the file is absent.
            write_file("init_data.xml", "<app_init_data>\n<slot>3</slo");
        }
        if (row.area_size >= 0) write_area_file(static_cast<size_t>(row.area_size));
        standalone = row.standalone_before;
        // A count other than zero shows that the heartbeat limit is set relative to the current
        // tick: 17 + 300 = 317. An absolute limit of 300 would pass unnoticed if the count were 0.
        interrupt_count = 17;
        std::string log;
        TAVRO_OPTIONS opt = flags({&TAVRO_OPTIONS::watch_client, &TAVRO_OPTIONS::report_status});
        EXPECT_EQ(start(opt, &log), 0) << row.name;
        EXPECT_EQ(tavro_is_standalone(), row.standalone) << row.name;
        EXPECT_EQ(app_client_shm != nullptr, !row.standalone) << row.name;
        // Without an area there is no heartbeat to watch, so the option is dropped in standalone
        // mode. report_status stays as the application asked.
        EXPECT_EQ(options.watch_client, row.standalone ? 0 : 1) << row.name;
        EXPECT_EQ(options.report_status, 1) << row.name;
        EXPECT_EQ(heartbeat_giveup_count, 317) << row.name;
        EXPECT_EQ(fraction_done, -1) << row.name;
        if (*row.log) {
            EXPECT_TRUE(contains(log, row.log)) << row.name << ": " << log;
        } else {
            EXPECT_EQ(log, "") << row.name;
        }
        // The start-up must neither grow a short file nor cut a longer one: 8191 and 10000 bytes
        // are still that afterwards.
        if (row.area_size >= 0) {
            struct stat st;
            stat(MMAPPED_FILE_NAME, &st);
            EXPECT_EQ(st.st_size, row.area_size) << row.name;
        }
        // A readable record seeds all three CPU times, even when the area could not be attached
        // and the run is standalone.
        if (row.init_data && strcmp(row.init_data, "record") == 0) {
            EXPECT_EQ(initial_wu_cpu_time, 33.5) << row.name;
            EXPECT_EQ(last_wu_cpu_time, 33.5) << row.name;
            EXPECT_EQ(last_checkpoint_cpu_time, 33.5) << row.name;
        }
        TearDown();
    }
}

TEST_F(ApiTest, AttachedAreaIsTheSlotsFile) {
    APP_INIT_DATA data = init_data();
    write_init_data(data);
    write_area_file(8192);
    ASSERT_EQ(start(TAVRO_OPTIONS()), 0);
    ASSERT_NE(app_client_shm, nullptr);
    app_client_shm->shm->status_out.send_msg("seen by the client");
    // Sent through the mapping but read back through the file system, so the test fails if the
    // start-up mapped a private copy that the client could not see.
    std::string file = read_file(MMAPPED_FILE_NAME);
    // Pins the byte layout shared with the client: the text begins one byte after offset 5120,
    // which is 5 * 1024. Reordering or resizing channels in the area breaks this line.
    EXPECT_EQ(file.substr(5121, 18), "seen by the client");
}

// A System V segment of `size` bytes under a key of this process's own,
// removed when the object goes.
class Segment {
public:
    // The low 24 bits of the pid go under a fixed top byte, which keeps the key positive and apart
    // from -1. Pid 0x1234 gives 0x5a001234, so test processes running side by side do not share a
    // segment.
    explicit Segment(size_t size) : key_(0x5a000000 | (getpid() & 0xffffff)) {
        // IPC_EXCL makes the call fail if the key is taken, rather than hand back a segment of
        // unknown size and content.
        id_ = shmget(key_, size, IPC_CREAT | IPC_EXCL | 0600);
    }
    ~Segment() {
        // Removal takes effect once the last process has detached, so a segment still attached at
        // this point stays usable until then.
        if (id_ >= 0) shmctl(id_, IPC_RMID, nullptr);
    }
    bool ok() const { return id_ >= 0; }
    int key() const { return key_; }

private:
    int key_;
    int id_;
};

// No area file is written here, so the attached row can succeed only through the key in the
// record. The 4096-byte segment must lead to the same -144 message and standalone fallback as a
// short file, again with a return value of 0.
TEST_F(ApiTest, SegmentTooSmallForTheAreaIsRefused) {
    struct Row {
        const char* name;
        size_t size;
        bool standalone;
    } rows[] = {{"whole area", 8192, false}, {"too small", 4096, true}};
    for (const Row& row : rows) {
        SetUp();
        Segment segment(row.size);
        if (!segment.ok()) GTEST_SKIP() << "no System V shared memory here";
        APP_INIT_DATA data = init_data(60, segment.key());
        write_init_data(data);
        std::string log;
        EXPECT_EQ(start(TAVRO_OPTIONS(), &log), 0) << row.name;
        EXPECT_EQ(tavro_is_standalone(), row.standalone) << row.name;
        EXPECT_EQ(contains(log, "Can't set up shared mem: -144."), row.standalone) << row.name;
        // A segment is detached with shmdt, not munmap. Setting the pointer to null then keeps
        // TearDown from unmapping and deleting it a second time.
        if (app_client_shm) {
            shmdt(app_client_shm->shm);
            delete app_client_shm;
            app_client_shm = nullptr;
        }
        TearDown();
    }
}

// The first countdown is the larger of the period and the application's minimum, while the stored
// period ignores the minimum: 60 with a minimum of 120 counts down from 120 but is stored as 60.
// The rows with 0, 0.5 and -5 fall back to 300, and 1e12 is held at INT_MAX instead of overflowing
// the int.
TEST_F(ApiTest, FirstCheckpointPermission) {
    struct Row {
        const char* name;
        double period;
        int minimum;  // set before the start-up; 0 for none
        int countdown;
        double stored_period;
    } rows[] = {
        {"no period", 0, 0, 300, 300},
        {"period", 60, 0, 60, 60},
        {"minimum above the period", 60, 120, 120, 60},
        {"period above the minimum", 600, 120, 600, 600},
        {"under a second", 0.5, 0, 300, 300},
        {"negative", -5, 0, 300, 300},
        {"huge", 1e12, 0, INT_MAX, INT_MAX},
    };
    for (const Row& row : rows) {
        SetUp();
        APP_INIT_DATA data = init_data(row.period);
        write_init_data(data);
        // Set after the reset in SetUp and before the start-up, which must respect it and not
        // overwrite it.
        if (row.minimum) tavro_set_min_checkpoint_period(row.minimum);
        EXPECT_EQ(start(TAVRO_OPTIONS()), 0) << row.name;
        EXPECT_EQ(time_until_checkpoint, row.countdown) << row.name;
        APP_INIT_DATA copy;
        EXPECT_EQ(tavro_get_init_data(copy), 0) << row.name;
        EXPECT_EQ(copy.checkpoint_period, row.stored_period) << row.name;
        // The timer works from a copy of some record fields. Both must carry the corrected period,
        // or the countdown would drift from what the application reads.
        EXPECT_EQ(timer_view.checkpoint_period, row.stored_period) << row.name;
        TearDown();
    }
}

// timer_view repeats fields of the record, so each parse has to refresh both. The second file
// changes the name and the pid, one checked in the record and the other in the view.
TEST_F(ApiTest, RereadReplacesTheRecordAndItsView) {
    APP_INIT_DATA data = init_data();
    data.client_pid = 4321;
    data.fraction_done_start = 0.2;
    data.fraction_done_end = 0.6;
    safe_strcpy(data.wu_name, "first");
    write_init_data(data);
    EXPECT_EQ(tavro_parse_init_data_file(), 0);
    EXPECT_EQ(timer_view.client_pid, 4321);
    EXPECT_EQ(timer_view.fraction_done_start, 0.2);
    EXPECT_EQ(timer_view.fraction_done_end, 0.6);

    safe_strcpy(data.wu_name, "second");
    data.client_pid = 99;
    write_init_data(data);
    EXPECT_EQ(tavro_parse_init_data_file(), 0);
    APP_INIT_DATA copy;
    tavro_get_init_data_p(&copy);
    EXPECT_STREQ(copy.wu_name, "second");
    EXPECT_EQ(timer_view.client_pid, 99);

    // A failed re-read leaves the cleared record, and the view follows it.
    unlink("init_data.xml");
    StderrCapture capture;
    // The direct call reports the error to its caller; the start-up turns the same failure into
    // standalone mode and returns 0.
    EXPECT_EQ(tavro_parse_init_data_file(), ERR_FOPEN);
    tavro_get_init_data(copy);
    EXPECT_STREQ(copy.wu_name, "");
    // The cleared record has the 300 s default rather than 0, so code that divides or counts by
    // the period still has a usable figure.
    EXPECT_EQ(copy.checkpoint_period, 300);
    EXPECT_EQ(timer_view.client_pid, 0);
    EXPECT_TRUE(contains(capture.text(), "Can't open init data file - running in standalone mode"));
}

// Status reports.

TEST_F(ApiTest, ReportAppStatus) {
    // A pid and byte counts of zero are left out of the message altogether, not sent as zeros.
    EXPECT_EQ(tavro_report_app_status_aux(1.5, 2.5, 0.25, 0, 0, 0), 0);
    EXPECT_EQ(take(area_.status_out),
              "<current_cpu_time>1.500000e+00</current_cpu_time>\n"
              "<checkpoint_cpu_time>2.500000e+00</checkpoint_cpu_time>\n"
              "<fraction_done>2.500000e-01</fraction_done>\n");

    timer_view.fraction_done_start = 0.5;  // the range is not applied here
    timer_view.fraction_done_end = 0.6;
    // Were the range applied, 0.75 would become 0.5 + 0.75 * 0.1 = 0.575. The expected text has
    // 7.5e-01, the figure as it was passed in.
    EXPECT_EQ(tavro_report_app_status_aux(1, 2, 0.75, 77, 10, 20.5), 0);
    const std::string full =
        "<current_cpu_time>1.000000e+00</current_cpu_time>\n"
        "<checkpoint_cpu_time>2.000000e+00</checkpoint_cpu_time>\n"
        "<fraction_done>7.500000e-01</fraction_done>\n"
        "<other_pid>77</other_pid>\n"
        "<bytes_sent>10.000000</bytes_sent>\n"
        "<bytes_received>20.500000</bytes_received>\n";
    // The channel holds one message at a time. A report that finds it full fails with ERR_WRITE
    // and leaves the waiting message whole, as the next line confirms.
    EXPECT_EQ(tavro_report_app_status(3, 4, 0.5), ERR_WRITE);  // not yet taken
    EXPECT_EQ(take(area_.status_out), full);

    EXPECT_EQ(tavro_report_app_status(3, 4, 0.5), 0);
    EXPECT_TRUE(contains(take(area_.status_out), "<fraction_done>5.000000e-01"));

    // In standalone mode a report counts as successful but sends nothing, even though the area is
    // still attached here.
    standalone = true;
    EXPECT_EQ(tavro_report_app_status(3, 4, 0.5), 0);
    EXPECT_FALSE(area_.status_out.has_msg());
}

// The text of a repeated report is kept; a change of any one figure must
// show in the next message, and a repeat after it still says the same.
TEST_F(ApiTest, ReportAppStatusFollowsEveryFigure) {
    // Rows change one figure against the row before, or none, so a stale kept text shows up at the
    // figure that was not compared. The fractions are exact in binary, which makes the printed
    // digits predictable. The last row takes away three optional figures together.
    const struct {
        double cpu, checkpoint, fraction;
        int pid;
        double sent, received;
        const char* shows;
    } rows[] = {
        {1, 2, 0.5, 0, 0, 0, "<current_cpu_time>1.000000e+00"},
        {1, 2, 0.5, 0, 0, 0, "<current_cpu_time>1.000000e+00"},
        {1.25, 2, 0.5, 0, 0, 0, "<current_cpu_time>1.250000e+00"},
        {1.25, 3, 0.5, 0, 0, 0, "<checkpoint_cpu_time>3.000000e+00"},
        {1.25, 3, 0.625, 0, 0, 0, "<fraction_done>6.250000e-01"},
        {1.25, 3, 0.625, 9, 0, 0, "<other_pid>9</other_pid>"},
        {1.25, 3, 0.625, 9, 5, 0, "<bytes_sent>5.000000</bytes_sent>"},
        {1.25, 3, 0.625, 9, 5, 6, "<bytes_received>6.000000</bytes_received>"},
        {1.25, 3, 0.625, 9, 5, 6, "<bytes_received>6.000000</bytes_received>"},
        {1.25, 3, 0.625, 0, 0, 0, "<fraction_done>6.250000e-01</fraction_done>\n"},
    };
    for (const auto& row : rows) {
        // Each report is taken before the next is sent; otherwise the second row would get
        // ERR_WRITE from the full channel.
        ASSERT_EQ(tavro_report_app_status_aux(row.cpu, row.checkpoint, row.fraction, row.pid,
                                              row.sent, row.received),
                  0)
            << row.shows;
        const std::string text = take(area_.status_out);
        EXPECT_TRUE(contains(text, row.shows)) << row.shows << "\n" << text;
    }
    // The last row dropped the pid and the byte counts again.
    EXPECT_EQ(tavro_report_app_status_aux(1.25, 3, 0.625, 0, 0, 0), 0);
    EXPECT_FALSE(contains(take(area_.status_out), "other_pid"));
}

TEST_F(ApiTest, StatusProgressAndNetworkAccessors) {
    // Before the application has reported progress the value is -1, which cannot be mistaken for a
    // real fraction such as 0.
    EXPECT_EQ(tavro_get_fraction_done(), -1);
    EXPECT_EQ(tavro_fraction_done(0.3), 0);
    EXPECT_EQ(tavro_get_fraction_done(), 0.3);

    tavro_status.suspended = 1;
    tavro_status.wss = 5e8;
    TAVRO_STATUS s;
    EXPECT_EQ(tavro_get_status(&s), 0);
    EXPECT_EQ(s.suspended, 1);
    EXPECT_EQ(s.wss, 5e8);

    tavro_network_usage(100, 200);
    EXPECT_EQ(bytes_sent, 100);
    EXPECT_EQ(bytes_received, 200);

    options.handle_control_msgs = 1;
    // The poll gives 0 when no wish is open, 1 while the wish is unanswered, and 0 again once the
    // client has announced the network. want_network stays set until tavro_network_done(), so the
    // answer alone does not end the wish.
    EXPECT_EQ(tavro_network_poll(), 0);
    tavro_need_network();
    EXPECT_TRUE(want_network);
    EXPECT_EQ(tavro_network_poll(), 1);
    area_.control_in.send_msg("<network_available/>");
    // The announcement sits in the channel until a tick reads it, so the poll would still give 1
    // without this call.
    timer_tick();
    EXPECT_EQ(tavro_network_poll(), 0);
    EXPECT_TRUE(want_network);
    tavro_network_done();
    EXPECT_FALSE(want_network);
}

// Trickles and uploads.

TEST_F(ApiTest, TrickleUpFile) {
    // Writable arrays, since the call takes plain char pointers. The text goes into the file as it
    // is after the variety line, with no line end added.
    char variety[] = "progress";
    char text[] = "<step>3</step>\nno final line end";
    EXPECT_EQ(tavro_send_trickle_up(variety, text), 0);
    EXPECT_EQ(read_file("trickle_up.xml"),
              "<variety>progress</variety>\n<step>3</step>\nno final line end");
    EXPECT_TRUE(have_new_trickle_up);

    have_new_trickle_up = false;
    unlink("trickle_up.xml");
    // A directory under the file's name makes the open fail for root too, which taking away
    // permissions would not. The flag was cleared above, so a notice raised despite the failure
    // would show.
    ASSERT_EQ(mkdir("trickle_up.xml", 0755), 0);
    EXPECT_EQ(tavro_send_trickle_up(variety, text), ERR_FOPEN);
    EXPECT_FALSE(have_new_trickle_up);
}

TEST_F(ApiTest, TrickleUpWaitsForTheClientToTakeThePreviousOne) {
    char variety[] = "second";
    char text[] = "<n>2</n>";
    write_file("trickle_up.xml", "<variety>first</variety>\n<n>1</n>");
    {
        // The client takes the first one after half a second.
        FakeClock clock;
        // The hook runs when the waiting code sleeps on the fake clock, so the file disappears in
        // the middle of the wait without real time passing. The tolerance of 0.05 s allows for the
        // step between two looks at the file.
        FakeClock::on_sleep([] {
            if (FakeClock::elapsed() >= 0.5) unlink("trickle_up.xml");
        });
        EXPECT_EQ(tavro_send_trickle_up(variety, text), 0);
        EXPECT_NEAR(FakeClock::elapsed(), 0.5, 0.05);
    }
    EXPECT_EQ(read_file("trickle_up.xml"), "<variety>second</variety>\n<n>2</n>");
    {
        // It never takes it: the new one fails and the old one stays.
        FakeClock clock;
        have_new_trickle_up = false;
        // No hook is installed in this block, so nobody removes the file and the call gives up
        // after about 3 s of fake time. The waiting message must not be overwritten, since the
        // client may yet read it.
        EXPECT_EQ(tavro_send_trickle_up(variety, text), ERR_TIMEOUT);
        EXPECT_NEAR(FakeClock::elapsed(), 3, 0.15);
        EXPECT_FALSE(have_new_trickle_up);
    }
    EXPECT_EQ(read_file("trickle_up.xml"), "<variety>second</variety>\n<n>2</n>");
    // Without a client the newer message replaces the older at once.
    app_client_shm = nullptr;
    standalone = true;
    char third[] = "third";
    EXPECT_EQ(tavro_send_trickle_up(third, text), 0);
    EXPECT_EQ(read_file("trickle_up.xml"), "<variety>third</variety>\n<n>2</n>");
}

TEST_F(ApiTest, TrickleUpThatCannotBeWrittenWholeMarksNoNotice) {
    // Output still buffered at the fork would exist in both processes and could be printed twice,
    // so it is flushed first. The child is needed because the lowered file size limit would hamper
    // the rest of the tests.
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Without this the signal for exceeding the limit would kill the child; ignored, the write
        // fails and the error can be returned.
        signal(SIGXFSZ, SIG_IGN);
        // Sixteen bytes let the file be opened and started, but not hold the 100000-byte text. The
        // failure therefore comes from writing, not from opening.
        struct rlimit rl = {16, 16};
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(100);
        char variety[] = "v";
        std::string text(100000, 't');
        int retval = tavro_send_trickle_up(variety, &text[0]);
        // 0 means that both the error and the unset flag were right, 1 that one was wrong, and 100
        // above that the limit could not be set. _exit skips destructors, so the child does not
        // clean up the slot its parent is still using.
        _exit(retval == ERR_WRITE && !have_new_trickle_up ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ApiTest, TrickleDownFiles) {
    char name[64];
    // The first call also switches on handle_trickle_downs, without which a notice from the client
    // would not be picked up.
    EXPECT_EQ(tavro_receive_trickle_down(name, sizeof name), 0);  // none yet
    EXPECT_TRUE(handle_trickle_downs);
    EXPECT_FALSE(have_trickle_down);

    write_file("msg_trickle_down_1", "x");
    // A hidden name that contains the same words; it must not be returned in place of the real
    // message.
    write_file(".trickle_down_hidden", "x");
    EXPECT_EQ(tavro_receive_trickle_down(name, sizeof name), 0);  // no notice since
    // A file alone is not enough: the call returns 0 until a tick has read this notice and set
    // have_trickle_down.
    area_.trickle_in.send_msg("<have_trickle_down/>");
    timer_tick();
    for (int i = 0; i < 2; ++i) {  // kept until the application removes it
        EXPECT_EQ(tavro_receive_trickle_down(name, sizeof name), 1);
        EXPECT_STREQ(name, "msg_trickle_down_1");
    }
    // A name that does not fit is cut and terminated, four characters here, while the return value
    // still says 1. Callers need a buffer large enough for the whole name.
    char small[5];
    EXPECT_EQ(tavro_receive_trickle_down(small, sizeof small), 1);
    EXPECT_STREQ(small, "msg_");
    unlink("msg_trickle_down_1");
    // A look that finds no message clears have_trickle_down, so later calls return 0 until the
    // next notice.
    EXPECT_EQ(tavro_receive_trickle_down(name, sizeof name), 0);
    EXPECT_FALSE(have_trickle_down);
}

TEST_F(ApiTest, UploadRequestAndResult) {
    write_file("result.txt", "the result");
    std::string name = "result.txt";
    std::string other = "other.txt";
    EXPECT_EQ(tavro_upload_file(name), 0);
    // The request is an empty file whose name carries the logical name. The flags then get the
    // client told, and let its reply on trickle_in be read.
    EXPECT_TRUE(exists("tavro_ufr_result.txt"));
    EXPECT_EQ(read_file("tavro_ufr_result.txt"), "");
    EXPECT_TRUE(have_new_upload_file);
    EXPECT_TRUE(handle_trickle_downs);
    EXPECT_EQ(tavro_upload_status(name), ERR_NOT_FOUND);

    // The notice about the request goes out with the once-a-second work, not with the upload call,
    // so the test ticks on to a whole second.
    ticks_to_the_second();
    EXPECT_EQ(take(area_.trickle_out), "<have_new_upload_file/>\n");

    // The result needs both parts: the status file and the notice, which a tick must read. A name
    // without a status file stays ERR_NOT_FOUND.
    write_file("tavro_ufs_result.txt", "<status>0</status>\n");
    area_.trickle_in.send_msg("<upload_file_status/>");
    timer_tick();
    EXPECT_EQ(tavro_upload_status(name), 0);
    EXPECT_EQ(tavro_upload_status(other), ERR_NOT_FOUND);
}

// The prefix "tavro_ufr_" adds ten characters, so 250 become 260, over the usual Linux limit of
// 255 for a file name. A separator would point into another directory and an empty name would
// identify no file. All get the same error, and no notice is raised for the client.
TEST_F(ApiTest, UploadRequestsThatCannotBeMade) {
    struct Row {
        const char* name;
        std::string logical;
    } rows[] = {
        {"request name too long", std::string(250, 'n')},
        {"path separator", "sub/file"},
        {"empty", ""},
    };
    for (const Row& row : rows) {
        std::string logical = row.logical;
        EXPECT_EQ(tavro_upload_file(logical), ERR_FOPEN) << row.name;
        EXPECT_FALSE(have_new_upload_file) << row.name;
        EXPECT_EQ(tavro_upload_status(logical), ERR_NOT_FOUND) << row.name;
    }
}

// Critical sections.

TEST_F(ApiTest, CriticalSectionsNeverCountBelowZero) {
    options.act_on_control = 1;
    tavro_begin_critical_section();
    tavro_begin_critical_section();
    tavro_end_critical_section();
    EXPECT_EQ(in_critical_section, 1);
    // One section is still open, so the first call closes it and the other two are surplus. Were
    // the count to go negative, a later section would start too low to hold off an order.
    for (int i = 0; i < 3; ++i) tavro_end_critical_section();
    EXPECT_EQ(in_critical_section, 0);
}

// Sends `msg` on control_in and applies it as a tick would.
void order(SHM_AREA& area, const char* msg) {
    area.control_in.send_msg(msg);
    timer_tick();
}

TEST_F(ApiTest, SuspendOrderedInASectionTakesEffectAtItsEnd) {
    options.act_on_control = 1;
    options.handle_control_msgs = 1;
    tavro_begin_critical_section();
    // Inside a section the tick records the request but leaves tavro_status alone, so the
    // application can finish its work.
    order(area_, "<suspend/>");
    EXPECT_EQ(tavro_status.suspended, 0);
    EXPECT_TRUE(suspend_request);

    // The test's own thread is about to be held in tavro_end_critical_section(), so a second
    // thread must send the resume and run the tick that applies it. It waits for the suspended
    // flag first, or the resume could arrive before the suspension.
    std::thread client([this] {
        while (!tavro_status.suspended) usleep(1000);
        order(area_, "<resume/>");
    });
    double start = dtime();
    tavro_end_critical_section();  // held here until resumed
    client.join();
    EXPECT_EQ(tavro_status.suspended, 0);
    EXPECT_FALSE(suspend_request);
    // The wait looks at the state in steps of a second, so even a prompt resume costs about one
    // step; 0.9 leaves room for timing error.
    EXPECT_GE(dtime() - start, 0.9);  // at least one 1 s step of the wait
}

struct SectionEndRow {
    const char* name;
    const char* msg;  // order arriving inside the section; null: the client dies
    // Expected exit status: 194 for an abort, 0 for a quit or a vanished client, both of which end
    // the task in good order.
    int status;
};

TEST_F(ApiTest, OrderRecordedInASectionEndsTheProcessAtTheOutermostEnd) {
    const SectionEndRow rows[] = {
        {"quit", "<quit/>", 0}, {"abort", "<abort/>", 194}, {"dead client", nullptr, 0}};
    for (const SectionEndRow& row : rows) {
        // The block runs in a forked child. A heartbeat limit of 0 has passed by the next check,
        // so the client counts as dead, while INT_MAX keeps that check out of the other rows. A
        // status of 99 would mean that the outermost end returned.
        EXPECT_EXIT(
            {
                options.act_on_control = 1;
                options.handle_control_msgs = 1;
                options.watch_client = 1;
                heartbeat_giveup_count = row.msg ? INT_MAX : 0;
                tavro_begin_critical_section();
                tavro_begin_critical_section();
                if (row.msg) order(area_, row.msg);
                for (int i = 0; i < 10; ++i) timer_tick();  // a second passes
                tavro_end_critical_section();
                write_file("inner_section_ended", "");
                tavro_end_critical_section();
                _exit(99);
            },
            ::testing::ExitedWithCode(row.status), "")
            << row.name;
        // Written by the child between the two ends, so it proves that the inner end returned and
        // the process ended at the outer one.
        EXPECT_TRUE(exists("inner_section_ended")) << row.name;
        // The file outlives its child; left in place it would satisfy the check for the next row
        // without that row having earned it.
        unlink("inner_section_ended");
    }
}

TEST_F(ApiTest, QuitWhileSuspendedAtASectionEndStillEndsTheProcess) {
    // The quit arrives when the suspension is already in force, so it has to be noticed inside the
    // wait and not just on entry. A status of 99 would mean that the section end returned instead.
    EXPECT_EXIT(
        {
            options.act_on_control = 1;
            options.handle_control_msgs = 1;
            tavro_begin_critical_section();
            order(area_, "<suspend/>");
            std::thread client([this] {
                while (!tavro_status.suspended) usleep(1000);
                // Also runs the tick, since the main thread is held at the section end and cannot.
                order(area_, "<quit/>");
            });
            client.detach();
            tavro_end_critical_section();
            _exit(99);
        },
        ::testing::ExitedWithCode(0), "");
}

// Ending the task.

const std::string kHugeText(3 * 1024 * 1024, 'm');
// Uses kHugeText, so it must stay below it: within a file, such objects are initialised in order
// of definition. The message is cut to 1023 characters, which with the line end make 1024 bytes.
const std::string kHugeFinish = "1\n" + kHugeText.substr(0, 1023) + "\nnotice\n";

// The file is read by line position: the delay, then the reason, then "notice". Line breaks inside
// a reason turn into a space and those at its end are dropped, so "Back\nlater\r\n\n" becomes
// "Back later". Without a reason there is no second line, and the notice flag is left out too.
TEST_F(ApiTest, TemporaryExitFile) {
    struct Row {
        const char* name;
        int delay;
        const char* reason;
        bool notice;
        std::string file;
    } rows[] = {
        {"reason", 86400, "VM job unmanageable, restarting later.", false,
         "86400\nVM job unmanageable, restarting later.\n"},
        {"notice without a reason", 600, nullptr, true, "600\n"},
        {"reason and notice", 60, "Waiting", true, "60\nWaiting\nnotice\n"},
        // A reason of several lines would push the notice flag out of place.
        {"reason of two lines", 60, "Back\nlater\r\n\n", true, "60\nBack later\nnotice\n"},
        // However long the reason, the notice flag stays within reach of a
        // reader of 1024-byte lines.
        {"reason of megabytes", 60, kHugeText.c_str(), true,
         "60\n" + kHugeText.substr(0, 1023) + "\nnotice\n"},
    };
    for (const Row& row : rows) {
        EXPECT_EXIT(tavro_temporary_exit(row.delay, row.reason, row.notice),
                    ::testing::ExitedWithCode(0), "")
            << row.name;
        // Rows share the slot, so the exact match also shows that each exit replaces the previous
        // file rather than adding to it.
        EXPECT_EQ(read_file("tavro_temporary_exit"), row.file) << row.name;
    }
}

TEST_F(ApiTest, TemporaryExitWithoutItsFileReturns) {
    // With a directory in the way the file cannot be written, and the call returns the error.
    // Ending with status 0 anyway would lose the requested delay.
    ASSERT_EQ(mkdir("tavro_temporary_exit", 0755), 0);
    EXPECT_EQ(tavro_temporary_exit(600, "reason", false), ERR_FOPEN);
}

// A message without a notice leaves an empty third line, unlike the temporary exit file, while a
// status without a message is one line. A process that does not own the slot writes no file, yet
// still logs the call and ends with the given status.
TEST_F(ApiTest, FinishMessageFile) {
    struct Row {
        const char* name;
        int status;
        const char* msg;
        bool notice;
        int slot_owner;
        const char* file;  // null: none written
    } rows[] = {
        {"message", 1, "word", false, 1, "1\nword\n\n"},
        {"notice", 2, "shown", true, 1, "2\nshown\nnotice\n"},
        {"notice of two lines", 1, "All done\nhere\n", true, 1, "1\nAll done here\nnotice\n"},
        {"notice of megabytes", 1, kHugeText.c_str(), true, 1, kHugeFinish.c_str()},
        {"status only", 0, nullptr, false, 1, "0\n"},
        {"not the slot's owner", 1, "word", false, 0, nullptr},
    };
    for (const Row& row : rows) {
        // The last row expects no file, so what an earlier row left must go first.
        unlink("tavro_finish_called");
        EXPECT_EXIT(
            {
                options.slot_owner = row.slot_owner;
                tavro_finish_message(row.status, row.msg, row.notice);
            },
            ::testing::ExitedWithCode(row.status),
            "called tavro_finish\\(" + std::to_string(row.status) + "\\)")
            << row.name;
        EXPECT_EQ(exists("tavro_finish_called"), row.file != nullptr) << row.name;
        if (row.file) {
            EXPECT_EQ(read_file("tavro_finish_called"), row.file) << row.name;
        }
    }
}

// The stream is never closed by the application, so its text reaches the disk only if tavro_exit()
// flushes it. The lock file has to be gone as well, so that the next task can have the slot.
TEST_F(ApiTest, ExitReleasesTheLockAndFlushesEveryStream) {
    EXPECT_EXIT(
        {
            options.slot_owner = 1;
            if (file_lock.lock("tavro_lockfile") != 0) _exit(98);
            FILE* f = fopen("buffered.txt", "w");
            fputs("still in the buffer", f);
            tavro_exit(7);
        },
        ::testing::ExitedWithCode(7), "");
    EXPECT_FALSE(exists("tavro_lockfile"));
    EXPECT_EQ(read_file("buffered.txt"), "still in the buffer");
}

// A process that holds `path` locked until release(), or for `hold_ms`.
class LockHolder {
public:
    // The lock is held by a forked process, so the code under test meets it as somebody else's.
    // The caller checks locked(), since a constructor that fails has no other way to say so.
    LockHolder(const char* path, int hold_ms = -1) {
        // `ready` carries one byte once the lock is held; `release` carries no data, and its
        // closing is the signal to end.
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) return;
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            close(release[1]);  // so that the parent's close is seen as the end
            close(ready[0]);
            FILE_LOCK lock;
            // Leaving here closes the child's end of `ready` unwritten. The parent then reads
            // end-of-file instead of a byte, and locked_ stays false.
            if (lock.lock(path) != 0) _exit(1);
            if (write(ready[1], "l", 1) != 1) _exit(2);
            char c;
            if (hold_ms >= 0) {
                usleep(hold_ms * 1000);
            } else {
                // Blocks until the parent closes its end, when read returns 0. An interrupted read
                // is started again, so a stray signal does not end the hold early.
                while (read(release[0], &c, 1) < 0 && errno == EINTR) {
                }
            }
            // The system drops the lock when the process ends. _exit skips the destructor, so
            // nothing else is done to the lock file here.
            _exit(0);
        }
        // The parent must give up its own write end, or the read below would block for ever if the
        // child died without writing.
        close(ready[1]);
        close(release[0]);
        release_fd_ = release[1];
        char c;
        // Waits for the child's byte rather than a guessed time, so the lock is certainly held
        // when the constructor returns.
        locked_ = pid_ > 0 && read(ready[0], &c, 1) == 1;
        close(ready[0]);
    }
    ~LockHolder() { release(); }
    bool locked() const { return locked_; }
    void release() {
        // Closing comes before waitpid, because a child without a time limit ends only on that
        // signal. Both members are then set to -1, so the destructor may call this again after an
        // explicit release.
        if (release_fd_ >= 0) close(release_fd_);
        release_fd_ = -1;
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int release_fd_ = -1;
    bool locked_ = false;
};

TEST_F(ApiTest, SlotLockHeldElsewhereEndsInATemporaryExit) {
    LockHolder holder("tavro_lockfile");
    ASSERT_TRUE(holder.locked());
    // The retry time is cut to 1 s for the test. Both messages must appear in order: the first
    // failure starts the wait, the second ends the process.
    EXPECT_EXIT(
        {
            runtime_lock_retry_seconds = 1;
            TAVRO_OPTIONS opt = flags({&TAVRO_OPTIONS::slot_owner});
            tavro_init_options_general(opt);
            _exit(99);
        },
        ::testing::ExitedWithCode(0),
        "Can't acquire lockfile \\(-154\\) - waiting 1s\n.* Can't acquire lockfile \\(-154\\) - "
        "exiting\n");
    // The delay of 600 s and the reason tell the client to try the task again later, rather than
    // take status 0 as a finished task.
    EXPECT_EQ(read_file("tavro_temporary_exit"), "600\nWaiting to acquire lock\n");
    EXPECT_TRUE(exists("tavro_lockfile"));  // still the other process's
}

// A lock file that cannot be made is no holder that goes away: the task
// ends at once with a failure status and the system's reason, without the
// wait and without a temporary exit that would have it tried for ever.
TEST_F(ApiTest, SlotWhereTheLockCannotBeMadeFails) {
    ASSERT_EQ(mkdir("tavro_lockfile", 0755), 0);  // refuses the open, even to root
    // An exit status keeps the low eight bits, so -121 arrives as 256 - 121 = 135. The pattern has
    // no "waiting" line, and the 30 s retry time would make a wrongly taken wait plain.
    EXPECT_EXIT(
        {
            runtime_lock_retry_seconds = 30;
            TAVRO_OPTIONS opt = flags({&TAVRO_OPTIONS::slot_owner});
            tavro_init_options_general(opt);
            _exit(99);
        },
        ::testing::ExitedWithCode(256 - 121),
        "Can't acquire lockfile \\(-121\\): cannot create tavro_lockfile in the slot .* \\(Is a "
        "directory\\); the slot must be writable - ending with status -121\n");
    EXPECT_FALSE(exists("tavro_temporary_exit"));
}

TEST_F(ApiTest, SlotLockFreedDuringTheWaitIsTaken) {
    // The holder lets go after 300 ms and the retry comes after 1 s, so the first attempt fails
    // and the second succeeds. The start-up must begin within those 300 ms for the "waiting" line
    // to appear.
    LockHolder holder("tavro_lockfile", 300);
    ASSERT_TRUE(holder.locked());
    runtime_lock_retry_seconds = 1;
    std::string log;
    EXPECT_EQ(start(flags({&TAVRO_OPTIONS::slot_owner}), &log), 0);
    EXPECT_TRUE(file_lock.locked);
    EXPECT_TRUE(contains(log, "Can't acquire lockfile (-154) - waiting 1s\n")) << log;
    EXPECT_FALSE(contains(log, "exiting")) << log;
}

TEST_F(ApiTest, WaitClientMutex) {
    LockHolder holder("./lockfile");
    ASSERT_TRUE(holder.locked());
    double start = dtime();
    // Even a limit of 0 includes one attempt and about a second of waiting. The upper bound of 10
    // s is loose, to allow for a busy machine.
    EXPECT_EQ(wait_client_mutex(".", 0), ERR_ALREADY_RUNNING);
    double waited = dtime() - start;
    EXPECT_GE(waited, 0.9);
    EXPECT_LT(waited, 10);  // one try only
    // Returns after the holder has been waited for, so its lock is surely free for the next call.
    holder.release();
    EXPECT_EQ(wait_client_mutex(".", 5), 0);
}

// The real timer thread and interval timer.

// The full start-up in the slot, attached to its area file.
SHM_AREA* start_attached(TAVRO_OPTIONS opt) {
    // Call this only in the child of a death test: it starts the thread and the timer, which must
    // not stay behind in the test process. The returned area is the mapped one, on which the test
    // then gives the client's orders.
    APP_INIT_DATA data = init_data();
    write_init_data(data);
    write_area_file(8192);
    app_client_shm = nullptr;
    // Takes out the do-nothing hook from SetUp, so that ending the process goes its regular way.
    runtime_exit_hook = nullptr;
    // Status 97 matches no expected result, so a failed or standalone start-up is told apart from
    // a wrong ending.
    if (tavro_init_options(&opt) != 0 || !app_client_shm) _exit(97);
    return app_client_shm->shm;
}

TEST_F(ApiTest, AbortOrderEndsTheProcessThroughTheWorker) {
    // The test makes no tick itself: the timer thread has to read the order and the signal has to
    // interrupt the worker in pause(). The loop is there because pause() returns after each
    // handled signal.
    EXPECT_EXIT(
        {
            SHM_AREA* area = start_attached(
                flags({&TAVRO_OPTIONS::handle_control_msgs, &TAVRO_OPTIONS::act_on_control}));
            area->control_in.send_msg("<abort/>");
            for (;;) pause();
        },
        ::testing::ExitedWithCode(194), "Crash report of thread");
}

// The interval signal is armed, at the timer's period, only when the runtime
// carries out the orders itself; otherwise it would have nothing to do. In
// a child of its own, where the thread and the timer live on.
TEST_F(ApiTest, IntervalSignalOnlyWhenTheRuntimeActsOnOrders) {
    // The interval is the period in microseconds, so 0.1 s gives 100000 and 0.5 s gives 500000. An
    // interval of 0 means that the timer is not armed.
    struct Row {
        const char* name;
        int act_on_control;
        double period;
        long interval_usec;
    } rows[] = {
        {"acting, default period", 1, 0.1, 100000},
        {"acting, slower period", 1, 0.5, 500000},
        {"recording only", 0, 0.5, 0},
    };
    for (const Row& row : rows) {
        // The period is set before the start-up, which arms the timer with it. The child's status
        // names the step that failed: 95 the period, 97 the start-up, 94 the query, 1 a wrong
        // interval.
        EXPECT_EXIT(
            {
                if (tavro_set_timer_period(row.period) != 0) _exit(95);
                TAVRO_OPTIONS opt = flags({&TAVRO_OPTIONS::handle_control_msgs});
                opt.act_on_control = row.act_on_control;
                start_attached(opt);
                itimerval now;
                if (getitimer(ITIMER_REAL, &now) != 0) _exit(94);
                const long interval = now.it_interval.tv_sec * 1000000L + now.it_interval.tv_usec;
                _exit(interval == row.interval_usec ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << row.name;
    }
}

// Suspends the worker through the client's order, and quits from a thread
// of the client's own while the signal handler holds the worker.
[[noreturn]] void quit_while_suspended() {
    SHM_AREA* area = start_attached(
        flags({&TAVRO_OPTIONS::handle_control_msgs, &TAVRO_OPTIONS::act_on_control}));
    area->control_in.send_msg("<suspend/>");
    // The client's thread must not be the one the handler holds.
    sigset_t alarm;
    sigset_t saved;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    // A new thread inherits the signal mask of its creator, so SIGALRM is blocked before the
    // client's thread is made. A signal sent to the process then goes to a thread that does not
    // block it.
    pthread_sigmask(SIG_BLOCK, &alarm, &saved);
    std::thread client([area] {
        while (!tavro_status.suspended) usleep(1000);
        // Gives the worker time to settle in the handler's wait before the quit. The send after it
        // is repeated because it fails while the channel still holds an earlier message.
        usleep(300 * 1000);
        while (!area->control_in.send_msg("<quit/>")) usleep(1000);
    });
    client.detach();
    // The worker needs the signal back; left blocked, it would never enter the handler and the
    // suspension would not take hold.
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    for (;;) pause();
}

TEST_F(ApiTest, QuitWhileSuspendedInTheSignalHandlerEndsTheProcess) {
    // The function does not return, so a status of 0 can come only from the quit order being
    // carried out.
    EXPECT_EXIT(quit_while_suspended(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ApiTest, ParallelModeEndsWithTheWorkersStatus) {
    // tavro_init_parallel() splits the process: the original one stays behind to own the slot and
    // deal with the client, while the child comes back to compute. Status 3 is the child's, passed
    // on by the process that waits for it.
    EXPECT_EXIT(
        {
            APP_INIT_DATA data = init_data();
            write_init_data(data);
            write_area_file(8192);
            app_client_shm = nullptr;
            runtime_exit_hook = nullptr;
            if (tavro_init_parallel() != 0) _exit(97);
            // Only the working child gets here.
            if (options.slot_owner || options.handle_control_msgs) _exit(96);
            tavro_finish(3);
        },
        ::testing::ExitedWithCode(3), "");
    // The child does not own the slot, and such a process writes no finish file, so this one comes
    // from the waiting process. It must also give back the lock.
    EXPECT_EQ(read_file("tavro_finish_called"), "3\n");
    EXPECT_FALSE(exists("tavro_lockfile"));
}

TEST_F(ApiTest, ParallelModeRelaysAQuit) {
    // The order goes into the shared area and is read by the waiting process, which has to end its
    // child as well as itself. The child just pauses and would otherwise stay for ever.
    EXPECT_EXIT(
        {
            APP_INIT_DATA data = init_data();
            write_init_data(data);
            write_area_file(8192);
            app_client_shm = nullptr;
            runtime_exit_hook = nullptr;
            if (tavro_init_parallel() != 0 || !app_client_shm) _exit(97);
            // The working child speaks for the client here.
            app_client_shm->shm->control_in.send_msg("<quit/>");
            for (;;) pause();
        },
        ::testing::ExitedWithCode(0), "");
    // Stopping on a quit is not finishing: without this file the task does not count as done,
    // while the lock is still released for the next run.
    EXPECT_FALSE(exists("tavro_finish_called"));
    EXPECT_FALSE(exists("tavro_lockfile"));
}

}  // namespace
