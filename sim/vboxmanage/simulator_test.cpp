// The simulator as its users see it: the built executable run in a home of
// the test's own. Registry under concurrent calls, arguments that hold
// shell syntax, the fault file, media and definition files, errors.
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "sim_test_fixture.h"

namespace simtest {
namespace {

using test_support::write_file;

// One record of the callers log.
struct CallerRecord {
    // Columns 1 and 2 of the line. The concurrency test compares ppid with the pids of its forked
    // children to tell their calls from the ones it makes itself afterwards.
    long pid = 0, ppid = 0;
    std::string cwd;
    // The registry generation the call started from and the one it left behind; written stays -1
    // for a call that saved nothing, such as a query or a refused change.
    long long loaded = -1, written = -1;  // -1 for "-"
    int exit = -1;
    // Column 7 onwards, still escaped as in the file. The first entry is the "-q" of the command
    // line, so the command itself is args[1].
    std::vector<std::string> args;
};

// Splits each line at its tabs by hand and leaves the escapes alone. A line with fewer than seven
// columns fails the running test but does not stop it; the line is then left out of the result.
std::vector<CallerRecord> caller_records(const std::string& text) {
    std::vector<CallerRecord> out;
    for (const std::string& line : vbsim::split_lines(text)) {
        std::vector<std::string> f;
        size_t start = 0;
        // Each turn takes the text up to the next tab and moves start past it, so "a\t\tb" gives
        // "a", "" and, after the loop, "b". Empty columns keep their place, which the fixed
        // indexes below rely on.
        for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
            f.push_back(line.substr(start, tab - start));
        }
        f.push_back(line.substr(start));
        EXPECT_GE(f.size(), 7u) << line;
        // EXPECT_GE only records a failure and goes on, so this check is what keeps f[6] and
        // f.begin() + 7 within the vector.
        if (f.size() < 7) continue;
        CallerRecord r;
        r.pid = atol(f[1].c_str());
        r.ppid = atol(f[2].c_str());
        r.cwd = f[3];
        // The dash needs its own case because atoll("-") is 0, and 0 is a real value here: the
        // first call in a fresh home loads generation 0.
        r.loaded = f[4] == "-" ? -1 : atoll(f[4].c_str());
        r.written = f[5] == "-" ? -1 : atoll(f[5].c_str());
        r.exit = atoi(f[6].c_str());
        // With exactly seven columns both iterators are equal and args is empty.
        r.args.assign(f.begin() + 7, f.end());
        out.push_back(r);
    }
    return out;
}

// Whether the writes of `records` form one chain 1, 2, ... N: each call
// wrote the generations after the one it loaded, and no generation was
// written twice or skipped. Empty when they do, else what breaks it.
std::string chain_breaks(const std::vector<CallerRecord>& records) {
    // Counts, for each generation, the calls that claim to have written it. The map is ordered by
    // key, so the second loop meets the generations in rising order and can spot a gap, whatever
    // the order of the records.
    std::map<long long, int> writers;
    for (const CallerRecord& r : records) {
        if (r.written < 0) continue;
        // A save has to move the generation forward: loaded 3 and written 3, or written 2, would
        // mean the call did not build on what it read.
        if (r.written <= r.loaded) return "a write that did not count on";
        // A call may advance the generation by more than one and then claims every step: loaded 4
        // and written 6 counts for 5 and 6.
        for (long long g = r.loaded + 1; g <= r.written; ++g) writers[g]++;
    }
    long long expect = 1;
    for (const auto& kv : writers) {
        // With keys 1, 2 and 4, expect is 3 when key 4 comes up, and the result is "generation 3
        // missing". A chain that does not start at 1 is caught in the same way.
        if (kv.first != expect++) return "generation " + std::to_string(kv.first - 1) + " missing";
        // Two writers of one generation started from the same registry state, so the later save
        // overwrote the change of the earlier one. This is the lost update that the registry lock
        // has to prevent.
        if (kv.second != 1) return "generation " + std::to_string(kv.first) + " written twice";
    }
    // Records without a single write also end here, so a caller that expects writes has to check
    // their number separately.
    return "";
}

// Eight processes make five rounds of three calls each, 120 calls in all, against one home. The
// test then checks the outcome from several sides: the registered VMs and their settings, the
// definition files, the calls log, and the generation chain in the callers log.
TEST(SimRegistry, ConcurrentCallsUnderTheLockLoseNothing) {
    SimHome h;
    ASSERT_TRUE(h.ok());
    constexpr int kProcs = 8, kEach = 5;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcs; ++p) {
        pid_t pid = fork();
        // The child is a copy of the test process, so a gtest failure recorded in it would never
        // reach the parent. It counts failed calls instead and reports them through its exit
        // status, at most 5 and so well within the eight bits of a status.
        if (pid == 0) {
            int failures = 0;
            for (int i = 0; i < kEach; ++i) {
                std::string name = "vm-" + std::to_string(p) + "-" + std::to_string(i);
                Result r = run_simulator(
                    {"-q", "createvm", "--name", name, "--basefolder", h.slot(), "--register"});
                Result m = run_simulator({"-q", "modifyvm", name, "--memory", "256"});
                // This adds readers between the writers. Its status is not counted, because the
                // other children may ask for vm-0-0 before child 0 has created it.
                Result s = run_simulator({"-q", "showvminfo", "vm-0-0", "--machinereadable"});
                failures += r.status != 0 || m.status != 0;
                (void)s;
            }
            // _exit() runs no destructors and no exit handlers, so the child neither destroys its
            // copy of h while its siblings still use the home nor goes on with the rest of the
            // test.
            _exit(failures);
        }
        children.push_back(pid);
    }
    // Every child is awaited before the results are read, so the checks below see a registry and
    // logs that no process is still writing.
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << pid;
    }
    // This call and the showvminfo calls in the loop below are made by the parent. They add lines
    // to both logs, which is why the later counts look for createvm or filter by the parent pid.
    Result list = h.ok_run({"list", "vms"});
    for (int p = 0; p < kProcs; ++p) {
        for (int i = 0; i < kEach; ++i) {
            std::string name = "vm-" + std::to_string(p) + "-" + std::to_string(i);
            // The quotes and the brace pin the whole name, so a longer name that merely contains
            // this one would not pass.
            EXPECT_TRUE(list.has("\"" + name + "\" {")) << name;
            EXPECT_TRUE(h.ok_run({"showvminfo", name, "--machinereadable"}).has("memory=256"))
                << name;
            EXPECT_TRUE(vbsim::path_exists(h.slot(name + "/" + name + ".vbox"))) << name;
        }
    }
    // One line for each of the 40 VMs: together with the checks by name this rules out duplicates
    // and strays.
    EXPECT_EQ(count_of(list.output, "\n"), kProcs * kEach);
    EXPECT_EQ(count_of(file_text(h.home("sim-calls.log")), "\tcreatevm\t"), kProcs * kEach)
        << "one calls log line per call, none torn";

    // Each of the children's calls is on record with its caller, and their
    // writes made one chain of generations up to the registry's own.
    std::vector<CallerRecord> records = caller_records(file_text(h.home("sim-callers.log")));
    int from_children = 0;
    for (const CallerRecord& r : records) {
        // Adds 1 when the caller of the record is one of the forked children and 0 otherwise,
        // which leaves out the parent's own queries. The total has to be 8 * 5 * 3 = 120.
        from_children += std::find(children.begin(), children.end(), r.ppid) != children.end();
    }
    EXPECT_EQ(from_children, kProcs * kEach * 3);
    EXPECT_EQ(chain_breaks(records), "");
    // The registry is parsed from its file rather than asked for through a command, so its
    // generation can be compared with the highest one that the log says was written.
    vbsim::Registry reg;
    std::string why;
    ASSERT_TRUE(vbsim::parse_registry(file_text(h.home("sim-registry.txt")), &reg, &why)) << why;
    long long last = 0;
    for (const CallerRecord& r : records) last = std::max(last, r.written);
    EXPECT_EQ(static_cast<long long>(reg.generation), last);
    // A lower bound of 80, from 40 createvm and 40 modifyvm calls. It is no equality because one
    // call may advance the generation more than once.
    EXPECT_GE(last, 2 * kProcs * kEach) << "every createvm and modifyvm wrote";
}

