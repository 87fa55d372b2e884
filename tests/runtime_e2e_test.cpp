// End-to-end tests of the client runtime: the runtime test application,
// started and spoken to by the client simulator through a real slot and a
// real shared area. Each test asserts on the simulator's verdict and
// output, the slot's files, the message log and the application's own
// lines. Times in the application's options are seconds of its work, times
// of the simulator's orders seconds since the application started; the
// bounds on the stamps are loose, since a sanitizer build on a busy machine
// starts and runs slowly.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "runtime_e2e_harness.h"
#include "test_support.h"

using e2e::AppLine;
using e2e::contains;
using e2e::Outcome;
using e2e::SimRun;
using test_support::read_file;

namespace {

using Args = std::vector<std::string>;

// Starts every row's run at once, then waits for all: the rows of a table
// take as long as the slowest one.
template <class Row, class MakeRun>
std::vector<std::unique_ptr<SimRun>> start_all(const std::vector<Row>& rows, MakeRun make) {
    std::vector<std::unique_ptr<SimRun>> runs;
    for (const Row& row : rows) runs.push_back(make(row));
    return runs;
}

bool any_status_with(const Outcome& o, const std::string& flag) {
    for (const AppLine& l : o.all("status ")) {
        if (contains(l.text, " " + flag + "=1")) return true;
    }
    return false;
}

double stamp_of(const AppLine* line) { return line ? line->t : -1; }

// A number written as "<tag>%e</tag>" in a message, or -1.
double element_value(const std::string& msg, const std::string& tag) {
    std::string open = "<" + tag + ">";
    size_t pos = msg.find(open);
    return pos == std::string::npos ? -1 : atof(msg.c_str() + pos + open.size());
}

TEST(RuntimeE2E, StandaloneWithoutInitDataSendsNothing) {
    SimRun run("standalone", {"--no-init-data"},
               {"--seconds", "1", "--fraction", "0:0.5", "--web-graphics", "http://localhost:1/g"});
    Outcome o = run.wait();

    EXPECT_EQ(o.sim_status, 0) << o.dump();
    ASSERT_NE(o.first("started"), nullptr) << o.dump();
    EXPECT_EQ(e2e::value_of(o.first("started")->text, "standalone"), "1") << o.dump();
    EXPECT_TRUE(contains(o.stderr_txt, "Can't open init data file - running in standalone mode"))
        << o.dump();
    for (const e2e::Message& m : o.messages) {
        EXPECT_NE(m.direction, "out") << "the application wrote on " << m.channel << ":\n"
                                      << m.text;
    }
    // The slot is still owned without a client: the finish marker is
    // written and the lock goes with the process.
    EXPECT_EQ(e2e::read_if_present(o.slot_file("tavro_finish_called")), "0\n");
    EXPECT_FALSE(e2e::file_exists(o.slot_file("tavro_lockfile")));
}

// The one case that waits in real time for a client to fall silent. The
// rows run at the same time, so the test takes about 40 s.
TEST(RuntimeE2E, HeartbeatLossAfterThirtySeconds) {
    struct Row {
        const char* name;
        Args sim;
        Args app;
        bool ends_at_30;  // the runtime ends the process itself
        bool flagged;     // no_heartbeat is set, the work goes on
    };
    const std::vector<Row> rows = {
        {"acting: ends", {"--no-heartbeat", "--client-pid", "0"}, {"--seconds", "40"}, true, false},
        {"flags only",
         {"--no-heartbeat", "--client-pid", "0"},
         {"--start", "wrapper", "--seconds", "35"},
         false,
         true},
        {"heartbeats keep it alive", {"--client-pid", "0"}, {"--seconds", "35"}, false, false},
        {"client pid: heartbeats ignored",
         {"--no-heartbeat", "--client-pid", "self"},
         {"--seconds", "35"},
         false,
         false},
    };
    auto runs = start_all(
        rows, [](const Row& r) { return std::make_unique<SimRun>(r.name, r.sim, r.app, 90); });
    for (size_t i = 0; i < rows.size(); i++) {
        const Row& row = rows[i];
        Outcome o = runs[i]->wait();
        bool dead_message = contains(o.stderr_txt, "No heartbeat from client for 30 sec - exiting");
        EXPECT_EQ(dead_message, row.ends_at_30 || row.flagged) << row.name << o.dump();
        EXPECT_EQ(o.app_status(), 0) << row.name << o.dump();
        if (row.ends_at_30) {
            EXPECT_EQ(o.first("finishing"), nullptr) << row.name << o.dump();
            ASSERT_FALSE(o.app.empty()) << row.name;
            EXPECT_GT(o.app.back().t, 28.5) << row.name << o.dump();
            EXPECT_LT(o.app.back().t, 34.5) << row.name << o.dump();
            EXPECT_TRUE(contains(o.output, "ended without finish or temporary exit file"))
                << row.name;
        } else {
            EXPECT_NE(o.first("finishing status=0"), nullptr) << row.name << o.dump();
            EXPECT_EQ(o.sim_status, 0) << row.name << o.dump();
        }
        double flagged_at =
            stamp_of(o.first("status suspended=0 quit_request=0 abort_request=0 no_heartbeat=1"));
        if (row.flagged) {
            EXPECT_GT(flagged_at, 28.5) << row.name << o.dump();
            EXPECT_LT(flagged_at, 34.5) << row.name << o.dump();
            EXPECT_NE(o.first("work tick 34"), nullptr) << row.name << o.dump();
        } else {
            EXPECT_FALSE(any_status_with(o, "no_heartbeat")) << row.name << o.dump();
        }
    }
}

// With a client process id the runtime probes that process (every 10 s)
// instead of counting heartbeats.
TEST(RuntimeE2E, ClientProcessThatGoesAwayEndsTheTask) {
    test_support::TempDir dir("e2e_client");
    e2e::ChildProcess client({"/bin/sleep", "120"}, dir.path("client.txt"));
    ASSERT_GT(client.pid(), 0);
    SimRun run("client pid", {"--no-heartbeat", "--client-pid", std::to_string(client.pid())},
               {"--seconds", "40"}, 60);
    ASSERT_TRUE(e2e::wait_for_text(run.output_path(), "app: work tick 2 ", 30));
    client.end();
    double killed_at = e2e::parse_app_lines(read_file(run.output_path())).back().t;
    Outcome o = run.wait();

    EXPECT_EQ(o.app_status(), 0) << o.dump();
    EXPECT_TRUE(contains(o.stderr_txt, "TAVRO client no longer exists - exiting")) << o.dump();
    EXPECT_FALSE(contains(o.stderr_txt, "No heartbeat from client")) << o.dump();
    EXPECT_EQ(o.first("finishing"), nullptr) << o.dump();
    ASSERT_FALSE(o.app.empty());
    EXPECT_LT(o.app.back().t - killed_at, 12.5) << o.dump();
}

// Suspension: with act_on_control the runtime holds the worker thread
// (the application's stamps pause); without it only the flag changes. An
// order that arrives inside a critical section waits for its end.
TEST(RuntimeE2E, SuspendAndResume) {
    struct Row {
        const char* name;
        Args app;
        Args orders;
        double held_from;   // the stamp of the last line before the pause; < 0: no pause
        double held_until;  // the stamp of the first line after it
        int flag_seen;      // a status line with suspended=1: 1 must, 0 must not, -1 may
    };
    const std::vector<Row> rows = {
        {"acting, outside a section",
         {"--seconds", "6"},
         {"1.5:suspend", "4.5:resume"},
         1.5,
         4.5,
         -1},
        {"acting, ordered inside a section",
         {"--seconds", "7", "--critical", "1:4"},
         {"2:suspend", "6:resume"},
         4,
         6,
         -1},
        {"acting, resumed inside the section",
         {"--seconds", "6", "--critical", "1:5"},
         {"2:suspend", "3:resume"},
         -1,
         0,
         0},
        {"flags only, outside a section",
         {"--start", "wrapper", "--seconds", "6"},
         {"1.5:suspend", "4.5:resume"},
         -1,
         0,
         1},
        {"flags only, inside a section",
         {"--start", "wrapper", "--seconds", "6", "--critical", "1:4"},
         {"2:suspend", "5:resume"},
         -1,
         0,
         1},
    };
    auto runs = start_all(rows, [](const Row& r) {
        Args sim;
        for (const std::string& order : r.orders) sim.insert(sim.end(), {"--at", order});
        return std::make_unique<SimRun>(r.name, sim, r.app);
    });
    for (size_t i = 0; i < rows.size(); i++) {
        const Row& row = rows[i];
        Outcome o = runs[i]->wait();
        EXPECT_EQ(o.sim_status, 0) << row.name << o.dump();
        EXPECT_NE(o.first("finishing status=0"), nullptr) << row.name << o.dump();
        double before = 0, after = 0;
        double pause = o.longest_pause(&before, &after);
        if (row.held_from < 0) {
            EXPECT_LT(pause, 1.6) << row.name << o.dump();
        } else {
            EXPECT_NEAR(before, row.held_from, 0.7) << row.name << o.dump();
            EXPECT_GT(after, row.held_until - 0.3) << row.name << o.dump();
            // The runtime looks at the flag once a second while it holds
            // the thread, and may hold it twice over (handler and section).
            EXPECT_LT(after, row.held_until + 2.2) << row.name << o.dump();
        }
        if (row.flag_seen >= 0) {
            EXPECT_EQ(any_status_with(o, "suspended"), row.flag_seen == 1) << row.name << o.dump();
        }
        // Inside a section the work went on after the order.
        if (contains(row.name, "inside")) {
            EXPECT_LT(stamp_of(o.first("work tick 3")), 3.7) << row.name << o.dump();
        }
    }
}

// Quit and abort: with act_on_control the runtime ends the process (0 or
// 194), at once or when the critical section ends; without it only the
// flags are set and the application finishes its work.
TEST(RuntimeE2E, QuitAndAbort) {
    struct Row {
        const char* name;
        Args app;
        const char* order;
        int app_status;
        const char* last_line;  // the application's last line begins so
        const char* flag;       // a status line shows it (null: not checked)
    };
    const std::vector<Row> rows = {
        {"acting quit", {"--seconds", "8"}, "2:quit", 0, "", nullptr},
        {"acting abort", {"--seconds", "8"}, "2:abort", 194, "", nullptr},
        {"acting quit inside a section",
         {"--seconds", "8", "--critical", "1:4"},
         "2:quit",
         0,
         "critical section ending",
         nullptr},
        {"acting abort inside a section",
         {"--seconds", "8", "--critical", "1:4"},
         "2:abort",
         194,
         "critical section ending",
         nullptr},
        {"flags only quit",
         {"--start", "wrapper", "--seconds", "4"},
         "1:quit",
         0,
         "finishing",
         "quit_request"},
        {"flags only abort",
         {"--start", "wrapper", "--seconds", "4"},
         "1:abort",
         0,
         "finishing",
         "abort_request"},
    };
    auto runs = start_all(rows, [](const Row& r) {
        return std::make_unique<SimRun>(r.name, Args{"--at", r.order}, r.app);
    });
    for (size_t i = 0; i < rows.size(); i++) {
        const Row& row = rows[i];
        Outcome o = runs[i]->wait();
        EXPECT_EQ(o.app_status(), row.app_status) << row.name << o.dump();
        EXPECT_EQ(o.sim_status, row.app_status == 0 ? 0 : 1) << row.name << o.dump();
        ASSERT_FALSE(o.app.empty()) << row.name << o.dump();
        const AppLine& last = o.app.back();
        EXPECT_TRUE(e2e::starts_with(last.text, row.last_line)) << row.name << o.dump();
        if (row.flag) {
            EXPECT_TRUE(any_status_with(o, row.flag)) << row.name << o.dump();
            EXPECT_NE(o.first("work tick 3"), nullptr) << row.name << o.dump();
        } else {
            EXPECT_EQ(o.first("finishing"), nullptr) << row.name << o.dump();
            EXPECT_TRUE(contains(o.output, "ended without finish or temporary exit file"))
                << row.name << o.dump();
            // Ended at the order, or at the section's end, not by the work's end.
            double ends_by = contains(row.name, "section") ? 5 : 3;
            EXPECT_LT(last.t, ends_by) << row.name << o.dump();
            EXPECT_EQ(o.first("work tick 5"), nullptr) << row.name << o.dump();
        }
    }
}

// The timer thread's status maps the fraction onto the init data's progress
// range and carries the CPU times and the network wish; the application's
// own report sends exactly its three figures, unchanged.
TEST(RuntimeE2E, StatusMessages) {
    SimRun timer("timer status",
                 {"--fraction-done-start", "0.2", "--fraction-done-end", "0.6", "--wu-cpu-time",
                  "100", "--at", "2:network"},
                 // Ending half-way between two status messages leaves
                 // status_out free for the final one, which is not retried.
                 {"--seconds", "3.5", "--fraction", "0:0.5", "--need-network"});
    SimRun own("application status", {"--fraction-done-start", "0.2", "--fraction-done-end", "0.6"},
               {"--start", "wrapper", "--seconds", "3", "--fraction", "0:0.5", "--report-status"});

    Outcome t = timer.wait();
    EXPECT_EQ(t.sim_status, 0) << t.dump();
    std::vector<std::string> statuses = t.on("status_out");
    ASSERT_GE(statuses.size(), 3u) << t.dump();
    for (const std::string& msg : statuses) {
        EXPECT_TRUE(contains(msg, "<want_network>1</want_network>\n")) << msg;
        EXPECT_EQ(element_value(msg, "checkpoint_cpu_time"), 100) << msg;
        EXPECT_GE(element_value(msg, "current_cpu_time"), 100) << msg;
    }
    EXPECT_TRUE(contains(statuses[0], "<fraction_done>4.000000e-01</fraction_done>\n"))
        << statuses[0];
    // The finish sets the fraction to 1, the end of the range.
    EXPECT_TRUE(contains(statuses.back(), "<fraction_done>6.000000e-01</fraction_done>\n"))
        << statuses.back();
    EXPECT_TRUE(contains(t.output, "status: fraction_done=0.400000")) << t.dump();
    EXPECT_NE(t.first("network_poll=1"), nullptr) << t.dump();
    double available_at = stamp_of(t.first("network_poll=0"));
    EXPECT_GT(available_at, 1.5) << t.dump();
    EXPECT_LT(available_at, 3.5) << t.dump();

    Outcome a = own.wait();
    EXPECT_EQ(a.sim_status, 0) << a.dump();
    EXPECT_EQ(a.first("report_app_status"), nullptr) << a.dump();
    std::vector<std::string> reports = a.on("status_out");
    ASSERT_GE(reports.size(), 3u) << a.dump();
    const std::regex exact(
        "<current_cpu_time>[0-9.]+e[-+][0-9]+</current_cpu_time>\n"
        "<checkpoint_cpu_time>0\\.000000e\\+00</checkpoint_cpu_time>\n"
        "<fraction_done>5\\.000000e-01</fraction_done>\n");
    for (const std::string& msg : reports) EXPECT_TRUE(std::regex_match(msg, exact)) << msg;
}

// The checkpoint permission comes once per checkpoint period; a completed
// checkpoint records the CPU time that the next status carries.
TEST(RuntimeE2E, CheckpointPermissionEachPeriod) {
    SimRun run("checkpoints", {"--checkpoint-period", "1", "--wu-cpu-time", "100"},
               {"--seconds", "4.5", "--checkpoints"});
    Outcome o = run.wait();
    EXPECT_EQ(o.sim_status, 0) << o.dump();
    std::vector<AppLine> cps = o.all("checkpoint ");
    ASSERT_GE(cps.size(), 3u) << o.dump();
    EXPECT_GT(cps[0].t, 0.7) << o.dump();
    for (size_t i = 1; i < cps.size(); i++) {
        EXPECT_NEAR(cps[i].t - cps[i - 1].t, 1.0, 0.5) << "checkpoint " << i << o.dump();
    }
    std::vector<std::string> statuses = o.on("status_out");
    ASSERT_FALSE(statuses.empty()) << o.dump();
    const std::string& last = statuses.back();
    EXPECT_GT(element_value(last, "checkpoint_cpu_time"), 100) << last;
    EXPECT_LE(element_value(last, "checkpoint_cpu_time"), element_value(last, "current_cpu_time"))
        << last;
}

// Trickle-up, upload and trickle-down through the simulator, and the
// graphics address announced on the way.
TEST(RuntimeE2E, TrickleAndUploadRoundTrips) {
    const std::string trickle_text = "<pct>42</pct>\n<note>a: b</note>";
    SimRun run("round trips", {"--at", "2:trickle-down=<msg>hi</msg>"},
               {"--start", "wrapper", "--seconds", "4", "--trickle-up",
                "0.5:progress:" + trickle_text, "--upload", "1:result.dat:hello upload",
                "--trickle-down", "--web-graphics", "http://localhost:8080/g"});
    SimRun coded("upload status", {"--upload-status", "16"},
                 {"--start", "wrapper", "--seconds", "2", "--upload", "0.5:out.dat:x"});

    Outcome o = run.wait();
    EXPECT_EQ(o.sim_status, 0) << o.dump();
    const std::string trickle_file = "<variety>progress</variety>\n" + trickle_text;
    EXPECT_NE(o.first("trickle-up variety=progress rc=0"), nullptr) << o.dump();
    EXPECT_TRUE(contains(o.output, "trickle-up: variety=progress bytes=" +
                                       std::to_string(trickle_file.size())))
        << o.dump();
    EXPECT_EQ(e2e::read_if_present(o.project + "/trickle_up_1.xml"), trickle_file);

    EXPECT_NE(o.first("upload request result.dat rc=0"), nullptr) << o.dump();
    EXPECT_NE(o.first("upload result.dat status=0"), nullptr) << o.dump();
    EXPECT_EQ(e2e::read_if_present(o.project + "/uploads/result.dat"), "hello upload");
    EXPECT_FALSE(e2e::file_exists(o.slot_file("tavro_ufr_result.dat")));
    std::string notices;
    for (const std::string& m : o.on("trickle_out")) notices += m;
    EXPECT_TRUE(contains(notices, "<have_new_trickle_up/>")) << o.dump();
    EXPECT_TRUE(contains(notices, "<have_new_upload_file/>")) << o.dump();

    const AppLine* down = o.first("trickle-down ");
    ASSERT_NE(down, nullptr) << o.dump();
    EXPECT_EQ(down->text, "trickle-down trickle_down_1.xml content=<msg>hi</msg>");
    EXPECT_GT(down->t, 1.5) << o.dump();
    EXPECT_EQ(o.all("trickle-down ").size(), 1u) << o.dump();

    std::vector<std::string> graphics = o.on("graphics_out");
    ASSERT_EQ(graphics.size(), 1u) << o.dump();
    EXPECT_EQ(graphics[0], "<web_graphics_url>http://localhost:8080/g</web_graphics_url>\n");

    Outcome c = coded.wait();
    EXPECT_NE(c.first("upload out.dat status=16"), nullptr) << c.dump();
}

// The files that tell the client how the task ended, byte for byte.
TEST(RuntimeE2E, EndingFiles) {
    struct Row {
        const char* name;
        Args app;
        const char* file;     // the ending file the slot holds
        const char* content;  // its exact content; null: it must not exist
        int app_status;
        const char* verdict;  // the simulator's line about the ending
    };
    const std::vector<Row> rows = {
        {"temporary exit with reason",
         {"--temporary-exit", "86400:VM job unmanageable, restarting later."},
         "tavro_temporary_exit",
         "86400\nVM job unmanageable, restarting later.\n",
         0,
         "temporary exit: delay=86400 reason=\"VM job unmanageable, restarting later.\"\n"},
        {"temporary exit, notice without reason",
         {"--temporary-exit", "600:notice"},
         "tavro_temporary_exit",
         "600\n",
         0,
         "temporary exit: delay=600 reason=\"\"\n"},
        {"temporary exit, reason and notice",
         {"--temporary-exit", "30:Back soon:notice"},
         "tavro_temporary_exit",
         "30\nBack soon\nnotice\n",
         0,
         "temporary exit: delay=30 reason=\"Back soon\" notice\n"},
        {"finish",
         {"--finish", "0"},
         "tavro_finish_called",
         "0\n",
         0,
         "finished: status=0 message=\"\"\n"},
        {"finish with a word",
         {"--finish", "1:word"},
         "tavro_finish_called",
         "1\nword\n\n",
         1,
         "finished: status=1 message=\"word\"\n"},
        {"finish with a notice",
         {"--finish", "3:Disk full:notice"},
         "tavro_finish_called",
         "3\nDisk full\nnotice\n",
         3,
         "finished: status=3 message=\"Disk full\" notice\n"},
        {"finish without owning the slot",
         {"--start", "watch_client,handle_control_msgs,report_status", "--finish", "2:word"},
         "tavro_finish_called",
         nullptr,
         2,
         "ended without finish or temporary exit file\n"},
    };
    auto runs = start_all(rows, [](const Row& r) {
        Args app = {"--seconds", "0.5"};
        app.insert(app.end(), r.app.begin(), r.app.end());
        return std::make_unique<SimRun>(r.name, Args{}, app);
    });
    for (size_t i = 0; i < rows.size(); i++) {
        const Row& row = rows[i];
        Outcome o = runs[i]->wait();
        std::string path = o.slot_file(row.file);
        if (row.content) {
            EXPECT_EQ(e2e::read_if_present(path), row.content) << row.name;
        } else {
            EXPECT_FALSE(e2e::file_exists(path)) << row.name;
        }
        EXPECT_EQ(o.app_status(), row.app_status) << row.name << o.dump();
        EXPECT_TRUE(contains(o.output, row.verdict)) << row.name << o.dump();
        bool success = row.app_status == 0 && contains(row.file, "finish");
        EXPECT_EQ(o.sim_status, success ? 0 : 1) << row.name << o.dump();
        EXPECT_FALSE(e2e::file_exists(o.slot_file("tavro_lockfile"))) << row.name;
    }
}

// A second owner of a busy slot waits for the lock (shortened here), gives
// up and asks to be restarted in 600 s.
TEST(RuntimeE2E, LockHeldByAnotherProcess) {
    // The first owner takes the lock in the slot the simulator will use;
    // without init data it runs standalone and only sleeps.
    test_support::TempDir holder_dir("e2e_lock");
    std::string slot = holder_dir.path("slot");
    ASSERT_EQ(mkdir(slot.c_str(), 0755), 0);
    std::string holder_out = holder_dir.path("holder.txt");
    e2e::ChildProcess holder({RUNTIME_TEST_APP_PATH, "--idle"}, holder_out, slot);
    ASSERT_GT(holder.pid(), 0);
    ASSERT_TRUE(e2e::wait_for_text(holder_out, "app: started rc=0", 30))
        << e2e::read_if_present(holder_out);

    SimRun second("second owner", {"--slot", slot}, {"--lock-wait", "1"});
    Outcome o = second.wait();

    EXPECT_EQ(o.app_status(), 0) << o.dump();
    EXPECT_EQ(o.sim_status, 1) << o.dump();
    EXPECT_TRUE(
        contains(o.output, "temporary exit: delay=600 reason=\"Waiting to acquire lock\"\n"))
        << o.dump();
    EXPECT_EQ(e2e::read_if_present(slot + "/tavro_temporary_exit"),
              "600\nWaiting to acquire lock\n");
    EXPECT_EQ(o.first("started"), nullptr) << o.dump();
    EXPECT_TRUE(std::regex_search(
        o.stderr_txt, std::regex("Can't acquire lockfile \\(-154\\) - waiting [0-9]+s")))
        << o.dump();
    EXPECT_TRUE(
        std::regex_search(o.stderr_txt, std::regex("Can't acquire lockfile \\(-154\\) - exiting")))
        << o.dump();
    // The holder's lock is untouched by the second process's exit.
    EXPECT_TRUE(e2e::file_exists(slot + "/tavro_lockfile"));
    holder.end();
}

// Re-reading the init data on the client's word, while the timer thread
// works on the record's copies (the ThreadSanitizer run watches this one).
TEST(RuntimeE2E, InitDataRereadOnRequest) {
    SimRun run("reread",
               {"--at", "1:cpu-usage-limit=50", "--at", "2:reread", "--at",
                "2.5:cpu-usage-limit=25", "--fraction-done-start", "0.5"},
               {"--seconds", "4", "--reread", "--fraction", "0:0.5"});
    Outcome o = run.wait();
    EXPECT_EQ(o.sim_status, 0) << o.dump();
    std::vector<AppLine> rereads = o.all("reread ");
    ASSERT_EQ(rereads.size(), 3u) << o.dump();
    const char* expected[] = {"reread rc=0 cpu_usage_limit=50", "reread rc=0 cpu_usage_limit=50",
                              "reread rc=0 cpu_usage_limit=25"};
    for (size_t i = 0; i < 3; i++) EXPECT_EQ(rereads[i].text, expected[i]) << i;
    // The progress range read anew still maps the fraction.
    std::vector<std::string> statuses = o.on("status_out");
    ASSERT_GE(statuses.size(), 3u) << o.dump();
    EXPECT_TRUE(contains(statuses[2], "<fraction_done>7.500000e-01</fraction_done>"))
        << statuses[2];
}

// Parallel mode: the work runs in a child; the parent relays the client's
// orders to it and ends with its status.
TEST(RuntimeE2E, ParallelMode) {
    struct Row {
        const char* name;
        Args app;
        Args sim;
        int app_status;
        double held_from;  // < 0: the child's lines never pause
    };
    const std::vector<Row> rows = {
        {"child finishes", {"--seconds", "2", "--finish", "5"}, {}, 5, -1},
        {"abort kills the child", {"--seconds", "8"}, {"--at", "1.5:abort"}, 194, -1},
        {"suspend stops the child",
         {"--seconds", "4"},
         {"--at", "1.5:suspend", "--at", "4:resume"},
         0,
         1.5},
    };
    auto runs = start_all(rows, [](const Row& r) {
        Args app = {"--start", "parallel"};
        app.insert(app.end(), r.app.begin(), r.app.end());
        return std::make_unique<SimRun>(r.name, r.sim, app);
    });
    for (size_t i = 0; i < rows.size(); i++) {
        const Row& row = rows[i];
        Outcome o = runs[i]->wait();
        EXPECT_EQ(o.app_status(), row.app_status) << row.name << o.dump();
        ASSERT_NE(o.first("started rc=0"), nullptr) << row.name << o.dump();
        double before = 0, after = 0;
        double pause = o.longest_pause(&before, &after);
        if (row.held_from < 0) {
            EXPECT_LT(pause, 1.6) << row.name << o.dump();
        } else {
            EXPECT_NEAR(before, row.held_from, 0.7) << row.name << o.dump();
            EXPECT_GT(after, 3.7) << row.name << o.dump();
        }
        if (row.app_status == 5) {
            EXPECT_EQ(e2e::read_if_present(o.slot_file("tavro_finish_called")), "5\n") << row.name;
        }
        if (row.app_status == 194) {
            ASSERT_FALSE(o.app.empty());
            EXPECT_LT(o.app.back().t, 2.6) << row.name << o.dump();
        }
    }
}

}  // namespace
