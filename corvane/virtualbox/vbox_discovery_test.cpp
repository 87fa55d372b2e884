// The discovery queries of the VM controller against the VBoxManage
// simulator: where the hypervisor keeps its data, its version, whether it
// answers, and what it already knows about the task's VM and media.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "error_numbers.h"
#include "fake_clock.h"
#include "fake_executor.h"
#include "test_support.h"
#include "util.h"
#include "vbox_sim_fixture.h"
#include "vbox_vboxmanage.h"

namespace {

using namespace test_support;

constexpr const char* kVmName = "tavro_0123456789abcdef";

// googletest builds a new fixture object for each test, so no slot, clock or VM state carries over
// from one test to the next. Members are destroyed in reverse order, so vm_ goes before the
// simulator slot it was used with.
class VboxDiscovery : public ::testing::Test {
protected:
    // A failed ASSERT here makes googletest skip the test body, so no query runs against a slot
    // that did not come up. Both name fields get the same value, which is also the name the tests
    // register with the simulator.
    void SetUp() override {
        ASSERT_TRUE(sim_.ok());
        vm_.vm_master_name = kVmName;
        vm_.vm_name = kVmName;
        vm_.image_filename = "vm_image.vdi";
    }

    // A VM of that name known to the simulator, with `disk` of the slot
    // attached when one is named.
    void make_vm(const std::string& name, const std::string& disk = "") {
        std::string out;
        // ASSERT_EQ returns from the enclosing function, which therefore has to return void. A
        // failure here ends make_vm but not the test that called it.
        ASSERT_EQ(sim_.vboxmanage({"createvm", "--name", name, "--basefolder", sim_.home(),
                                   "--ostype", "Linux26", "--register"},
                                  &out),
                  0)
            << out;
        if (disk.empty()) return;
        // The order matters: the image file and the controller have to exist before storageattach
        // names them both.
        sim_.write_disk_image(disk, "sleep 1\n");
        ASSERT_EQ(sim_.vboxmanage(
                      {"storagectl", name, "--name", "Hard Disk Controller", "--add", "ide"}, &out),
                  0)
            << out;
        ASSERT_EQ(sim_.vboxmanage({"storageattach", name, "--storagectl", "Hard Disk Controller",
                                   "--port", "0", "--device", "0", "--type", "hdd", "--medium",
                                   sim_.slot(disk)},
                                  &out),
                  0)
            << out;
    }