// Runs four calls one after the other, a create, a query, a refused change and a successful
// change, and checks the callers log record of each against a table.
TEST(SimRegistry, CallersLogNamesTheCallerAndTheGenerationsItSaw) {
    SimHome h;
    ASSERT_TRUE(h.ok());
    h.ok_run({"createvm", "--name", "v", "--basefolder", h.slot(), "--register"});
    h.ok_run({"showvminfo", "v", "--machinereadable"});
    // Uses run() because the call has to fail. Its record shows exit 1 and no written generation,
    // and the next call still loads generation 1: a refused change leaves the registry as it was.
    h.run({"modifyvm", "missing", "--memory", "256"});
    h.ok_run({"modifyvm", "v", "--memory", "256"});
    std::vector<CallerRecord> records = caller_records(file_text(h.home("sim-callers.log")));
    ASSERT_EQ(records.size(), 4u);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // One row per call, in call order. The loaded value of each row is the last generation written
    // before it: 0 in the fresh home, then 1 until the final modifyvm writes 2.
    const struct {
        long long loaded, written;
        int exit;
        const char* command;
    } want[] = {{0, 1, 0, "createvm"},
                {1, -1, 0, "showvminfo"},
                {1, -1, 1, "modifyvm"},
                {1, 2, 0, "modifyvm"}};
    for (size_t i = 0; i < records.size(); ++i) {
        const CallerRecord& r = records[i];
        EXPECT_EQ(r.loaded, want[i].loaded) << i;
        EXPECT_EQ(r.written, want[i].written) << i;
        EXPECT_EQ(r.exit, want[i].exit) << i;
        // The test process itself is the direct parent, so no shell or helper process stands
        // between the caller and the simulator.
        EXPECT_EQ(r.ppid, static_cast<long>(getpid())) << i;
        EXPECT_EQ(r.cwd, cwd) << i;
        EXPECT_GT(r.pid, 0) << i;
        ASSERT_GE(r.args.size(), 2u) << i;
        EXPECT_EQ(r.args[1], want[i].command) << i;
    }
    // Checks the checker. The last call is changed from "loaded 1, wrote 2" to "loaded 0, wrote
    // 1", as if it had not seen the first call's save; generation 1 then has two writers and
    // chain_breaks() has to say so.
    std::vector<CallerRecord> broken = records;
    broken[3].loaded = 0;
    broken[3].written = 1;
    EXPECT_EQ(chain_breaks(broken), "generation 1 written twice");
}

// Follows one awkward name through four places with different quoting: the machine-readable
// output, the VM list, the path of the definition file and the calls log.
TEST(SimRegistry, AVmNameWithShellSyntaxIsOneArgument) {
    SimHome h;
    ASSERT_TRUE(h.ok());
    // Holds both kinds of quotes, two forms of command substitution, a semicolon and a backslash.
    // Had a shell seen it, "touch pwned" would have left a file behind.
    const std::string name = "a b'\"$(touch pwned);rm x; `id` \\ end";
    h.ok_run({"createvm", "--name", name, "--basefolder", h.slot(), "--register"});
    h.ok_run({"modifyvm", name, "--description", "tab\there\nnewline"});
    Result info = h.ok_run({"showvminfo", name, "--machinereadable"});
    // The machine-readable form puts a backslash before each double quote and each backslash and
    // leaves the other characters alone. The description check after it shows that a newline
    // becomes the two characters "\n" while a tab stays a real tab.
    EXPECT_TRUE(info.has("name=\"a b'\\\"$(touch pwned);rm x; `id` \\\\ end\"")) << info.output;
    EXPECT_TRUE(info.has("description=\"tab\there\\nnewline\"")) << info.output;
    EXPECT_TRUE(h.ok_run({"list", "vms"}).has("\"" + name + "\" {"));
    // A file made by a shell could land in the slot directory or in the working directory of the
    // test, so both are checked.
    EXPECT_FALSE(vbsim::path_exists(h.slot("pwned")));
    EXPECT_FALSE(vbsim::path_exists("pwned"));
    EXPECT_TRUE(vbsim::path_exists(h.slot(name + "/" + name + ".vbox")));
    std::string calls = file_text(h.home("sim-calls.log"));
    // The log has its own escaping, which touches only backslash, tab and newline: the quotes stay
    // bare and the single backslash is doubled. The tab of the description becomes the two
    // characters "\t", so it cannot be taken for a column separator.
    const std::string logged_name = "a b'\"$(touch pwned);rm x; `id` \\\\ end";
    EXPECT_NE(calls.find("\tmodifyvm\t" + logged_name + "\t--description\ttab\\there\\nnewline\n"),
              std::string::npos)
        << calls;
}

