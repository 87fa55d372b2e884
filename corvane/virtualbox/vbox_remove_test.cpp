// Removing the task's VM, and clearing a stale registration of its media,
// against the VBoxManage simulator.

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "error_numbers.h"
#include "fake_clock.h"
#include "filesys.h"
#include "test_support.h"
#include "util.h"
#include "vbox_sim_fixture.h"
#include "vbox_vboxmanage.h"

namespace {

using namespace test_support;
using Lines = std::vector<std::string>;

constexpr const char* kVmName = "tavro_0123456789abcdef";

std::string replace_all(std::string text, const std::string& key, const std::string& value) {
    for (size_t at; (at = text.find(key)) != std::string::npos;)
        text.replace(at, key.size(), value);
    return text;
}

// Runs the simulator, failing the test when the command fails.
std::string tool(const VBoxSimSlot& sim, const Lines& args) {
    std::string out;
    EXPECT_EQ(sim.vboxmanage(args, &out), 0) << args[0] << ": " << out;
    return out;
}

// A VM `name` of another task that uses `disks` (slot files, written when
// missing) as hard disks on ports 0, 1, ...; with `detach` the disks are
// taken off again, staying registered. Gives its UUID.
std::string other_vm(const VBoxSimSlot& sim, const std::string& name, const Lines& disks,
                     bool detach = false) {
    tool(sim, {"createvm", "--name", name, "--basefolder", sim.home(), "--ostype", "Linux26",
               "--register"});
    tool(sim, {"storagectl", name, "--name", "Hard Disk Controller", "--add", "sata"});
    for (size_t i = 0; i < disks.size(); ++i) {
        if (!tavro_file_exists(sim.slot(disks[i]).c_str())) sim.write_disk_image(disks[i], "");
        tool(sim,
             {"storageattach", name, "--storagectl", "Hard Disk Controller", "--port",
              std::to_string(i), "--device", "0", "--type", "hdd", "--medium", sim.slot(disks[i])});
    }
    if (detach) tool(sim, {"storagectl", name, "--name", "Hard Disk Controller", "--remove"});
    const std::string info = tool(sim, {"showvminfo", name, "--machinereadable"});
    size_t at = info.find("UUID=\"");
    if (at == std::string::npos) {
        ADD_FAILURE() << "no UUID in\n" << info;
        return "";
    }
    at += 6;
    return info.substr(at, info.find('"', at) - at);
}

bool vm_listed(const VBoxSimSlot& sim, const std::string& name) {
    return contains(tool(sim, {"list", "vms"}), "\"" + name + "\"");
}
bool disk_listed(const VBoxSimSlot& sim, const std::string& file) {
    return contains(tool(sim, {"list", "hdds"}), sim.slot(file));
}

// The replay lines with "VBoxManage -q " in front, {N} the VM name and {S}
// the slot.
Lines expected(const VBoxSimSlot& sim, const Lines& lines, const std::string& vm_name = kVmName) {
    Lines out;
    for (const std::string& line : lines) {
        out.push_back("VBoxManage -q " +
                      replace_all(replace_all(line, "{N}", vm_name), "{S}", sim.slot()));
    }
    return out;
}

// The last `n` lines of the slot's replay file.
Lines replay_tail(const VBoxSimSlot& sim, size_t n) {
    const Lines replay = sim.replay();
    if (replay.size() < n) return replay;
    return Lines(replay.end() - n, replay.end());
}

// A controller for the task's VM, named but not yet created.
void name_task_vm(vboxmanage::VBOX_VM& vm, const std::string& version) {
    vm.virtualbox_version = version;
    vm.vm_master_name = vm.vm_name = kVmName;
    vm.vm_cpu_count = "2";
    vm.os_name = "Linux26";
    vm.memory_size_mb = 256;
    vm.image_filename = "vm_image.vdi";
    vm.iso_image_filename = "vm_isocontext.iso";
    vm.cache_disk_filename = "vm_cache.vdi";
    vm.floppy_image_filename = "vm_floppy_7.img";
}

class VboxRemove : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sim_.ok());
        ASSERT_EQ(vm_.initialize(), 0);
        name_task_vm(vm_, vm_.virtualbox_version);
        sim_.write_disk_image("vm_image.vdi", "sleep 100\n");
    }

    VBoxSimSlot sim_{"vbox_remove"};
    FakeClock no_sleep_;
    vboxmanage::VBOX_VM vm_;
};