    VBoxSimSlot sim_{"vbox_discovery"};
    // The tests read its count through the static FakeClock::pauses(), using it to tell how often
    // a failed query was tried again.
    FakeClock no_sleep_;
    vboxmanage::VBOX_VM vm_;
};

// Where the hypervisor's data lives: VBOX_USER_HOME, else HOME's
// ".VirtualBox"; a sandboxed client, or no HOME at all, puts it beside the
// projects and points VBOX_USER_HOME there.
TEST_F(VboxDiscovery, InitializeFindsTheHomeDirectory) {
    const std::string root = sim_.home().substr(0, sim_.home().rfind('/'));
    const std::string project_dir = root + "/projects/example";
    // The "/../" stays in the expected text because the result is compared as a string, not as a
    // resolved path. The directory meant is root/projects/virtualbox, which this test does not
    // create itself.
    const std::string sandbox_home = project_dir + "/../virtualbox";
    // mkdir makes one level at a time, so the parent "projects" comes before "projects/example".
    ASSERT_EQ(mkdir((root + "/projects").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(project_dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/user").c_str(), 0755), 0);

    struct ROW {
        const char* name;
        bool vbox_user_home;
        bool home;
        bool sandbox;
        std::string home_directory;
        std::string environment;  // VBOX_USER_HOME afterwards; "" for unset
    };
    // The sandbox row leaves both variables set, to show that the sandbox overrides them. The last
    // row reaches the same directory without a sandbox, because neither variable is set. With HOME
    // only, the directory is derived but VBOX_USER_HOME stays unset.
    const ROW rows[] = {
        {"VBOX_USER_HOME", true, true, false, sim_.home(), sim_.home()},
        {"HOME only", false, true, false, root + "/user/.VirtualBox", ""},
        {"sandbox", true, true, true, sandbox_home, sandbox_home},
        {"no HOME", false, false, false, sandbox_home, sandbox_home},
    };
    for (const ROW& row : rows) {
        // Both variables are set again for every row, because initialize() itself changes
        // VBOX_USER_HOME in some of them. The unsetenv calls must come after these two lines, or
        // the values set here would undo them.
        ScopedEnv keep_user_home("VBOX_USER_HOME", sim_.home());
        ScopedEnv keep_home("HOME", root + "/user");
        if (!row.vbox_user_home) unsetenv("VBOX_USER_HOME");
        if (!row.home) unsetenv("HOME");
        set_test_init_data([&](APP_INIT_DATA& d) {
            d.using_sandbox = row.sandbox;
            snprintf(d.project_dir, sizeof d.project_dir, "%s", project_dir.c_str());
        });
        // A new object per row, instead of the fixture's vm_, so that a directory or Guest
        // Additions path found for an earlier row cannot satisfy the checks.
        vboxmanage::VBOX_VM vm;

        EXPECT_EQ(vm.initialize(), 0) << row.name;
        EXPECT_EQ(vm.virtualbox_home_directory, row.home_directory) << row.name;
        // getenv returns null for an unset variable, which must not reach a std::string
        // comparison; it is mapped to "", the table's mark for unset.
        const char* env = getenv("VBOX_USER_HOME");
        EXPECT_EQ(env ? env : "", row.environment) << row.name;
        EXPECT_TRUE(is_dir(row.home_directory.c_str())) << row.name;
        // The simulator answered from that home: its Guest Additions image
        // lies there.
        EXPECT_FALSE(vm.virtualbox_guest_additions.empty()) << row.name;
        EXPECT_TRUE(is_file((row.home_directory + "/VBoxGuestAdditions.iso").c_str())) << row.name;
    }
}

TEST_F(VboxDiscovery, VersionDisplayText) {
    std::string version;
    EXPECT_EQ(vm_.get_version_information(version), 0);
    EXPECT_EQ(version, "VirtualBox VboxManage Interface (Version: 7.0.14r161095)");

    // The doubled backslash sends the two characters \n to the simulator as part of the output
    // text, while the real newline ends the fault line. The display text expected below has no
    // line break, so the one in the tool's answer has to be stripped.
    sim_.set_faults("--version 1 output 5.0.10r104061\\n\n");
    EXPECT_EQ(vm_.initialize(), 0);
    EXPECT_EQ(vm_.virtualbox_version, "VirtualBox VboxManage Interface (Version: 5.0.10r104061)");
    // The comparison is strict and numeric: 5.0.10 is newer than 5.0.9, though "10" sorts before
    // "9" as text, and it is not newer than itself.
    EXPECT_TRUE(vm_.is_virtualbox_version_newer(5, 0, 9));
    EXPECT_FALSE(vm_.is_virtualbox_version_newer(5, 0, 10));
}

TEST_F(VboxDiscovery, FailedVersionQueryFailsInitialize) {
    // The star makes every call fail, so the retries cannot succeed either. Read as a signed
    // 32-bit number, 0x80004005 is -2147467259, the value expected in the log.
    sim_.set_faults("--version * code 0x80004005\n");
    // A marker value: a failed version query must leave the earlier text in place, not clear it.
    vm_.virtualbox_version = "before";
    StderrCapture log;
    EXPECT_EQ(vm_.initialize(), E_FAIL_CODE);
    EXPECT_EQ(vm_.virtualbox_version, "before");
    EXPECT_TRUE(vm_.virtualbox_guest_additions.empty());
    EXPECT_TRUE(contains(log.text(), "Error in version check for VM: -2147467259"));
    EXPECT_EQ(FakeClock::pauses(), 5);  // retried
}

// Each finding replaces the message of an earlier one; every warning is
// logged in order.
TEST_F(VboxDiscovery, SystemReadiness) {
    const std::string no_count = "WARNING: Communication with VM Hypervisor failed.";
    const std::string no_driver = "WARNING: The vboxdrv kernel module is not loaded.";
    const std::string recompile = "WARNING: Please update/recompile VirtualBox kernel drivers.";
    struct ROW {
        const char* name;
        std::string faults;
        bool ready;
        std::string message;
        std::vector<std::string> warnings;
    };
    // "append" keeps the normal host information, so the processor count is still found and just
    // the driver warnings appear. "output" replaces the whole answer, so the count is missing as
    // well and all three warnings are due. When the host answers properly, the caller's message is
    // not touched.
    const ROW rows[] = {
        {"answers", "", true, "unchanged", {}},
        {"no processor count",
         "list:hostinfo 1 output Host: something else\n",
         false,
         "Communication with VM Hypervisor failed.",
         {no_count}},
        {"driver missing",
         "list:hostinfo 1 append " + no_driver + "\n",
         false,
         "Please update/recompile VirtualBox kernel drivers.",
         {no_driver, recompile}},
        {"driver missing, no count",
         "list:hostinfo 1 output " + no_driver + "\n",
         false,
         "Please update/recompile VirtualBox kernel drivers.",
         {no_count, no_driver, recompile}},
        {"failing",
         "list:hostinfo * code 0x80070005 E_ACCESSDENIED\n",
         false,
         "Communication with VM Hypervisor failed.",
         {no_count}},
    };
    for (const ROW& row : rows) {
        sim_.set_faults(row.faults);
        std::string message = "unchanged";
        StderrCapture capture;
        EXPECT_EQ(vm_.is_system_ready(message), row.ready) << row.name;
        EXPECT_EQ(message, row.message) << row.name;
        std::string log = capture.text();
        size_t at = 0;
        for (const std::string& w : row.warnings) {
            // Each search starts where the previous warning was found, which enforces the order.
            // Once one is missing, at is npos and the searches after it fail too. Equal neighbours
            // would match the same spot, so the warnings of a row must differ.
            at = log.find(w, at);
            EXPECT_NE(at, std::string::npos) << row.name << ": " << w << " in\n" << log;
        }
        if (row.warnings.empty()) {
            EXPECT_FALSE(contains(log, "WARNING")) << row.name << log;
        }
    }
}

// Nothing at all from the tool: both communication warnings, and the
// message of the later one.
TEST_F(VboxDiscovery, SystemReadinessWithoutOutput) {
    FakeExecutor fake;
    FakeExecutorScope scope(fake);
    std::string message;
    StderrCapture capture;
    EXPECT_FALSE(vm_.is_system_ready(message));
    EXPECT_EQ(message, "Communication with VM Hypervisor failed.");
    const std::string log = capture.text();
    // The two warnings share their opening words. The second is searched for with a newline right
    // after the full stop, so the longer first one, which goes on with "(Possibly", cannot match
    // in its place.
    size_t first =
        log.find("WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find("WARNING: Communication with VM Hypervisor failed.\n", first),
              std::string::npos)
        << log;
    EXPECT_EQ(fake.calls, std::vector<std::string>{"VBoxManage -q list hostinfo"});
}

// The VM's description holds the task's name, and every query of the VM
// echoes it: a name holding a result code or an error's name is no answer
// of the tool. The VM is known, its state is read, nothing is retried.
TEST_F(VboxDiscovery, DescriptionHoldingCodesIsNoAnswer) {
    make_vm(kVmName);
    std::string out;
    ASSERT_EQ(
        sim_.vboxmanage({"modifyvm", kVmName, "--description",
                         "wu_7 (0x80bb0007) VBOX_E_OBJECT_NOT_FOUND RPC_S_SERVER_UNAVAILABLE"},
                        &out),
        0)
        << out;
    StderrCapture capture;
    EXPECT_EQ(vm_.is_registered(), 0);
    // Set by hand so that poll() has something to change: online turning false shows that the
    // powered-off state was read in spite of the codes in the description.
    vm_.online = true;
    vm_.poll(false);
    EXPECT_FALSE(vm_.online);
    EXPECT_FALSE(vm_.crashed);
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(FakeClock::pauses(), 0) << "nothing was retried";
}

TEST_F(VboxDiscovery, Registration) {
    struct ROW {
        const char* name;
        bool create;
        std::string faults;
        int result;
        std::string logged;  // "" for no log
    };
    // A successful query counts as registered even when its output lacks the name; it is only
    // logged, with code 0. An unknown VM gives ERR_NOT_FOUND without a log entry, while another
    // failure hands back the tool's own code: 0x80070005 is -2147024891 as a signed number.
    const ROW rows[] = {
        {"not known", false, "", ERR_NOT_FOUND, ""},
        {"known", true, "", 0, ""},
        {"answer without the name", true,
         "showvminfo 1 output name=\"someone_else\"\\nVMState=\"poweroff\"\n", 0,
         "Error in registration for VM: 0\nArguments:\nVBoxManage -q showvminfo \"" +
             std::string(kVmName) + "\" --machinereadable\nOutput:\nname=\"someone_else\""},
        {"other failure", true, "showvminfo 1 code 0x80070005 E_ACCESSDENIED\n",
         E_ACCESSDENIED_CODE, "Error in registration for VM: -2147024891\n"},
    };
    for (const ROW& row : rows) {
        // Each row needs its own slot, since a VM registered for one row would still be known in
        // the next.
        VBoxSimSlot sim("vbox_registration");
        ASSERT_TRUE(sim.ok());
        std::string out;
        if (row.create) {
            ASSERT_EQ(sim.vboxmanage({"createvm", "--name", kVmName, "--basefolder", sim.home(),
                                      "--ostype", "Linux26", "--register"},
                                     &out),
                      0)
                << out;
        }
        // Faults are set after createvm, so that they are in force just for the query under test.
        sim.set_faults(row.faults);
        StderrCapture capture;
        EXPECT_EQ(vm_.is_registered(), row.result) << row.name;
        const std::string log = capture.text();
        if (row.logged.empty()) {
            EXPECT_TRUE(log.empty()) << row.name << ": " << log;
        } else {
            EXPECT_TRUE(contains(log, row.logged)) << row.name << ": " << log;
        }
        // One query, never retried.
        EXPECT_EQ(sim.replay().size(), 1u) << row.name;
    }
}

TEST_F(VboxDiscovery, DiskImageRegistration) {
    struct ROW {
        const char* name;
        bool iso_and_cache;
        bool image_file;       // the image exists in the slot
        std::string attached;  // the slot file that some VM uses, if any
        std::string faults;
        bool registered;
    };
    // The disk is attached to a VM called "other", so what counts is that the hypervisor knows the
    // medium, not which VM uses it. A file that merely exists is not enough. The last two rows
    // differ only in the flags: the cache disk is considered only when they are on.
    const ROW rows[] = {
        {"no file", false, false, "", "", false},
        {"file not registered", false, true, "", "", false},
        {"registered", false, false, "vm_image.vdi", "", true},
        {"value mismatch", false, false, "vm_image.vdi",
         "showhdinfo 1 append UUID does not match the value\n", false},
        {"cache disk registered", true, false, "vm_cache.vdi", "", true},
        {"cache disk without the flags", false, false, "vm_cache.vdi", "", false},
    };
    for (const ROW& row : rows) {
        VBoxSimSlot sim("vbox_hdd");
        ASSERT_TRUE(sim.ok());
        vboxmanage::VBOX_VM vm;
        vm.image_filename = "vm_image.vdi";
        vm.cache_disk_filename = "vm_cache.vdi";
        vm.enable_isocontextualization = vm.enable_cache_disk = row.iso_and_cache;
        if (row.image_file) sim.write_disk_image("vm_image.vdi", "sleep 1\n");
        if (!row.attached.empty()) {
            std::string out;
            ASSERT_EQ(sim.vboxmanage({"createvm", "--name", "other", "--basefolder", sim.home(),
                                      "--ostype", "Linux26", "--register"},
                                     &out),
                      0)
                << out;
            sim.write_disk_image(row.attached, "sleep 1\n");
            ASSERT_EQ(sim.vboxmanage({"storagectl", "other", "--name", "c", "--add", "ide"}, &out),
                      0)
                << out;
            ASSERT_EQ(sim.vboxmanage({"storageattach", "other", "--storagectl", "c", "--port", "0",
                                      "--device", "0", "--type", "hdd", "--medium",
                                      sim.slot(row.attached)},
                                     &out),
                      0)
                << out;
        }
        // The mismatch text is appended to an otherwise good answer about an attached disk, and
        // that alone turns the result to false.
        sim.set_faults(row.faults);
        EXPECT_EQ(vm.is_disk_image_registered(), row.registered) << row.name;
    }
}

TEST_F(VboxDiscovery, ExtensionPack) {
    EXPECT_TRUE(vm_.is_extpack_installed());
    // Each fault replaces one answer. The first reports no packs; the second names the pack but
    // has no line for its remote desktop module, so it is refused too.
    sim_.set_faults("list:extpacks 1 output Extension Packs: 0\n");
    EXPECT_FALSE(vm_.is_extpack_installed());
    // Both markers are needed: the pack and its remote desktop module.
    sim_.set_faults("list:extpacks 1 output Pack no. 0:   Oracle VM VirtualBox Extension Pack\n");
    EXPECT_FALSE(vm_.is_extpack_installed());
}

TEST_F(VboxDiscovery, GuestAdditionsAndBridgeInterface) {
    std::string path;
    EXPECT_EQ(vm_.get_guest_additions(path), 0);
    EXPECT_EQ(path, sim_.home("VBoxGuestAdditions.iso"));
    std::string name;
    EXPECT_EQ(vm_.get_default_network_interface(name), 0);
    EXPECT_EQ(name, "eth0");

    struct ROW {
        const char* name;
        std::string output;
    };
    // A label followed by spaces alone counts as not found, the same as an answer without the
    // label. In the first row the text on the following line must not be taken as the value.
    const ROW rows[] = {
        {"blank value", "Default Guest Additions ISO:     \\nName:      \\nOther: x"},
        {"no line", "Default machine folder: /x"},
    };
    for (const ROW& row : rows) {
        // Plain "list" matches both queries below, whichever list they ask for, and the 2 covers
        // one call of each.
        sim_.set_faults("list 2 output " + row.output + "\n");
        std::string p = "kept", n = "kept";
        EXPECT_EQ(vm_.get_guest_additions(p), ERR_NOT_FOUND) << row.name;
        EXPECT_EQ(vm_.get_default_network_interface(n), ERR_NOT_FOUND) << row.name;
    }
}

}  // namespace