// Makes one failing call in a fresh home, so the log holds exactly one line, and checks its
// columns one by one.
TEST(SimRegistry, CallsLogHasTimesPidAndExitStatus) {
    SimHome h;
    ASSERT_TRUE(h.ok());
    h.run({"showvminfo", "missing"});
    std::vector<std::string> lines = vbsim::split_lines(file_text(h.home("sim-calls.log")));
    ASSERT_EQ(lines.size(), 1u);
    std::vector<std::string> f;
    size_t start = 0;
    for (size_t tab; (tab = lines[0].find('\t', start)) != std::string::npos; start = tab + 1) {
        f.push_back(lines[0].substr(start, tab - start));
    }
    f.push_back(lines[0].substr(start));
    // Four fixed columns (start, duration, pid, exit status) and three arguments: "-q",
    // "showvminfo" and "missing".
    ASSERT_EQ(f.size(), 7u) << lines[0];
    double t = 0, d = 0;
    // The lower bound tells seconds since the epoch from a monotonic clock or an uptime, which
    // would be far smaller.
    EXPECT_TRUE(vbsim::parse_double(f[0], &t) && t > 1.6e9) << f[0];
    // The count runs from the dot to the end of the field: the dot itself and six digits make 7.
    EXPECT_EQ(f[0].size() - f[0].find('.'), 7u) << "six decimals: " << f[0];
    EXPECT_TRUE(vbsim::parse_double(f[1], &d) && d >= 0 && d < 30) << f[1];
    EXPECT_GT(atol(f[2].c_str()), 0);
    EXPECT_EQ(f[3], "1");
    EXPECT_EQ(f[4], "-q");
    EXPECT_EQ(f[5], "showvminfo");
}

TEST(SimRegistry, UnregisteredVmComesBackFromItsDefinitionFile) {
    SimHome h;
    ASSERT_TRUE(h.ok());
    h.make_vm("def", "log x\n");
    // The rule has an empty name and an empty guest address. The name is made up from protocol,
    // host port and guest port, which gives the tcp_5000_22 expected below.
    h.ok_run({"modifyvm", "def", "--memory", "777", "--natpf1", ",tcp,127.0.0.1,5000,,22"});
    h.ok_run({"unregistervm", "def"});
    EXPECT_TRUE(h.run({"showvminfo", "def"}).has("VBOX_E_OBJECT_NOT_FOUND"));
    Result again = h.run({"createvm", "--name", "def", "--basefolder", h.slot(), "--register"});
    EXPECT_TRUE(again.has("VBOX_E_FILE_ERROR")) << "the definition file is still there";
    h.ok_run({"registervm", h.slot("def/def.vbox")});
    Result info = h.ok_run({"showvminfo", "def", "--machinereadable"});
    EXPECT_TRUE(info.has("memory=777"));
    EXPECT_TRUE(info.has("Forwarding(0)=\"tcp_5000_22,tcp,127.0.0.1,5000,,22\""));
    EXPECT_TRUE(info.has("\"Hard Disk Controller-0-0\"=\"" + h.slot("def.vdi") + "\""));
    // The two refusals differ: a file whose VM is already registered is an object in use, a file
    // that does not exist is a file error.
    EXPECT_TRUE(h.run({"registervm", h.slot("def/def.vbox")}).has("VBOX_E_OBJECT_IN_USE"));
    EXPECT_TRUE(h.run({"registervm", h.slot("none/none.vbox")}).has("VBOX_E_FILE_ERROR"));
}

// Sets up three kinds of media, an attached hard disk, an attached floppy image and a disk file
// attached to nothing, and checks that only the first goes with the VM directory.
TEST(SimRegistry, UnregisterWithDeleteRemovesTheVmFilesAndAttachedDisksOnly) {
    SimHome h;
    ASSERT_TRUE(h.ok());
    h.make_vm("gone", "poweroff\n");
    write_file(h.slot("floppy.img"), "");
    h.ok_run({"storagectl", "gone", "--name", "Floppy Controller", "--add", "floppy"});
    h.ok_run({"storageattach", "gone", "--storagectl", "Floppy Controller", "--port", "0",
              "--device", "0", "--medium", h.slot("floppy.img")});
    write_file(h.slot("loose.vdi"), "");
    h.ok_run({"closemedium", "disk", h.slot("loose.vdi")});  // opened and closed, stays
    // The VM is run once so that its directory also holds a log. The assertion on VBox.log below
    // makes sure there was something more to delete than the definition file.
    h.ok_run({"startvm", "gone", "--type", "headless"});
    ASSERT_TRUE(h.wait_state("gone", "poweroff"));
    ASSERT_TRUE(vbsim::path_exists(h.slot("gone/Logs/VBox.log")));
    h.ok_run({"unregistervm", "gone", "--delete"});
    EXPECT_FALSE(vbsim::path_exists(h.slot("gone")));
    EXPECT_FALSE(vbsim::path_exists(h.slot("gone.vdi"))) << "attached hard disk deleted";
    EXPECT_TRUE(vbsim::path_exists(h.slot("floppy.img"))) << "a floppy is no hard disk";
    EXPECT_TRUE(vbsim::path_exists(h.slot("loose.vdi")));
    // The code is the one for a missing file, not the one for an unregistered medium, so the disk
    // file itself is gone.
    EXPECT_TRUE(h.run({"showhdinfo", h.slot("gone.vdi")}).has("VBOX_E_FILE_ERROR"));
}

