// Creating and registering the task's VM against the VBoxManage simulator.
// The slot's replay file is the golden record: each variant of the job
// compares the exact command sequence of create_vm with its expected list.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "error_numbers.h"
#include "fake_clock.h"
#include "fake_executor.h"
#include "runtime_state.h"
#include "test_support.h"
#include "util.h"
#include "vbox_sim_fixture.h"
#include "vbox_vboxmanage.h"

namespace {

using namespace test_support;
using Lines = std::vector<std::string>;

// Set as the master name by the tests and filled in for {N} in the expected lines.
constexpr const char* kVmName = "tavro_0123456789abcdef";

// Joins command lists in the order they are expected. The left list is taken by value, so a chain
// such as kHead + kNat leaves the shared constants as they are.
Lines operator+(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The commands every variant starts with, up to the network mode.
const Lines kHead = {
    "createvm --name \"{N}\" --basefolder \"{S}\" --ostype \"{OS}\" --register",
    "modifyvm \"{N}\" --description \"result_1\"",
    "modifyvm \"{N}\" --memory 256",
    "modifyvm \"{N}\" --cpus {CPUS}",
    "modifyvm \"{N}\" --acpi on --ioapic on",
    "modifyvm \"{N}\" --boot1 disk --boot2 dvd --boot3 none --boot4 none",
};
// The card starts with its cable unplugged, and a separate command, kCableOff or kCableOn, then
// sets the cable by whether the job has network access.
const Lines kNat = {"modifyvm \"{N}\" --nic1 nat --natdnsproxy1 on --cableconnected1 off"};
// Without network access the card remains and only the cable is off. The command is sent although
// kNat has already unplugged it, so an exact comparison needs both.
const Lines kCableOff = {"modifyvm \"{N}\" --cableconnected1 off"};
const Lines kCableOn = {"modifyvm \"{N}\" --cableconnected1 on"};
// The drag and drop line must stay last: HardwareAcceleration looks for it to find the place where
// the acceleration command follows.
const Lines kDevicesOff = {
    "modifyvm \"{N}\" --usb off",
    "modifyvm \"{N}\" --uart1 off --uart2 off",
    "modifyvm \"{N}\" --lpt1 off --lpt2 off",
    "modifyvm \"{N}\" --audio none",
    "modifyvm \"{N}\" --clipboard disabled",
    "modifyvm \"{N}\" --draganddrop disabled",
};
// FloppyChannel takes these three by index, because the floppy controller is added between the
// first and the second. The disk goes to port 0 and the Guest Additions to port 1.
const Lines kIdeDisk = {
    "storagectl \"{N}\" --name \"Hard Disk Controller\" --add \"ide\" --controller \"PIIX4\"",
    "storageattach \"{N}\" --storagectl \"Hard Disk Controller\" --port 0 --device 0 --type hdd "
    "--setuuid \"\" --medium \"{S}/vm_image.vdi\"",
    "storageattach \"{N}\" --storagectl \"Hard Disk Controller\" --port 1 --device 0 --type "
    "dvddrive --medium \"{GA}\"",
};
// Expected when the job has network access and the hypervisor is newer than 4.2.0. The group takes
// its name from the VM's.
const Lines kBandwidth = {
    "bandwidthctl \"{N}\" add \"{N}_net\" --type network --limit 1024G",
};

// Gives each test a simulator slot, a fake clock and a VM set up for a plain disk job, which the
// test then changes before it calls create_vm. The expected command lists are templates that
// expected() fills from the VM's current fields, so a test that changes os_name or vm_cpu_count
// needs no list of its own. Tests that need a second, untouched replay build another slot and go
// on with vm_ or a new VM.
class VboxCreate : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running on a slot or a VM that is not
        // ready.
        ASSERT_TRUE(sim_.ok());
        ASSERT_EQ(vm_.initialize(), 0);
        vm_.vm_master_name = kVmName;
        vm_.vm_master_description = "result_1";
        vm_.vm_cpu_count = "2";
        vm_.os_name = "Linux26";
        vm_.memory_size_mb = 256.9;  // logged and set as a whole number
        vm_.image_filename = "vm_image.vdi";
        sim_.write_disk_image("vm_image.vdi", "sleep 100\n");
        // Drops what the setup may have recorded, so that the replay a test compares starts with
        // its own first command.
        sim_.clear_replay();
    }

    // The replay lines the variant expects: "VBoxManage -q " before each,
    // and the slot, the VM name, the Guest Additions image, the guest type
    // and the CPU count filled in; `extra` adds or replaces values.
    Lines expected(const Lines& lines, std::map<std::string, std::string> extra = {}) const {
        std::map<std::string, std::string> values = {
            {"{S}", sim_.slot()},
            {"{N}", kVmName},
            {"{GA}", vm_.virtualbox_guest_additions},
            {"{OS}", vm_.os_name},
            {"{CPUS}", vm_.vm_cpu_count},
        };
        // Values from `extra` win over the defaults. A test with a second slot passes its path for
        // {S}, because the default is the path of sim_.
        for (const auto& [key, value] : extra) values[key] = value;
        Lines out;
        // The line is copied, since the placeholders are replaced in place and the templates are
        // shared by the tests.
        for (std::string line : lines) {
            for (const auto& [key, value] : values) {
                // The search starts again at the front until the key is gone, so a key used twice,
                // like {N} in kBandwidth, is replaced in both places. A value must not contain its
                // own key, or this loop would not end.
                for (size_t at; (at = line.find(key)) != std::string::npos;) {
                    line.replace(at, key.size(), value);
                }
            }
            out.push_back("VBoxManage -q " + line);
        }
        return out;
    }