// The end of a task: both snapshots, the bandwidth group, the controllers
// and the VM go, and the media are deleted with it.
TEST_F(VboxRemove, DeregisterWithMediaAfterSnapshots) {
    struct ROW {
        const char* name;
        bool iso;
        Lines media;  // the media commands that end the removal
        Lines deleted;
    };
    const ROW rows[] = {
        {"disk and floppy",
         false,
         {"closemedium disk \"{S}/vm_image.vdi\" --delete",
          "closemedium floppy \"{S}/vm_floppy_7.img\" --delete"},
         {"vm_image.vdi", "vm_floppy_7.img"}},
        {"ISO and cache disk",
         true,
         {"closemedium dvd \"{S}/vm_isocontext.iso\" --delete",
          "closemedium disk \"{S}/vm_cache.vdi\" --delete",
          "closemedium floppy \"{S}/vm_floppy_7.img\" --delete"},
         {"vm_isocontext.iso", "vm_cache.vdi", "vm_floppy_7.img"}},
    };
    for (const ROW& row : rows) {
        VBoxSimSlot sim("vbox_remove_all");
        ASSERT_TRUE(sim.ok());
        sim.write_disk_image("vm_image.vdi", "sleep 100\n");
        sim.write_disk_image("vm_isocontext.iso", "sleep 100\n");
        sim.write_disk_image("vm_cache.vdi", "");
        vboxmanage::VBOX_VM vm;
        name_task_vm(vm, vm_.virtualbox_version);
        vm.virtualbox_guest_additions = vm_.virtualbox_guest_additions;
        vm.enable_isocontextualization = vm.enable_cache_disk = row.iso;
        vm.enable_floppyio = true;
        vm.enable_network = true;  // the bandwidth group comes with networking
        ASSERT_EQ(vm.create_vm(), 0) << row.name;
        for (const char* snapshot : {"tavro_1", "tavro_2"}) {
            tool(sim, {"snapshot", kVmName, "take", snapshot});
        }
        sim.clear_replay();

        StderrCapture capture;
        EXPECT_EQ(vm.deregister_vm(true), 0) << row.name;
        const std::string log = capture.text();
        EXPECT_TRUE(contains(log, "Deregistering VM. (tavro_0123456789abcdef, slot#7)")) << log;
        EXPECT_FALSE(contains(log, "Error in")) << row.name << ": " << log;

        // Snapshots first, then the rest in its fixed order.
        Lines rest = {
            "bandwidthctl \"{N}\" remove \"{N}_net\"",
            "storagectl \"{N}\" --name \"Hard Disk Controller\" --remove",
            "storagectl \"{N}\" --name \"Floppy Controller\" --remove",
            "unregistervm \"{N}\" --delete",
        };
        rest.insert(rest.end(), row.media.begin(), row.media.end());
        const Lines replay = sim.replay();
        ASSERT_GT(replay.size(), rest.size()) << row.name;
        const Lines snapshots(replay.begin(), replay.end() - rest.size());
        EXPECT_EQ(Lines(replay.end() - rest.size(), replay.end()), expected(sim, rest)) << row.name;
        const std::string delete_snapshot = expected(sim, {"snapshot \"{N}\" delete"})[0];
        EXPECT_EQ(
            std::count_if(snapshots.begin(), snapshots.end(),
                          [&](const std::string& l) { return l.rfind(delete_snapshot, 0) == 0; }),
            2)
            << row.name;

        EXPECT_FALSE(vm_listed(sim, kVmName)) << row.name;
        for (const std::string& file : row.deleted) {
            EXPECT_FALSE(tavro_file_exists(sim.slot(file).c_str())) << row.name << ": " << file;
        }
        EXPECT_FALSE(
            tavro_file_exists(sim.slot(std::string(kVmName) + "/" + kVmName + ".vbox").c_str()))
            << row.name;
        // The Guest Additions image belongs to the hypervisor and stays.
        EXPECT_TRUE(is_file(vm.virtualbox_guest_additions.c_str())) << row.name;
    }
}