// Three states of a disk path give three answers: no file there, a file the registry does not
// know, and a disk attached to a VM.
TEST(SimMedia, ShowhdinfoTellsMissingUnregisteredAndInUse) {
    SimHome h;
    ASSERT_TRUE(h.ok());
    h.make_vm("user", "");
    write_file(h.slot("other.vdi"), "");
    Result missing = h.run({"showhdinfo", h.slot("nothing.vdi")});
    EXPECT_TRUE(missing.has("VBOX_E_FILE_ERROR (0x80bb0004)")) << missing.output;
    EXPECT_TRUE(missing.has("Could not find file for the medium '" + h.slot("nothing.vdi") +
                            "' (VERR_FILE_NOT_FOUND)"));
    Result unknown = h.run({"showhdinfo", h.slot("other.vdi")});
    EXPECT_TRUE(unknown.has("VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)")) << unknown.output;
    Result used = h.ok_run({"showhdinfo", h.slot("user.vdi")});
    std::string vm_uuid =
        SimHome::field(h.ok_run({"showvminfo", "user", "--machinereadable"}).output, "UUID=\"");
    EXPECT_TRUE(used.has("In use by VMs:   user (UUID: " + vm_uuid + ")")) << used.output;
    EXPECT_TRUE(used.has("Location:       " + h.slot("user.vdi")));
    // Compares positions: the first "(UUID: " in the output has to be the one followed by the VM's
    // UUID. The check above has already shown that this text is present, so the two cannot be
    // equal just because neither was found.
    EXPECT_EQ(used.output.find("(UUID: "), used.output.find("(UUID: " + vm_uuid))
        << "the first (UUID: names the VM";
}

TEST(SimMedia, AttachAndCloseRefuseWhatTheRealToolRefuses) {
    SimHome h;
    ASSERT_TRUE(h.ok());
    h.make_vm("one", "");
    h.make_vm("two", "");
    // Goes through run() and hands back the result, since the calls made with it in the table are
    // meant to be refused.
    auto attach = [&](const std::string& vm, const std::string& ctl, const std::string& port,
                      const std::string& type, const std::string& medium) {
        return h.run({"storageattach", vm, "--storagectl", ctl, "--port", port, "--device", "0",
                      "--type", type, "--medium", medium});
    };
    const std::string hdc = "Hard Disk Controller";
    // The calls run while the table is being built, from top to bottom, and the loop only looks at
    // the stored results. Each row is refused, so none should disturb the state the next one
    // needs.
    const struct {
        const char* name;
        Result result;
        const char* code;
    } rows[] = {
        {"missing file", attach("two", hdc, "1", "hdd", h.slot("none.vdi")), "VBOX_E_FILE_ERROR"},
        {"disk of another VM", attach("two", hdc, "1", "hdd", h.slot("one.vdi")),
         "VBOX_E_OBJECT_IN_USE"},
        {"no such controller", attach("two", "SATA", "0", "hdd", h.slot("two.vdi")),
         "VBOX_E_OBJECT_NOT_FOUND"},
        {"port out of range", attach("two", hdc, "2", "dvddrive", ""), "E_INVALIDARG"},
        {"empty hard disk", attach("two", hdc, "1", "hdd", "emptydrive"), "E_INVALIDARG"},
        {"close attached disk", h.run({"closemedium", "disk", h.slot("one.vdi")}),
         "VBOX_E_OBJECT_IN_USE"},
        {"close missing file", h.run({"closemedium", "dvd", h.slot("none.iso")}),
         "VBOX_E_FILE_ERROR"},
        {"duplicate controller", h.run({"storagectl", "two", "--name", hdc, "--add", "sata"}),
         "VBOX_E_OBJECT_IN_USE"},
        {"model of another bus",
         h.run({"storagectl", "two", "--name", "S", "--add", "sata", "--controller", "PIIX4"}),
         "E_INVALIDARG"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.result.status, 1) << row.name;
        // The text around the code matters: "code " before it and " (0x" after it make sure that
        // the whole name matches and that it stands in the details line.
        EXPECT_TRUE(row.result.has(std::string("code ") + row.code + " (0x")) << row.name << "\n"
                                                                              << row.result.output;
    }
    // An empty DVD drive and the same disk at its own slot again are fine.
    h.ok_run({"storageattach", "two", "--storagectl", hdc, "--port", "1", "--device", "0", "--type",
              "dvddrive", "--medium", ""});
    // The disk is in use, but by this very slot, so attaching it again is no conflict. The same
    // disk on another VM is refused in the table above.
    h.ok_run({"storageattach", "one", "--storagectl", hdc, "--port", "0", "--device", "0", "--type",
              "hdd", "--medium", h.slot("one.vdi")});
}

TEST(SimMedia, PortCountBoundsTheControllersPorts) {
    SimHome h;
    ASSERT_TRUE(h.ok());
    h.make_vm("p", "");
    write_file(h.slot("extra.iso"), "");
    // Three ports are numbered 0 to 2, so the attachment to port 2 below has to work and port 3 is
    // the first one refused.
    h.ok_run({"storagectl", "p", "--name", "S", "--add", "sata", "--controller", "IntelAHCI",
              "--hostiocache", "off", "--portcount", "3"});
    // The bus and model are written in another case, and the count comes through the option's
    // other spelling. All have to be accepted, and the model is later shown as IntelAHCI.
    h.ok_run({"storagectl", "p", "--name", "Old", "--add", "SATA", "--controller", "IntelAhci",
              "--sataportcount", "2"});
    h.ok_run({"storageattach", "p", "--storagectl", "S", "--port", "2", "--device", "0", "--type",
              "dvddrive", "--medium", h.slot("extra.iso")});
    const struct {
        const char* name;
        std::vector<std::string> args;
    } refused[] = {
        // clang-format off
        {"port past the count", {"storageattach", "p", "--storagectl", "S", "--port", "3",
                                 "--device", "0", "--type", "dvddrive", "--medium", ""}},
        {"second device on SATA", {"storageattach", "p", "--storagectl", "S", "--port", "0",
                                   "--device", "1", "--type", "dvddrive", "--medium", ""}},
        {"too many SATA ports", {"storagectl", "p", "--name", "T", "--add", "sata", "--portcount", "31"}},
        {"IDE has two ports", {"storagectl", "p", "--name", "I", "--add", "ide", "--portcount", "3"}},
        // clang-format on
    };
    for (const auto& row : refused) {
        Result r = h.run(row.args);
        EXPECT_TRUE(r.has("E_INVALIDARG (0x80070057)")) << row.name << "\n" << r.output;
    }
    Result info = h.ok_run({"showvminfo", "p", "--machinereadable"});
    // Index 1 is "S" and index 2 is "Old", because make_vm() has already given the VM a hard disk
    // controller at index 0. The refused controllers "T" and "I" take no index.
    EXPECT_TRUE(info.has("storagecontrollerportcount1=\"3\"")) << info.output;
    EXPECT_TRUE(info.has("storagecontrollertype2=\"IntelAHCI\"")) << "the model's own spelling";
    EXPECT_TRUE(info.has("\"S-2-0\"=\"" + h.slot("extra.iso") + "\""));
}

