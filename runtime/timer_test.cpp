// The timer thread's ticks, driven one by one on the test's thread against
// a shared area the test owns: heartbeats and the client watch, control
// orders, status and trickle notices, graphics addresses, upload results and
// the checkpoint countdown. One test runs the real thread beside re-reads of
// the init data.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api.h"
#include "diagnostics.h"
#include "error_numbers.h"
#include "runtime_state.h"
#include "test_support.h"

namespace {

using test_support::read_file;
using test_support::StderrCapture;
using test_support::TempSlot;
using test_support::write_file;

std::vector<int> exits;  // statuses handed to the exit hook
void record_exit(int status) { exits.push_back(status); }

using test_support::contains;

// The runtime reset, attached to a zeroed area of the test's own, with the
// exit hook recording instead of ending the thread.
class TimerTest : public ::testing::Test {
protected:
    // The table tests call this and TearDown by hand for every row, inside the pair gtest runs
    // itself, so both must bear being repeated. A fresh area and an empty exit list keep one row's
    // results out of the next.
    void SetUp() override {
        runtime_reset_state();
        exits.clear();
        area_.reset(new SHM_AREA());
        handle_.shm = area_.get();
        app_client_shm = &handle_;
        // With no hook, exit_from_timer_thread would end the thread running the test by
        // pthread_exit. As the hook returns, the code after the exit call goes on.
        runtime_exit_hook = record_exit;
    }
    void TearDown() override { runtime_reset_state(); }