    // The VM's settings as the simulator shows them.
    std::string vm_info() const {
        std::string out;
        // ASSERT_EQ needs a function that returns void, so a failed listing is reported here and
        // the text is still handed back.
        EXPECT_EQ(sim_.vboxmanage({"showvminfo", kVmName, "--machinereadable"}, &out), 0) << out;
        return out;
    }

    // Members are built in this order and destroyed in reverse, so the slot is there before the VM
    // and outlives it.
    VBoxSimSlot sim_{"vbox_create"};
    // The tests of retries read the number of pauses from this class's static counter.
    FakeClock no_sleep_;
    vboxmanage::VBOX_VM vm_;
};

TEST_F(VboxCreate, PlainDiskWithSharedDirectory) {
    vm_.enable_shared_directory = true;
    // This is the host path that the sharedfolder command names.
    ASSERT_EQ(mkdir(sim_.slot("shared").c_str(), 0755), 0);
    vm_.vm_name = "something else";  // the master name is used

    // The capture has to exist before create_vm runs, as it collects the log lines written from
    // here on.
    StderrCapture capture;
    EXPECT_EQ(vm_.create_vm(), 0);
    const std::string log = capture.text();

    // The whole sequence is compared, so an added, missing or moved command fails the test, even
    // if the VM would end up the same.
    EXPECT_EQ(sim_.replay(), expected(kHead + kNat + kCableOff + kDevicesOff + kIdeDisk +
                                      Lines{"sharedfolder add \"{N}\" --name \"shared\" --hostpath "
                                            "\"{S}/shared\""}));
    EXPECT_EQ(vm_.vm_name, kVmName);
    for (const char* line :
         {"Create VM. (tavro_0123456789abcdef, slot#7)", "Setting Memory Size for VM. (256MB)",
          "Setting CPU Count for VM. (2)", "Adding virtual disk drive to VM. (vm_image.vdi)",
          "Enabling shared directory for VM."}) {
        EXPECT_TRUE(contains(log, line)) << line << " in\n" << log;
    }
    // The log block of a failed command starts with these words, as OptionalAndEssentialFailures
    // and RegisterWithoutDefinitionFile show.
    EXPECT_FALSE(contains(log, "Error in")) << log;

    // The simulator holds the VM as configured.
    const std::string info = vm_info();
    // The two digits after the controller's name are port and device: the disk is at 0-0 and the
    // Guest Additions at 1-0. The memory of 256.9 has become 256.
    for (const std::string& setting :
         Lines{std::string("name=\"") + kVmName + "\"", "ostype=\"Linux26\"", "memory=256",
               "cpus=2", "VMState=\"poweroff\"",
               "\"Hard Disk Controller-0-0\"=\"" + sim_.slot("vm_image.vdi") + "\"",
               "\"Hard Disk Controller-1-0\"=\"" + vm_.virtualbox_guest_additions + "\"",
               "SharedFolderNameMachineMapping1=\"shared\"",
               "SharedFolderPathMachineMapping1=\"" + sim_.slot("shared") + "\"",
               "CfgFile=\"" + sim_.slot(std::string(kVmName) + "/" + kVmName + ".vbox") + "\""}) {
        EXPECT_TRUE(contains(info, setting)) << setting << " in\n" << info;
    }
}

// In this mode the VM starts from the ISO, and the image file named by the fixture is not
// attached. The default IDE controller is exchanged for a SATA one with three ports: the ISO on 0,
// the cache disk on 1 and the Guest Additions on 2. The commands do not follow the port numbers,
// since the cache disk is attached last.
TEST_F(VboxCreate, IsoContextualisationWithCacheDisk) {
    vm_.enable_isocontextualization = true;
    vm_.enable_cache_disk = true;
    vm_.iso_image_filename = "vm_isocontext.iso";
    vm_.cache_disk_filename = "vm_cache.vdi";
    sim_.write_disk_image("vm_isocontext.iso", "sleep 100\n");
    sim_.write_disk_image("vm_cache.vdi", "");

    StderrCapture capture;
    EXPECT_EQ(vm_.create_vm(), 0);
    EXPECT_TRUE(contains(capture.text(),
                         "Updating drive controller type and model for desired configuration."));
    EXPECT_EQ(sim_.replay(),
              expected(kHead + kNat + kCableOff + kDevicesOff +
                       Lines{
                           "storagectl \"{N}\" --name \"Hard Disk Controller\" --add \"sata\" "
                           "--controller \"IntelAHCI\" --hostiocache off --portcount 3",
                           "storageattach \"{N}\" --storagectl \"Hard Disk Controller\" --port 0 "
                           "--device 0 --type dvddrive --medium \"{S}/vm_isocontext.iso\"",
                           "storageattach \"{N}\" --storagectl \"Hard Disk Controller\" --port 2 "
                           "--device 0 --type dvddrive --medium \"{GA}\"",
                           "storageattach \"{N}\" --storagectl \"Hard Disk Controller\" --port 1 "
                           "--device 0 --type hdd --setuuid \"\" --medium \"{S}/vm_cache.vdi\"",
                       } +
                       Lines{}));
    // The exchange is written back to the VM's fields and not just used for the one command.
    EXPECT_EQ(vm_.vm_disk_controller_type, "sata");
    EXPECT_EQ(vm_.vm_disk_controller_model, "IntelAHCI");
}