TEST(SimMedia, SetuuidGivesANewUuidAndRemovingTheControllerDetaches) {
    SimHome h;
    ASSERT_TRUE(h.ok());
    h.make_vm("m", "");
    // Reads the UUID up to the end of its line, to be compared with the output after the change.
    std::string before =
        SimHome::field(h.ok_run({"showhdinfo", h.slot("m.vdi")}).output, "UUID:           ", '\n');
    h.ok_run({"storageattach", "m", "--storagectl", "Hard Disk Controller", "--port", "0",
              "--device", "0", "--type", "hdd", "--setuuid", "", "--medium", h.slot("m.vdi")});
    Result after = h.ok_run({"showhdinfo", h.slot("m.vdi")});
    // Makes sure a UUID was read at all; without one the next check would say nothing about a
    // change.
    EXPECT_FALSE(before.empty());
    EXPECT_FALSE(after.has(before)) << "the UUID changed";
    h.ok_run({"storagectl", "m", "--name", "Hard Disk Controller", "--remove"});
    Result info = h.ok_run({"showvminfo", "m", "--machinereadable"});
    EXPECT_FALSE(info.has("Hard Disk Controller"));
    Result disk = h.ok_run({"showhdinfo", h.slot("m.vdi")});
    EXPECT_FALSE(disk.has("In use by VMs")) << "still registered, no longer attached";
    // Closing works now because no VM uses the disk any more; while it was attached the same
    // command would be refused as in use. With --delete the file goes too.
    h.ok_run({"closemedium", "disk", h.slot("m.vdi"), "--delete"});
    EXPECT_FALSE(vbsim::path_exists(h.slot("m.vdi")));
}

TEST(SimErrors, SyntaxErrorsCarryNoResultCode) {
    SimHome h;
    ASSERT_TRUE(h.ok());
    h.make_vm("s", "");
    // Covers an unknown command, unknown options, a bad option value, an unknown subcommand and an
    // option without its value. The last entry is empty: only "-q" is left, which run_simulator()
    // strips before it prints the usage line.
    const std::vector<std::vector<std::string>> calls = {
        {"frobnicate"},
        {"modifyvm", "s", "--x", "1"},
        {"modifyvm", "s", "--acpi", "maybe"},
        {"list", "everything"},
        {"showvminfo", "s", "--machinereadable", "--bogus"},
        {"controlvm", "s", "dance"},
        {"storagectl", "s", "--name"},
        {},
    };
    for (const auto& args : calls) {
        Result r = h.run(args);
        EXPECT_EQ(r.status, 1) << SimHome::join(args);
        EXPECT_TRUE(r.has("VBoxManage: error: ")) << SimHome::join(args);
        // Result codes are printed as "(0x...)", so the missing "(0x" tells a caller that the
        // command line was wrong and not that an operation failed.
        EXPECT_FALSE(r.has("(0x")) << SimHome::join(args) << "\n" << r.output;
    }
    EXPECT_TRUE(h.run({"modifyvm", "s", "--x", "1"}).has("VBoxManage: error: Unknown option: --x"));
}

TEST(SimErrors, ErrorsHaveTheThreeLinesOfTheRealTool) {
    SimHome h;
    ASSERT_TRUE(h.ok());
    Result r = h.run({"showvminfo", "ghost", "--machinereadable"});
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> lines = vbsim::split_lines(r.output);
    ASSERT_EQ(lines.size(), 3u) << r.output;
    EXPECT_EQ(lines[0], "VBoxManage: error: Could not find a registered machine named 'ghost'");
    EXPECT_EQ(lines[1],
              "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component "
              "VirtualBoxWrap, interface IVirtualBox, callee nsISupports");
    // rfind() with position 0 can match only at the very start, so this is a prefix test. The
    // context line is checked in pieces because the text between them, such as the line number, is
    // not fixed.
    EXPECT_EQ(lines[2].rfind("VBoxManage: error: Context: \"", 0), 0u) << lines[2];
    EXPECT_NE(lines[2].find("\" at line "), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find(" of file VBoxManage"), std::string::npos) << lines[2];
}

TEST(SimErrors, NatRulesNeedUniqueHostPortsAndNames) {
    SimHome h;
    ASSERT_TRUE(h.ok());
    h.make_vm("n", "");
    // These two rules are what the refused ones collide with: an unnamed rule on host port 8080
    // and one named "ssh" on port 2222.
    h.ok_run({"modifyvm", "n", "--natpf1", ",tcp,127.0.0.1,8080,,80"});
    h.ok_run({"modifyvm", "n", "--natpf1", "ssh,tcp,,2222,,22"});
    // Each rule breaks one condition. The first differs from the existing rule only in its guest
    // port, which does not help as the host port is taken; 99999 is above the largest port, 65535;
    // the last has five fields where six are needed.
    const struct {
        const char* rule;
        const char* name;
    } bad[] = {
        {",tcp,127.0.0.1,8080,,81", "duplicate host port"},
        {"ssh,tcp,,2223,,22", "duplicate name"},
        {"x,tcp,,99999,,22", "port out of range"},
        {"x,icmp,,1,,22", "protocol"},
        {"x,tcp,,1,22", "five fields"},
    };
    for (const auto& row : bad) {
        Result r = h.run({"modifyvm", "n", "--natpf1", row.rule});
        EXPECT_TRUE(r.has("E_INVALIDARG (0x80070057)")) << row.name << "\n" << r.output;
    }
    Result info = h.ok_run({"showvminfo", "n", "--machinereadable"});
    // Still the two rules from the start, so no refused rule was added in part.
    EXPECT_EQ(count_of(info.output, "Forwarding("), 2) << info.output;
    h.ok_run({"modifyvm", "n", "--natpf1", "delete", "ssh"});
    EXPECT_EQ(count_of(h.ok_run({"showvminfo", "n", "--machinereadable"}).output, "Forwarding("),
              1);
}