    SHM_AREA& area() { return *area_; }
    static void ticks(int n) {
        // Ten ticks stand for one second without any sleeping; the once-a-second work runs when
        // interrupt_count reaches a multiple of 10.
        for (int i = 0; i < n; ++i) timer_tick();
    }
    // What the application would see of the channel: the message, or "".
    static std::string take(MSG_CHANNEL& channel) {
        char buf[MSG_CHANNEL_BUF_SIZE];
        return channel.get_msg(buf) ? std::string(buf) : std::string();
    }
    // Places `bytes` in the channel as a client would, without a terminating
    // zero when they fill the whole text.
    static void put_raw(MSG_CHANNEL& channel, const std::string& bytes) {
        // The x bytes behind the terminating zero keep a reader from profiting from an area that
        // was zeroed.
        memset(channel.text, 'x', sizeof channel.text);
        memcpy(channel.text, bytes.data(), std::min(bytes.size(), sizeof channel.text));
        if (bytes.size() < sizeof channel.text) channel.text[bytes.size()] = 0;
        // The flag is set last and with release order, so a reader that loads it with acquire
        // order finds the complete text.
        __atomic_store_n(&channel.full, 1, __ATOMIC_RELEASE);
    }

private:
    std::unique_ptr<SHM_AREA> area_;
    APP_CLIENT_SHM handle_;
};

// Heartbeats and the client watch.

struct WatchRow {
    const char* name;
    int client_pid;    // of the init data; -1 and 0 mean none
    int heartbeat_at;  // tick of one "<heartbeat/>", or -1
    int act_on_control;
    int critical;       // sections open
    int alive_through;  // last tick at which the client still counts as alive
};

// The count runs out at 300, but the watch looks only on every tenth tick and needs
// interrupt_count to be above it: tick 300 still passes and tick 310 is the first to find the
// client dead. A heartbeat at tick 200 moves the count to 500 and the end to 510. The process ids
// 0 and -1 take this path because only a positive id is probed.
TEST_F(TimerTest, MissingHeartbeatsMeanADeadClientAfter300Ticks) {
    const WatchRow rows[] = {
        {"none at all", 0, -1, 0, 0, 309},
        {"negative pid is none", -1, -1, 0, 0, 309},
        {"one at tick 200", 0, 200, 0, 0, 509},
        {"acting on it", 0, -1, 1, 0, 309},
        {"acting, inside a section", 0, -1, 1, 1, 309},
    };
    for (const WatchRow& row : rows) {
        SetUp();
        options.watch_client = 1;
        options.act_on_control = row.act_on_control;
        in_critical_section = row.critical;
        timer_view.client_pid = row.client_pid;
        heartbeat_giveup_count = interrupt_count + 300;
        StderrCapture capture;
        for (int t = 1; t <= row.alive_through; ++t) {
            if (t == row.heartbeat_at) area().heartbeat_in.send_msg("<heartbeat/>");
            timer_tick();
        }
        EXPECT_EQ(tavro_status.no_heartbeat, 0) << row.name;
        EXPECT_TRUE(exits.empty()) << row.name;
        timer_tick();
        // The runtime ends by itself only when it acts on orders and no section is open; otherwise
        // it just records no_heartbeat for the application.
        bool exits_itself = row.act_on_control && row.critical == 0;
        EXPECT_EQ(tavro_status.no_heartbeat, exits_itself ? 0 : 1) << row.name;
        EXPECT_EQ(exits, exits_itself ? std::vector<int>{0} : std::vector<int>{}) << row.name;
        std::string log = capture.text();
        EXPECT_TRUE(contains(log, " No heartbeat from client for 30 sec - exiting\n")) << row.name;
        EXPECT_TRUE(contains(log, " timer handler: client dead, exiting\n")) << row.name;
        TearDown();
    }
}

TEST_F(TimerTest, ClientPidIsProbedEvery100TicksAndHeartbeatsDoNotMatter) {
    pid_t client = fork();
    ASSERT_GE(client, 0);
    if (client == 0) {
        for (;;) pause();
    }
    options.watch_client = 1;
    timer_view.client_pid = client;
    heartbeat_giveup_count = interrupt_count + 300;
    StderrCapture capture;
    // The probes at ticks 100, 200 and so on find the child alive. The count of 300 has long
    // passed, yet with a positive process id it is not consulted.
    ticks(1000);  // no heartbeat at all: the live process is what counts
    EXPECT_EQ(tavro_status.no_heartbeat, 0);

    kill(client, SIGKILL);
    // The dead child must be reaped: until then its process id still exists and kill with signal 0
    // succeeds, so the probe would take it for alive.
    waitpid(client, nullptr, 0);
    ticks(99);  // up to tick 1099: no probe yet
    EXPECT_EQ(tavro_status.no_heartbeat, 0);
    timer_tick();
    EXPECT_EQ(tavro_status.no_heartbeat, 1);
    std::string log = capture.text();
    EXPECT_TRUE(contains(log, " TAVRO client no longer exists - exiting\n")) << log;
    EXPECT_FALSE(contains(log, "No heartbeat")) << log;
}

struct HeartbeatRow {
    const char* name;
    std::string msg;
    double wss, max_wss;
    int network_suspended;
    bool resets_giveup;
};

// The 7 and 8 set before each message show whether a working set was stored: 1e999 overflows to
// infinity, -inf is not finite and abc holds no number, so the old values stay. The long tail of
// the last row must not disturb the tags ahead of it.
TEST_F(TimerTest, HeartbeatMessages) {
    const std::string long_tail(2000, 'y');
    const HeartbeatRow rows[] = {
        {"heartbeat", "<heartbeat/>", 7, 8, 0, true},
        {"working sets", "<wss>1.5e9</wss><max_wss>2e9</max_wss>", 1.5e9, 2e9, 0, false},
        {"wss overflows", "<wss>1e999</wss>", 7, 8, 0, false},
        {"wss not a number", "<wss>abc</wss><max_wss>-inf</max_wss>", 7, 8, 0, false},
        {"suspend_network flag", "<heartbeat/><suspend_network/>", 7, 8, 1, true},
        {"suspend_network 1", "<suspend_network>1</suspend_network>", 7, 8, 1, false},
        {"suspend_network 0", "<suspend_network>0</suspend_network>", 7, 8, 0, false},
        {"unterminated", "<heartbeat/><wss>5</wss>" + long_tail, 5, 8, 0, true},
    };
    for (const HeartbeatRow& row : rows) {
        SetUp();
        options.watch_client = 1;
        tavro_status.wss = 7;
        tavro_status.max_wss = 8;
        tavro_status.network_suspended = 1;  // cleared by any message without the flag
        // A heartbeat seen at 41 moves the give-up count to 41 + 300 = 341; without one the 5
        // stays. The handler is called directly, as a tick would first raise interrupt_count to
        // 42.
        interrupt_count = 41;
        heartbeat_giveup_count = 5;
        put_raw(area().heartbeat_in, row.msg);
        handle_heartbeat_msg();
        EXPECT_EQ(tavro_status.wss, row.wss) << row.name;
        EXPECT_EQ(tavro_status.max_wss, row.max_wss) << row.name;
        EXPECT_EQ(tavro_status.network_suspended, row.network_suspended) << row.name;
        EXPECT_EQ(heartbeat_giveup_count, row.resets_giveup ? 341 : 5) << row.name;
        EXPECT_FALSE(area().heartbeat_in.has_msg()) << row.name;
        TearDown();
    }
}

// With an empty channel the handler returns before it clears network_suspended, so the last known
// value holds until the next message.
TEST_F(TimerTest, NoHeartbeatMessageChangesNothing) {
    options.watch_client = 1;
    tavro_status.network_suspended = 1;
    handle_heartbeat_msg();
    EXPECT_EQ(tavro_status.network_suspended, 1);
}

// Control orders.

struct ControlRow {
    const char* name;
    int act_on_control;
    int critical;
    bool pending_suspend;  // a suspend order left from inside a section
    int quit_before;       // quit_request already recorded
    std::string msg;
    int suspended, suspend_request, quit, abort, reread, network_wait;
    std::vector<int> exits;
};

// Within one message suspend is handled before resume, so both together end up not suspended. An
// open section turns a suspend into suspend_request and holds back the exit for quit, which is
// still recorded. A recorded quit is looked at again with every later message: in "earlier quit" a
// plain resume is enough to end with status 0.
TEST_F(TimerTest, ControlOrders) {
    const ControlRow rows[] = {
        // clang-format off
        {"suspend, recorded only", 0, 0, false, 0, "<suspend/>", 1, 0, 0, 0, 0, 1, {}},
        {"suspend, acted on", 1, 0, false, 0, "<suspend/>", 1, 0, 0, 0, 0, 1, {}},
        {"suspend inside a section", 1, 1, false, 0, "<suspend/>", 0, 1, 0, 0, 0, 1, {}},
        {"resume cancels the pending one", 1, 1, true, 0, "<resume/>", 0, 0, 0, 0, 0, 1, {}},
        {"suspend and resume at once", 1, 0, false, 0, "<suspend/><resume/>", 0, 0, 0, 0, 0, 1, {}},
        {"suspend and resume, recorded", 0, 0, false, 0, "<suspend/>\n<resume/>", 0, 0, 0, 0, 0, 1, {}},
        {"quit, recorded only", 0, 0, false, 0, "<quit/>", 0, 0, 1, 0, 0, 1, {}},
        {"abort, recorded only", 0, 0, false, 0, "<abort/>", 0, 0, 0, 1, 0, 1, {}},
        {"quit ends", 1, 0, false, 0, "<quit/>", 0, 0, 1, 0, 0, 1, {0}},
        {"abort ends", 1, 0, false, 0, "<abort/>", 0, 0, 0, 1, 0, 1, {194}},
        {"quit inside a section waits", 1, 2, false, 0, "<quit/>", 0, 0, 1, 0, 0, 1, {}},
        {"earlier quit, next message outside", 1, 0, false, 1, "<resume/>", 0, 0, 1, 0, 0, 1, {0}},
        {"reread", 0, 0, false, 0, "<reread_app_info/>", 0, 0, 0, 0, 1, 1, {}},
        {"network available", 0, 0, false, 0, "<network_available/>", 0, 0, 0, 0, 0, 0, {}},
        {"garbage, unterminated", 1, 0, false, 0, std::string(3000, '<'), 0, 0, 0, 0, 0, 1, {}},
        // clang-format on
    };
    for (const ControlRow& row : rows) {
        SetUp();
        options.handle_control_msgs = 1;
        options.act_on_control = row.act_on_control;
        in_critical_section = row.critical;
        suspend_request = row.pending_suspend;
        tavro_status.quit_request = row.quit_before;
        network_wait = true;
        put_raw(area().control_in, row.msg);
        StderrCapture capture;  // the abort writes its crash report
        timer_tick();
        std::string log = capture.text();
        EXPECT_EQ(tavro_status.suspended, row.suspended) << row.name;
        EXPECT_EQ(suspend_request, row.suspend_request != 0) << row.name;
        EXPECT_EQ(tavro_status.quit_request, row.quit) << row.name;
        EXPECT_EQ(tavro_status.abort_request, row.abort) << row.name;
        EXPECT_EQ(tavro_status.reread_app_info, row.reread) << row.name;
        EXPECT_EQ(network_wait, row.network_wait != 0) << row.name;
        EXPECT_EQ(exits, row.exits) << row.name;
        EXPECT_EQ(worker_thread_exit_flag, !row.exits.empty()) << row.name;
        if (!row.exits.empty()) {
            EXPECT_EQ(worker_thread_exit_status, row.exits[0]) << row.name;
        }
        bool aborted = row.exits == std::vector<int>{194};
        EXPECT_EQ(contains(log, "Crash report"), aborted) << row.name;
        if (aborted) {
            EXPECT_TRUE(diagnostics_is_aborted_via_gui()) << row.name;
        }
        // The mutex is free again, however the message ended.
        EXPECT_EQ(pthread_mutex_trylock(&runtime_mutex), 0) << row.name;
        // The successful trylock took the mutex, which has to be given back or the next row's tick
        // would block on it.
        pthread_mutex_unlock(&runtime_mutex);
        TearDown();
    }
}

// Neither watch_client nor handle_control_msgs is set here, so the tick leaves both messages in
// their channels instead of taking and dropping them.
TEST_F(TimerTest, OrdersAreReadOnlyWhenAskedFor) {
    area().control_in.send_msg("<quit/>");
    area().heartbeat_in.send_msg("<heartbeat/>");
    ticks(1);
    EXPECT_EQ(tavro_status.quit_request, 0);
    EXPECT_TRUE(area().control_in.has_msg());
    EXPECT_TRUE(area().heartbeat_in.has_msg());
}

// Status messages.

TEST_F(TimerTest, StatusMessageContent) {
    // Half of the range from 0.2 to 0.6 is 0.2 + 0.5 * 0.4 = 0.4, the value sent. The network and
    // byte count lines are absent while those are unset or 0.
    timer_view.fraction_done_start = 0.2;
    timer_view.fraction_done_end = 0.6;
    fraction_done = 0.5;
    update_app_progress(1.5, 12.5);
    EXPECT_EQ(take(area().status_out),
              "<current_cpu_time>1.500000e+00</current_cpu_time>\n"
              "<checkpoint_cpu_time>1.250000e+01</checkpoint_cpu_time>\n"
              "<fraction_done>4.000000e-01</fraction_done>\n");

    want_network = true;
    bytes_sent = 1234;
    bytes_received = 0.5;
    // A negative fraction leaves its line out. The second message gets through only because the
    // first has been taken from the channel.
    fraction_done = -1;
    update_app_progress(0, 0);
    EXPECT_EQ(take(area().status_out),
              "<current_cpu_time>0.000000e+00</current_cpu_time>\n"
              "<checkpoint_cpu_time>0.000000e+00</checkpoint_cpu_time>\n"
              "<want_network>1</want_network>\n"
              "<bytes_sent>1234.000000</bytes_sent>\n"
              "<bytes_received>0.500000</bytes_received>\n");
}

TEST_F(TimerTest, ProgressWithoutARangeCountsTheWholeTask) {
    // With the end not above the start the range becomes 0 to 1, so 0.25 is sent as it is; mapping
    // onto 0 to 0 would report 0 for good.
    fraction_done = 0.25;  // the range of a cleared record: 0 to 0
    update_app_progress(1, 1);
    EXPECT_TRUE(contains(take(area().status_out), "<fraction_done>2.500000e-01</fraction_done>"));
}

TEST_F(TimerTest, StatusIsSentOnceASecondWhileNotSuspended) {
    options.report_status = 1;
    // The task's CPU time is counted on from this value, which is why the sent figure must be at
    // least 1000.
    initial_wu_cpu_time = 1000;
    ticks(9);
    EXPECT_FALSE(area().status_out.has_msg());
    timer_tick();
    std::string msg = take(area().status_out);
    double cpu = 0;
    ASSERT_EQ(sscanf(msg.c_str(), "<current_cpu_time>%lf", &cpu), 1) << msg;
    EXPECT_GE(cpu, 1000);
    EXPECT_NEAR(last_wu_cpu_time, cpu, 1e-3);  // as far as %e shows it

    tavro_status.suspended = 1;
    // These ten ticks still raise interrupt_count to 20, while running_interrupt_count stays at 10
    // and tick 20 sends no status.
    ticks(10);
    EXPECT_FALSE(area().status_out.has_msg());
    EXPECT_EQ(running_interrupt_count, 10);
    EXPECT_EQ(interrupt_count, 20);
}

// While finishing, a tick only tries the final status and returns before raising interrupt_count,
// which therefore stays 0. Once the channel has taken the status the timer disables itself, so the
// quit order sent afterwards is not read.
TEST_F(TimerTest, FinishingSendsOneLastStatusAndFallsSilent) {
    options.report_status = 1;
    options.handle_control_msgs = 1;
    fraction_done = 1;
    finishing = true;
    timer_tick();
    EXPECT_TRUE(contains(take(area().status_out), "<fraction_done>1.000000e+00</fraction_done>"));
    EXPECT_TRUE(tavro_disable_timer_thread);
    area().control_in.send_msg("<quit/>");
    ticks(20);
    EXPECT_FALSE(area().status_out.has_msg());
    EXPECT_EQ(interrupt_count, 0);
    EXPECT_EQ(tavro_status.quit_request, 0);
}

// The old message blocks the channel, so three ticks fail to place the final status and the timer
// stays enabled. The retry is made on every tick, not every tenth, so a single tick after the
// client's read is enough.
TEST_F(TimerTest, FinalStatusWaitsForTheClientToTakeThePreviousOne) {
    options.report_status = 1;
    area().status_out.send_msg("<current_cpu_time>1</current_cpu_time>\n");
    fraction_done = 1;
    finishing = true;
    ticks(3);
    EXPECT_FALSE(tavro_disable_timer_thread);
    EXPECT_EQ(take(area().status_out), "<current_cpu_time>1</current_cpu_time>\n");
    timer_tick();
    EXPECT_TRUE(contains(take(area().status_out), "<fraction_done>1.000000e+00</fraction_done>"));
    EXPECT_TRUE(tavro_disable_timer_thread);
    ticks(20);
    EXPECT_FALSE(area().status_out.has_msg());
}

TEST_F(TimerTest, StandaloneSendsNothingButStillCounts) {
    standalone = true;
    options.report_status = 1;
    have_new_trickle_up = true;
    time_until_checkpoint = 1;
    static std::atomic<int> calls;
    calls = 0;
    tavro_register_timer_callback([] { ++calls; });
    // Tick 10 does the one-second work: the countdown goes from 1 to 0 and grants the checkpoint,
    // and the callback runs once. The trickle flag stays raised because the sender returns before
    // taking it.
    ticks(10);
    for (MSG_CHANNEL* c : {&area().status_out, &area().trickle_out, &area().graphics_out}) {
        EXPECT_FALSE(c->has_msg());
    }
    EXPECT_TRUE(have_new_trickle_up);
    EXPECT_TRUE(ready_to_checkpoint);
    EXPECT_EQ(calls, 1);
}

// Trickle and upload notices.

TEST_F(TimerTest, TrickleNoticeIsRepeatedUntilTheChannelTakesIt) {
    // The sender takes the flag at tick 10, is refused by the full channel and raises it again.
    // The upload notice added afterwards goes out with it in one message at tick 20.
    area().trickle_out.send_msg("not yet taken");
    have_new_trickle_up = true;
    ticks(10);
    EXPECT_EQ(take(area().trickle_out), "not yet taken");
    EXPECT_TRUE(have_new_trickle_up);

    have_new_upload_file = true;
    ticks(9);
    EXPECT_FALSE(area().trickle_out.has_msg());
    timer_tick();
    EXPECT_EQ(take(area().trickle_out), "<have_new_trickle_up/>\n<have_new_upload_file/>\n");
    EXPECT_FALSE(have_new_trickle_up);
    EXPECT_FALSE(have_new_upload_file);
    ticks(10);
    EXPECT_FALSE(area().trickle_out.has_msg());
}

// The message waits in the channel through the first tick and is read by the second, without a new
// send. This channel is looked at on every tick, so no full second is needed.
TEST_F(TimerTest, TrickleDownNoticeIsReadOnlyOnceAsked) {
    have_trickle_down = false;
    area().trickle_in.send_msg("<have_trickle_down/>");
    timer_tick();
    EXPECT_FALSE(have_trickle_down);
    handle_trickle_downs = true;
    timer_tick();
    EXPECT_TRUE(have_trickle_down);
}

// Graphics addresses.

TEST_F(TimerTest, GraphicsAddressesOnePerSecond) {
    std::string url(300, 'u');
    char addr[] = "localhost:5901";
    tavro_web_graphics_url(&url[0]);
    tavro_remote_desktop_addr(addr);
    ticks(10);
    EXPECT_EQ(take(area().graphics_out),
              "<web_graphics_url>" + std::string(255, 'u') + "</web_graphics_url>");
    ticks(9);
    EXPECT_FALSE(area().graphics_out.has_msg());
    timer_tick();
    EXPECT_EQ(take(area().graphics_out),
              "<remote_desktop_addr>localhost:5901</remote_desktop_addr>");
    ticks(10);
    EXPECT_FALSE(area().graphics_out.has_msg());
}

// The pending flag is cleared only after a successful send, so the address held back at tick 10
// goes out at tick 20, once the old message has been read.
TEST_F(TimerTest, GraphicsAddressWaitsForAnEmptyChannel) {
    char addr[] = "localhost:1";
    area().graphics_out.send_msg("old");
    tavro_remote_desktop_addr(addr);
    ticks(10);
    EXPECT_EQ(take(area().graphics_out), "old");
    ticks(10);
    EXPECT_EQ(take(area().graphics_out), "<remote_desktop_addr>localhost:1</remote_desktop_addr>");
}

// The request itself must be turned down, since the sending side checks for a shared area and not
// for standalone mode.
TEST_F(TimerTest, GraphicsAddressInStandaloneModeIsIgnored) {
    standalone = true;
    char addr[] = "localhost:1";
    tavro_web_graphics_url(addr);
    EXPECT_FALSE(send_web_graphics_url);
    EXPECT_STREQ(web_graphics_url, "");
}

// Upload results.

struct LineRow {
    const char* name;
    std::string line;
    bool parsed;
    int status;
};

// strtol works with base 0, hence the hex and octal rows, and skips leading blanks. 2147483648 is
// one more than an int holds; the longer number overflows long as well and is caught by ERANGE.
// Only the first 255 characters count: after 250 blanks the 8-character tag would end at 258 and
// is cut, while after 245 it ends at 253 and the digit still fits.
TEST(UploadStatusLine, Parse) {
    const LineRow rows[] = {
        {"decimal", "<status>0</status>", true, 0},
        {"hex", "<status>0x10</status>", true, 16},
        {"octal", "<status>010</status>", true, 8},
        {"negative", "<file_xfer_error>\n<status>-161</status>", true, -161},
        {"blank first", "<status> 42</status>", true, 42},
        {"no tag", "status 0", false, 0},
        {"no digits", "<status>abc</status>", false, 0},
        {"empty", "", false, 0},
        {"beyond int", "<status>2147483648</status>", false, 0},
        {"beyond long", "<status>99999999999999999999</status>", false, 0},
        {"least int", "<status>-2147483648</status>", true, -2147483647 - 1},
        {"tag past 255", std::string(250, ' ') + "<status>5", false, 0},
        {"tag within 255", std::string(245, ' ') + "<status>5", true, 5},
    };
    for (const LineRow& row : rows) {
        int status = 12345;
        EXPECT_EQ(parse_upload_status_line(row.line.c_str(), status), row.parsed) << row.name;
        EXPECT_EQ(status, row.parsed ? row.status : 12345) << row.name;
    }
}

struct UploadRow {
    const char* name;
    std::string file;  // file the client leaves
    std::string content;
    std::string logical;  // name the application asks about
    int status;           // -161: no result
    std::string log;      // part of the log line, or ""
};

// Only the first line of a file is read, at most 255 characters of it, so the 10 KB row logs 255
// x's and a tag on the second line is missed. The garbage row gives its length because the literal
// holds a zero byte, where the logged text stops. A parsed -161 looks like no result to the
// caller; in the row "negative" the empty log tells that the file was accepted.
TEST_F(TimerTest, UploadResultFiles) {
    const std::string no_line_end(10 * 1024, 'x');
    const UploadRow rows[] = {
        {"hex", "tavro_ufs_a.txt", "<status>0x10</status>\n", "a.txt", 16, ""},
        {"negative", "tavro_ufs_b", "<status>-161</status>\n", "b", ERR_NOT_FOUND, ""},
        {"garbage", "tavro_ufs_c", std::string("\x01\xff<stat\0us>", 10), "c", ERR_NOT_FOUND,
         "handle_upload_file_status: can't parse \x01\xff<stat\n"},
        {"empty file", "tavro_ufs_d", "", "d", ERR_NOT_FOUND,
         "handle_upload_file_status: can't parse tavro_ufs_d\n"},
        {"tag on the second line", "tavro_ufs_e", "x\n<status>0</status>\n", "e", ERR_NOT_FOUND,
         "can't parse x\n"},
        {"10 KB without a line end", "tavro_ufs_f", no_line_end + "<status>0", "f", ERR_NOT_FOUND,
         "can't parse " + std::string(255, 'x') + "\n"},
        {"hidden", ".tavro_ufs_g", "<status>0</status>", "g", ERR_NOT_FOUND, ""},
        {"other prefix", "tavro_ufr_h", "<status>0</status>", "h", ERR_NOT_FOUND, ""},
    };
    for (const UploadRow& row : rows) {
        SetUp();
        // The scan reads the current folder and the file is written by a relative name, so each
        // row needs a fresh slot; otherwise results of earlier rows would be found again.
        TempSlot slot("upload_status");
        ASSERT_TRUE(slot.ok());
        write_file(row.file, row.content);
        handle_trickle_downs = true;
        area().trickle_in.send_msg("<upload_file_status/>");
        StderrCapture capture;
        timer_tick();
        std::string log = capture.text();
        std::string logical = row.logical;
        EXPECT_EQ(tavro_upload_status(logical), row.status) << row.name;
        if (row.log.empty()) {
            EXPECT_EQ(log, "") << row.name;
        } else {
            EXPECT_TRUE(contains(log, row.log)) << row.name << ": " << log;
        }
        TearDown();
    }
}

TEST_F(TimerTest, UploadResultThatCannotBeOpenedIsSkipped) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
    TempSlot slot("upload_unreadable");
    ASSERT_TRUE(slot.ok());
    write_file("tavro_ufs_locked", "<status>0</status>");
    // With no permission bits the open fails; root is not held by them, hence the skip above. The
    // scan must log this file and still record the readable one, in whatever order the folder
    // lists them.
    chmod("tavro_ufs_locked", 0);
    write_file("tavro_ufs_open", "<status>3</status>");
    handle_trickle_downs = true;
    area().trickle_in.send_msg("<upload_file_status/>");
    StderrCapture capture;
    timer_tick();
    EXPECT_TRUE(contains(capture.text(), "handle_file_upload_status: can't open tavro_ufs_locked"));
    std::string open = "open";
    EXPECT_EQ(tavro_upload_status(open), 3);
}

