// The simulator's file formats, tested in process: registry escaping, the
// fault file's rules and counts, the position file, guest script lines.
#include <gtest/gtest.h>

#include "faults.h"
#include "position.h"
#include "registry.h"
#include "sim_text.h"
#include "vm_process.h"

namespace vbsim {
namespace {

TEST(RegistryFormat, EveryByteOfNamesAndPathsSurvivesARoundTrip) {
    std::string all_bytes;
    for (int b = 1; b < 256; ++b) all_bytes += static_cast<char>(b);
    Registry reg;
    Machine vm;
    vm.name = "a b'\"$(rm -rf x);\tend\nnext\\n" + all_bytes;
    vm.uuid = "u1";
    vm.cfg_file = "/p/" + all_bytes + "/x.vbox";
    vm.settings["description"] = std::string("line1\nline2\r\n\\t\x7f") + std::string(1, '\0');
    vm.controllers.push_back({"Hard Disk Controller", "ide", "PIIX4", false, 2});
    vm.attachments.push_back({"Hard Disk Controller", 1, 0, "hdd", "/s/" + all_bytes});
    vm.shared_folders.push_back({"shared", "/s\tshared"});
    vm.nat_rules.push_back({"r", "tcp", "127.0.0.1", "8080", "", "80"});
    vm.bandwidth_groups.push_back({"g", "network", 1099511627776ULL});
    Snapshot s;
    s.uuid = "s1";
    s.name = "snap\nname";
    s.online = true;
    s.position.line = 3;
    s.position.done = 1.25;
    s.position.sent = 7;
    vm.snapshots.push_back(s);
    vm.current_snapshot = "s1";
    reg.vms.push_back(vm);
    reg.media.push_back({"disk", "m1", "/s/" + all_bytes});

    std::string text = format_registry(reg);
    EXPECT_EQ(split_lines(text).size(), 14u) << "every record stays on one line";
    Registry back;
    std::string why;
    ASSERT_TRUE(parse_registry(text, &back, &why)) << why;
    ASSERT_EQ(back.vms.size(), 1u);
    EXPECT_EQ(format_registry(back), text);
    EXPECT_EQ(back.vms[0].name, vm.name);
    EXPECT_EQ(back.vms[0].attachments[0].medium, vm.attachments[0].medium);
    EXPECT_EQ(back.vms[0].setting("description"), vm.setting("description"));
    EXPECT_EQ(back.vms[0].snapshots[0].position.done, 1.25);
    EXPECT_EQ(back.media[0].path, reg.media[0].path);

    Machine def;
    ASSERT_TRUE(parse_machine(format_machine(vm), &def, &why)) << why;
    EXPECT_EQ(format_machine(def), format_machine(vm));
}

TEST(RegistryFormat, MalformedTextsAreRefusedNotHalfRead) {
    const std::string head = "vbox-sim-registry 1\n";
    const struct {
        const char* name;
        std::string text;
    } rows[] = {
        {"foreign header", "something else\n"},
        {"bad escape", head + "medium\tdisk\tu\t/p\\q\n"},
        {"truncated hex escape", head + "medium\tdisk\tu\t/p\\x4\n"},
        {"short medium", head + "medium\tdisk\tu\n"},
        {"unended machine", head + "machine\nvm\tn\tu\to\t/c\n"},
        {"machine without name", head + "machine\nend\n"},
        {"bad number", head + "machine\nvm\tn\tu\to\t/c\nstate\trunning\tx\t1\t2\nend\n"},
        {"unknown record", head + "machine\nvm\tn\tu\to\t/c\nwhat\tever\nend\n"},
    };
    for (const auto& row : rows) {
        Registry reg;
        std::string why;
        EXPECT_FALSE(parse_registry(row.text, &reg, &why)) << row.name;
        EXPECT_FALSE(why.empty()) << row.name;
    }
    Registry empty;
    std::string why;
    EXPECT_TRUE(parse_registry("", &empty, &why)) << "a missing registry is an empty one";
}

TEST(PositionFile, RoundTripsAndRefusesGarbage) {
    Position p;
    p.line = 12;
    p.done = 0.75;
    p.sent = 123456789012ULL;
    p.received = 5;
    p.status = "saved";
    Position back;
    ASSERT_TRUE(parse_position(format_position(p), &back));
    EXPECT_EQ(back.line, 12);
    EXPECT_DOUBLE_EQ(back.done, 0.75);
    EXPECT_EQ(back.sent, 123456789012ULL);
    EXPECT_EQ(back.status, "saved");
    for (const char* bad : {"", "line -1\n", "line x\n", "done 1 2\n", "color red\n"}) {
        Position untouched;
        untouched.line = 99;
        EXPECT_FALSE(parse_position(bad, &untouched)) << bad;
        EXPECT_EQ(untouched.line, 99) << bad;
    }
}

FaultFile faults(const std::string& text) {
    FaultFile f;
    std::string why;
    EXPECT_TRUE(parse_faults(text, &f, &why)) << why;
    return f;
}

TEST(FaultFile, RulesParseWithTheirArguments) {
    FaultFile f = faults(
        "# comment\n"
        "\n"
        "showvminfo 2 code 0x80BB0007 VBOX_E_INVALID_OBJECT_STATE\n"
        "--version * output 5.0.10r104061\n"
        "controlvm:savestate 1 delay 0.5\n"
        "list:hostinfo 1 append WARNING: The vboxdrv kernel module is not loaded.\n"
        "startvm 1 vmlog Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))\n"
        "modifyvm 3 exit 4\n"
        "* 1 hang\n"
        "createvm 1 code 0x80004005\n");
    ASSERT_EQ(f.rules.size(), 8u);
    EXPECT_EQ(f.rules[0].code, 0x80bb0007u);
    EXPECT_EQ(f.rules[0].code_name, "VBOX_E_INVALID_OBJECT_STATE");
    EXPECT_EQ(f.rules[0].count, 2);
    EXPECT_TRUE(f.rules[1].unlimited);
    EXPECT_EQ(f.rules[1].argument, "5.0.10r104061");
    EXPECT_EQ(f.rules[2].command, "controlvm");
    EXPECT_EQ(f.rules[2].sub, "savestate");
    EXPECT_DOUBLE_EQ(f.rules[2].seconds, 0.5);
    EXPECT_EQ(f.rules[3].argument, "WARNING: The vboxdrv kernel module is not loaded.");
    EXPECT_EQ(f.rules[4].argument, "Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))");
    EXPECT_EQ(f.rules[5].status, 4);
    EXPECT_EQ(f.rules[6].command, "*");
    EXPECT_EQ(f.rules[7].code_name, "E_FAIL") << "the default name";
}

TEST(FaultFile, MalformedRulesAreReportedWithTheirLine) {
    const struct {
        const char* text;
        const char* line;
    } rows[] = {
        {"showvminfo\n", "line 1"},
        {"# ok\nshowvminfo x code 0x1\n", "line 2"},
        {"showvminfo 1 code 80bb0001\n", "line 1"},
        {"showvminfo 1 code 0xZZ\n", "line 1"},
        {"showvminfo 1 delay soon\n", "line 1"},
        {"showvminfo 1 exit 300\n", "line 1"},
        {"showvminfo 1 explode\n", "line 1"},
        {"showvminfo -1 hang\n", "line 1"},
    };
    for (const auto& row : rows) {
        FaultFile f;
        std::string why;
        EXPECT_FALSE(parse_faults(row.text, &f, &why)) << row.text;
        EXPECT_EQ(why.rfind(row.line, 0), 0u) << row.text << " gave " << why;
    }
}

TEST(FaultFile, FirstMatchingRuleWithACountLeftAppliesAndIsDecremented) {
    FaultFile f = faults(
        "# keep me\n"
        "controlvm:pause 1 code 0x80bb0002\n"
        "controlvm 2   output second\n"
        "* * append any\n");
    bool changed = false;
    FaultEffects fx = select_faults(f, "controlvm", "savestate", &changed);
    ASSERT_TRUE(fx.has_primary);
    EXPECT_EQ(fx.primary.argument, "second") << "the pause rule does not match savestate";
    EXPECT_TRUE(changed);
    fx = select_faults(f, "controlvm", "pause", &changed);
    EXPECT_EQ(fx.primary.action, "code");
    select_faults(f, "controlvm", "pause", &changed);  // uses the last count of "output"
    fx = select_faults(f, "controlvm", "pause", &changed);
    EXPECT_EQ(fx.primary.action, "append") << "counts used up fall through to *";
    EXPECT_FALSE(changed) << "a * count never changes";
    EXPECT_EQ(format_faults(f),
              "# keep me\n"
              "controlvm:pause 0 code 0x80bb0002\n"
              "controlvm 0   output second\n"
              "* * append any\n");
}

TEST(FaultFile, VmLogRulesStackWithAPrimaryRuleOnStartvmOnly) {
    FaultFile f = faults(
        "* 5 vmlog VERR_VMX_NO_VMX\n"
        "startvm 1 vmlog second line\n"
        "startvm 1 code 0x80004005\n");
    bool changed = false;
    FaultEffects other = select_faults(f, "showvminfo", "", &changed);
    EXPECT_FALSE(other.has_primary);
    EXPECT_TRUE(other.vm_log_lines.empty()) << "vmlog rules are for startvm";
    EXPECT_FALSE(changed);
    FaultEffects fx = select_faults(f, "startvm", "", &changed);
    EXPECT_TRUE(fx.has_primary);
    EXPECT_EQ(fx.primary.action, "code");
    EXPECT_EQ(fx.vm_log_lines, (std::vector<std::string>{"VERR_VMX_NO_VMX", "second line"}));
    EXPECT_EQ(f.rules[0].count, 4);
}

TEST(GuestScript, LinesSplitIntoCommandAndText) {
    const struct {
        const char* line;
        const char* command;
        const char* rest;
    } rows[] = {
        {"log hello  world", "log", "hello  world"},
        {"   sleep 2.5\r", "sleep", "2.5"},
        {"write out.txt a\\nb", "write", "out.txt a\\nb"},
        {"# comment", "", ""},
        {"   ", "", ""},
        {"poweroff", "poweroff", ""},
    };
    for (const auto& row : rows) {
        GuestLine g = parse_guest_line(row.line);
        EXPECT_EQ(g.command, row.command) << row.line;
        EXPECT_EQ(g.rest, row.rest) << row.line;
    }
}

TEST(GuestScript, SharedFolderNamesMustStayInside) {
    const struct {
        const char* name;
        bool ok;
    } rows[] = {
        {"progress.txt", true}, {"sub/file", true},   {"..x", true},
        {"", false},            {"/etc/passwd", false}, {"..", false},
        {"../x", false},        {"a/../../x", false},   {"a/..", false},
        {"dir/", false},
    };
    for (const auto& row : rows) EXPECT_EQ(safe_shared_name(row.name), row.ok) << row.name;
}

TEST(Texts, DecodingAndLogEscaping) {
    EXPECT_EQ(decode_text("a\\nb\\tc\\\\n\\q"), "a\nb\tc\\n\\q");
    EXPECT_EQ(escape_log_arg("a\\b\tc\nd e"), "a\\\\b\\tc\\nd e");
}

}  // namespace
}  // namespace vbsim