TEST(SimQueries, HostListsCarryTheMarkers) {
    SimHome h;
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h.ok_run({"--version"}).output, "7.0.14r161095\n");
    Result host = h.ok_run({"list", "hostinfo"});
    // The expected count comes from the same machine the simulator runs on, so the test holds on
    // any host.
    EXPECT_TRUE(
        host.has("Processor count: " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + "\n"));
    Result ext = h.ok_run({"list", "extpacks"});
    EXPECT_TRUE(ext.has("Oracle VM VirtualBox Extension Pack") && ext.has("VBoxVRDP"));
    Result props = h.ok_run({"list", "systemproperties"});
    EXPECT_TRUE(
        props.has("Default Guest Additions ISO:     " + h.home("VBoxGuestAdditions.iso") + "\n"));
    EXPECT_TRUE(vbsim::path_exists(h.home("VBoxGuestAdditions.iso"))) << "so it can be attached";
    EXPECT_EQ(h.ok_run({"list", "bridgedifs"}).output.rfind("Name:            eth0\n", 0), 0u);
}

// The pack's listing follows the version the simulator plays, as the real
// tool's changed: renamed in 7.1, without a remote desktop module in 7.2.6.
TEST(SimQueries, ExtensionPackListingFollowsTheSimulatedVersion) {
    // An empty version means that no version file is written and the default applies. In the last
    // row the module line ends right after its two blanks: the line is still printed, but without
    // a name.
    const struct {
        const char* version;
        const char* pack;
        const char* module_line;
    } rows[] = {
        {"", "Pack no. 0:   Oracle VM VirtualBox Extension Pack\n", "VRDE Module:  VBoxVRDP\n"},
        {"7.0.20r165374\n", "Pack no. 0:   Oracle VM VirtualBox Extension Pack\n",
         "VRDE Module:  VBoxVRDP\n"},
        {"7.1.4r165100\n", "Pack no. 0:   Oracle VirtualBox Extension Pack\n",
         "VRDE Module:  VBoxVRDP\n"},
        {"7.2.6r172322\n", "Pack no. 0:   Oracle VirtualBox Extension Pack\n", "VRDE Module:  \n"},
    };
    for (const auto& row : rows) {
        // Every row gets a fresh home, so the version file of one row cannot reach the next.
        SimHome h;
        ASSERT_TRUE(h.ok());
        if (*row.version) write_file(h.home("sim-version.txt"), row.version);
        EXPECT_EQ(h.ok_run({"--version"}).output,
                  *row.version ? std::string(row.version) : "7.0.14r161095\n");
        Result ext = h.ok_run({"list", "extpacks"});
        EXPECT_TRUE(ext.has(row.pack)) << row.version << ext.output;
        EXPECT_TRUE(ext.has(row.module_line)) << row.version << ext.output;
    }
}

// The machine-readable state time has the real form: a "T" and nine digits.
TEST(SimQueries, StateChangeTimeHasTheRealForm) {
    SimHome h;
    ASSERT_TRUE(h.ok());
    h.make_vm("t", "");
    Result info = h.ok_run({"showvminfo", "t", "--machinereadable"});
    // The newlines at both ends tie the pattern to one whole line, so extra digits or a trailing
    // zone suffix would not match.
    const std::regex stamp(
        "\nVMStateChangeTime=\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{9}\"\n");
    EXPECT_TRUE(std::regex_search(info.output, stamp)) << info.output;
}

// A description holding a result code is echoed as the VM's setting, in no
// error line: the call succeeded.
TEST(SimQueries, DescriptionWithACodeIsEchoedAsASetting) {
    SimHome h;
    ASSERT_TRUE(h.ok());
    h.make_vm("d", "");
    h.ok_run({"modifyvm", "d", "--description", "wu_1 (0x80bb0007)"});
    Result info = h.ok_run({"showvminfo", "d", "--machinereadable"});
    EXPECT_TRUE(info.has("description=\"wu_1 (0x80bb0007)\"\n")) << info.output;
    EXPECT_FALSE(info.has("error:")) << info.output;
}

TEST(SimQueries, BandwidthGroupsAddSetListRemove) {
    SimHome h;
    ASSERT_TRUE(h.ok());
    h.make_vm("b", "");
    // The suffixes are powers of 1024: 1024G is 1024 * 1024^3 = 1099511627776 bytes, more than 32
    // bits can hold, and 512K further down is 512 * 1024 = 524288.
    h.ok_run({"bandwidthctl", "b", "add", "b_net", "--type", "network", "--limit", "1024G"});
    EXPECT_TRUE(h.ok_run({"bandwidthctl", "b", "list"}).has("1099511627776 bytes/sec"));
    h.ok_run({"bandwidthctl", "b", "set", "b_net", "--limit", "512K"});
    EXPECT_TRUE(h.ok_run({"bandwidthctl", "b", "list"}).has("524288 bytes/sec"));
    EXPECT_TRUE(h.run({"bandwidthctl", "b", "add", "b_net", "--type", "network", "--limit", "1"})
                    .has("VBOX_E_OBJECT_IN_USE"));
    h.ok_run({"bandwidthctl", "b", "remove", "b_net"});
    EXPECT_TRUE(h.run({"bandwidthctl", "b", "remove", "b_net"}).has("VBOX_E_OBJECT_NOT_FOUND"));
    EXPECT_TRUE(h.run({"bandwidthctl", "b", "set", "b_net", "--limit", "1"})
                    .has("VBOX_E_OBJECT_NOT_FOUND"));
}

// ---- fault file ----