// The handler neither removes a result file nor looks for an entry already recorded, so three
// notices give three entries for r: 0, 0 and 5. The lookup returns the first, and the rewritten
// file changes nothing for the application.
TEST_F(TimerTest, EachUploadNoticeAppendsTheResultsAgain) {
    TempSlot slot("upload_again");
    ASSERT_TRUE(slot.ok());
    write_file("tavro_ufs_r", "<status>0</status>");
    handle_trickle_downs = true;
    for (int i = 0; i < 2; ++i) {
        area().trickle_in.send_msg("<upload_file_status/>");
        timer_tick();
    }
    write_file("tavro_ufs_r", "<status>5</status>");
    area().trickle_in.send_msg("<upload_file_status/>");
    timer_tick();
    ASSERT_EQ(upload_file_status.size(), 3u);
    std::string r = "r";
    EXPECT_EQ(tavro_upload_status(r), 0);  // the first result counts
}

// Checkpoint permission.

TEST_F(TimerTest, CheckpointCountdown) {
    // The countdown drops at ticks 10, 20 and 30, so 3 reaches 0 exactly at the thirtieth.
    time_until_checkpoint = 3;
    ticks(29);
    EXPECT_FALSE(ready_to_checkpoint);
    EXPECT_EQ(tavro_time_to_checkpoint(), 0);
    timer_tick();
    EXPECT_TRUE(ready_to_checkpoint);
    ticks(50);  // the countdown rests while the permission stands
    EXPECT_EQ(time_until_checkpoint, 0);

    // A granted checkpoint also opens a critical section, which keeps quit and suspend orders from
    // being acted on until tavro_checkpoint_completed closes it. The next countdown then takes the
    // larger of the two periods, 90 rather than 60.
    EXPECT_EQ(tavro_time_to_checkpoint(), 1);
    EXPECT_EQ(in_critical_section, 1);
    timer_view.checkpoint_period = 60;
    app_min_checkpoint_period = 90;
    initial_wu_cpu_time = 100;
    EXPECT_EQ(tavro_checkpoint_completed(), 0);
    EXPECT_EQ(in_critical_section, 0);
    EXPECT_FALSE(ready_to_checkpoint);
    EXPECT_EQ(time_until_checkpoint, 90);
    EXPECT_GE(last_checkpoint_cpu_time, 100);
    EXPECT_EQ(last_wu_cpu_time, last_checkpoint_cpu_time);
    double cpu = 0;
    EXPECT_EQ(tavro_wu_cpu_time(cpu), 0);
    EXPECT_EQ(cpu, last_wu_cpu_time);
}