// Only the PIIX4 model is upgraded, and without the cache disk the ISO and
// the Guest Additions are the only media.
TEST_F(VboxCreate, IsoContextualisationWithoutCacheDisk) {
    vm_.enable_isocontextualization = true;
    vm_.iso_image_filename = "vm_isocontext.iso";
    vm_.cache_disk_filename = "vm_cache.vdi";  // set, but the job does not use it
    vm_.vm_disk_controller_type = "scsi";
    vm_.vm_disk_controller_model = "LsiLogic";
    sim_.write_disk_image("vm_isocontext.iso", "sleep 100\n");
    sim_.write_disk_image("vm_cache.vdi", "");

    StderrCapture capture;
    EXPECT_EQ(vm_.create_vm(), 0);
    EXPECT_FALSE(contains(capture.text(), "Updating drive controller type"));
    // The SCSI controller gets the host cache option but no port count. The Guest Additions keep
    // port 2, and port 1, the cache disk's place, stays empty.
    EXPECT_EQ(sim_.replay(),
              expected(kHead + kNat + kCableOff + kDevicesOff +
                       Lines{
                           "storagectl \"{N}\" --name \"Hard Disk Controller\" --add \"scsi\" "
                           "--controller \"LsiLogic\" --hostiocache off",
                           "storageattach \"{N}\" --storagectl \"Hard Disk Controller\" --port 0 "
                           "--device 0 --type dvddrive --medium \"{S}/vm_isocontext.iso\"",
                           "storageattach \"{N}\" --storagectl \"Hard Disk Controller\" --port 2 "
                           "--device 0 --type dvddrive --medium \"{GA}\"",
                       } +
                       Lines{}));
    EXPECT_EQ(vm_.vm_disk_controller_model, "LsiLogic");
}

// Controller options by type and hypervisor version: the SATA port count
// option was renamed after 4.3.0, the bandwidth group came after 4.2.0.
TEST_F(VboxCreate, ControllerOptionsByTypeAndVersion) {
    // The options are the exact text expected after the model in the storagectl command, empty for
    // IDE. The last field says whether the bandwidth group is expected as the final command.
    struct ROW {
        const char* name;
        const char* type;
        const char* model;
        const char* version;
        std::string controller_options;
        bool bandwidth_group;
    };
    // The versions sit on the borders: 4.3.0 itself still takes --sataportcount while 4.3.1 takes
    // --portcount, and 4.2.0 itself gets no bandwidth group.
    const ROW rows[] = {
        {"scsi", "scsi", "LsiLogic", "5.0.10", " --hostiocache off", true},
        {"SAS", "SAS", "LsiLogicSas", "5.0.10", " --hostiocache off", true},
        {"SATA on 4.3.0", "SATA", "IntelAhci", "4.3.0", " --hostiocache off --sataportcount 3",
         true},
        {"sata on 4.3.1", "sata", "IntelAhci", "4.3.1", " --hostiocache off --portcount 3", true},
        {"ide on 4.2.0", "ide", "PIIX3", "4.2.0", "", false},
    };
    for (const ROW& row : rows) {
        // Each row has its own slot and VM, so its replay holds one creation and no setting is
        // carried over from the row before.
        VBoxSimSlot sim("vbox_create_ctl");
        ASSERT_TRUE(sim.ok());
        sim.write_disk_image("vm_image.vdi", "sleep 100\n");
        vboxmanage::VBOX_VM vm;
        vm.vm_master_name = kVmName;
        vm.vm_cpu_count = "2";
        vm.memory_size_mb = 256;
        vm.image_filename = "vm_image.vdi";
        vm.vm_disk_controller_type = row.type;
        vm.vm_disk_controller_model = row.model;
        vm.enable_network = true;  // the bandwidth group comes with networking
        // The version is given as the tool's whole banner text, from which the number has to be
        // read. It is set by hand here, and initialize() is not called.
        vm.virtualbox_version =
            std::string("VirtualBox VboxManage Interface (Version: ") + row.version + ")";
        EXPECT_EQ(vm.create_vm(), 0) << row.name;
        const Lines replay = sim.replay();
        const std::string controller = "VBoxManage -q storagectl \"" + std::string(kVmName) +
                                       "\" --name \"Hard Disk Controller\" --add \"" + row.type +
                                       "\" --controller \"" + row.model + "\"" +
                                       row.controller_options;
        // Whole lines are counted, so an option too many, a missing one or a repeated command
        // fails the row.
        EXPECT_EQ(std::count(replay.begin(), replay.end(), controller), 1)
            << row.name << ": " << controller;
        // No port forwards are configured, so no command follows the bandwidth group when there is
        // one.
        EXPECT_EQ(contains(replay.back(), "bandwidthctl"), row.bandwidth_group) << row.name;
    }
}

TEST_F(VboxCreate, FloppyChannel) {
    vm_.enable_floppyio = true;
    vm_.floppy_image_filename = "vm_floppy_7.img";
    EXPECT_EQ(vm_.create_vm(), 0);
    // The floppy controller is added directly after the disk controller, before any medium is
    // attached, and the floppy image is attached after the disks.
    EXPECT_EQ(sim_.replay(),
              expected(kHead + kNat + kCableOff + kDevicesOff + Lines{kIdeDisk[0]} +
                       Lines{"storagectl \"{N}\" --name \"Floppy Controller\" --add floppy"} +
                       Lines{kIdeDisk[1], kIdeDisk[2]} +
                       Lines{"storageattach \"{N}\" --storagectl \"Floppy Controller\" --port 0 "
                             "--device 0 --medium \"{S}/vm_floppy_7.img\""} +
                       Lines{}));
    // Creation leaves the channel object in the VM, ready for use. The pointer is asserted because
    // the next line follows it.
    ASSERT_NE(vm_.floppy, nullptr);
    EXPECT_TRUE(vm_.floppy->ready());
    double size = 0;
    EXPECT_EQ(file_size(sim_.slot("vm_floppy_7.img").c_str(), size), 0);
    EXPECT_EQ(size, 28672);
}