// Removal of a VM whose creation stopped early (no controllers, no
// bandwidth group, its image never attached) is best effort: the commands
// that fail are neither retried nor reported, every later step still runs,
// and the VM goes. The bandwidth group exists only after 4.2.0, so nothing
// asks to remove it before; the media are only released here.
TEST_F(VboxRemove, BestEffortAfterFailedCreation) {
    struct ROW {
        const char* name;
        const char* version;
        bool bandwidth_group;
    };
    const ROW rows[] = {
        {"current", "7.0.14r161095", true},
        {"4.2.0", "4.2.0", false},
    };
    for (const ROW& row : rows) {
        VBoxSimSlot sim("vbox_remove_half");
        ASSERT_TRUE(sim.ok());
        sim.write_disk_image("vm_image.vdi", "sleep 100\n");
        tool(sim, {"createvm", "--name", kVmName, "--basefolder", sim.slot(), "--ostype", "Linux26",
                   "--register"});
        sim.clear_replay();
        vboxmanage::VBOX_VM vm;
        name_task_vm(vm,
                     std::string("VirtualBox VboxManage Interface (Version: ") + row.version + ")");
        vm.enable_network = true;
        FakeClock::clear();

        StderrCapture capture;
        EXPECT_EQ(vm.deregister_vm(false), 0) << row.name;
        const std::string log = capture.text();
        EXPECT_FALSE(contains(log, "Error in")) << row.name << ": " << log;
        EXPECT_EQ(FakeClock::pauses(), 0) << row.name;
        EXPECT_EQ(contains(log, "Removing network bandwidth throttle group from VM."),
                  row.bandwidth_group)
            << row.name;

        Lines commands = {"snapshot \"{N}\" list"};
        if (row.bandwidth_group) commands.push_back("bandwidthctl \"{N}\" remove \"{N}_net\"");
        commands.push_back("storagectl \"{N}\" --name \"Hard Disk Controller\" --remove");
        commands.push_back("unregistervm \"{N}\" --delete");
        commands.push_back("closemedium disk \"{S}/vm_image.vdi\"");
        EXPECT_EQ(sim.replay(), expected(sim, commands)) << row.name;
        // The fixture did make the tool refuse: it knew no such controller
        // (nor, after 4.2.0, such a group).
        const std::string trace = read_file(sim.slot("vbox_trace.txt"));
        size_t failures = 0;
        for (size_t at = 0; (at = trace.find("Exit Code: -", at)) != std::string::npos; ++at) {
            ++failures;
        }
        EXPECT_EQ(failures, row.bandwidth_group ? 2u : 1u) << row.name << ": " << trace;
        EXPECT_FALSE(vm_listed(sim, kVmName)) << row.name;
        EXPECT_TRUE(tavro_file_exists(sim.slot("vm_image.vdi").c_str())) << row.name;
    }
}