// The countdown becomes the larger of what is left and the new minimum, but the minimum is
// recorded even when the countdown is left alone.
TEST_F(TimerTest, MinimumCheckpointPeriodOnlyRaisesTheCountdown) {
    struct Row {
        const char* name;
        int left, minimum, expect;
    } rows[] = {{"raised", 300, 600, 600}, {"kept", 700, 600, 700}, {"equal", 600, 600, 600}};
    for (const Row& row : rows) {
        time_until_checkpoint = row.left;
        EXPECT_EQ(tavro_set_min_checkpoint_period(row.minimum), 0) << row.name;
        EXPECT_EQ(time_until_checkpoint, row.expect) << row.name;
        EXPECT_EQ(app_min_checkpoint_period, row.minimum) << row.name;
    }
}

TEST_F(TimerTest, ElapsedTimeCountsOnlyTicksNotSuspended) {
    ticks(25);
    tavro_status.suspended = 1;
    ticks(30);
    EXPECT_DOUBLE_EQ(tavro_elapsed_time(), 2.5);
}

// Every duty that the thread runs by counting ticks is defined in seconds:
// at the default period and at the wrapper's slower one, each comes after
// the same time, neither a tick early nor late.
TEST_F(TimerTest, DutiesHoldAtAnyPeriod) {
    for (double period : {0.1, 0.5, 1.0}) {
        SCOPED_TRACE(period);
        const int per_second = static_cast<int>(1 / period + 0.5);
        // Status once a second.
        SetUp();
        ASSERT_EQ(tavro_set_timer_period(period), 0);
        options.report_status = 1;
        ticks(per_second - 1);
        EXPECT_FALSE(area().status_out.has_msg());
        timer_tick();
        EXPECT_TRUE(area().status_out.has_msg());
        take(area().status_out);
        ticks(per_second - 1);
        EXPECT_FALSE(area().status_out.has_msg());
        timer_tick();
        EXPECT_TRUE(area().status_out.has_msg());
        // The elapsed time counts the ticks' seconds.
        EXPECT_DOUBLE_EQ(tavro_elapsed_time(), 2);

        // The checkpoint countdown, in seconds.
        SetUp();
        ASSERT_EQ(tavro_set_timer_period(period), 0);
        time_until_checkpoint = 3;
        ticks(3 * per_second - 1);
        EXPECT_FALSE(ready_to_checkpoint);
        timer_tick();
        EXPECT_TRUE(ready_to_checkpoint);

        // 30 s without a heartbeat, counted from the last one (read in the
        // first tick), found at the once-a-second check after them.
        SetUp();
        ASSERT_EQ(tavro_set_timer_period(period), 0);
        options.watch_client = 1;
        area().heartbeat_in.send_msg("<heartbeat/>");
        StderrCapture quiet;
        ticks(30 * per_second);
        EXPECT_EQ(tavro_status.no_heartbeat, 0);
        ticks(1 + per_second);
        EXPECT_EQ(tavro_status.no_heartbeat, 1);

        // A client process that is gone is found at the next 10 s probe.
        SetUp();
        ASSERT_EQ(tavro_set_timer_period(period), 0);
        pid_t client = fork();
        ASSERT_GE(client, 0);
        if (client == 0) _exit(0);
        waitpid(client, nullptr, 0);
        options.watch_client = 1;
        timer_view.client_pid = client;
        ticks(10 * per_second - 1);
        EXPECT_EQ(tavro_status.no_heartbeat, 0);
        timer_tick();
        EXPECT_EQ(tavro_status.no_heartbeat, 1);
        TearDown();
    }
}