TEST(SimFaults, CountsDecrementAndStarStays) {
    // A rule with a count is used up call by call, while "*" keeps applying. The fault file itself
    // is read back at the end to show what the calls wrote into it.
    SimHome h;
    ASSERT_TRUE(h.ok());
    write_file(h.home("sim-faults.txt"),
               "# transient lock errors\n"
               "showvminfo 2 code 0x80bb0007 VBOX_E_INVALID_OBJECT_STATE\n"
               "list:hostinfo * output RPC_S_SERVER_UNAVAILABLE\n");
    // The fault file is already in place here, so the set-up calls run under it too; both uses of
    // the showvminfo rule have to be left for the loop below.
    h.make_vm("f", "");
    for (int i = 0; i < 2; ++i) {
        Result r = h.run({"showvminfo", "f", "--machinereadable"});
        EXPECT_EQ(r.status, 1) << i;
        EXPECT_TRUE(r.has("code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)")) << r.output;
    }
    EXPECT_TRUE(h.ok_run({"showvminfo", "f", "--machinereadable"}).has("name=\"f\""));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(h.ok_run({"list", "hostinfo"}).output, "RPC_S_SERVER_UNAVAILABLE\n") << i;
    }
    EXPECT_TRUE(h.ok_run({"list", "extpacks"}).has("VBoxVRDP")) << "list:hostinfo only";
    // The spent rule stays in the file with count 0 instead of being removed, and the comment line
    // and the "*" rule come back unchanged.
    EXPECT_EQ(file_text(h.home("sim-faults.txt")),
              "# transient lock errors\n"
              "showvminfo 0 code 0x80bb0007 VBOX_E_INVALID_OBJECT_STATE\n"
              "list:hostinfo * output RPC_S_SERVER_UNAVAILABLE\n");
}

TEST(SimFaults, CodeDoesNothingAppendAndExitRunTheCommand) {
    SimHome h;
    ASSERT_TRUE(h.ok());
    // The doubled backslash puts the two characters "\n" into the file, which decode_text() later
    // turns into a newline. The first rule gives only a number, and its name E_FAIL is found from
    // that.
    write_file(h.home("sim-faults.txt"),
               "createvm 1 code 0x80004005\n"
               "modifyvm 1 append line one\\nline two\n"
               "modifyvm 1 exit 7\n"
               "--version 1 output 4.3.0r1\n");
    Result r = h.run({"createvm", "--name", "c", "--basefolder", h.slot(), "--register"});
    EXPECT_TRUE(r.has("code E_FAIL (0x80004005)")) << r.output;
    EXPECT_FALSE(vbsim::path_exists(h.slot("c"))) << "nothing done";
    h.ok_run({"createvm", "--name", "c", "--basefolder", h.slot(), "--register"});
    // Two rules match modifyvm and each is good for one call: this call takes the append rule and
    // the next one the exit rule. The argument does not end in a newline, so run_simulator() adds
    // one.
    Result appended = h.ok_run({"modifyvm", "c", "--memory", "300"});
    EXPECT_EQ(appended.output, "line one\nline two\n");
    // The command runs and the registry is saved before the status is replaced by 7, so cpus=3 is
    // found below although the caller saw a failure.
    Result exited = h.run({"modifyvm", "c", "--cpus", "3"});
    EXPECT_EQ(exited.status, 7);
    Result info = h.ok_run({"showvminfo", "c", "--machinereadable"});
    EXPECT_TRUE(info.has("memory=300") && info.has("cpus=3")) << info.output;
    // The output rule answers in place of the command; once it is used up, the next call gives the
    // real version again.
    EXPECT_EQ(h.ok_run({"--version"}).output, "4.3.0r1\n");
    EXPECT_EQ(h.ok_run({"--version"}).output, "7.0.14r161095\n");
}

// The kernel driver warning comes before the call's own output, which is
// unchanged after it; "old" gives the earlier wording.
TEST(SimFaults, WarningComesBeforeTheOutput) {
    SimHome h;
    ASSERT_TRUE(h.ok());
    // Both rules match the same command with a count of one, so the first call gets the current
    // wording, the second the old one and the third none.
    write_file(h.home("sim-faults.txt"), "--version 1 warning\n--version 1 warning old\n");
    Result warned = h.ok_run({"--version"});
    EXPECT_EQ(warned.output.rfind("WARNING: The vboxdrv kernel module is not loaded. Either there "
                                  "is no module\n",
                                  0),
              0u)
        << warned.output;
    // The version follows directly on the last line of the warning, so the call still did its
    // normal work.
    EXPECT_TRUE(warned.has("fixed.\n7.0.14r161095\n")) << warned.output;
    Result old = h.ok_run({"--version"});
    EXPECT_EQ(old.output.rfind("WARNING: The character device /dev/vboxdrv does not exist.\n", 0),
              0u)
        << old.output;
    EXPECT_EQ(h.ok_run({"--version"}).output, "7.0.14r161095\n");
    // Only an empty argument or "old" is accepted, so this file is malformed and the call fails
    // with the reason.
    write_file(h.home("sim-faults.txt"), "--version 1 warning new\n");
    EXPECT_TRUE(h.run({"--version"}).has("warning takes nothing or 'old'"));
}

TEST(SimFaults, DelayWaitsWithoutHoldingTheLockAndHangNeverEnds) {
    SimHome h;
    ASSERT_TRUE(h.ok());
    write_file(h.home("sim-faults.txt"), "list:vms 1 delay 1.5\nlist:hdds 1 hang\n");
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t slow = spawn_simulator({"-q", "list", "vms"}, p[1]);
    // The parent gives up its write end; otherwise read() below would never see the end of the
    // file once the simulator has exited.
    close(p[1]);
    // Gives the slow call time to take its rule and drop the lock, so that createvm falls inside
    // the 1.5 second delay.
    vbsim::sleep_seconds(0.3);
    h.ok_run({"createvm", "--name", "during", "--basefolder", h.slot(), "--register"});
    std::string out;
    char buf[512];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int status = 0;
    waitpid(slow, &status, 0);
    // It lists the VM made while it waited: the lock was free meanwhile.
    EXPECT_NE(out.find("\"during\""), std::string::npos) << "it then ran normally: " << out;
    std::string calls = file_text(h.home("sim-calls.log"));
    size_t line = calls.find("\tlist\tvms");
    ASSERT_NE(line, std::string::npos);
    // Steps back from the match to the start of its line. Without an earlier newline the line is
    // the first of the file and begins at 0. The part before the match splits into start,
    // duration, pid, status and "-q", so words[1] is the duration.
    size_t begin = calls.rfind('\n', line);
    begin = begin == std::string::npos ? 0 : begin + 1;
    std::vector<std::string> words = vbsim::split_words(calls.substr(begin, line - begin));
    ASSERT_GE(words.size(), 2u);
    EXPECT_GE(atof(words[1].c_str()), 1.5) << "its duration";
    Result hung = h.run({"list", "hdds"}, 1.0);
    EXPECT_EQ(hung.status, -1) << "killed by the test after its limit";
    // The count was written back to the fault file before the call began to hang, so killing it
    // did not bring the rule back and this call runs normally.
    h.ok_run({"list", "hdds"});
}