// A removal step cut off at its bound or by the service dropping out is
// tried again, so that one bad moment of the hypervisor at the end of a task
// leaves neither the VM nor its disk registered; a step that hangs twice is
// given up (the hypervisor itself hangs), and a plain refusal is not repeated.
TEST_F(VboxRemove, TransientlyFailedStepsAreTriedAgain) {
    ScopedEnv bound("CORVANE_COMMAND_TIMEOUT", "1");
    tool(sim_, {"createvm", "--name", kVmName, "--basefolder", sim_.slot(), "--ostype", "Linux26",
                "--register"});
    tool(sim_, {"storagectl", kVmName, "--name", "Hard Disk Controller", "--add", "ide"});
    tool(sim_, {"storageattach", kVmName, "--storagectl", "Hard Disk Controller", "--port", "0",
                "--device", "0", "--type", "hdd", "--medium", sim_.slot("vm_image.vdi")});
    sim_.set_faults(
        "unregistervm 1 hang\n"
        "closemedium:disk 2 output VBoxManage: error: RPC_S_SERVER_UNAVAILABLE\n"
        "closemedium:floppy 2 hang\n");
    vm_.enable_floppyio = true;
    sim_.clear_replay();
    EXPECT_EQ(vm_.deregister_vm(true), 0);
    EXPECT_FALSE(vm_listed(sim_, kVmName));
    EXPECT_FALSE(disk_listed(sim_, "vm_image.vdi"));
    const Lines replay = sim_.replay();
    auto times = [&](const std::string& text) {
        return std::count_if(replay.begin(), replay.end(),
                             [&](const std::string& l) { return contains(l, text); });
    };
    EXPECT_EQ(times("unregistervm"), 2);
    EXPECT_EQ(times("closemedium disk"), 3);
    EXPECT_EQ(times("closemedium floppy"), 2) << "a second hang ends the step";
    EXPECT_EQ(times("--name \"Floppy Controller\" --remove"), 1) << "a refusal is final";
}

// An earlier task's VM holds the image: that VM goes, addressed by its
// UUID, and the image is only released, since the new VM needs it.
TEST_F(VboxRemove, StaleVmUsingTheImage) {
    const std::string uuid = other_vm(sim_, "tavro_earlier", {"vm_image.vdi"});
    ASSERT_FALSE(uuid.empty());
    sim_.clear_replay();

    EXPECT_EQ(vm_.deregister_stale_vm(), 0);
    EXPECT_EQ(vm_.vm_name, uuid);
    const Lines replay = sim_.replay();
    ASSERT_FALSE(replay.empty());
    EXPECT_EQ(replay.front(), expected(sim_, {"showhdinfo \"{S}/vm_image.vdi\""})[0]);
    EXPECT_EQ(replay_tail(sim_, 2),
              expected(sim_,
                       {"unregistervm \"{N}\" --delete", "closemedium disk \"{S}/vm_image.vdi\""},
                       uuid));
    EXPECT_FALSE(vm_listed(sim_, "tavro_earlier"));
    EXPECT_TRUE(tavro_file_exists(sim_.slot("vm_image.vdi").c_str()));
    EXPECT_FALSE(disk_listed(sim_, "vm_image.vdi"));

    // The new VM can then be made from the same image.
    EXPECT_EQ(vm_.create_vm(), 0);
    EXPECT_EQ(vm_.vm_name, kVmName);
}

// A stale registration of the image alone is released, never deleted.
TEST_F(VboxRemove, StaleImageWithoutVm) {
    vm_.enable_floppyio = true;
    sim_.write_disk_image("vm_floppy_7.img", "");
    other_vm(sim_, "tavro_earlier", {"vm_image.vdi"}, true);
    ASSERT_TRUE(disk_listed(sim_, "vm_image.vdi"));
    sim_.clear_replay();

    EXPECT_EQ(vm_.deregister_stale_vm(), 0);
    EXPECT_EQ(sim_.replay(), expected(sim_, {"showhdinfo \"{S}/vm_image.vdi\"",
                                             "closemedium disk \"{S}/vm_image.vdi\"",
                                             "closemedium floppy \"{S}/vm_floppy_7.img\""}));
    EXPECT_EQ(vm_.vm_name, kVmName);
    EXPECT_FALSE(disk_listed(sim_, "vm_image.vdi"));
    EXPECT_TRUE(tavro_file_exists(sim_.slot("vm_image.vdi").c_str()));
    EXPECT_TRUE(tavro_file_exists(sim_.slot("vm_floppy_7.img").c_str()));
}