TEST_F(VboxCreate, FloppyImageThatCannotBeMade) {
    vm_.enable_floppyio = true;
    // The folder does not exist, so the image file cannot be written. Creation then has to stop
    // with ERR_FWRITE before it attaches the floppy.
    vm_.floppy_image_filename = "no such folder/vm_floppy_7.img";
    StderrCapture capture;
    EXPECT_EQ(vm_.create_vm(), ERR_FWRITE);
    const std::string log = capture.text();
    EXPECT_TRUE(contains(log, "Creating virtual floppy image failed.")) << log;
    EXPECT_TRUE(contains(log, "Error Code '")) << log;
    // Nothing after the disks.
    EXPECT_TRUE(contains(sim_.replay().back(), "--type dvddrive")) << sim_.replay().back();
}

// Rules from the job file (one of them expanded to two by nports, one
// reachable from outside) and the web application port on a free host port.
TEST_F(VboxCreate, NatWithPortForwards) {
    // The first rule has nports 2 and becomes 8000 to 80 and 8001 to 81. With the rule for port
    // 9000 that makes three after parsing. The web application's guest port is no rule yet;
    // creation adds it as the fourth.
    write_file("vbox_job.xml",
               "<vbox_job>\n"
               "  <enable_network/>\n"
               "  <port_forward><host_port>8000</host_port><guest_port>80</guest_port>"
               "<nports>2</nports></port_forward>\n"
               "  <port_forward><host_port>9000</host_port><guest_port>90</guest_port>"
               "<is_remote>1</is_remote></port_forward>\n"
               "  <pf_guest_port>8080</pf_guest_port>\n"
               "</vbox_job>\n");
    // Parsing comes first because the network switch and the rules that create_vm uses are read
    // from the job file.
    ASSERT_EQ(vm_.parse(), 0);
    ASSERT_EQ(vm_.port_forwards.size(), 3u);
    vm_.pf_host_port = 0;  // no port saved by an earlier run

    StderrCapture capture;
    EXPECT_EQ(vm_.create_vm(), 0);
    const std::string log = capture.text();
    // The port is picked at run time, so the test can only ask for one that is not zero and use it
    // in the checks that follow.
    ASSERT_NE(vm_.pf_host_port, 0);
    ASSERT_EQ(vm_.port_forwards.size(), 4u);
    EXPECT_EQ(vm_.port_forwards.back().host_port, vm_.pf_host_port);
    EXPECT_EQ(vm_.port_forwards.back().guest_port, 8080);
    const std::string web = std::to_string(vm_.pf_host_port);
    // A rule reads name, protocol, host address, host port, guest address, guest port, with name
    // and guest address left empty. The remote rule also leaves the host address empty and so is
    // not bound to one address; the others are tied to 127.0.0.1. The picked port is filled in
    // through {WEB}.
    EXPECT_EQ(sim_.replay(),
              expected(kHead + kNat + kCableOn + kDevicesOff + kIdeDisk + kBandwidth +
                           Lines{
                               "modifyvm \"{N}\" --natpf1 \",tcp,127.0.0.1,8000,,80\"",
                               "modifyvm \"{N}\" --natpf1 \",tcp,127.0.0.1,8001,,81\"",
                               "modifyvm \"{N}\" --natpf1 \",tcp,,9000,,90\"",
                               "modifyvm \"{N}\" --natpf1 \",tcp,127.0.0.1,{WEB},,8080\"",
                           },
                       {{"{WEB}", web}}));
    EXPECT_TRUE(contains(log, "forwarding host port 8001 to guest port 81")) << log;
    EXPECT_TRUE(contains(log, "forwarding host port " + web + " to guest port 8080")) << log;
    // The simulator's own listing shows that the rule reached the VM and not only the replay.
    EXPECT_TRUE(contains(vm_info(), ",tcp,127.0.0.1," + web + ",,8080"));
}

TEST_F(VboxCreate, SavedWebPortAndNoNetwork) {
    vm_.pf_guest_port = 8080;
    vm_.pf_host_port = 31234;  // from the checkpoint
    // A rule as it would stand after parsing, added directly since this test reads no job file.
    vm_.port_forwards.push_back(VBOX_PORT_FORWARD{8000, 80, false, 0});

    // Without network access no rule is made, whatever is configured.
    EXPECT_EQ(vm_.create_vm(), 0);
    // The cable stays off, and neither the bandwidth group nor a forwarding command is sent.
    EXPECT_EQ(sim_.replay(), expected(kHead + kNat + kCableOff + kDevicesOff + kIdeDisk));

    // The same VM object is created again in a second slot, now with network access, so the rules
    // held back above must appear.
    VBoxSimSlot sim("vbox_create_net");
    ASSERT_TRUE(sim.ok());
    sim.write_disk_image("vm_image.vdi", "sleep 100\n");
    vm_.enable_network = true;
    EXPECT_EQ(vm_.create_vm(), 0);
    const Lines replay = sim.replay();
    // The check below reads the command before the last one, so there must be two.
    ASSERT_GE(replay.size(), 2u);
    // The configured rule goes first and the web port's rule last. Neither line holds {S}, so
    // expected() fits here although it fills in the first slot.
    EXPECT_EQ(replay.end()[-2],
              expected({"modifyvm \"{N}\" --natpf1 \",tcp,127.0.0.1,8000,,80\""})[0]);
    EXPECT_EQ(replay.back(),
              expected({"modifyvm \"{N}\" --natpf1 \",tcp,127.0.0.1,31234,,8080\""})[0]);
    // A port already known is kept and no new one is picked in its place.
    EXPECT_EQ(vm_.pf_host_port, 31234);
}