// Rate rules across calls: the generator's state lives in the home, so a
// fresh state with the same seed gives the same faults in the same order,
// and every fault applied is in the faults log, hung calls too.
TEST(SimFaults, RateRulesRepeatFromTheSeedAndAreLogged) {
    SimHome h;
    ASSERT_TRUE(h.ok());
    h.make_vm("r", "");
    const std::string rules =
        "seed 11\n"
        "showvminfo 30% code 0x80bb0007 VBOX_E_INVALID_OBJECT_STATE\n"
        "list:vms 30% hang\n";
    // Makes 30 calls and draws the outcome as a string, '.' for success and 'x' for an injected
    // failure, so two runs can be compared call by call.
    auto failures = [&] {
        std::string pattern;
        for (int i = 0; i < 30; ++i) {
            pattern += h.run({"showvminfo", "r", "--machinereadable"}).status == 0 ? '.' : 'x';
        }
        return pattern;
    };
    write_file(h.home("sim-faults.txt"), rules);
    const std::string first = failures();
    const int hit = static_cast<int>(std::count(first.begin(), first.end(), 'x'));
    // At 30% about 9 of 30 calls should fail. The bounds are wide because they only have to show
    // that the rate is neither ignored nor applied to nearly every call.
    EXPECT_GT(hit, 2) << first;
    EXPECT_LT(hit, 20) << first;
    // One draw for each showvminfo call: the rule for list:vms does not match and uses none, and
    // make_vm() ran before the fault file existed.
    EXPECT_EQ(file_text(h.home("sim-faults.state")), "seed 11 draws 30\n");
    EXPECT_EQ(file_text(h.home("sim-faults.txt")), rules) << "a rate is never used up";
    EXPECT_NE(failures(), first) << "the sequence goes on, it does not start over";

    // Without a state file the generator starts again from the seed in the fault file. The log
    // goes as well, so the number of lines counted below belongs to the third run alone.
    unlink(h.home("sim-faults.state").c_str());
    unlink(h.home("sim-faults.log").c_str());
    EXPECT_EQ(failures(), first);
    std::string log = file_text(h.home("sim-faults.log"));
    EXPECT_EQ(static_cast<int>(std::count(log.begin(), log.end(), '\n')), hit);
    // The 2 is the rule's line in the fault file, counted from 1 with the seed line first. The
    // command follows the rule's argument directly, since "-q" is stripped before the fault file
    // is applied.
    EXPECT_NE(log.find("\t2\tcode\t0x80bb0007 VBOX_E_INVALID_OBJECT_STATE\tshowvminfo\tr\t"),
              std::string::npos)
        << log;

    // A hung call is killed by its caller, yet its fault is on record.
    int hung = 0;
    // Stops at the first hang, so hung ends as 0 or 1. The draws continue from the known state of
    // the seeded generator, so the outcome does not vary by chance from run to run.
    for (int i = 0; i < 12 && hung == 0; ++i) hung += h.run({"list", "vms"}, 0.5).status == -1;
    EXPECT_EQ(hung, 1) << "a 30% hang hits one of twelve calls";
    // The two tabs in a row enclose the empty argument of the hang rule. The line is there because
    // the log is written before the call starts to hang.
    EXPECT_NE(file_text(h.home("sim-faults.log")).find("\thang\t\tlist\tvms"), std::string::npos);
}

TEST(SimFaults, MalformedFaultFileFailsLoudly) {
    SimHome h;
    ASSERT_TRUE(h.ok());
    write_file(h.home("sim-faults.txt"), "showvminfo 1 explode\n");
    // The broken rule names another command, yet this call fails too: the whole file is parsed
    // before any rule is matched.
    Result r = h.run({"list", "vms"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.has("sim-faults.txt is malformed: line 1")) << r.output;
    EXPECT_EQ(h.run({"--sim-shutdown"}).status, 0) << "the clean-up call ignores faults";
}

}  // namespace
}  // namespace simtest

// createvm takes only a guest type the tool knows, in any case, and keeps
// its listed spelling; any other is refused in the tool's own error shape
// and makes no VM.
TEST(SimCreate, GuestTypeMustBeKnown) {
    simtest::SimHome h;
    ASSERT_TRUE(h.ok());
    // The name follows the pattern of real type names but is not in the list, so a check of its
    // form alone would let it through.
    simtest::Result bad = h.run({"createvm", "--name", "a", "--basefolder", h.slot(), "--ostype",
                                 "Linux99_64", "--register"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(
        bad.has("VBoxManage: error: Guest OS type 'Linux99_64' is invalid\n"
                "VBoxManage: error: Details: code E_INVALIDARG (0x80070057), component "
                "VirtualBoxWrap, interface IVirtualBox"))
        << bad.output;
    // The refused call carried --register, so this makes sure that no VM was registered before the
    // type was checked.
    EXPECT_FALSE(h.run({"showvminfo", "a", "--machinereadable"}).status == 0);
    h.ok_run({"createvm", "--name", "b", "--basefolder", h.slot(), "--ostype", "linux26_64",
              "--register"});
    EXPECT_TRUE(h.ok_run({"showvminfo", "b", "--machinereadable"}).has("ostype=\"Linux26_64\""));
    simtest::Result list = h.ok_run({"list", "ostypes"});
    EXPECT_TRUE(list.has("ID:          Linux26_64\nDescription: Linux26_64\n64 bit:      true\n"))
        << list.output;
}