// With ISO contextualisation the cache disk decides. A contextualised VM
// boots from its ISO, so its disk image may never have been registered: an
// unknown image does not stop the search for a stale cache disk.
TEST_F(VboxRemove, StaleCacheDisk) {
    struct ROW {
        const char* name;
        Lines users;    // slot disks that the earlier VM uses
        bool detached;  // taken off that VM again, still registered
        bool earlier_vm_goes;
        Lines tail;  // the last replay lines
    };
    const ROW rows[] = {
        {"image known, cache disk unused",
         {"vm_image.vdi", "vm_cache.vdi"},
         true,
         false,
         {"showhdinfo \"{S}/vm_image.vdi\"", "showhdinfo \"{S}/vm_cache.vdi\""}},
        {"image unknown, cache disk unused",
         {"vm_cache.vdi"},
         true,
         false,
         {"showhdinfo \"{S}/vm_image.vdi\"", "showhdinfo \"{S}/vm_cache.vdi\""}},
        {"image unknown, cache disk used",
         {"vm_cache.vdi"},
         false,
         true,
         {"unregistervm \"{N}\" --delete", "closemedium dvd \"{S}/vm_isocontext.iso\"",
          "closemedium disk \"{S}/vm_cache.vdi\""}},
    };
    for (const ROW& row : rows) {
        VBoxSimSlot sim("vbox_remove_cache");
        ASSERT_TRUE(sim.ok());
        vboxmanage::VBOX_VM vm;
        name_task_vm(vm, vm_.virtualbox_version);
        vm.enable_isocontextualization = vm.enable_cache_disk = true;
        sim.write_disk_image("vm_isocontext.iso", "sleep 100\n");
        const std::string uuid = other_vm(sim, "tavro_earlier", row.users, row.detached);
        sim.clear_replay();

        StderrCapture capture;
        EXPECT_EQ(vm.deregister_stale_vm(), 0) << row.name;
        const Lines tail = expected(sim, row.tail, uuid);
        EXPECT_EQ(replay_tail(sim, tail.size()), tail) << row.name;
        EXPECT_EQ(vm_listed(sim, "tavro_earlier"), !row.earlier_vm_goes) << row.name;
        // Nothing is released unless the earlier VM went.
        EXPECT_EQ(disk_listed(sim, "vm_cache.vdi"), !row.earlier_vm_goes) << row.name;
        EXPECT_TRUE(tavro_file_exists(sim.slot("vm_cache.vdi").c_str())) << row.name;
        for (const std::string& line : sim.replay()) {
            if (row.earlier_vm_goes) break;
            EXPECT_FALSE(contains(line, "closemedium")) << row.name << ": " << line;
        }
    }
}

// With ISO contextualisation and no cache disk there is no second medium to
// ask about: a stale image alone is left registered, as with a cache disk.
TEST_F(VboxRemove, IsoWithoutCacheDisk) {
    vm_.enable_isocontextualization = true;
    other_vm(sim_, "tavro_earlier", {"vm_image.vdi"}, true);
    sim_.clear_replay();

    EXPECT_EQ(vm_.deregister_stale_vm(), 0);
    EXPECT_EQ(sim_.replay(), expected(sim_, {"showhdinfo \"{S}/vm_image.vdi\""}));
    EXPECT_TRUE(disk_listed(sim_, "vm_image.vdi"));
}

// Without ISO contextualisation a failing image query ends the removal
// with its code, and nothing is released.
TEST_F(VboxRemove, FailingImageQuery) {
    sim_.set_faults("showhdinfo * code 0x80070005 E_ACCESSDENIED\n");
    StderrCapture capture;
    EXPECT_EQ(vm_.deregister_stale_vm(), E_ACCESSDENIED_CODE);
    EXPECT_TRUE(contains(capture.text(), "Error in get HDD info for VM: -2147024891"));
    for (const std::string& line : sim_.replay()) {
        EXPECT_FALSE(contains(line, "closemedium")) << line;
    }
}

}  // namespace
