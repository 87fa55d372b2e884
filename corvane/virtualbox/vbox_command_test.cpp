/*
 * Checks the command list and the two decisions made from it, without starting a program. Each
 * test runs a table of rows: the first compares the shown line with the argument vector, the next
 * two check the time bound and the long-call mark by kind of command, and the last one feeds
 * values through the environment variable. The commands carry no program name or "-q", so the
 * default `first` of 0 points at the verb.
 */
#include "vbox_command.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vbox_sim_fixture.h"

namespace {

using test_support::ScopedEnv;

// The shown line is not escaped: inner double quotes appear unchanged between the outer pair,
// while the vector still holds that text as one argument. An empty quoted piece must survive in
// both forms, as "" in the line and as an empty element in the vector.
TEST(VboxCommandTest, LineAndArgumentsComeFromThePieces) {
    const struct {
        const char* name;
        VBOX_COMMAND command;
        const char* line;
        std::vector<std::string> arguments;
    } rows[] = {
        {"empty", VBOX_COMMAND(), "", {}},
        {"plain words",
         VBOX_COMMAND().plain("list", "hostinfo"),
         "list hostinfo",
         {"list", "hostinfo"}},
        {"quoted name",
         VBOX_COMMAND().plain("showvminfo").quoted("tavro_0123").plain("--machinereadable"),
         "showvminfo \"tavro_0123\" --machinereadable",
         {"showvminfo", "tavro_0123", "--machinereadable"}},
        {"empty quoted piece",
         VBOX_COMMAND().plain("--setuuid").quoted(""),
         "--setuuid \"\"",
         {"--setuuid", ""}},
        {"metacharacters stay one argument",
         VBOX_COMMAND().plain("modifyvm").quoted("a b \"c\" $(rm -rf x); `id` 'q'"),
         "modifyvm \"a b \"c\" $(rm -rf x); `id` 'q'\"",
         {"modifyvm", "a b \"c\" $(rm -rf x); `id` 'q'"}},
        {"append keeps marks",
         VBOX_COMMAND()
             .plain("VBoxManage", "-q")
             .append(VBOX_COMMAND().plain("controlvm").quoted("v m").plain("pause")),
         "VBoxManage -q controlvm \"v m\" pause",
         {"VBoxManage", "-q", "controlvm", "v m", "pause"}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.command.line(), row.line) << row.name;
        EXPECT_EQ(row.command.arguments(), row.arguments) << row.name;
        // A command has pieces exactly when it has arguments, so the expected vector also gives
        // the expected empty().
        EXPECT_EQ(row.command.empty(), row.arguments.empty()) << row.name;
    }
}

TEST(VboxCommandTest, TimeLimitByKindOfCommand) {
    // A bound set in the surrounding environment would replace the constants that the rows expect,
    // so the variable is overridden first.
    ScopedEnv no_override(VBM_TIMEOUT_VARIABLE, "");
    const struct {
        const char* name;
        VBOX_COMMAND command;
        double limit;
    } rows[] = {
        {"version", VBOX_COMMAND().plain("--version"), VBM_QUERY_TIME_LIMIT},
        {"list", VBOX_COMMAND().plain("list", "hostinfo"), VBM_QUERY_TIME_LIMIT},
        {"showvminfo", VBOX_COMMAND().plain("showvminfo").quoted("vm"), VBM_QUERY_TIME_LIMIT},
        {"showhdinfo", VBOX_COMMAND().plain("showhdinfo").quoted("/d.vdi"), VBM_QUERY_TIME_LIMIT},
        {"debugvm", VBOX_COMMAND().plain("debugvm").quoted("vm").plain("statistics"),
         VBM_QUERY_TIME_LIMIT},
        {"snapshot list", VBOX_COMMAND().plain("snapshot").quoted("vm").plain("list"),
         VBM_QUERY_TIME_LIMIT},
        {"startvm", VBOX_COMMAND().plain("startvm").quoted("vm"), VBM_STATE_TIME_LIMIT},
        {"savestate", VBOX_COMMAND().plain("controlvm").quoted("vm").plain("savestate"),
         VBM_STATE_TIME_LIMIT},
        {"snapshot take", VBOX_COMMAND().plain("snapshot").quoted("vm").plain("take", "tavro_1"),
         VBM_STATE_TIME_LIMIT},
        {"restorecurrent", VBOX_COMMAND().plain("snapshot").quoted("vm").plain("restorecurrent"),
         VBM_STATE_TIME_LIMIT},
        {"snapshot delete", VBOX_COMMAND().plain("snapshot").quoted("vm").plain("delete"),
         VBM_STATE_TIME_LIMIT},
        {"controlvm pause", VBOX_COMMAND().plain("controlvm").quoted("vm").plain("pause"),
         VBM_COMMAND_TIME_LIMIT},
        {"modifyvm", VBOX_COMMAND().plain("modifyvm").quoted("vm").plain("--memory", "512"),
         VBM_COMMAND_TIME_LIMIT},
        {"a VM named like a query", VBOX_COMMAND().plain("modifyvm").quoted("list"),
         VBM_COMMAND_TIME_LIMIT},
        {"empty", VBOX_COMMAND(), VBM_COMMAND_TIME_LIMIT},
    };
    // The constants are returned unchanged, so the doubles can be compared exactly. The row with a
    // VM named "list" shows that only the verb's place is matched against the query names.
    for (const auto& row : rows) EXPECT_EQ(vbm_time_limit(row.command), row.limit) << row.name;
}

// This set is smaller than the one with the 3600 second bound: startvm gets that bound but is not
// a long call. The row with "snapshot" alone has one piece and must be answered before the
// subcommand's place is read.
TEST(VboxCommandTest, LongCommandsAreTheSnapshotsSavesAndRestores) {
    const struct {
        VBOX_COMMAND command;
        bool long_call;
    } rows[] = {
        {VBOX_COMMAND().plain("snapshot").quoted("vm").plain("take", "tavro_1"), true},
        {VBOX_COMMAND().plain("controlvm").quoted("vm").plain("savestate"), true},
        {VBOX_COMMAND().plain("snapshot").quoted("vm").plain("restorecurrent"), true},
        {VBOX_COMMAND().plain("snapshot").quoted("vm").plain("list"), false},
        {VBOX_COMMAND().plain("startvm").quoted("vm"), false},
        {VBOX_COMMAND().plain("controlvm").quoted("vm").plain("pause"), false},
        {VBOX_COMMAND().plain("snapshot"), false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(vbm_is_long_command(row.command), row.long_call) << row.command.line();
    }
}

// The two commands have different defaults, 120 and 3600 seconds, so a row shows whether one value
// replaced both or each kept its own. "7200 " passes because blanks after the number are skipped.
// strtod reads "inf" and "nan" as numbers, and the check for a finite value turns them away.
TEST(VboxCommandTest, VariableReplacesEveryBoundOnlyWhenPositive) {
    const VBOX_COMMAND query = VBOX_COMMAND().plain("list", "vms");
    const VBOX_COMMAND state = VBOX_COMMAND().plain("startvm").quoted("vm");
    const struct {
        const char* value;
        double query_limit;
        double state_limit;
    } rows[] = {
        {"5", 5, 5},
        {"0.5", 0.5, 0.5},
        {"7200 ", 7200, 7200},
        {"0", VBM_QUERY_TIME_LIMIT, VBM_STATE_TIME_LIMIT},
        {"-3", VBM_QUERY_TIME_LIMIT, VBM_STATE_TIME_LIMIT},
        {"abc", VBM_QUERY_TIME_LIMIT, VBM_STATE_TIME_LIMIT},
        {"5s", VBM_QUERY_TIME_LIMIT, VBM_STATE_TIME_LIMIT},
        {"inf", VBM_QUERY_TIME_LIMIT, VBM_STATE_TIME_LIMIT},
        {"nan", VBM_QUERY_TIME_LIMIT, VBM_STATE_TIME_LIMIT},
        {"", VBM_QUERY_TIME_LIMIT, VBM_STATE_TIME_LIMIT},
    };
    for (const auto& row : rows) {
        ScopedEnv env(VBM_TIMEOUT_VARIABLE, row.value);
        EXPECT_EQ(vbm_time_limit(query), row.query_limit) << "'" << row.value << "'";
        EXPECT_EQ(vbm_time_limit(state), row.state_limit) << "'" << row.value << "'";
    }
}

}  // namespace