// The ticks keep to a period on the monotonic clock, and a thread that
// wakes late never makes the ticks it missed up in a burst.
TEST(TimerThread, NextTickDeadline) {
    constexpr long long ms = 1000000;
    struct Case {
        const char* what;
        long long previous, now, period, next;
    } cases[] = {
        {"on time: a period after the last deadline", 1000 * ms, 1000 * ms + 50000, 100 * ms,
         1100 * ms},
        {"late by less than a period: the cadence holds", 1000 * ms, 1090 * ms, 100 * ms,
         1100 * ms},
        {"late by a whole period: from now", 1000 * ms, 1100 * ms, 100 * ms, 1200 * ms},
        {"stopped for seconds: one tick a period from now", 1000 * ms, 9000 * ms + 7, 100 * ms,
         9100 * ms + 7},
        {"the first tick (no deadline yet)", 0, 5000 * ms, 100 * ms, 5100 * ms},
        {"a deadline ahead of the clock: from now", 1400 * ms, 1000 * ms, 100 * ms, 1100 * ms},
        {"the wrapper's period", 1000 * ms, 1010 * ms, 500 * ms, 1500 * ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(next_tick_deadline(c.previous, c.now, c.period), c.next);
    }
}

// A waiting worker's ticks: never further apart than about a period, and
// one on the end of its wait, so that the wake-up that ends the wait is a
// tick as well.
TEST(TimerThread, WorkerTickSpacing) {
    constexpr long long ms = 1000000;
    struct Case {
        const char* what;
        long long last, now, end, period, next;
    } cases[] = {
        {"a pass's wait after a short pass: half way, then the end", 1000 * ms, 1020 * ms,
         2000 * ms, 500 * ms, 1500 * ms},
        {"the second half: on the end", 1500 * ms, 1500 * ms, 2000 * ms, 500 * ms, 2000 * ms},
        {"a wait a little short of two periods: evenly", 1000 * ms, 1010 * ms, 1980 * ms, 500 * ms,
         1490 * ms},
        {"last tick a period old: at once", 1000 * ms, 1500 * ms, 2400 * ms, 500 * ms, 1500 * ms},
        {"no tick yet: at once", 0, 7 * ms, 900 * ms, 500 * ms, 7 * ms},
        {"a short wait: on its end", 1000 * ms, 1100 * ms, 1300 * ms, 500 * ms, 1300 * ms},
        {"the end has come: a period after the last", 2000 * ms, 2000 * ms, 2000 * ms, 500 * ms,
         2500 * ms},
        {"a long wait at 0.1 s: a period apart", 1000 * ms, 1000 * ms, 2000 * ms, 100 * ms,
         1100 * ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(worker_tick_spacing(c.last, c.now, c.end, c.period), c.next);
    }
}

TEST_F(TimerTest, PeriodOutsideItsRangeIsRefused) {
    for (double period : {0.0, 0.005, 1.5, -1.0, std::nan("")}) {
        EXPECT_EQ(tavro_set_timer_period(period), ERR_INVALID_PARAM) << period;
        EXPECT_DOUBLE_EQ(timer_period(), 0.1) << period;
    }
}

// Each order the thread records is counted, and the count ends a wait for
// orders; messages that carry no order of the client's do not.
TEST_F(TimerTest, RecordedOrdersAreCountedAndEndAWait) {
    options.watch_client = 1;
    options.handle_control_msgs = 1;
    struct Row {
        const char* name;
        MSG_CHANNEL SHM_AREA::*channel;
        const char* msg;
        unsigned long counted;
    } rows[] = {
        {"suspend", &SHM_AREA::control_in, "<suspend/>", 1},
        {"resume", &SHM_AREA::control_in, "<resume/>", 1},
        {"quit", &SHM_AREA::control_in, "<quit/>", 1},
        {"reread", &SHM_AREA::control_in, "<reread_app_info/>", 1},
        {"network suspended", &SHM_AREA::heartbeat_in,
         "<heartbeat/><suspend_network>1</suspend_network>", 1},
        {"network still suspended", &SHM_AREA::heartbeat_in,
         "<heartbeat/><suspend_network>1</suspend_network>", 0},
        {"network back", &SHM_AREA::heartbeat_in, "<heartbeat/>", 1},
        {"plain heartbeat", &SHM_AREA::heartbeat_in, "<heartbeat/>", 0},
    };
    for (const Row& row : rows) {
        const unsigned long before = tavro_order_count();
        (area().*row.channel).send_msg(row.msg);
        timer_tick();
        EXPECT_EQ(tavro_order_count() - before, row.counted) << row.name;
    }
    // A dead client is an order too.
    const unsigned long before = tavro_order_count();
    heartbeat_giveup_count = interrupt_count;
    StderrCapture quiet;
    ticks(10);
    EXPECT_EQ(tavro_status.no_heartbeat, 1);
    EXPECT_GE(tavro_order_count(), before + 1);

    // A count already past the one seen ends the wait at once; none that
    // comes lets it run out; one from another thread ends it.
    const unsigned long now = tavro_order_count();
    EXPECT_TRUE(tavro_sleep_until_order(1000, now - 1));
    EXPECT_FALSE(tavro_sleep_until_order(0.02, now));
    std::thread orderer([] {
        usleep(20000);
        note_client_order();
    });
    EXPECT_TRUE(tavro_sleep_until_order(1000, now));
    orderer.join();
}

// The real thread.

void write_init_data(int client_pid, double period, double start, double end) {
    APP_INIT_DATA data;
    data.client_pid = client_pid;
    data.checkpoint_period = period;
    data.fraction_done_start = start;
    data.fraction_done_end = end;
    data.shm_key = -1;
    // Written under another name and then renamed, so init_data.xml is not seen half written.
    FILE* f = fopen("init_data.xml.tmp", "w");
    ASSERT_NE(f, nullptr);
    write_init_data_file(f, data);
    fclose(f);
    rename("init_data.xml.tmp", "init_data.xml");
}

// Runs `body` (which ends the process with 0, or a code naming its first
// fault) in a child with a fresh runtime state and its standard error in
// the slot: the child's threads cannot outlive the test, and what TSan
// says about them is read from that file.
void expect_child_passes(const char* slot_name, void (*body)()) {
    TempSlot slot(slot_name);
    ASSERT_TRUE(slot.ok());
    runtime_reset_state();
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = open("child_stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        body();
        _exit(99);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::string log = read_file("child_stderr.txt");
    ASSERT_TRUE(WIFEXITED(status)) << log;
    EXPECT_EQ(WEXITSTATUS(status), 0) << log;
    EXPECT_FALSE(contains(log, "ThreadSanitizer")) << log;
}

// Ends the child with a code that names the first fault it saw.
[[noreturn]] void rereads_beside_the_timer_thread() {
    // Both processes live for the whole run, so the client watch must not report a dead client,
    // whichever id the record holds.
    pid_t live[] = {getpid(), getppid()};
    write_init_data(live[0], 60, 0.1, 0.9);
    // The first record is read before the observer starts; the reset state would otherwise count
    // as a cleared one.
    if (tavro_parse_init_data_file() != 0) _exit(10);
    options.watch_client = 1;
    options.handle_control_msgs = 1;
    heartbeat_giveup_count = 300;
    static std::atomic<bool> cleared_seen, done;
    std::thread observer([] {
        while (!done) {
            // The fields are read one at a time and may come from two different records. That
            // raises no false alarm: the starts are at most 0.2 and the ends at least 0.5, so the
            // end stays above the start in any mix.
            if (timer_view.client_pid <= 0 || timer_view.checkpoint_period <= 0 ||
                timer_view.fraction_done_end <= timer_view.fraction_done_start) {
                cleared_seen = true;
            }
        }
    });
    if (start_timer_thread() != 0) _exit(11);
    for (int i = 0; i < 400; ++i) {
        write_init_data(live[i % 2], 60 + i, 0.1 * (i % 3), 0.5 + 0.1 * (i % 3));
        if (tavro_parse_init_data_file() != 0) _exit(12);
        APP_INIT_DATA copy;
        tavro_get_init_data(copy);
        // The process id alternates and the period grows by 1 each round, so a copy left over from
        // the round before is noticed.
        if (copy.client_pid != live[i % 2] || copy.checkpoint_period != 60 + i) _exit(13);
        usleep(500);
    }
    done = true;
    observer.join();
    if (cleared_seen) _exit(14);
    if (interrupt_count < 3) _exit(15);  // the thread must have ticked meanwhile
    if (tavro_status.no_heartbeat) _exit(16);
    fflush(nullptr);
    _exit(0);
}

TEST(TimerThread, RereadsOfTheInitDataNeverShowAClearedRecord) {
    expect_child_passes("reread_race", rereads_beside_the_timer_thread);
}

// A waiting worker ticks for the timer thread with the wrapper's options:
// an order that comes during the wait ends it within a tick, ticks go on
// while it waits, and once it works for seconds without waiting the timer
// thread takes the ticks back. Ends the child with a code that names the
// first fault it saw.
[[noreturn]] void worker_ticks_beside_the_timer_thread() {
    static SHM_AREA area;
    static APP_CLIENT_SHM handle;
    handle.shm = &area;
    app_client_shm = &handle;
    options.watch_client = 1;
    options.handle_control_msgs = 1;
    heartbeat_giveup_count = 1000000;
    if (tavro_set_timer_period(0.5) != 0) _exit(10);
    if (start_timer_thread() != 0) _exit(11);
    usleep(100000);

    // No order: the whole wait, with about two ticks in each second of it.
    int ticks_before = interrupt_count;
    if (tavro_sleep_until_order(1.5, tavro_order_count())) _exit(12);
    if (interrupt_count - ticks_before < 2) _exit(13);

    // An order placed 0.3 s into the wait ends it at the next tick.
    unsigned long seen = tavro_order_count();
    std::thread client([] {
        usleep(300000);
        area.control_in.send_msg("<suspend/>");
    });
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    const bool woken = tavro_sleep_until_order(5, seen);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    client.join();
    const double waited = (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9;
    if (!woken || !tavro_status.suspended) _exit(14);
    if (waited > 1.0) _exit(15);

    // The worker busy for seconds: the timer thread records the next order.
    area.control_in.send_msg("<resume/>");
    usleep(5000000);
    if (tavro_status.suspended) _exit(16);
    fflush(nullptr);
    _exit(0);
}

TEST(TimerThread, WaitingWorkerTicksAndHandsTheTicksBack) {
    expect_child_passes("worker_ticks", worker_ticks_beside_the_timer_thread);
}

}  // namespace
