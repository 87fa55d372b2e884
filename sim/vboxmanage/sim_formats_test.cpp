// The simulator's file formats, tested in process: registry escaping, the
// fault file's rules and counts, the position file, guest script lines.
#include <gtest/gtest.h>

#include "faults.h"
#include "position.h"
#include "registry.h"
#include "sim_text.h"
#include "test_support.h"
#include "vm_process.h"

namespace vbsim {
namespace {

TEST(RegistryFormat, EveryByteOfNamesAndPathsSurvivesARoundTrip) {
    std::string all_bytes;
    // Zero is left out here and added to the description below, where it needs a string of its own
    // because a literal would end at that byte. The int counter can reach 256, which an 8-bit char
    // cannot.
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
    // The header, machine and end make three lines, the vm and state records two, the VM's other
    // records eight, and the medium one: 3 + 2 + 8 + 1 = 14. A generation of 0 adds no line.
    EXPECT_EQ(split_lines(text).size(), 14u) << "every record stays on one line";
    Registry back;
    std::string why;
    ASSERT_TRUE(parse_registry(text, &back, &why)) << why;
    ASSERT_EQ(back.vms.size(), 1u);
    // Equal text after a second format covers the fields not compared one by one. The direct
    // comparisons below are still needed: a field that the writer drops would be absent from both
    // texts.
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
    // In the bad number row the state record has its five fields, but x fails as a number. The -1
    // of the negative generation row is a number and is refused for its sign. Rows about machine
    // records carry a complete vm record where the fault lies elsewhere.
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
        {"generation not a number", head + "generation\tmany\n"},
        {"negative generation", head + "generation\t-1\n"},
        {"generation with two values", head + "generation\t1\t2\n"},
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

// Every write of the registry is one generation on. Two Stores that load
// the same registry without the lock (which is what a broken lock allows)
// both write the same next generation, and the second write loses the
// first one's change: equal generations are how a lost update shows.
TEST(RegistryGeneration, EachWriteCountsOnAndUnlockedWritersCollide) {
    test_support::TempDir dir("vboxsim-gen");
    ASSERT_TRUE(dir.ok());
    const std::string home = dir.path();
    // Each call makes its own Store, as one command does, so the generation has to travel through
    // the file. No file exists at first, so the count goes from 0 to 1 and then from 1 to 2.
    auto add_medium = [&](const std::string& path) {
        Store s(home);
        std::string why;
        EXPECT_TRUE(s.load(&why)) << why;
        s.register_medium("disk", path);
        EXPECT_EQ(s.save(), 0);
        return s.reg().generation;
    };
    EXPECT_EQ(add_medium("/d/one.vdi"), 1u);
    EXPECT_EQ(add_medium("/d/two.vdi"), 2u);
    {
        Store unchanged(home);
        std::string why;
        ASSERT_TRUE(unchanged.load(&why)) << why;
        // The default argument says that the command changes things, so save() gets past its first
        // test and stops where the new text equals the loaded one.
        EXPECT_EQ(unchanged.save(), 0);
        EXPECT_EQ(unchanged.reg().generation, 2u) << "a call that changes nothing writes nothing";
    }

    Store a(home), b(home);
    std::string why;
    // Both Stores must load before either saves. Loading b after a had saved would give it
    // generation 3 and hide the collision.
    ASSERT_TRUE(a.load(&why) && b.load(&why)) << why;
    a.register_medium("disk", "/d/a.vdi");
    b.register_medium("disk", "/d/b.vdi");
    ASSERT_EQ(a.save(), 0);
    // Succeeds because save() compares with the text this Store loaded and does not read the file
    // again. Both go from 2 to 3, and b writes its whole registry over the one with a.vdi.
    ASSERT_EQ(b.save(), 0);
    EXPECT_EQ(a.reg().generation, 3u);
    EXPECT_EQ(b.reg().generation, 3u);
    Store after(home);
    ASSERT_TRUE(after.load(&why)) << why;
    EXPECT_EQ(after.find_medium("disk", "/d/a.vdi"), nullptr) << "the lost update";
    EXPECT_NE(after.find_medium("disk", "/d/b.vdi"), nullptr);

    Registry reg;
    reg.generation = 41;
    Registry back;
    ASSERT_TRUE(parse_registry(format_registry(reg), &back, &why)) << why;
    EXPECT_EQ(back.generation, 41u);
    ASSERT_TRUE(parse_registry("vbox-sim-registry 1\n", &back, &why)) << why;
    EXPECT_EQ(back.generation, 0u) << "a registry from before generations starts at 0";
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
        // A mark unlike the default of 0, so a parser that reset or set the line before failing
        // would be noticed.
        untouched.line = 99;
        EXPECT_FALSE(parse_position(bad, &untouched)) << bad;
        EXPECT_EQ(untouched.line, 99) << bad;
    }
}

FaultFile faults(const std::string& text) {
    FaultFile f;
    std::string why;
    // EXPECT and not ASSERT, since the fatal macros need a function that returns void. A text that
    // fails to parse is reported here, and the test goes on with whatever was filled in.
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
    // The part before the colon is the command and the part after it the subcommand.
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
        {"showvminfo 0% hang\n", "line 1"},
        {"showvminfo 100.5% hang\n", "line 1"},
        {"showvminfo x% hang\n", "line 1"},
        {"showvminfo % hang\n", "line 1"},
        {"seed 1\nseed\n", "line 2"},
        {"seed -3\n", "line 1"},
        {"seed 1 2\n", "line 1"},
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
    FaultRandom random;
    bool changed = false;
    // Counts are used up in this order: savestate skips the pause rule and takes controlvm from 2
    // to 1, the first pause takes its own rule from 1 to 0, the second takes controlvm to 0, and
    // the third is left with the * rule.
    FaultEffects fx = select_faults(f, "controlvm", "savestate", &random, &changed);
    ASSERT_TRUE(fx.has_primary);
    EXPECT_EQ(fx.primary.argument, "second") << "the pause rule does not match savestate";
    EXPECT_TRUE(changed);
    fx = select_faults(f, "controlvm", "pause", &random, &changed);
    EXPECT_EQ(fx.primary.action, "code");
    select_faults(f, "controlvm", "pause", &random, &changed);  // uses the last count of "output"
    fx = select_faults(f, "controlvm", "pause", &random, &changed);
    EXPECT_EQ(fx.primary.action, "append") << "counts used up fall through to *";
    // changed was true after the earlier calls and is not reset here, so select_faults has to
    // clear it itself.
    EXPECT_FALSE(changed) << "a * count never changes";
    EXPECT_EQ(format_faults(f),
              "# keep me\n"
              "controlvm:pause 0 code 0x80bb0002\n"
              "controlvm 0   output second\n"
              "* * append any\n");
}

TEST(FaultFile, RateRulesAndTheSeedParse) {
    FaultFile f = faults(
        "seed 42\n"
        "showvminfo 5% code 0x80bb0007\n"
        "* 0.25% hang\n"
        "startvm 100% delay 1\n");
    EXPECT_EQ(f.seed, 42u);
    ASSERT_EQ(f.rules.size(), 3u);
    EXPECT_DOUBLE_EQ(f.rules[0].rate, 0.05);
    EXPECT_TRUE(f.rules[0].unlimited) << "a rate has no count to use up";
    EXPECT_DOUBLE_EQ(f.rules[1].rate, 0.0025);
    EXPECT_DOUBLE_EQ(f.rules[2].rate, 1.0);
    EXPECT_EQ(faults("* 1 hang\n").seed, 0u) << "no seed line";
    EXPECT_EQ(format_faults(f),
              "seed 42\nshowvminfo 5% code 0x80bb0007\n* 0.25% hang\n"
              "startvm 100% delay 1\n");
}

// Which calls a file's rate rules hit, by call number, from a fresh state.
std::vector<int> hits(const std::string& text, int calls, FaultRandom* random) {
    FaultFile f = faults(text);
    *random = FaultRandom();
    // The state starts with no draws and takes the file's seed, so runs can be compared. The
    // caller can read the number of draws from it afterwards.
    random->seed = f.seed;
    std::vector<int> out;
    for (int i = 0; i < calls; ++i) {
        bool changed = false;
        if (select_faults(f, "showvminfo", "", random, &changed).has_primary) out.push_back(i);
    }
    return out;
}

TEST(FaultFile, RateDrawsFollowTheSeedAndTheRate) {
    FaultRandom random;
    const std::vector<int> a = hits("seed 7\nshowvminfo 5% code 0x80bb0007\n", 20000, &random);
    EXPECT_EQ(random.draws, 20000u) << "one draw per matching call";
    // About 1000 hits are expected. The standard deviation of the rate is near 0.0015, so the
    // tolerance is about four of them and admits 880 to 1120 hits.
    EXPECT_NEAR(static_cast<double>(a.size()) / 20000, 0.05, 0.006);
    EXPECT_EQ(hits("seed 7\nshowvminfo 5% code 0x80bb0007\n", 20000, &random), a)
        << "the same seed hits the same calls";
    EXPECT_NE(hits("seed 8\nshowvminfo 5% code 0x80bb0007\n", 20000, &random), a);
    EXPECT_EQ(hits("seed 7\nshowvminfo 100% code 0x80bb0007\n", 50, &random).size(), 50u);

    // Continuing from a saved state gives the rest of the same sequence.
    FaultFile f = faults("seed 7\nshowvminfo 5% code 0x80bb0007\n");
    FaultRandom first;
    first.seed = 7;
    std::vector<int> resumed;
    for (int i = 0; i < 20000; ++i) {
        // The state goes through its text form between calls, as it would between separate
        // processes. Parsing gets the file's seed as well, since a state saved under another seed
        // is discarded.
        FaultRandom r = i == 0 ? first : parse_fault_random(format_fault_random(first), f.seed);
        bool changed = false;
        if (select_faults(f, "showvminfo", "", &r, &changed).has_primary) resumed.push_back(i);
        first = r;
    }
    EXPECT_EQ(resumed, a);
    EXPECT_EQ(parse_fault_random("seed 7 draws 12\n", 8).draws, 0u) << "another seed starts over";
    EXPECT_EQ(parse_fault_random("garbage", 7).draws, 0u);
}

TEST(FaultFile, ARateRuleThatDoesNotFireLeavesTheCallToLaterRules) {
    FaultFile f = faults(
        "seed 3\n"
        "showvminfo 50% code 0x80bb0007\n"
        "showvminfo 50% code 0x80080005\n"
        "* 2 output plain\n");
    FaultRandom random;
    random.seed = f.seed;
    int first = 0, second = 0, counted = 0, none = 0;
    for (int i = 0; i < 400; ++i) {
        bool changed = false;
        uint64_t before = random.draws;
        FaultEffects fx = select_faults(f, "showvminfo", "", &random, &changed);
        if (!fx.has_primary) {
            ++none;
        } else if (fx.primary.code == 0x80bb0007u) {
            ++first;
            EXPECT_EQ(random.draws, before + 1) << "no draw for the rules after the one that fired";
        } else if (fx.primary.code == 0x80080005u) {
            ++second;
        } else {
            ++counted;
        }
        EXPECT_EQ(fx.applied.size(), fx.has_primary ? 1u : 0u);
    }
    // Of 400 calls the first rule should take about 200 and the second half of the rest, about
    // 100. Some 100 pass both; 2 of them go to the counted rule and about 98 get nothing. The
    // limits sit well below these figures to allow for chance.
    EXPECT_GT(first, 150);
    EXPECT_GT(second, 60);
    EXPECT_EQ(counted, 2) << "the counted rule got the calls that both rates let pass, twice";
    EXPECT_GT(none, 40);
    bool changed = false;
    // The rates are for showvminfo, and the one rule that matches list has used up its count of 2,
    // so nothing is left to apply.
    EXPECT_FALSE(select_faults(f, "list", "vms", &random, &changed).has_primary);
}

TEST(FaultFile, VmLogRulesStackWithAPrimaryRuleOnStartvmOnly) {
    FaultFile f = faults(
        "* 5 vmlog VERR_VMX_NO_VMX\n"
        "startvm 1 vmlog second line\n"
        "startvm 1 code 0x80004005\n");
    FaultRandom random;
    bool changed = false;
    // The * of the first rule would match showvminfo, yet its count must stay at 5. The last check
    // shows this: after the startvm call the count is 4, not 3.
    FaultEffects other = select_faults(f, "showvminfo", "", &random, &changed);
    EXPECT_FALSE(other.has_primary);
    EXPECT_TRUE(other.vm_log_lines.empty()) << "vmlog rules are for startvm";
    EXPECT_FALSE(changed);
    FaultEffects fx = select_faults(f, "startvm", "", &random, &changed);
    EXPECT_TRUE(fx.has_primary);
    EXPECT_EQ(fx.primary.action, "code");
    EXPECT_EQ(fx.vm_log_lines, (std::vector<std::string>{"VERR_VMX_NO_VMX", "second line"}));
    EXPECT_EQ(fx.applied, (std::vector<size_t>{0, 1, 2}));
    EXPECT_EQ(f.rules[0].count, 4);
}

TEST(GuestScript, LinesSplitIntoCommandAndText) {
    // Spaces at the front and a carriage return at the end are dropped, while the double space
    // inside the log text is kept. The backslash and n in the write row stay two characters, so no
    // decoding happens here. Comments and blank lines give an empty command.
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
    // A .. is refused as a whole path part, so ..x is a plain name and passes. a/.. is refused
    // although it leads no higher than the folder, and so is dir/, with nothing after its slash.
    const struct {
        const char* name;
        bool ok;
    } rows[] = {
        {"progress.txt", true}, {"sub/file", true}, {"..x", true},   {"", false},
        {"/etc/passwd", false}, {"..", false},      {"../x", false}, {"a/../../x", false},
        {"a/..", false},        {"dir/", false},
    };
    for (const auto& row : rows) EXPECT_EQ(safe_shared_name(row.name), row.ok) << row.name;
}

TEST(Texts, DecodingAndLogEscaping) {
    // The doubled backslash becomes one and the n after it stays a letter, so each escape is read
    // once from left to right. The unknown \q is kept here, while the registry refuses the same
    // escape.
    EXPECT_EQ(decode_text("a\\nb\\tc\\\\n\\q"), "a\nb\tc\\n\\q");
    EXPECT_EQ(escape_log_arg("a\\b\tc\nd e"), "a\\\\b\\tc\\nd e");
}

}  // namespace
}  // namespace vbsim
