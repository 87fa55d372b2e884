#include "sim_options.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error_numbers.h"

namespace {

// Parses `args` (without the program name) into `opts`; `error` gets the
// message of a refusal.
int parse(std::vector<std::string> args, SimOptions& opts, std::string* error = nullptr) {
    // The parser starts reading at argv[1], so something must fill argv[0]; without it the first
    // argument of a row would be skipped.
    std::vector<const char*> argv = {"tavro-client-sim"};
    // The pointers refer into `args`, a by-value parameter that is not changed here, so they stay
    // valid until the parse returns.
    for (const std::string& a : args) argv.push_back(a.c_str());
    std::string why;
    int retval = parse_sim_options(static_cast<int>(argv.size()), argv.data(), opts, why);
    if (error) *error = why;
    return retval;
}

// Nothing stands before "--", so the values compared below are those that no option has touched.
TEST(SimOptions, DefaultsAreTheDocumentedOnes) {
    SimOptions o;
    ASSERT_EQ(parse({"--", "app"}, o), 0);
    EXPECT_EQ(o.aid.major_version, 7);
    EXPECT_EQ(o.aid.minor_version, 20);
    EXPECT_EQ(o.aid.release, 2);
    EXPECT_STREQ(o.aid.result_name, "demo_task_0");
    EXPECT_STREQ(o.aid.wu_name, "demo_task");
    EXPECT_STREQ(o.aid.app_name, "corvane");
    EXPECT_STREQ(o.aid.user_name, "volunteer");
    EXPECT_STREQ(o.aid.team_name, "");
    EXPECT_STREQ(o.aid.authenticator, "sim_authenticator");
    EXPECT_EQ(o.aid.userid, 1);
    EXPECT_EQ(o.aid.teamid, 0);
    EXPECT_EQ(o.aid.hostid, 1);
    // The value before set-up, which is where the key is filled in.
    EXPECT_EQ(o.aid.shm_key, -1);
    EXPECT_DOUBLE_EQ(o.aid.ncpus, 1);
    EXPECT_DOUBLE_EQ(o.aid.checkpoint_period, 60);
    EXPECT_DOUBLE_EQ(o.aid.fraction_done_end, 1);
    EXPECT_DOUBLE_EQ(o.aid.global_preferences.cpu_usage_limit, 100);
    EXPECT_TRUE(o.client_pid_self);
    EXPECT_TRUE(o.heartbeats);
    EXPECT_TRUE(o.write_init_data);
    EXPECT_TRUE(o.create_shmem);
    EXPECT_EQ(o.shmem_size, 8192u);
    EXPECT_DOUBLE_EQ(o.restart_delay, 1);
    EXPECT_EQ(o.max_restarts, 20);
    EXPECT_DOUBLE_EQ(o.timeout, 0);
    EXPECT_EQ(o.command, std::vector<std::string>{"app"});
}

// One option and what it must set.
struct GoodRow {
    // Label for failure messages only; it takes no part in the parse.
    const char* name;
    std::vector<std::string> args;
    // A plain function pointer: the lambdas in the table convert to it because they capture
    // nothing. A lambda with a capture would not compile here.
    bool (*check)(const SimOptions&);
};

// Rows hold options only, because the test appends "--" and the command itself. A row that brought
// its own command would fail the comparison with {"app"}.
const GoodRow kGood[] = {
    // clang-format off
    {"slot", {"--slot", "/x/slot"}, [](const SimOptions& o) { return o.slot == "/x/slot"; }},
    {"inline value", {"--slot=/y"}, [](const SimOptions& o) { return o.slot == "/y"; }},
    {"job", {"--job", "j.xml"}, [](const SimOptions& o) { return o.job_file == "j.xml"; }},
    {"raw init data", {"--init-data", "i.xml"},
     [](const SimOptions& o) { return o.init_data_file == "i.xml" && o.write_init_data; }},
    {"images repeat", {"--image", "a.vdi", "--image", "b.iso"},
     [](const SimOptions& o) { return o.files == std::vector<std::string>{"a.vdi", "b.iso"}; }},
    {"version", {"--client-version", "8.0.11"},
     [](const SimOptions& o) {
         return o.aid.major_version == 8 && o.aid.minor_version == 0 && o.aid.release == 11;
     }},
    {"client pid number", {"--client-pid", "0"},
     [](const SimOptions& o) { return !o.client_pid_self && o.aid.client_pid == 0; }},
    {"client pid self", {"--client-pid", "self"},
     [](const SimOptions& o) { return o.client_pid_self; }},
    {"host name", {"--host-name", "box"},
     [](const SimOptions& o) {
         // Wrapped in std::string so that == compares characters, not addresses.
         return o.host_name_given && std::string(o.aid.host_info.domain_name) == "box";
     }},
    {"negative userid", {"--userid", "-5"}, [](const SimOptions& o) { return o.aid.userid == -5; }},
    {"decimal credit", {"--user-total-credit", "12.5"},
     [](const SimOptions& o) { return o.aid.user_total_credit == 12.5; }},
    {"features", {"--features", "sse2 vmx"},
     [](const SimOptions& o) { return std::string(o.aid.host_info.p_features) == "sse2 vmx"; }},
    {"cpu limit", {"--cpu-usage-limit", "37.5"},
     [](const SimOptions& o) { return o.aid.global_preferences.cpu_usage_limit == 37.5; }},
    {"transfer", {"--max-bytes-sec-up", "1000", "--daily-xfer-period-days", "3"},
     [](const SimOptions& o) {
         return o.aid.global_preferences.max_bytes_sec_up == 1000 &&
                o.aid.global_preferences.daily_xfer_period_days == 3;
     }},
    {"flags", {"--vbox-window", "1", "--using-sandbox", "1"},
     [](const SimOptions& o) { return o.aid.vbox_window && o.aid.using_sandbox; }},
    {"switches",
     {"--no-heartbeat", "--no-init-data", "--no-shmem", "--restart-after-temporary-exit"},
     [](const SimOptions& o) {
         // The first three values start out true and the restart flag starts out false, so a
         // switch that did nothing would be noticed.
         return !o.heartbeats && !o.write_init_data && !o.create_shmem &&
                o.restart_after_temporary_exit;
     }},
    {"sysv", {"--sysv-key", "4711"},
     [](const SimOptions& o) { return o.use_sysv && o.sysv_key == 4711; }},
    {"short area", {"--shmem-size", "4096"},
     [](const SimOptions& o) { return o.shmem_size == 4096; }},
    {"upload status", {"--upload-status", "-120"},
     [](const SimOptions& o) { return o.upload_status_given && o.upload_status == -120; }},
    {"longest text", {"--result-name", std::string(255, 'r')},
     [](const SimOptions& o) { return std::string(o.aid.result_name).size() == 255; }},
    // clang-format on
};

// For the "sysv" row the parser sees `tavro-client-sim --sysv-key 4711 -- app` and must leave
// use_sysv true, sysv_key 4711 and the command {"app"}.
TEST(SimOptions, EachOptionSetsItsValue) {
    for (const GoodRow& row : kGood) {
        SimOptions o;
        std::vector<std::string> args = row.args;
        args.push_back("--");
        args.push_back("app");
        std::string error;
        // A refusal ends the whole test here, because the checks below would read options that
        // were not fully parsed. The two EXPECTs after it let the loop go on to later rows.
        ASSERT_EQ(parse(args, o, &error), 0) << row.name << ": " << error;
        EXPECT_TRUE(row.check(o)) << row.name;
        EXPECT_EQ(o.command, std::vector<std::string>{"app"}) << row.name;
    }
}

// Options can end in two ways: at "--", which is dropped from the command, or at the first word
// that is not an option, which is kept as the command. Words after that belong to the application.
// If the parser still read them, the trailing --slot would be refused for its missing value.
TEST(SimOptions, CommandKeepsItsOwnOptions) {
    SimOptions o;
    ASSERT_EQ(parse({"--timeout", "5", "--", "sh", "-c", "exit 3", "--slot"}, o), 0);
    EXPECT_EQ(o.command, (std::vector<std::string>{"sh", "-c", "exit 3", "--slot"}));
    SimOptions bare;
    ASSERT_EQ(parse({"/bin/true", "--x"}, bare), 0);
    EXPECT_EQ(bare.command, (std::vector<std::string>{"/bin/true", "--x"}));
}

// A refused command line and the option its message must name.
struct BadRow {
    // The complete command line: unlike GoodRow, nothing is appended, so that a row can also leave
    // out "--" or the command.
    std::vector<std::string> args;
    // Searched for as a substring of the message, so the rest of the wording is free. Rows that
    // lack a command look for "command", as no option is at fault there.
    const char* named;
};

// Some rows sit just past a limit: a result name of 256 characters where kGood accepts 255, or a
// CPU limit of 101 percent. Others are a clash of two options, such as --init-data with
// --no-init-data, or a start fraction of 0.8 above an end of 0.2.
const BadRow kBad[] = {
    {{"--bogus", "--", "app"}, "--bogus"},
    {{"--slot"}, "--slot"},
    {{"--slot", "", "--", "app"}, "--slot"},
    {{"--init-data", "i.xml", "--no-init-data", "--", "app"}, "--init-data"},
    {{"--userid", "12x", "--", "app"}, "--userid"},
    {{"--userid", "99999999999", "--", "app"}, "--userid"},
    {{"--slot-number", "-1", "--", "app"}, "--slot-number"},
    {{"--ncpus", "-1", "--", "app"}, "--ncpus"},
    {{"--ncpus", "nan", "--", "app"}, "--ncpus"},
    {{"--checkpoint-period", " 5", "--", "app"}, "--checkpoint-period"},
    {{"--cpu-usage-limit", "101", "--", "app"}, "--cpu-usage-limit"},
    {{"--fraction-done-end", "1.5", "--", "app"}, "--fraction-done-end"},
    {{"--fraction-done-start", "0.8", "--fraction-done-end", "0.2", "--", "app"},
     "--fraction-done-start"},
    {{"--vbox-window", "yes", "--", "app"}, "--vbox-window"},
    {{"--client-version", "7.20", "--", "app"}, "--client-version"},
    {{"--client-version", "7.x.2", "--", "app"}, "--client-version"},
    {{"--client-pid", "me", "--", "app"}, "--client-pid"},
    {{"--result-name", std::string(256, 'r'), "--", "app"}, "--result-name"},
    {{"--sysv-key", "0", "--", "app"}, "--sysv-key"},
    {{"--sysv-key", "-1", "--", "app"}, "--sysv-key"},
    {{"--shmem-size", "-8", "--", "app"}, "--shmem-size"},
    {{"--no-heartbeat=1", "--", "app"}, "--no-heartbeat"},
    {{"--at", "5", "--", "app"}, "--at"},
    {{"--at", "x:quit", "--", "app"}, "--at"},
    {{"--at", "-1:quit", "--", "app"}, "--at"},
    {{"--at", "3:explode", "--", "app"}, "--at"},
    {{"--at", "3:cpu-usage-limit=200", "--", "app"}, "--at"},
    {{"--max-restarts", "-2", "--", "app"}, "--max-restarts"},
    {{"--timeout", "5"}, "command"},
    {{"--timeout", "5", "--"}, "command"},
};

TEST(SimOptions, RefusalsNameTheOption) {
    for (const BadRow& row : kBad) {
        SimOptions o;
        std::string error;
        std::string shown;
        // Arguments are cut to 20 characters so that the 256-character name does not flood the
        // failure message.
        for (const std::string& a : row.args) shown += a.substr(0, 20) + " ";
        EXPECT_EQ(parse(row.args, o, &error), ERR_INVALID_PARAM) << shown;
        EXPECT_NE(error.find(row.named), std::string::npos) << shown << ": " << error;
    }
}

// Help must succeed although kBad shows other lines without a command being refused. The usage
// text is sampled for one option, not compared whole, so its wording can change.
TEST(SimOptions, HelpNeedsNoCommand) {
    SimOptions o;
    ASSERT_EQ(parse({"--help"}, o), 0);
    EXPECT_TRUE(o.help);
    EXPECT_NE(std::string(sim_usage()).find("--restart-after-temporary-exit"), std::string::npos);
}

// `--at` texts and what they must give.
struct OrderRow {
    const char* text;
    double at;
    OrderKind kind;
    // Zero unless the order carries a number, which only the cpu-usage-limit row does.
    double value;
    // Empty for orders without a text, and also for trickle-down with nothing after its "=".
    const char* payload;
};

// The first colon ends the time and the first "=" after it ends the order's word. The payload
// "<msg>a:b=c</msg>" holds one more of each and must come through whole, so a split at the last
// separator would fail that row.
const OrderRow kOrders[] = {
    {"5:suspend", 5, OrderKind::Suspend, 0, ""},
    {"9:resume", 9, OrderKind::Resume, 0, ""},
    {"20:quit", 20, OrderKind::Quit, 0, ""},
    {"0:abort", 0, OrderKind::Abort, 0, ""},
    {"1.5:reread", 1.5, OrderKind::Reread, 0, ""},
    {"2:cpu-usage-limit=40", 2, OrderKind::CpuUsageLimit, 40, ""},
    {"3:network", 3, OrderKind::Network, 0, ""},
    {"3:suspend-network", 3, OrderKind::SuspendNetwork, 0, ""},
    {"3:resume-network", 3, OrderKind::ResumeNetwork, 0, ""},
    {"4:stop-heartbeat", 4, OrderKind::StopHeartbeat, 0, ""},
    {"4:start-heartbeat", 4, OrderKind::StartHeartbeat, 0, ""},
    {"6:trickle-down=<msg>a:b=c</msg>", 6, OrderKind::TrickleDown, 0, "<msg>a:b=c</msg>"},
    {"6:trickle-down=", 6, OrderKind::TrickleDown, 0, ""},
    {"7:kill", 7, OrderKind::Kill, 0, ""},
};

TEST(SimOptions, ScheduledOrdersAreRead) {
    for (const OrderRow& row : kOrders) {
        // New for each row: orders without a number or text are expected to give 0 and "", and a
        // reused object could still hold the 40 of the CPU row.
        ScheduledOrder order;
        std::string error;
        ASSERT_EQ(parse_scheduled_order(row.text, order, error), 0) << row.text << ": " << error;
        EXPECT_DOUBLE_EQ(order.at, row.at) << row.text;
        EXPECT_EQ(order.kind, row.kind) << row.text;
        EXPECT_DOUBLE_EQ(order.value, row.value) << row.text;
        EXPECT_EQ(order.text, row.payload) << row.text;
    }
}

// Times given as 20, 5, 9, 5 must come out as 5, 5, 9, 20. The two orders at 5 seconds check that
// the sort is stable: suspend was given before network and must stay ahead of it.
TEST(SimOptions, ScheduleIsSortedWithTiesInGivenOrder) {
    SimOptions o;
    ASSERT_EQ(parse({"--at", "20:quit", "--at", "5:suspend", "--at", "9:resume", "--at",
                     "5:network", "--", "app"},
                    o),
              0);
    // An ASSERT, since the lines below index up to 3 and would read past the end of a shorter
    // schedule.
    ASSERT_EQ(o.schedule.size(), 4u);
    EXPECT_EQ(o.schedule[0].kind, OrderKind::Suspend);
    EXPECT_EQ(o.schedule[1].kind, OrderKind::Network);
    EXPECT_EQ(o.schedule[2].kind, OrderKind::Resume);
    EXPECT_EQ(o.schedule[3].kind, OrderKind::Quit);
}

}  // namespace