TEST_F(VboxCreate, Bridged) {
    vm_.network_bridged_mode = true;
    vm_.enable_network = true;
    StderrCapture capture;
    EXPECT_EQ(vm_.create_vm(), 0);
    EXPECT_TRUE(contains(capture.text(), "Setting Bridged Interface. (eth0)"));
    // The card is made as bridged with the cable off, the host's interfaces are listed, the
    // adapter is set to the one found, and only then is the cable plugged in. The bandwidth group
    // applies here too.
    EXPECT_EQ(sim_.replay(),
              expected(kHead +
                       Lines{"modifyvm \"{N}\" --nic1 bridged --cableconnected1 off",
                             "list bridgedifs", "modifyvm \"{N}\" --bridgeadapter1 \"eth0\""} +
                       kCableOn + kDevicesOff + kIdeDisk + kBandwidth));
}

// The host ports that creation picks are leased to the VM: no other task
// can pick them while this one runs, and one that finds them in its own
// records is told.
TEST_F(VboxCreate, PickedHostPortsAreLeased) {
    // Two separate ports are picked in this run, one for the web application and one for the
    // remote desktop, and both have to be held.
    vm_.enable_network = true;
    vm_.pf_guest_port = 8080;
    vm_.enable_remotedesktop = true;
    ASSERT_EQ(vm_.create_vm(), 0);
    ASSERT_NE(vm_.pf_host_port, 0);
    ASSERT_NE(vm_.rd_host_port, 0);
    EXPECT_TRUE(vm_.port_leases.holds(vm_.pf_host_port));
    EXPECT_TRUE(vm_.port_leases.holds(vm_.rd_host_port));

    // A second holder in the same process plays the other task. Both lease attempts must fail
    // while the VM holds the ports.
    PORT_LEASES other;
    EXPECT_FALSE(other.lease(vm_.pf_host_port));
    EXPECT_FALSE(other.lease(vm_.rd_host_port));
    vboxmanage::VBOX_VM second;
    // This VM has the port in its records, as after a restart, and did not pick it. The conflict
    // shows as a warning in the log, and the VM does not count the port as held.
    second.pf_host_port = vm_.pf_host_port;
    StderrCapture capture;
    second.lease_host_ports();
    EXPECT_TRUE(contains(capture.text(), "WARNING: Host port " + std::to_string(vm_.pf_host_port) +
                                             " is leased by another task."))
        << capture.text();
    EXPECT_FALSE(second.port_leases.holds(vm_.pf_host_port));

    // Once the first VM gives its ports up, the other holder gets the one it was refused above.
    vm_.port_leases.release_all();
    EXPECT_TRUE(other.lease(vm_.pf_host_port));
}

// The console takes no login, so it listens on the loopback address only.
TEST_F(VboxCreate, RemoteDesktop) {
    vm_.enable_remotedesktop = true;
    EXPECT_EQ(vm_.create_vm(), 0);
    ASSERT_NE(vm_.rd_host_port, 0);
    // The extension pack is looked up before the console is switched on. The job has no network
    // access, yet a console port is still picked, while the guest's cable stays off.
    EXPECT_EQ(sim_.replay(),
              expected(kHead + kNat + kCableOff + kDevicesOff + kIdeDisk +
                           Lines{"list extpacks",
                                 "modifyvm \"{N}\" --vrde on --vrdeextpack default "
                                 "--vrdeauthlibrary default --vrdeauthtype null --vrdeport "
                                 "{RD} --vrdeaddress 127.0.0.1"},
                       {{"{RD}", std::to_string(vm_.rd_host_port)}}));

    VBoxSimSlot sim("vbox_create_rd");
    ASSERT_TRUE(sim.ok());
    sim.write_disk_image("vm_image.vdi", "sleep 100\n");
    // Makes the query for extension packs answer that none is installed.
    sim.set_faults("list:extpacks 1 output Extension Packs: 0\n");
    // Cleared so that the 0 checked at the end shows that no port was picked.
    vm_.rd_host_port = 0;
    StderrCapture capture;
    // A missing pack costs the VM its console but does not fail the creation.
    EXPECT_EQ(vm_.create_vm(), 0);
    EXPECT_TRUE(contains(capture.text(),
                         "Required extension pack not installed, remote desktop not enabled."));
    // With the query as the last command, no --vrde command was sent.
    EXPECT_EQ(sim.replay().back(), "VBoxManage -q list extpacks");
    EXPECT_EQ(vm_.rd_host_port, 0);
}

// A run without a client has no client version: a one-CPU VM keeps its
// acceleration there, where the fallback for old clients would turn it off
// (whatever this host's own features decide beside it).
TEST_F(VboxCreate, StandaloneOneCpuVmIsNoLegacyFallback) {
    VBoxSimSlot sim("vbox_create_standalone");
    ASSERT_TRUE(sim.ok());
    sim.write_disk_image("vm_image.vdi", "sleep 100\n");
    // Version 7.2.16 with one CPU is the pair that sets off the legacy fallback in
    // HardwareAcceleration. The same pair is used here, so only the standalone flag can make the
    // difference.
    set_test_init_data([](APP_INIT_DATA& d) {
        d.minor_version = 2;
        d.release = 16;
    });
    vm_.vm_cpu_count = "1";
    vm_.os_name = "Linux26";
    // The flag is global and shared with the other tests of the process. It is put back directly
    // after the call, and a failed EXPECT does not leave the function before that.
    const bool was_standalone = standalone;
    standalone = true;
    StderrCapture capture;
    EXPECT_EQ(vm_.create_vm(), 0);
    standalone = was_standalone;
    const std::string log = capture.text();
    EXPECT_TRUE(contains(log, "Detected: no client;")) << log;
    EXPECT_FALSE(contains(log, "Legacy fallback configuration detected.")) << log;
}

// Hardware acceleration is switched off by the host's processor features,
// by the client's version with one CPU, or by an earlier failure that a new
// client reports; a 64-bit guest cannot run without it.
TEST_F(VboxCreate, HardwareAcceleration) {
    const std::string none = "Hardware acceleration CPU extensions not detected.";
    const std::string hyper = "Running under Hypervisor.";
    const std::string legacy = "Legacy fallback configuration detected.";
    const std::string note = "NOTE: Upgrading to TAVRO 7.2.16 or better";
    const std::string failed = "Hardware acceleration failed with previous execution.";
    // One row is a host, a client and a guest, with the result they must lead to. `off` is also
    // false when creation fails, because it ends before the command would be sent. The notes are
    // listed in the order they must appear in the log.
    struct ROW {
        const char* name;
        const char* features;
        int minor, release;  // client 7.minor.release
        bool extensions_disabled;
        const char* cpus;
        const char* os;
        int result;
        bool off;  // "--hwvirtex off" sent
        std::vector<std::string> notes;
    };
    // The border between old and new clients lies between 7.2.16 and 7.2.17. An old client's
    // report of an earlier failure has no effect: the row with two CPUs has the flag set and keeps
    // acceleration. One CPU turns acceleration off for the old client only. The 64-bit rows differ
    // in the host's features, and the one without vmx or svm ends in ERR_INVALID_PARAM instead of
    // going on without acceleration.
    const ROW rows[] = {
        {"vmx", "fpu vmx sse", 5, 0, false, "1", "Linux26", 0, false, {}},
        {"svm", "fpu svm sse", 5, 0, false, "1", "Linux26", 0, false, {}},
        {"neither", "fpu sse sse2", 5, 0, false, "2", "Linux26", 0, true, {none}},
        {"under a hypervisor", "vmx hypervisor", 5, 0, false, "2", "Linux26", 0, true, {hyper}},
        {"old client, one CPU", "vmx", 2, 16, false, "1", "Linux26", 0, true, {legacy, note}},
        {"old client, two CPUs", "vmx", 2, 16, true, "2", "Linux26", 0, false, {}},
        {"new client, earlier failure", "vmx", 2, 17, true, "4", "Linux26", 0, true, {failed}},
        {"new client, one CPU", "vmx", 2, 17, false, "1", "Linux26", 0, false, {}},
        {"64-bit guest, vmx", "vmx", 5, 0, false, "2", "Linux26_64", 0, false, {}},
        {"64-bit guest, neither",
         "sse",
         5,
         0,
         false,
         "2",
         "Linux26_64",
         ERR_INVALID_PARAM,
         false,
         {none,
          "ERROR: Invalid configuration.  VM type requires acceleration but the current "
          "configuration cannot support it."}},
    };
    const std::string last_device = "--draganddrop disabled";
    for (const ROW& row : rows) {
        // The VM object is used for all rows, so a new slot gives each row an empty replay, and
        // the fields and client data that matter are set again below.
        VBoxSimSlot sim("vbox_create_hw");
        ASSERT_TRUE(sim.ok());
        sim.write_disk_image("vm_image.vdi", "sleep 100\n");
        set_test_init_data([&](APP_INIT_DATA& d) {
            snprintf(d.host_info.p_features, sizeof d.host_info.p_features, "%s", row.features);
            d.minor_version = row.minor;
            d.release = row.release;
            d.vm_extensions_disabled = row.extensions_disabled;
        });
        vm_.vm_cpu_count = row.cpus;
        vm_.os_name = row.os;

        StderrCapture capture;
        EXPECT_EQ(vm_.create_vm(), row.result) << row.name;
        const std::string log = capture.text();
        const Lines replay = sim.replay();
        // Acceleration is decided right after the last device is switched off, so this command
        // marks the place to look at.
        auto devices = std::find_if(replay.begin(), replay.end(),
                                    [&](const std::string& l) { return contains(l, last_device); });
        // Without this the iterator arithmetic below would step past the end of the replay.
        ASSERT_NE(devices, replay.end()) << row.name;
        const std::string hwvirtex = expected({"modifyvm \"{N}\" --hwvirtex off"})[0];
        if (row.result != 0) {
            EXPECT_EQ(devices + 1, replay.end()) << row.name << ": nothing after the devices";
        } else {
            ASSERT_NE(devices + 1, replay.end()) << row.name;
            // If the next command is not the one that turns acceleration off, creation has gone on
            // to the following step. The count after it catches the same command sent at another
            // place.
            EXPECT_EQ(devices[1] == hwvirtex, row.off) << row.name << ": " << devices[1];
            EXPECT_EQ(std::count(replay.begin(), replay.end(), hwvirtex), row.off ? 1 : 0)
                << row.name;
        }
        EXPECT_EQ(contains(log, "Disabling hardware acceleration support for virtualization."),
                  row.off)
            << row.name;
        size_t at = 0;
        for (const std::string& n : row.notes) {
            // Each search starts where the last note was found, which checks the order as well.
            // After a missing note the position is npos, so the later notes of the row are
            // reported too.
            at = log.find(n, at);
            EXPECT_NE(at, std::string::npos) << row.name << ": " << n << " in\n" << log;
        }
        // Looks for notes that should not be there: each of the five must be in the log exactly
        // when the row lists it. The error text of the last row is not among them and is checked
        // by the loop above alone.
        for (const std::string& n : {none, hyper, legacy, note, failed}) {
            bool wanted = std::find(row.notes.begin(), row.notes.end(), n) != row.notes.end();
            EXPECT_EQ(contains(log, n), wanted) << row.name << ": " << n;
        }
    }
}

// An optional step's failure is ignored; an essential step's failure ends
// creation after its retries, with its code and its failure block.
TEST_F(VboxCreate, OptionalAndEssentialFailures) {
    // One failure of the USB step, which is optional.
    sim_.set_faults("modifyvm:--usb 1 code 0x80004005\n");
    EXPECT_EQ(vm_.create_vm(), 0);
    // A retry would have paused, so the optional step was tried once and passed over.
    EXPECT_EQ(FakeClock::pauses(), 0);

    VBoxSimSlot sim("vbox_create_fail");
    ASSERT_TRUE(sim.ok());
    sim.write_disk_image("vm_image.vdi", "sleep 100\n");
    // The star makes each attempt fail, so the retries run out.
    sim.set_faults("modifyvm:--memory * code 0x80070057 E_INVALIDARG\n");
    StderrCapture capture;
    EXPECT_EQ(vm_.create_vm(), E_INVALIDARG_CODE);
    // The code is logged as a signed 32-bit number: 0x80070057 is 2147942487, and less 4294967296
    // that is -2147024809.
    EXPECT_TRUE(contains(capture.text(), "Error in modifymem for VM: -2147024809"));
    const std::string memory = expected({"modifyvm \"{N}\" --memory 256"})[0];
    // One first try and five retries give six equal commands, and nothing follows them. `memory`
    // has already been through expected() and is added outside the call, or it would get the
    // "VBoxManage -q " prefix twice.
    EXPECT_EQ(sim.replay(),
              expected(Lines{kHead[0], kHead[1]}, {{"{S}", sim.slot()}}) + Lines(6, memory));
    // One pause lies between each two of the six tries.
    EXPECT_EQ(FakeClock::pauses(), 5);
}

// The memory size goes out as a whole number, also when the job's value is
// out of the range of one.
TEST(VboxCreateMemory, WholeMegabytes) {
    struct ROW {
        const char* name;
        double mb;
        const char* sent;
    };
    // The fraction is cut off, not rounded, so 511.99 gives 511. A double outside the range of int
    // has no defined conversion in C++, so 1e12 has to be held at the largest 32-bit value, and a
    // NaN has to become 0.
    const ROW rows[] = {
        {"fraction", 511.99, "511"},
        {"huge", 1e12, "2147483647"},
        {"not a number", std::nan(""), "0"},
    };
    for (const ROW& row : rows) {
        TempSlot slot("vbox_create_memory");
        ASSERT_TRUE(slot.ok());
        set_test_init_data();
        // Takes the place of the simulator here, since only the command that was sent matters.
        FakeExecutor fake;
        FakeExecutorScope scope(fake);
        vboxmanage::VBOX_VM vm;
        vm.vm_master_name = kVmName;
        vm.memory_size_mb = row.mb;
        StderrCapture capture;
        EXPECT_EQ(vm.create_vm(), 0) << row.name;
        // The fake is asked with the arguments joined by single blanks, without the program, its
        // "-q" or the display quotes.
        EXPECT_EQ(fake.count(std::string("modifyvm ") + kVmName + " --memory " + row.sent), 1)
            << row.name;
        EXPECT_TRUE(contains(capture.text(),
                             std::string("Setting Memory Size for VM. (") + row.sent + "MB)"))
            << row.name;
    }
}

// A VM unregistered without its files is registered again from the
// definition file that creation left in the slot.
TEST_F(VboxCreate, RegisterFromDefinitionFile) {
    // Creation comes first because it leaves the definition file that the rest of the test depends
    // on.
    ASSERT_EQ(vm_.create_vm(), 0);
    std::string out;
    // Without --delete the tool only forgets the VM and leaves its files where they are.
    ASSERT_EQ(sim_.vboxmanage({"unregistervm", kVmName}, &out), 0) << out;
    EXPECT_TRUE(vm_.is_vm_machine_configuration_available());
    // Shows that the VM is really gone, so that the success further down comes from register_vm.
    EXPECT_EQ(vm_.is_registered(), ERR_NOT_FOUND);
    // Drops the commands of the creation and the query, so that the replay below holds the
    // registration alone.
    sim_.clear_replay();

    // Registration has to replace this with the master name.
    vm_.vm_name = "stale identifier";
    StderrCapture capture;
    EXPECT_EQ(vm_.register_vm(), 0);
    EXPECT_TRUE(contains(capture.text(), "Register VM. (tavro_0123456789abcdef, slot#7)"));
    EXPECT_EQ(sim_.replay(), expected({"registervm \"{S}/{N}/{N}.vbox\""}));
    EXPECT_EQ(vm_.vm_name, kVmName);
    EXPECT_EQ(vm_.is_registered(), 0);
    // No modifyvm was sent after the registration, so the memory size comes from the definition
    // file.
    EXPECT_TRUE(contains(vm_info(), "memory=256"));
}

TEST_F(VboxCreate, RegisterWithoutDefinitionFile) {
    StderrCapture capture;
    // Nothing was created in this slot, so there is no file to register.
    EXPECT_NE(vm_.register_vm(), 0);
    EXPECT_TRUE(contains(capture.text(), "Error in register for VM:"));
    // Registration is retried like an essential step of creation, with five pauses before it gives
    // up.
    EXPECT_EQ(FakeClock::pauses(), 5);
}

// A slot whose path holds shell syntax: every text reaches the tool as one
// argument and nothing in it is ever run.
TEST(VboxCreateOddSlot, PathsAreSingleArguments) {
    // Each shell construct would make a file with its own number: "canary" stands for the $(...),
    // 2 for the backquotes and 3 for the command after the semicolon. The description below adds 4
    // and 5, so a file found later tells which text was run.
    const std::string odd = "odd slot 'q' \"dq\" $(touch canary) `touch canary2`; touch canary3";
    VBoxSimSlot sim(odd);
    ASSERT_TRUE(sim.ok());
    FakeClock no_sleep;
    sim.write_disk_image("vm_image.vdi", "sleep 100\n");
    ASSERT_EQ(mkdir(sim.slot("shared").c_str(), 0755), 0);
    vboxmanage::VBOX_VM vm;
    ASSERT_EQ(vm.initialize(), 0);
    vm.vm_master_name = kVmName;
    vm.vm_master_description = "result; $(touch canary4) `touch canary5` \"x\" 'y'";
    vm.vm_cpu_count = "2";
    vm.os_name = "Linux26";
    vm.memory_size_mb = 256;
    vm.image_filename = "vm_image.vdi";
    vm.enable_shared_directory = true;

    EXPECT_EQ(vm.create_vm(), 0);

    // The folder that holds the simulator's home, found by cutting the path at its last slash.
    const std::string root = sim.home().substr(0, sim.home().rfind('/'));
    for (const char* canary : {"canary", "canary2", "canary3", "canary4", "canary5"}) {
        // The touch commands name no folder, so a file would appear in the working directory of
        // the process that ran them. These are the places looked at.
        for (const std::string& dir : {sim.slot(), root, sim.home()}) {
            EXPECT_FALSE(tavro_file_exists((dir + "/" + canary).c_str())) << dir << "/" << canary;
        }
    }
    // Calls log: START DURATION PID EXIT and then the arguments, tab-separated.
    std::vector<std::vector<std::string>> calls;
    for (const std::string& line : sim.calls()) {
        std::vector<std::string> fields;
        size_t start = 0;
        // Empty fields are kept: two tabs in a row give an empty string, which is how the empty
        // --setuuid argument comes through. The last field has no tab behind it and is added after
        // the loop.
        for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
            fields.push_back(line.substr(start, tab - start));
        }
        fields.push_back(line.substr(start));
        // Four leading fields, then at least the "-q" and a verb. This also makes sure that
        // args[0] exists in the check below.
        ASSERT_GE(fields.size(), 6u) << line;
        calls.push_back(Lines(fields.begin() + 4, fields.end()));
    }
    // Whole vectors are compared, so a path split at one of its blanks or stripped of a quote
    // would not be found.
    auto has_call = [&](const Lines& args) {
        return std::find(calls.begin(), calls.end(), args) != calls.end();
    };
    const std::string slot = sim.slot();
    EXPECT_TRUE(has_call({"-q", "createvm", "--name", kVmName, "--basefolder", slot, "--ostype",
                          "Linux26", "--register"}));
    EXPECT_TRUE(has_call({"-q", "modifyvm", kVmName, "--description", vm.vm_master_description}));
    EXPECT_TRUE(has_call({"-q", "storageattach", kVmName, "--storagectl", "Hard Disk Controller",
                          "--port", "0", "--device", "0", "--type", "hdd", "--setuuid", "",
                          "--medium", slot + "/vm_image.vdi"}));
    EXPECT_TRUE(has_call({"-q", "sharedfolder", "add", kVmName, "--name", "shared", "--hostpath",
                          slot + "/shared"}));
    for (const Lines& args : calls) EXPECT_EQ(args[0], "-q");

    std::string info;
    ASSERT_EQ(sim.vboxmanage({"showvminfo", kVmName, "--machinereadable"}, &info), 0) << info;
    // The listing shows a double quote inside a value as \".
    std::string shown = slot + "/vm_image.vdi";
    // Puts a backslash before each quote, so x"y becomes x\"y. The step of 2 passes the new
    // backslash and the quote behind it; a step of 1 would find the same quote again without end.
    for (size_t at = 0; (at = shown.find('"', at)) != std::string::npos; at += 2) {
        shown.insert(at, "\\");
    }
    EXPECT_TRUE(contains(info, "\"Hard Disk Controller-0-0\"=\"" + shown + "\"")) << info;
}

}  // namespace
